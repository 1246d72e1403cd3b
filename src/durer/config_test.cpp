/*
 * Checks how settings are put together from environment pairs, env file text and an overlay, and
 * what is refused on the way. The DurerSettings tests go through build(), which hands in-memory
 * sources to build_settings(). The get_settings() tests share a process-wide memo, so each holds a
 * ScopedSettingsReset, and those that set real environment variables unset them at the end. The
 * env file tests work in a scratch folder, and one of them switches the working folder of the
 * whole process for a moment.
 */
#include "durer/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "durer/config_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Leaving out file means that there is no env file at all, which is not the same as passing an
// empty text.
Settings build(Env env, std::optional<std::string> file = std::nullopt) {
  return build_settings(SettingsSources{std::move(env), std::move(file)});
}

TEST(DurerSettings, DefaultsUseReservedHostsAndPassTheRules) {
  // The capture must exist before build() runs, or a warning logged while building would be missed
  // by the count at the end.
  core::logging::ScopedCapture cap("durer.core.config");
  const Settings s = build({});
  EXPECT_EQ(s.port, 17620);
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.backend_jwks_url, "https://qcm.talvenor.invalid/.well-known/jwks.json");
  EXPECT_EQ(s.pwm_broker_url, "https://pwm.talvenor.invalid");
  EXPECT_EQ(s.pwm_session_broker_url, "https://pwm-session.talvenor.invalid");
  EXPECT_EQ(s.allowed_origins,
            (std::vector<std::string>{"http://localhost:3000", "https://localhost:3000", "http://localhost:5173"}));
  EXPECT_EQ(s.pwm_detection_methods, (std::vector<std::string>{"window_title", "process_name"}));
  EXPECT_EQ(cap.messages().size(), 0u);
}

TEST(DurerSettings, EnvironmentBeatsEnvFileAndNamesIgnoreCase) {
  // Port is given three times and 2 wins over 1 and over the file's 3. Version 9 beats the file's
  // 8 although the spellings differ, and the issuer, set in the file alone, comes through.
  const Settings s = build({{"durer_port", "1"}, {"DURER_PORT", "2"}, {"Durer_Version", "9"}},
                           "DURER_PORT=3\nDURER_TOKEN_ISSUER=file-issuer\ndurer_version=8\n");
  EXPECT_EQ(s.port, 2);  // upper case wins over an earlier lower-case spelling
  EXPECT_EQ(s.version, "9");
  EXPECT_EQ(s.token_issuer, "file-issuer");
  EXPECT_EQ(build({{"durer_port", "5"}, {"Durer_Port", "6"}}).port, 5);  // else first in environ order
}

TEST(DurerSettings, ConversionsAndErrors) {
  // Blanks around the number and the underscore between digits are dropped, so " 1_0 " becomes 10.
  EXPECT_EQ(build({{"DURER_PORT", " 1_0 "}}).port, 10);  // Python's int()
  for (const char* word : {"true", "TRUE", "1", "yes", "On", "t", "Y"})
    EXPECT_TRUE(build({{"DURER_DEBUG", word}}).debug) << word;
  for (const char* word : {"false", "0", "NO", "off", "f", "n"})
    EXPECT_FALSE(build({{"DURER_USE_DOMAIN_CERT", word}}).use_domain_cert) << word;
  EXPECT_EQ(build({{"DURER_VERSION", "  1.2 "}}).version, "  1.2 ");  // text is not trimmed
  try {
    // Two of the three values are bad: the management key is plain text and raises no error, hence
    // the count of 2 below.
    build({{"DURER_PORT", "abc"}, {"DURER_DEBUG", "maybe"}, {"DURER_PIV_MANAGEMENT_KEY", "secret-x"}});
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    const std::string text = e.what();
    // rfind() from position 0 can match at the start alone, so this is a prefix test. It also
    // fixes the order: debug is reported before port, though port was given first.
    EXPECT_EQ(text.rfind("2 validation errors for Settings\ndebug\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nport\n  Input should be a valid integer"), std::string::npos);
    EXPECT_EQ(text.find("abc"), std::string::npos);  // values are never echoed
  }
}

