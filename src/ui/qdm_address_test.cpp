#include "ui/qdm_address.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "platform/registry_fake.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::ui {
namespace {

using platform::RegistryValue;
using Hive = std::map<std::string, RegistryValue>;  // key path -> CloudSyncUrl

ValueReader reader_of(const Hive& hive) {
  return [hive](std::string_view key, std::string_view name) -> std::optional<RegistryValue> {
    EXPECT_EQ(name, "CloudSyncUrl");
    const auto it = hive.find(std::string(key));
    if (it == hive.end()) return std::nullopt;
    return it->second;
  };
}

const std::string P(POLICY_KEY);
const std::string L(LOCAL_KEY);
const std::string DEF(DEFAULT_CLOUD_SYNC_URL);

TEST(QdmSettingTest, SourcesNotesAndLabels) {
  const std::string policy_note = "CloudSyncUrl under HKLM\\" + P + " is not REG_SZ and is ignored by the agent.";
  const std::string local_note = "CloudSyncUrl under HKLM\\" + L + " is not REG_SZ and is ignored by the agent.";
  struct Case {
    const char* name;
    Hive hive;
    QdmSetting want;
    const char* label;
  } cases[] = {
      {"both", {{P, RegistryValue::sz("https://gpo/api/")}, {L, RegistryValue::sz("https://mine/api/")}},
       {"https://gpo/api/", "policy", "https://mine/api/", {}}, "set by Group Policy"},
      {"policy of wrong type", {{P, RegistryValue::expand_sz("https://gpo/api/")}, {L, RegistryValue::sz(" https://mine/api/\t")}},
       {"https://mine/api/", "local", "https://mine/api/", {policy_note}}, "set on this PC"},
      {"both dwords", {{P, RegistryValue::dword(1)}, {L, RegistryValue::dword(2)}}, {DEF, "default", std::nullopt, {policy_note, local_note}}, "default"},
      {"blank policy", {{P, RegistryValue::sz("   ")}}, {DEF, "default", std::nullopt, {}}, "default"},
      {"nothing", {}, {DEF, "default", std::nullopt, {}}, "default"},
      {"no scheme kept", {{L, RegistryValue::sz("qdm.corp")}}, {"qdm.corp", "local", "qdm.corp", {}}, "set on this PC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QdmSetting got = read_qdm_setting(reader_of(c.hive));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.source_label(), c.label);
    EXPECT_EQ(got.policy_locked(), c.want.source == "policy");
  }
  EXPECT_EQ(read_qdm_setting(reader_of({{L, RegistryValue::sz("qdm.corp")}})).host(), "qdm.corp");
  EXPECT_EQ((QdmSetting{"x", "elsewhere"}).source_label(), "elsewhere");
}

TEST(QdmSettingTest, HiveReaderTreatsEveryFailureAsAbsent) {
  platform::TempRegistry hive(/*install_as_default=*/true);
  EXPECT_EQ(read_qdm_setting().source, "default");
  write_local_cloud_sync_url("https://mine.corp/api/");
  QdmSetting s = read_qdm_setting();
  EXPECT_EQ(s.url, "https://mine.corp/api/");
  EXPECT_EQ(s.source, "local");
  const auto stored = hive->find_value(platform::HKLM, L, "CloudSyncUrl");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, platform::REG_SZ);
  delete_local_cloud_sync_url();
  EXPECT_FALSE(hive->find_value(platform::HKLM, L, "CloudSyncUrl"));
  EXPECT_NO_THROW(delete_local_cloud_sync_url());  // value gone
  hive->delete_key(platform::HKLM, L);
  EXPECT_NO_THROW(delete_local_cloud_sync_url());  // key gone
  EXPECT_EQ(read_qdm_setting().source, "default");
}

TEST(QdmAddressTest, HostOf) {
  EXPECT_EQ(_host_of("https://host:8443/api/"), "host:8443");
  EXPECT_EQ(_host_of("https://u:p@h/x"), "u:p@h");
  EXPECT_EQ(_host_of(""), "");
  EXPECT_EQ(_host_of("host/api"), "host/api");
  EXPECT_EQ(_host_of("https://[::1/api"), "https://[::1/api");
}

TEST(QdmAddressTest, NormaliseVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"host", "https://host/api/"},
      {"HTTP://Host/API", "https://host/api/"},
      {"http://localhost:8000", "http://localhost:8000/api/"},
      {"http://127.0.0.1/api/", "http://127.0.0.1/api/"},
      {"https://host/tenant/Api//", "https://host/tenant/api/"},
      {"https://host/Tenant/API", "https://host/Tenant/api/"},
      {"https://host/api/?a=1#b", "https://host/api/"},
      {"https://host:443/api", "https://host:443/api/"},
      {"https://host:0/api/", "https://host/api/"},
      {"https://host:/api/", "https://host/api/"},
      {"https://host:00080/api", "https://host:80/api/"},
      {"  qdm.corp.example  ", "https://qdm.corp.example/api/"},
      {"http://10.0.0.5/api", "https://10.0.0.5/api/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_qdm_url(in), want) << in;
}

TEST(QdmAddressTest, NormaliseRefusals) {
  const std::string enter = "Enter the QDM address, for example " + std::string(EXAMPLE_QDM_URL);
  const std::string invalid = "That is not a valid address.";
  const std::string host = "That is not a valid host name.";
  const std::string user = "The address cannot carry a user name or password.";
  const std::string scheme = "The address must start with https://";
  const std::string spaces = "The address cannot contain spaces.";
  const std::pair<std::string, std::string> cases[] = {
      {"", enter},
      {" \t\n", enter},
      {"https://ho st/api/", spaces},
      {"https://host/a\tpi/", spaces},
      {"https://host/\xe2\x80\x83/api/", spaces},  // EM SPACE
      {"https://host:99999/api/", invalid},
      {"https://host:80a/api/", invalid},
      {"https://host:\xd9\xa1/api/", invalid},  // ARABIC-INDIC DIGIT ONE
      {"https://[::1/api/", invalid},
      {"https://[nothost]/api/", invalid},
      {"ftp://host/api/", scheme},
      {"1host://h/api", scheme},
      {"https://user@host/api/", user},
      {"https://@host/api/", user},
      {"https://u:p@host/api/", user},
      {"https:///api/", host},
      {"https://ho_st/api/", host},
      {"https://host./api/", host},
      {"https://" + std::string(64, 'a') + ".com/api/", host},
      {"https://" + std::string(251, 'a').insert(63, ".").insert(127, ".").insert(191, "."), host},
      {"https://[::1]/api/", host},
      {"https://-host/api/", host},
      {"https://host:8443/console",
       "The address has to end in /api/ - for example https://host/api/ . Without it the QDM answers with its web "
       "page instead."},
  };
  for (const auto& [in, want] : cases) {
    try {
      const std::string got = normalize_qdm_url(in);
      ADD_FAILURE() << in << " gave " << got;
    } catch (const QdmAddressError& e) {
      EXPECT_EQ(e.what(), want) << in;
    }
  }
}

// What counts as space is Python's: the information separators \x1c-\x1f and non-ASCII
// spaces are stripped at the ends and refused inside; other controls and an undecodable
// byte are neither.
TEST(QdmAddressTest, SpacesAsPythonSeesThem) {
  const std::string spaces = "The address cannot contain spaces.";
  const std::string host = "That is not a valid host name.";
  const std::string enter = "Enter the QDM address, for example " + std::string(EXAMPLE_QDM_URL);
  const std::pair<std::string, std::string> cases[] = {
      {"\x1c\x1dqdm.corp\x1e\x1f", "https://qdm.corp/api/"},
      {"\v\fqdm.corp\r", "https://qdm.corp/api/"},
      {"\xc2\xa0qdm.corp\xe3\x80\x80", "https://qdm.corp/api/"},      // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xe2\x80\x83 https://qdm.corp/api \x1f", "https://qdm.corp/api/"},  // EM SPACE
      {"\x1c\xc2\xa0\x1f", enter},
      {"qdm\x1c.corp", spaces},
      {"qdm.corp/\x1f/api", spaces},
      {"qdm.corp\xc2\x85x", spaces},  // NEXT LINE
      {"qdm\xe3\x80\x80.corp", spaces},
      {"\x01qdm.corp", host},
      {"qdm.corp\x7f", host},
      {"\xffqdm.corp", host},
      {"qdm.c\xc3\xa9rp\x1f", host},  // a non-ASCII host, stripped first
  };
  for (const auto& [in, want] : cases) {
    std::string got;
    try {
      got = normalize_qdm_url(in);
    } catch (const QdmAddressError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, want) << ::testing::PrintToString(in);
  }
}

TEST(QdmAddressTest, HostNameCheckLimits) {
  EXPECT_TRUE(_host_name_ok(std::string(63, 'a')));
  EXPECT_FALSE(_host_name_ok(std::string(64, 'a')));
  std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(_host_name_ok(name253));
  EXPECT_FALSE(_host_name_ok(name253 + "e"));
  EXPECT_FALSE(_host_name_ok("a..b"));
  EXPECT_FALSE(_host_name_ok("A"));
  EXPECT_TRUE(_host_name_ok("1.2.3.4"));
}

core::http::Response response(int status, std::string body, std::string ctype = "") {
  core::http::Response r;
  r.status_code = status;
  r.content = std::move(body);
  if (!ctype.empty()) r.headers.add("content-TYPE", ctype);
  return r;
}

TEST(QdmProbeTest, ClassifyErrors) {
  const std::string tls =
      "the connection was refused over its certificate (TLS inspection, or a wrong or expired certificate)";
  const std::string slow = "no answer within 5 seconds";
  const std::string conn = "could not connect (offline, a wrong host name, or a firewall)";
  const std::tuple<const char*, const char*, const char*, std::string> cases[] = {
      {"SSLError", "handshake", "tls", tls},
      {"ConnectionError", "[SSL: CERTIFICATE_VERIFY_FAILED]", "tls", tls},
      {"ConnectionError", "bad Certificate chain", "tls", tls},
      {"Timeout", "read", "unreachable", slow},
      {"ConnectTimeout", "x", "unreachable", slow},
      {"ConnectionError", "Operation Timed Out", "unreachable", slow},
      {"ConnectionError", "refused", "unreachable", conn},
      {"CloudSyncDisabled", "cloud sync is off", "unreachable", conn},
  };
  for (const auto& [name, msg, kind, text] : cases) {
    const ProbeError err{name, msg};
    EXPECT_EQ(classify_qdm_probe(nullptr, &err), (Probe{kind, text, false})) << name << " " << msg;
  }
  // The error decides even beside a good answer.
  const auto good = response(200, R"({"keys":[]})");
  const ProbeError err{"Timeout", "t"};
  EXPECT_EQ(classify_qdm_probe(&good, &err).kind, "unreachable");
  EXPECT_EQ(classify_qdm_probe(), (Probe{"unreachable", "no answer"}));
}

TEST(QdmProbeTest, ClassifyResponses) {
  const std::string html = "this address answers with a web page, not the QDM's API - use the QDM's API address, e.g. " +
                           std::string(EXAMPLE_QDM_URL);
  auto http_error = [](int s) {
    return "something answered (HTTP " + std::to_string(s) + "), but not as a Talvenor QDM";
  };
  auto gateway = [](int s) {
    return "the server answered HTTP " + std::to_string(s) + ": the QDM behind it is down or restarting";
  };
  const std::tuple<core::http::Response, Probe> cases[] = {
      {response(200, R"({"keys":[]})"), {"ok", "the QDM answers", true}},
      {response(200, R"({"active_kid":"k"})", "text/html"), {"ok", "the QDM answers", true}},
      {response(200, R"({"other":1})", "application/json"), {"http_error", http_error(200)}},
      {response(200, "[1,2]", "application/json"), {"http_error", http_error(200)}},
      {response(200, " \n <html>"), {"html", html}},
      {response(301, "", "Text/HTML; charset=utf-8"), {"html", html}},
      {response(404, "<html>nope</html>", "text/html"), {"http_error", http_error(404)}},
      {response(503, R"({"error":"enrollment_not_configured"})"),
       {"ok", "the QDM answers, but its enrollment is not configured - ask Talvenor support", false}},
      {response(503, R"({"error":"other"})"), {"unreachable", gateway(503)}},
      {response(502, "<html>"), {"unreachable", gateway(502)}},
      {response(504, ""), {"unreachable", gateway(504)}},
      {response(0, ""), {"http_error", http_error(0)}},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(classify_qdm_probe(&r), want) << r.status_code << " " << r.content;
}

TEST(QdmProbeTest, ProbeTargetsKeySetAndMapsThrownErrors) {
  std::vector<std::string> targets;
  auto get = [&](const std::string& url, double timeout) {
    targets.push_back(url);
    EXPECT_EQ(timeout, 0.3);
    return response(200, R"({"keys":[]})");
  };
  EXPECT_TRUE(probe_qdm("https://host/api/", get, 0.3).enrollment_ready);
  EXPECT_TRUE(probe_qdm("https://host/api", get, 0.3).ok());
  EXPECT_EQ(targets, (std::vector<std::string>{"https://host/api/auth/jwks", "https://host/api/auth/jwks"}));
  auto ssl = [](const std::string&, double) -> core::http::Response { throw core::http::SslError("handshake failed"); };
  EXPECT_EQ(probe_qdm("https://h/api/", ssl).kind, "tls");
  auto slow = [](const std::string&, double) -> core::http::Response { throw core::http::Timeout("read"); };
  EXPECT_EQ(probe_qdm("https://h/api/", slow).message, "no answer within 5 seconds");
  auto refused = [](const std::string&, double) -> core::http::Response {
    throw core::http::ConnectionError("Connection refused");
  };
  EXPECT_EQ(probe_qdm("https://h/api/", refused).message,
            "could not connect (offline, a wrong host name, or a firewall)");
}

// ---- the change

QdmSetting local_setting(std::string url) { return {url, "local", url, {}}; }
const QdmSetting kPolicy{"https://gpo.corp/api/", "policy", "https://mine/api/", {}};
const QdmSetting kDefault{DEF, "default", std::nullopt, {}};
const std::string kPolicyText =
    "This address is set by Group Policy - change it in the GPO. A value set here would be ignored.";

TEST(QdmChangeTest, Warning) {
  EXPECT_EQ(change_warning(kPolicy, true), kPolicyText);
  EXPECT_EQ(change_warning(local_setting("https://old.corp:8443/api/"), true),
            "This PC is enrolled with old.corp:8443. Switching to another QDM means enrolling it again there.");
  EXPECT_EQ(change_warning(local_setting("https://old.corp/api/"), false), "");
}

TEST(QdmChangeTest, ValidateRules) {
  int probes = 0;
  Probe answer{"ok", "the QDM answers", true};
  auto probe = [&](const std::string& url) {
    ++probes;
    EXPECT_EQ(url, "https://new.corp/api/");
    return answer;
  };
  const QdmSetting old = local_setting("https://old.corp/api/");
  const std::string warn =
      "\n\nThis PC is enrolled with old.corp. Switching to another QDM means enrolling it again there.";

  EXPECT_EQ(validate_qdm_change("", kPolicy, {.enrolled = true, .probe = probe}),
            (Validation{kPolicy.url, kPolicyText}));
  EXPECT_EQ(validate_qdm_change("ftp://x", old, {.probe = probe}),
            (Validation{"", "The address must start with https://"}));
  EXPECT_EQ(validate_qdm_change("HTTPS://OLD.corp/API//", old, {.probe = probe}),
            (Validation{"https://old.corp/api/", "This PC already uses that address."}));
  EXPECT_EQ(probes, 0);

  auto v = validate_qdm_change(DEF, kDefault, {.probe = [&](const std::string&) { ++probes; return answer; }});
  EXPECT_TRUE(v.can_save);  // equal to the default only: probed, saveable
  EXPECT_EQ(probes, 1);

  EXPECT_EQ(validate_qdm_change("new.corp", old, {.probe = probe}),
            (Validation{"https://new.corp/api/", "new.corp: the QDM answers.", true, false, answer}));
  EXPECT_EQ(validate_qdm_change("new.corp", old, {.enrolled = true, .probe = probe}).message,
            "new.corp: the QDM answers." + warn);

  answer = {"unreachable", "no answer within 5 seconds"};
  EXPECT_EQ(validate_qdm_change("new.corp", old, {.enrolled = true, .probe = probe}),
            (Validation{"https://new.corp/api/",
                        "new.corp is not answering as a QDM right now: no answer within 5 seconds. You can save it "
                        "anyway if this PC cannot reach it yet." + warn,
                        false, true, answer}));
  answer = {"html", "web page"};
  EXPECT_EQ(validate_qdm_change("new.corp", old, {.enrolled = true, .probe = probe}),
            (Validation{"https://new.corp/api/", "new.corp: web page.", false, false, answer}));
}

struct Recorder {
  std::vector<std::string> calls;
  bool write_fails = false;
  ServiceResult restart_result{true, "The Talvenor agent restarted."};
  Probe probe_result{"ok", "the QDM answers", true};
  QdmSetting current = local_setting("https://old.corp/api/");

  SaveOptions save() {
    return {.write = [this](const std::string& u) {
              calls.push_back("write " + u);
              if (write_fails) throw platform::RegistryAccessDenied("access is denied");
            },
            .restart = [this](const Progress& p) {
              calls.push_back("restart");
              p("from restart");
              return restart_result;
            },
            .probe = [this](const std::string& u) {
              calls.push_back("probe " + u);
              return probe_result;
            },
            .progress = [this](const std::string& t) { calls.push_back("progress " + t); },
            .read_setting = [this] { return current; }};
  }
  UndoOptions undo(bool with_progress = true) {
    UndoOptions o;
    o.write = [this](const std::string& u) {
      calls.push_back("write " + u);
      if (write_fails) throw platform::RegistryError("disk I/O error");
    };
    o.del = [this] {
      calls.push_back("delete");
      if (write_fails) throw platform::RegistryError("disk I/O error");
    };
    o.restart = [this](const Progress& p) {
      calls.push_back("restart");
      p("from restart");
      return restart_result;
    };
    if (with_progress) o.progress = [this](const std::string& t) { calls.push_back("progress " + t); };
    return o;
  }
};

TEST(QdmChangeTest, SaveOutcomes) {
  const std::string nu = "https://new.corp/api/";
  {
    Recorder r;
    r.current = kPolicy;
    EXPECT_EQ(save_qdm_url(nu, local_setting("x"), r.save()), (ChangeOutcome{false, kPolicyText}));
    EXPECT_TRUE(r.calls.empty());
  }
  {
    Recorder r;
    r.write_fails = true;
    EXPECT_EQ(save_qdm_url(nu, r.current, r.save()),
              (ChangeOutcome{false, "Could not save the address: access is denied"}));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"write " + nu}));
  }
  {
    Recorder r;
    r.current = kDefault;
    r.restart_result = {false, "Could not restart the Talvenor agent: denied (error 5)"};
    EXPECT_EQ(save_qdm_url(nu, r.current, r.save()),
              (ChangeOutcome{false, "Could not restart the Talvenor agent: denied (error 5)", true, std::nullopt}));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"write " + nu, "restart", "progress from restart"}));
  }
  {
    Recorder r;
    r.current = kDefault;
    r.probe_result = {"unreachable", "no answer within 5 seconds"};
    const ChangeOutcome out = save_qdm_url(nu, r.current, r.save());
    EXPECT_EQ(out, (ChangeOutcome{false,
                                  "Saved, and the agent restarted, but new.corp does not answer as a QDM: no answer "
                                  "within 5 seconds. \"Undo\" puts back " + DEF + ".",
                                  true, std::nullopt, r.probe_result}));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"write " + nu, "restart", "progress from restart",
                                                 "progress Checking the new QDM...", "probe " + nu}));
  }
  {
    Recorder r;
    r.probe_result = {"html", "web page"};
    EXPECT_EQ(save_qdm_url(nu, r.current, r.save()).message,
              "Saved, and the agent restarted, but new.corp does not answer as a QDM: web page. \"Undo\" puts back "
              "https://old.corp/api/.");
  }
  {
    Recorder r;
    EXPECT_EQ(save_qdm_url(nu, r.current, r.save()),
              (ChangeOutcome{true, "This PC now uses new.corp. The Talvenor agent restarted.", false, std::nullopt,
                             r.probe_result}));
  }
}

