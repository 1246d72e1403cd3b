/*
 * Checks the download folders on real temporary directories, then the own-download registry, and
 * last the way file paths and channel addresses resolve to installers. The folder tests look at
 * modes, links and what cleanup leaves behind. The installer tests share a fixture that allows
 * mirror.example as an update host, and they go through both installer_source and the
 * ChannelSource methods built on it.
 */
#include "update/private_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/release_catalog.h"
#include "update/update_hosts.h"

namespace talvenor::update {
namespace {
namespace fs = std::filesystem;

TEST(PrivateDownload, NewFoldersAreOwnerOnlyAndDistinct) {
  talvenor::testing::TempDir dir("private_download");
  auto a = new_private_dir(dir.path());
  auto b = new_private_dir(dir.path());
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.filename().string().starts_with("upd-"));
  // Four characters of prefix and 32 hex digits.
  EXPECT_EQ(a.filename().string().size(), 36u);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // Holds under an ordinary umask, since mkdir is asked for 0700 and a umask can only take bits
  // away.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateDownload, PrivateBaseUnderLocalAppDataIsCheckedAndRestricted) {
  talvenor::testing::TempDir dir("private_download");
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  auto base = private_base();
  EXPECT_EQ(base, dir.path() / "TalvenorDurer" / "updates");
  struct stat st {};
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in the base's place is refused.
  fs::remove(base);
  // The link points to an existing folder, so creating the base succeeds and the refusal has to
  // come from the link check.
  fs::create_directory_symlink(dir.path(), base);
  EXPECT_THROW(private_base(), UntrustedDownload);
  ::unsetenv("LOCALAPPDATA");
}

TEST(PrivateDownload, CleanupRemovesOnlyDownloadFoldersAndKeepsTheOneNamed) {
  talvenor::testing::TempDir dir("private_download");
  auto a = new_private_dir(dir.path());
  auto b = new_private_dir(dir.path());
  // A file inside shows that cleanup removes a folder with its contents, not just an empty one.
  std::ofstream(a / "x.msi") << "x";
  // Begins with the prefix but lacks 32 lower-case hex digits, so the name pattern does not match.
  fs::create_directory(dir.path() / "upd-NOTHEX");
  fs::create_directory(dir.path() / "other");
  // This name and the next one do match the pattern; they are passed over because one is a plain
  // file and the other a link.
  std::ofstream(dir.path() / ("upd-" + std::string(32, 'a'))) << "a file";
  fs::create_directory_symlink(dir.path() / "other", dir.path() / ("upd-" + std::string(32, 'b')));
  // Of the six entries only `a` counts: `b` is kept, two names do not match, one is a file and one
  // a link.
  EXPECT_EQ(cleanup_old_dirs(dir.path(), b), 1);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(dir.path() / "upd-NOTHEX"));
  // The target of the matching link has to survive as well.
  EXPECT_TRUE(fs::exists(dir.path() / "other"));
  // A base that cannot be listed gives zero instead of an exception.
  EXPECT_EQ(cleanup_old_dirs(dir.path() / "missing"), 0);
}

TEST(PrivateDownload, RegistryKnowsRegisteredPathsByNormalForm) {
  // The path normalises to /tmp/y/file.msi without any of these folders having to exist, and the
  // digest is stored in lower case.
  register_download("/tmp/x/../y/file.msi", std::string("ABCD"));
  EXPECT_TRUE(is_own("/tmp/y/./file.msi"));
  EXPECT_EQ(own_digest("/tmp/y/file.msi"), "abcd");
  EXPECT_FALSE(is_own("/tmp/y/FILE.msi"));
  EXPECT_FALSE(is_own(""));
  // Registering the same path without a digest overwrites "abcd" with empty text. The file stays
  // registered, so own_digest returns an empty string, not none.
  register_download("/tmp/y/file.msi", std::nullopt);
  EXPECT_EQ(own_digest("/tmp/y/file.msi"), "");
}

}  // namespace
}  // namespace talvenor::update