TEST(DurerSettings, UnknownNamesInEnvironmentIgnoredInFileRefused) {
  EXPECT_NO_THROW(build({{"DURER_VALIDATE_TOKENS", "true"}, {"DURER_NOPE", "x"}}));
  // The same name that is refused below passes here, because a file entry with an empty value is
  // skipped before its name matters.
  EXPECT_NO_THROW(build({}, "DURER_VALIDATE_TOKENS=\n"));  // empty value ignored
  try {
    build({}, "DURER_VALIDATE_TOKENS=true\n");
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    // An unknown name is reported as the file spells it, prefix included, whereas a known field
    // appears under its own name, such as port.
    EXPECT_EQ(e.errors()[0].field, "DURER_VALIDATE_TOKENS");
    EXPECT_EQ(std::string(e.what()), "1 validation error for Settings\nDURER_VALIDATE_TOKENS\n  Extra inputs are not permitted");
  }
}

TEST(DurerSettings, ListRule) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // A text that parses as a JSON array gives its items, with non-strings spelled as Python does:
  // true becomes "True". Anything else is split at commas, trimmed, and stripped of empty parts.
  // So "[a, b]", which is not JSON, keeps its brackets as "[a" and "b]", and a JSON object is cut
  // at its comma too.
  const std::vector<Case> cases = {
      {"  [\"a\", \"b\"]  ", {"a", "b"}},
      {"[1, 2.5, true, null, \"x\", [1]]", {"1", "2.5", "True", "None", "x", "[1]"}},
      {" a , b ,, c ", {"a", "b", "c"}},
      {"", {}},
      {"   ", {}},
      {"[a, b]", {"[a", "b]"}},
      {"{\"a\": 1, \"b\": 2}", {"{\"a\": 1", "\"b\": 2}"}},
      {"[\"solo\"", {"[\"solo\""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_list_from_env(c.in), c.out) << c.in;
    // The same rule must hold through build(). An empty variable therefore gives an empty list
    // here, not the default origins.
    EXPECT_EQ(build({{"DURER_ALLOWED_ORIGINS", c.in}}).allowed_origins, c.out) << c.in;
  }
  EXPECT_EQ(parse_list_from_env(std::string(10000, ',') + "x"), std::vector<std::string>{"x"});
}

TEST(DurerSettings, HostRule) {
  struct Case {
    std::string host;
    std::string allow;
    std::string want;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "false", "127.0.0.1", true}, {"0.0.0.0", "true", "0.0.0.0", false},
      {"localhost", "false", "localhost", false}, {"::1", "false", "::1", false},
      {"LOCALHOST", "false", "127.0.0.1", true}, {" ::1", "false", "127.0.0.1", true},
      {"10.0.0.1", "junk", "", true},  // a failed allow_remote_access counts as false
  };
  for (const Case& c : cases) {
    core::logging::ScopedCapture cap("durer.core.config");
    // With junk there is no record to compare, so want stays empty. The host rule still runs, and
    // its one warning is counted below even though build() throws.
    if (c.allow == "junk") {
      EXPECT_THROW(build({{"DURER_HOST", c.host}, {"DURER_ALLOW_REMOTE_ACCESS", c.allow}}), SettingsError);
    } else {
      EXPECT_EQ(build({{"DURER_HOST", c.host}, {"DURER_ALLOW_REMOTE_ACCESS", c.allow}}).host, c.want) << c.host;
    }
    EXPECT_EQ(cap.messages().size(), c.warns ? 1u : 0u) << c.host;
    if (c.warns) {
      EXPECT_EQ(cap.messages()[0], "Security: Host binding '" + c.host +
                                       "' requires allow_remote_access=true. Forcing loopback binding (127.0.0.1) for security.");
    }
  }
  // allow_remote_access from the file combines with host from the environment.
  EXPECT_EQ(build({{"DURER_HOST", "0.0.0.0"}}, "DURER_ALLOW_REMOTE_ACCESS=true\n").host, "0.0.0.0");
}