// The undo names the local value in place at the save, not the one the
// dialog read when it opened.
TEST(QdmChangeTest, SaveTakesPreviousFromTheSettingReadAtTheSave) {
  Recorder r;
  r.probe_result = {"unreachable", "x"};
  const QdmSetting when_opened = local_setting("https://opened.corp/api/");
  r.current = local_setting("https://changed-meanwhile.corp/api/");
  const ChangeOutcome out = save_qdm_url("https://new.corp/api/", when_opened, r.save());
  EXPECT_EQ(out.previous, "https://changed-meanwhile.corp/api/");
  // A policy set meanwhile refuses the save although the dialog saw none.
  r.calls.clear();
  r.current = kPolicy;
  EXPECT_FALSE(save_qdm_url("https://new.corp/api/", when_opened, r.save()).ok);
  EXPECT_TRUE(r.calls.empty());
}

TEST(QdmChangeTest, UndoOutcomes) {
  const std::string deflt = "the default (" + DEF + ")";
  {
    Recorder r;
    EXPECT_EQ(undo_qdm_change(std::nullopt, r.undo()),
              (ChangeOutcome{true, "Back to " + deflt + ". The Talvenor agent restarted."}));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"delete", "restart", "progress from restart"}));
  }
  {
    Recorder r;
    r.restart_result = {false, "stuck"};
    EXPECT_EQ(undo_qdm_change(std::string(), r.undo(false)),
              (ChangeOutcome{false, "The old address (" + deflt + ") is back, but: stuck"}));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"delete", "restart"}));
  }
  {
    Recorder r;
    EXPECT_EQ(undo_qdm_change(std::string("https://old.corp/api/"), r.undo()).message,
              "Back to https://old.corp/api/. The Talvenor agent restarted.");
    EXPECT_EQ(r.calls.front(), "write https://old.corp/api/");
  }
  {
    Recorder r;
    r.write_fails = true;
    EXPECT_EQ(undo_qdm_change(std::string("https://old.corp/api/"), r.undo()),
              (ChangeOutcome{false, "Could not put the old address back: disk I/O error"}));
    EXPECT_EQ(r.calls.size(), 1u);
  }
}