namespace talvenor::update {
namespace {

// Every test here starts with a temporary registry and one extra allowed host, so the
// mirror.example addresses pass the host check while elsewhere.example does not.
class InstallerSourceTest : public ::testing::Test {
 protected:
  // Declared before hosts_, so it is set up first and torn down last.
  platform::TempRegistry hive_{true};
  talvenor::testing::ScopedEnv hosts_{std::string(UPDATE_HOSTS_ENV), "mirror.example"};
};

TEST_F(InstallerSourceTest, BareNames) {
  for (const char* ok : {"setup.msi", "a", "9x", "Talvenor_Durer-1.0.692+x64.msi", "a.b.c"})
    EXPECT_EQ(bare_name(std::string_view(ok)), ok);
  // Covers the separate reasons for refusal: empty text, a first character that is not a letter or
  // digit, a pair of dots inside, and characters outside the allowed set, such as slashes, a
  // colon, a space or a non-ASCII letter.
  for (const char* bad : {"", ".", "..", "a..b", ".hidden", "-a", "_a", "+a", "a/b", "a\\b", "a:b", "a b", "é.msi"})
    EXPECT_FALSE(bare_name(std::string_view(bad))) << bad;
  EXPECT_FALSE(bare_name(std::nullopt));
}

// Each row gives a file path, a channel address and the expected pair. The first rows vary the
// channel address around a bare name, the middle ones use full addresses that need no channel, and
// the last ones must yield neither address nor name.
TEST_F(InstallerSourceTest, FilepathAndChannelToPair) {
  const std::string db = "https://mirror.example/Durer/STABLE/installer_database.json";
  struct C {
    std::optional<std::string> filepath;
    std::optional<std::string> channel;
    std::optional<std::string> url;
    std::optional<std::string> name;
  } cases[] = {
      {"setup.msi", db, "https://mirror.example/Durer/STABLE/setup.msi", "setup.msi"},
      {"setup.msi", "https://mirror.example/Durer/STABLE", "https://mirror.example/Durer/STABLE/setup.msi", "setup.msi"},
      {"setup.msi", "https://mirror.example", "https://mirror.example/setup.msi", "setup.msi"},
      {"setup.msi", "https://mirror.example/ch/?k=1#f", "https://mirror.example/ch/setup.msi", "setup.msi"},
      {"setup.msi", "https://mirror.example/ch/INSTALLER_DATABASE.JSON",
       "https://mirror.example/ch/INSTALLER_DATABASE.JSON/setup.msi", "setup.msi"},
      {"a+b.msi", db, "https://mirror.example/Durer/STABLE/a%2Bb.msi", "a+b.msi"},
      // On the console's release proxy the address keeps %2B, although the
      // proxy path test alone would not admit it: the channel folder was.
      {"a+b.msi", "https://qdm.talvenor.invalid:/api/release/durer/stable",
       "https://qdm.talvenor.invalid/api/release/durer/stable/a%2Bb.msi", "a+b.msi"},
      {"HTTPS://mirror.example/x/setup.msi", std::nullopt, "https://mirror.example/x/setup.msi", "setup.msi"},
      {"https://mirror.example/x/setup.msi/", std::nullopt, "https://mirror.example/x/setup.msi/", "setup.msi"},
      {"https://mirror.example/x/s.msi?sig=1", std::nullopt, "https://mirror.example/x/s.msi?sig=1", "s.msi"},
      {"https://mirror.example/x/s%20.msi", db, std::nullopt, std::nullopt},
      {"https://elsewhere.example/s.msi", db, std::nullopt, std::nullopt},
      {"http://mirror.example/s.msi", db, std::nullopt, std::nullopt},
      {"../setup.msi", db, std::nullopt, std::nullopt},
      {"sub/setup.msi", db, std::nullopt, std::nullopt},
      {"setup.msi", "", std::nullopt, std::nullopt},
      {"setup.msi", std::nullopt, std::nullopt, std::nullopt},
      {"setup.msi", "https://elsewhere.example/ch/", std::nullopt, std::nullopt},
      {"", db, std::nullopt, std::nullopt},
      {std::nullopt, db, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The views point into the row's own strings, which outlive the call; an absent value stays
    // absent and does not turn into empty text.
    const auto fp = c.filepath ? std::optional<std::string_view>(*c.filepath) : std::nullopt;
    const auto ch = c.channel ? std::optional<std::string_view>(*c.channel) : std::nullopt;
    const InstallerSource s = installer_source(fp, ch);
    EXPECT_EQ(s.url, c.url) << c.filepath.value_or("<none>") << " @ " << c.channel.value_or("<none>");
    EXPECT_EQ(s.name, c.name) << c.filepath.value_or("<none>");
  }
}

TEST_F(InstallerSourceTest, AgentChannelSourcesResolveInstallers) {
  const ChannelSource named = channel_source(KIND_DURER, "STABLE");
  EXPECT_EQ(named.installer("a.msi"),
            (std::pair<std::string, std::string>{"https://releases.talvenor.invalid/Durer/STABLE/a.msi", "a.msi"}));
  // Allowed only through the host list the fixture sets.
  EXPECT_TRUE(channel_url_allowed(KIND_DURER, std::string_view("https://mirror.example/x/")));
  const ChannelSource custom = channel_source(KIND_DURER, std::nullopt, std::string_view("https://mirror.example/ch/"));
  // Stops the test here if the channel is not custom, because file_url on a named channel joins
  // the path without the installer checks tested below.
  ASSERT_TRUE(custom.custom);
  EXPECT_EQ(custom.file_url("b.msi"), "https://mirror.example/ch/b.msi");
  // Caught by hand because the wording is checked too: it has to quote the refused path for the
  // user.
  try {
    (void)custom.file_url("../b.msi");
    ADD_FAILURE() << "a path leaving the folder was accepted";
  } catch (const CatalogError& e) {
    EXPECT_STREQ(e.what(), "The channel's database names '../b.msi', which is not a plain file name on an allowed "
                           "update host. Not downloading it.");
  }
  // A named channel's installer() applies the same host check to a full address.
  EXPECT_THROW((void)named.installer("https://elsewhere.example/a.msi"), CatalogError);
  // A refused channel address already fails when the source is built, before any file is asked
  // for.
  EXPECT_THROW(channel_source(KIND_DURER, std::nullopt, std::string_view("https://elsewhere.example/ch/")),
               CatalogError);
}

}  // namespace
}  // namespace talvenor::update