TEST(DurerEnvFile, DotenvSyntax) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const std::string text =
      "# comment\n"
      "A=plain\n"
      "export B=exported\n"
      "C='single # not comment'\n"
      "D=\"double\\nline \\\"q\\\"\"\n"
      "E=value # trailing comment\n"
      "F=value#kept\n"
      "NOEQUALS\n"
      "=nameless\n"
      "G=\n"
      "  H = spaced  \n"
      "I='it\\'s'\n"
      "J=\"unterminated\n"
      "K=last\r\n";
  // Lines without '=' or without a name vanish, while G= stays with an empty value. The
  // unterminated quote in J costs that line alone: K after it is still read, and its \r is
  // dropped.
  EXPECT_EQ(parse_env_file(text), (Entries{{"A", "plain"},
                                           {"B", "exported"},
                                           {"C", "single # not comment"},
                                           {"D", "double\nline \"q\""},
                                           {"E", "value"},
                                           {"F", "value#kept"},
                                           {"G", ""},
                                           {"H", "spaced"},
                                           {"I", "it's"},
                                           {"K", "last"}}));
  // The length is passed because a NUL inside the text would otherwise end it; the 12 bytes take
  // in the literal's closing NUL as well. The literal is split after \xff because the b would
  // count as another hex digit.
  const Entries bad = parse_env_file(std::string("X=a\xff" "b\nY=\0z\n", 12));
  ASSERT_GE(bad.size(), 1u);
  // The byte 0xff is not valid UTF-8 and turns into U+FFFD, which is EF BF BD. Just the first
  // entry is checked, so the fate of the NUL line is left open.
  EXPECT_EQ(bad[0].second, "a\xEF\xBF\xBD" "b");
}

// ./.env configures a process only when nobody else could have written it.
TEST(DurerEnvFile, ReadOnlyWhenOwnedAndWritableByNoOneElse) {
  talvenor::testing::TempDir dir("durer-env-file");
  const std::string good = "DURER_VERSION=9\n";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::optional<std::string> text;  // nullopt: refused
    const char* refusal;
  };
  // Each make builds one object at the given path. chmod() comes after the write because it sets
  // the mode exactly, whatever the umask. The size limit is inclusive: MAX_ENV_FILE_BYTES passes
  // and one byte more is refused.
  const std::vector<Case> cases = {
      {"own, 0600", [&](const auto& p) { dir.write(p.filename().string(), good), ::chmod(p.c_str(), 0600); }, good,
       ""},
      {"own, readable by all", [&](const auto& p) { dir.write(p.filename().string(), good), ::chmod(p.c_str(), 0644); },
       good, ""},
      {"group-writable", [&](const auto& p) { dir.write(p.filename().string(), good), ::chmod(p.c_str(), 0660); },
       std::nullopt, "writable by group or others"},
      {"world-writable", [&](const auto& p) { dir.write(p.filename().string(), good), ::chmod(p.c_str(), 0602); },
       std::nullopt, "writable by group or others"},
      {"link to a good file",
       [&](const auto& p) {
         // The target is itself acceptable, so the refusal can come from the link alone.
         const auto target = dir.write(p.filename().string() + ".target", good);
         ::chmod(target.c_str(), 0600);
         std::filesystem::create_symlink(target, p);
       },
       std::nullopt, "it is a symbolic link"},
      {"folder", [&](const auto& p) { std::filesystem::create_directory(p); }, std::nullopt, "not a regular file"},
      {"fifo", [&](const auto& p) { ::mkfifo(p.c_str(), 0600); }, std::nullopt, "not a regular file"},
      {"64 KiB",
       [&](const auto& p) { dir.write(p.filename().string(), std::string(MAX_ENV_FILE_BYTES, '#')), ::chmod(p.c_str(), 0600); },
       std::string(MAX_ENV_FILE_BYTES, '#'), ""},
      {"one byte over",
       [&](const auto& p) {
         dir.write(p.filename().string(), std::string(MAX_ENV_FILE_BYTES + 1, '#')), ::chmod(p.c_str(), 0600);
       },
       std::nullopt, "larger than 65536 bytes"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, since mkfifo, symlink and folder creation need a path that does
    // not exist yet.
    const auto path = dir.path() / ("env" + std::to_string(n++));
    c.make(path);
    std::string refusal;
    // For the fifo row this call must come back by itself: a plain blocking open for reading would
    // wait for a writer that never arrives.
    EXPECT_EQ(read_env_file(path.c_str(), &refusal), c.text);
    EXPECT_EQ(refusal, c.refusal);
  }
  std::string refusal;
  EXPECT_EQ(read_env_file((dir.path() / "missing").c_str(), &refusal), std::nullopt);
  EXPECT_EQ(refusal, "");  // no file is no refusal
  // Giving a file to another user takes root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    // Another user's file, however its mode.
    const auto other = dir.write("other", good);
    ::chmod(other.c_str(), 0644);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_env_file(other.c_str(), &refusal), std::nullopt);
    EXPECT_EQ(refusal, "owned by uid 65534, neither root nor this process's user");
  }

  // What the process reads from its working folder.
  const auto folder = dir.path() / "cwd";
  std::filesystem::create_directory(folder);
  const auto planted = dir.write("cwd/.env", good);
  ::chmod(planted.c_str(), 0666);
  const auto before = std::filesystem::current_path();
  // The .env file is looked up in the working folder, so the test moves there for both reads and
  // goes back before it checks anything.
  std::filesystem::current_path(folder);
  // Mode 0666 lets others write, so the file is left out; after the change to 0600 the same file
  // is taken, as unparsed text.
  const SettingsSources refused = process_sources();
  ::chmod(planted.c_str(), 0600);
  const SettingsSources admitted = process_sources();
  std::filesystem::current_path(before);
  EXPECT_EQ(refused.env_file, std::nullopt);
  EXPECT_EQ(admitted.env_file, good);
}