TEST(QdmChangeTest, RealWriteFailureReachesTheUser) {
  platform::TempRegistry hive(/*install_as_default=*/true);
  auto ro = std::make_shared<platform::Registry>(hive.path(), platform::Registry::Options{.read_only = true});
  platform::set_default_registry(ro);
  Recorder r;
  SaveOptions o = r.save();
  o.write = nullptr;  // the real write, refused by a read-only hive
  const ChangeOutcome out = save_qdm_url("https://new.corp/api/", r.current, o);
  platform::set_default_registry(hive.shared());
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.can_undo);
  EXPECT_TRUE(out.message.starts_with("Could not save the address: ")) << out.message;
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace
}  // namespace talvenor::ui

namespace talvenor::ui {
namespace {

// _host_of and the split of the address check against Python's urlsplit over
// generated addresses (brackets, "@", ports, schemes).
TEST(QdmAddressOracleTest, SplitMatchesPythonsUrlsplit) {
  if (!testing::python_has("urllib.parse")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> schemes = {"https://", "http://", "HTTP://", "ftp://", "", "1x://", "https:"};
  const std::vector<std::string> users = {"", "u@", "@", "u:p@", "a@b@"};
  const std::vector<std::string> hosts = {"host", "Host.Example", "[::1]", "[::1", "::1]", "[v1.x]",
                                          "[1.2.3.4]", "127.0.0.1", "h_x", "", "a-b.c", "[fe80::1]"};
  const std::vector<std::string> ports = {"", ":", ":0", ":443", ":65535", ":65536", ":99999",
                                          ":8a", ":-1", ":+1", ":\xd9\xa3", ":00080", "::"};
  const std::vector<std::string> paths = {"", "/", "/api", "/API/", "/x/api//", "?q", "#f", "/a?b#c", "/[x]"};
  std::vector<std::string> urls;
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto pick = [&seed](const std::vector<std::string>& v) -> const std::string& {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return v[(seed >> 33) % v.size()];
  };
  std::string input;
  for (int i = 0; i < 10000; ++i) {
    urls.push_back(pick(schemes) + pick(users) + pick(hosts) + pick(ports) + pick(paths));
    if (urls.back().empty()) urls.back() = "x";
    input += urls.back() + "\n";
  }
  std::ifstream script_file(std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/urlsplit_oracle.py");
  const std::string script((std::istreambuf_iterator<char>(script_file)), std::istreambuf_iterator<char>());
  const std::vector<std::string> lines = testing::python_lines(script, input);
  ASSERT_EQ(lines.size(), urls.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < urls.size() && mismatches < 10; ++i) {
    const auto want = nlohmann::json::parse(lines[i]);
    bool refused = false;
    try {
      normalize_qdm_url(urls[i]);
    } catch (const QdmAddressError& e) {
      refused = std::string(e.what()) == "That is not a valid address.";
    }
    if (_host_of(urls[i]) != want[0].get<std::string>() || refused != want[1].get<bool>()) {
      ++mismatches;
      ADD_FAILURE() << urls[i] << ": host " << _host_of(urls[i]) << " vs " << want[0] << ", refused " << refused
                    << " vs " << want[1];
    }
  }
}

}  // namespace
}  // namespace talvenor::ui