TEST(DurerGetSettings, MemoisedUntilResetAndFailureNotKept) {
  testing::ScopedSettingsReset reset;
  ::setenv("DURER_PORT", "1234", 1);
  // Holding the first record keeps its address in use, so the pointer comparison below cannot
  // match a new record by chance.
  auto first = get_settings();
  ::setenv("DURER_PORT", "999", 1);
  EXPECT_EQ(get_settings().get(), first.get());
  EXPECT_EQ(get_settings()->port, 1234);

  // Without this reset the memo would still answer with 1234 and the bad value would never be
  // read.
  detail::reset_settings_memo();
  ::setenv("DURER_PORT", "bad", 1);
  EXPECT_THROW(get_settings(), SettingsError);
  EXPECT_THROW(get_settings(), SettingsError);  // built again, fails again
  ::setenv("DURER_PORT", "4321", 1);
  // No reset is needed here, because the failed builds left nothing in the memo.
  EXPECT_EQ(get_settings()->port, 4321);
  ::unsetenv("DURER_PORT");
}

TEST(DurerGetSettings, OverlayCountsOnlyWhereEnvironmentIsSilent) {
  testing::ScopedSettingsReset reset;
  ::setenv("durer_host", "localhost", 1);
  set_environment_overlay({{"DURER_HOST", "::1"}, {"DURER_WALLET_PROVIDER", "hardware"}});
  auto s = get_settings();
  EXPECT_EQ(s->host, "localhost");
  EXPECT_EQ(s->wallet_provider, "hardware");
  EXPECT_EQ(::getenv("DURER_WALLET_PROVIDER"), nullptr);  // environ is never written
  ::unsetenv("durer_host");
}

TEST(DurerGetSettings, ConcurrentFirstCallsShareOneRecord) {
  testing::ScopedSettingsReset reset;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot and the vector never reallocates
  // under them. The addresses are just compared, not dereferenced.
  std::vector<const Settings*> seen(8);
  // The index is captured by value; by reference, threads would read i while the loop changes it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = get_settings().get(); });
  for (auto& t : threads) t.join();
  for (const Settings* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace talvenor::durer
