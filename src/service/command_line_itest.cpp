// The settings and enrollment command lines of the built TalvenorDurerService,
// run as child processes against a control pipe server of the test's own
// (fixed settings layers, the real old-provider removal over a scripted hive)
// and a temporary key store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/enrollment/enrollment_key_store.h"
#include "core/json.h"
#include "core/process.h"
#include "local/control_pipe.h"
#include "local/hklm.h"
#include "local/legacy_cp.h"
#include "local/local_jobs.h"
#include "platform/registry.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const fs::path kBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";
const fs::path kSecondHost = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceV2";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CommandLines : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_);
    fs::create_directories(dir_.path() / "System32");
    hive_ = std::make_shared<platform::Registry>(dir_.path() / "registry.db");
    const std::string providers(local::legacy_cp::PROVIDERS);
    const std::string old_key = providers + "\\" + std::string(local::legacy_cp::OLD_CLSID);
    hive_->create_key(platform::HKLM, old_key);
    hive_->set_value(platform::HKLM, old_key, "", platform::RegistryValue::sz("Talvenor"));

    local::control_pipe::Options o;
    o.durer_version = "1.0.0";
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\tester"); };
    o.topology = [] { return Json::object(); };
    o.bridge_snapshot = [] { return Json::array(); };
    o.settings.qdm = [] { return Json(); };
    o.settings.effective = [this] { return effective_; };
    o.settings.overrides_state = [] { return Json::object(); };
    o.settings.registry_state = [] { return Json::object(); };
    o.settings.knobs_read = [] { return Json::object(); };
    o.jobs = jobs_;
    const auto reg = std::make_shared<const local::legacy_cp::Registry>(std::make_shared<local::HiveHklm>(hive_));
    const fs::path root = dir_.path();
    // As the agent's system facts carry it: what the old provider left.
    o.system_info = [reg, root] {
      local::legacy_cp::DetectOptions d;
      d.reg = reg;
      d.system32 = (root / "System32").string();
      return Json{{"hostname", "pc1"}, {"legacy_cp", local::legacy_cp::detect(d)}};
    };
    o.job_factories["remove_legacy_cp"] = [reg, root](const Json&, const std::string&) {
      return local::control_pipe::JobSpec{
          "Remove the old credential provider", [reg, root](local::local_jobs::JobContext& ctx) -> Json {
            local::legacy_cp::RemoveOptions r;
            r.reg = reg;
            r.run = [](const std::vector<std::string>&, double) { return local::legacy_cp::RunResult{}; };
            r.system32 = (root / "System32").string();
            r.log_dir = (root / "logs").string();
            return local::legacy_cp::remove(ctx, r);
          }};
    };
    // The agent's enrollment service: a check stores a fresh code a moment
    // later, as the service does once the console has answered.
    o.enrollment = [this]() -> std::optional<local::control_pipe::EnrollmentAccess> {
      local::control_pipe::EnrollmentAccess a;
      a.status = [] { return Json{{"enrolled", false}}; };
      a.request_fast = [](double seconds) { return Json{{"fast_seconds", seconds}}; };
      a.check_now = [this](double wait) {
        std::lock_guard lock(mu_);
        checks_.push_back(wait);
        if (wait == 0 && !issuer_.joinable())
          issuer_ = std::thread([this] {
            std::this_thread::sleep_for(300ms);
            cloud::KeyStore ks(dir_.path() / "keys", /*force_plain_pem=*/true);
            ks.save_state(code_state());
          });
        return Json{{"enrolled", false}};
      };
      return a;
    };
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(run_ / "TalvenorDurerControl") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    if (server_) server_->stop();
    std::lock_guard lock(mu_);
    if (issuer_.joinable()) issuer_.join();
  }
  static cloud::EnrollmentState code_state(std::int64_t ahead = 3600) {
    cloud::EnrollmentState s;
    s.machine_id = "m-42";
    s.approval_code = "abcdefgh";
    s.approval_code_expires_at = static_cast<std::int64_t>(std::time(nullptr)) + ahead;
    return s;
  }

  core::ProcessResult run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                          const std::map<std::string, std::string>& extra_env = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(binary_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o;
    o.timeout = 60000ms;
    o.separate_error = true;
    o.cwd = dir_.path();
    o.env_overrides = {{"TALVENOR_PIPE_DIR", run_.string()},
                       {"PROGRAMDATA", (dir_.path() / "pd").string()},
                       {"TALVENOR_REGISTRY", (dir_.path() / "child_registry.db").string()},
                       {"TALVENOR_API_BASE_URL", "https://127.0.0.1:9/api"},
                       {"LC_ALL", "C.UTF-8"},
                       {"TZ", "UTC"},
                       {"DISPLAY", ""}};
    for (const auto& [k, v] : extra_env) o.env_overrides[k] = v;
    return core::run_process(argv, o);
  }

  fs::path binary_ = kBinary;
  testing::TempDir dir_{"command-lines"};
  fs::path run_ = dir_.path() / "run";
  testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", run_.string()};
  std::shared_ptr<platform::Registry> hive_;
  std::shared_ptr<local::local_jobs::JobRunner> jobs_ = std::make_shared<local::local_jobs::JobRunner>();
  Json effective_ = Json{{"credential_provider", {{"credprov_rssi_min", -55}}}};
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  std::mutex mu_;               // guards checks_ and issuer_ (the server's session thread writes them)
  std::vector<double> checks_;
  std::thread issuer_;
};

TEST_F(CommandLines, TheSecondHostOpensTheSameSettingsWindow) {
  binary_ = kSecondHost;
  const auto report = run({"debug", "--settings", "--terminal-only"});
  EXPECT_EQ(report.returncode(), 0) << report.error_output;
  EXPECT_EQ(report.output.rfind("Talvenor agent settings on ", 0), 0u) << report.output << report.error_output;
  EXPECT_NE(report.output.find("Tile distance                              -55 dBm"), std::string::npos)
      << report.output;
}

// What each program's usage says it takes, it takes: the first host hands every argument but
// its window switch to the window, so a `debug` before it is the window's stray argument; the
// second host takes the switch after `debug` and has no manual update.
TEST_F(CommandLines, EachProgramTakesWhatItsUsageLists) {
  const auto stray = run({"debug", "--settings"});
  EXPECT_EQ(stray.returncode(), 2) << stray.output << stray.error_output;
  EXPECT_EQ(stray.output.rfind("Unexpected argument: debug\n\nTalvenor - Durer settings\n", 0), 0u) << stray.output;

  // Help asked for is the usage on standard output and status 0, from either spelling.
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    binary_ = kBinary;
    const auto first = run({help});
    EXPECT_EQ(first.returncode(), 0) << first.error_output;
    EXPECT_NE(first.output.find(" TalvenorDurerService update [--attempts N] [--wait S] [--log FILE] : "),
              std::string::npos)
        << first.output;
    EXPECT_EQ(first.error_output.find("error:"), std::string::npos) << first.error_output;

    binary_ = kSecondHost;
    const auto second = run({help});
    EXPECT_EQ(second.returncode(), 0) << second.error_output;
    EXPECT_EQ(second.output.find("--attempts"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find(" TalvenorDurerServiceV2 [debug] --settings [--gui] "), std::string::npos)
        << second.output;
    EXPECT_EQ(second.error_output.find("error:"), std::string::npos) << second.error_output;

    // After `debug` it is the same usage, not a run that ignores it.
    for (const fs::path& program : {kBinary, kSecondHost}) {
      SCOPED_TRACE(program.filename().string());
      binary_ = program;
      const auto debug = run({"debug", help});
      EXPECT_EQ(debug.returncode(), 0) << debug.output << debug.error_output;
      EXPECT_NE(debug.output.find(" --settings [--gui] "), std::string::npos) << debug.output;
      EXPECT_FALSE(fs::exists(dir_.path() / "pd" / "TalvenorDurer")) << "a run started: " << debug.output;
    }
  }
  binary_ = kBinary;
  EXPECT_EQ(run({"update", "--attempts", "x"}).returncode(), 2);

  binary_ = kSecondHost;
  // Its `update` is the unit's command, which takes no --attempts.
  const auto refused = run({"update", "--attempts", "2"});
  EXPECT_EQ(refused.returncode(), 1);
  EXPECT_NE(refused.error_output.find("unexpected argument '--attempts' after the command"), std::string::npos)
      << refused.error_output;
}

// Root's runs of either program leave a data folder the unit's account owns alone, naming the
// command to use instead; the service command line still runs.
TEST_F(CommandLines, RootLeavesTheUnitsAccountsDataFolderAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's runs only";
  const fs::path data = dir_.path() / "pd" / "TalvenorDurer";
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  for (const fs::path& program : {kBinary, kSecondHost}) {
    binary_ = program;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"debug"}, {"--settings", "--terminal-only"}}) {
      const auto r = run(args);
      EXPECT_EQ(r.returncode(), 1) << program << " " << args[0] << ": " << r.output << r.error_output;
      // The command to run instead follows when the installed unit runs as that account
      // (PrintedCommands runs it).
      EXPECT_NE(r.error_output.find("belongs to nobody (uid 65534)"), std::string::npos) << r.error_output;
    }
    EXPECT_EQ(run({"--bogus"}).returncode(), 1);  // the usage, as ever
  }
  EXPECT_TRUE(fs::is_empty(data));
}

TEST_F(CommandLines, SettingsReportExportAndRemoval) {
  const auto report = run({"--settings", "--terminal-only"});
  EXPECT_EQ(report.returncode(), 0) << report.error_output;
  EXPECT_EQ(report.output.rfind("Talvenor agent settings on ", 0), 0u) << report.output;
  EXPECT_NE(report.output.find("agent 1.0.0, run "), std::string::npos);
  EXPECT_NE(report.output.find("Tile distance                              -55 dBm"), std::string::npos)
      << report.output;

  const auto exported = run({"--settings", "--export", "x.reg", "--from", "effective"});
  EXPECT_EQ(exported.returncode(), 0) << exported.error_output;
  // regedit's form: UTF-16 LE behind a byte-order mark; the text here is ASCII.
  const std::string bytes = read_file(dir_.path() / "x.reg");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xff\xfe");
  std::string reg;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) reg += bytes[i];
  EXPECT_EQ(reg.rfind("Windows Registry Editor Version 5.00", 0), 0u) << reg;
  EXPECT_NE(reg.find("credprov_rssi_min"), std::string::npos);

  const auto removed = run({"--settings", "--remove-old-provider", "--wait", "0"});
  EXPECT_EQ(removed.returncode(), 0) << removed.output << removed.error_output;
  EXPECT_NE(removed.output.find("Old Talvenor credential provider: "), std::string::npos) << removed.output;
  EXPECT_NE(removed.output.find("Removed."), std::string::npos) << removed.output;
  EXPECT_FALSE(hive_->key_exists(platform::HKLM, std::string(local::legacy_cp::PROVIDERS) + "\\" +
                                                     std::string(local::legacy_cp::OLD_CLSID)));
}

TEST_F(CommandLines, EnrollmentDocumentFromAKeyStore) {
  const fs::path store_dir = dir_.path() / "keys";
  const auto never = run({"--show-enrollment", "--json", "--key-dir", store_dir.string(), "--base-url", "https://b"});
  EXPECT_EQ(never.returncode(), 2) << never.error_output;
  auto doc = core::json::try_parse(never.output);
  ASSERT_TRUE(doc) << never.output;
  EXPECT_EQ((*doc)["status"], "never_ran");
  EXPECT_EQ((*doc)["device_manager"], "https://b");

  {
    cloud::KeyStore ks(store_dir, /*force_plain_pem=*/true);
    ks.save_state(code_state());
  }
  const auto ready = run({"--show-enrollment", "--json", "--key-dir", store_dir.string(), "--base-url", "https://b"});
  EXPECT_EQ(ready.returncode(), 0) << ready.error_output;
  doc = core::json::try_parse(ready.output);
  ASSERT_TRUE(doc) << ready.output;
  EXPECT_EQ((*doc)["status"], "ready");
  EXPECT_EQ((*doc)["machine_id"], "m-42");
  EXPECT_TRUE((*doc)["code"].is_string());
  EXPECT_EQ((*doc)["url"].get<std::string>().rfind("https://b/", 0), 0u);
  EXPECT_EQ(ready.output.back(), '\n');

  const auto text = run({"--show-enrollment", "--no-qr", "--key-dir", store_dir.string()});
  EXPECT_EQ(text.returncode(), 0) << text.error_output;
  EXPECT_NE(text.output.find("Machine ID:   m-42\n"), std::string::npos) << text.output;

  // Redirected without a display: the window's place, reported, 0.
  const auto window = run({"--show-enrollment", "--key-dir", store_dir.string()});
  EXPECT_EQ(window.returncode(), 0);
  EXPECT_NE(window.error_output.find("GUI unavailable ("), std::string::npos) << window.error_output;
}

// The second host's document modes write their document alone on standard
// output: the events before it (the configuration read for the console's
// address) go to standard error.
TEST_F(CommandLines, TheSecondHostsEnrollmentDocumentIsAloneOnStandardOutput) {
  binary_ = kSecondHost;
  const fs::path store_dir = dir_.path() / "keys";
  // The window switches open the window with or without `debug` before them.
  for (const bool with_debug : {true, false}) {
    std::vector<std::string> args{"--show-enrollment", "--json", "--key-dir", store_dir.string()};
    if (with_debug) args.insert(args.begin(), "debug");
    const auto never = run(args);
    EXPECT_EQ(never.returncode(), 2) << with_debug << never.error_output;
    const auto doc = core::json::try_parse(never.output);
    ASSERT_TRUE(doc) << with_debug << never.output << never.error_output;
    EXPECT_EQ((*doc)["status"], "never_ran");
    EXPECT_NE(never.error_output.find("config_loaded"), std::string::npos) << never.error_output;
    EXPECT_EQ(never.error_output.find("Usage:"), std::string::npos) << never.error_output;
  }

  {
    cloud::KeyStore ks(store_dir, /*force_plain_pem=*/true);
    ks.save_state(code_state());
  }
  const auto text = run({"debug", "--show-enrollment", "--no-qr", "--key-dir", store_dir.string()});
  EXPECT_EQ(text.returncode(), 0) << text.error_output;
  EXPECT_EQ(text.output.rfind("Code:", 0), 0u) << text.output;
  EXPECT_NE(text.output.find("Machine ID:   m-42\n"), std::string::npos) << text.output;
  EXPECT_EQ(text.output.find("config_loaded"), std::string::npos) << text.output;
}

// A machine whose windows' toolkit cannot be loaded (its Tcl library unreadable, first on the
// library path): the modes that draw nothing answer as ever, since they never load it, and the
// settings window says the build has none.
TEST_F(CommandLines, WithoutALoadableToolkitOnlyTheWindowsSaySo) {
  const fs::path broken = dir_.path() / "broken_toolkit";
  fs::create_directories(broken);
  std::ofstream(broken / "libtcl8.6.so") << "not a library";
  const std::map<std::string, std::string> env{{"LD_LIBRARY_PATH", broken.string()}};
  const fs::path store_dir = dir_.path() / "keys";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output_starts;  // of standard output
    std::string error_holds;    // in standard error
  };
  const std::vector<Case> cases = {
      {{"--settings", "--terminal-only"}, 0, "Talvenor agent settings on ", ""},
      {{"--settings", "--export", "x.reg", "--from", "effective"}, 0, "", ""},
      {{"--show-enrollment", "--json", "--key-dir", store_dir.string()}, 2, "{", ""},
      {{"--settings", "--gui"}, 2, "", "This build has no graphical toolkit, so the settings window cannot open."},
      {{"--show-enrollment", "--key-dir", store_dir.string()}, 0, "", "GUI unavailable (cannot load libtcl8.6.so"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, {}, env);
    const std::string shown = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.returncode(), c.status) << shown << ": " << r.output << r.error_output;
    EXPECT_EQ(r.output.rfind(c.output_starts, 0), 0u) << shown << ": " << r.output;
    EXPECT_NE(r.error_output.find(c.error_holds), std::string::npos) << shown << ": " << r.error_output;
  }
}

// --new-code over the pipe: the expired attempt is discarded, the agent is
// asked for fast polling and a check, and the code it stores next is seen
// by the second look.
TEST_F(CommandLines, NewCodeWaitsForTheAgentsCode) {
  const fs::path store_dir = dir_.path() / "keys";
  {
    cloud::KeyStore ks(store_dir, /*force_plain_pem=*/true);
    ks.save_state(code_state(-60));
  }
  const auto renewed = run({"--show-enrollment", "--new-code", "--json", "--wait", "5", "--key-dir", store_dir.string()});
  EXPECT_EQ(renewed.returncode(), 0) << renewed.error_output;
  EXPECT_EQ(renewed.error_output, "");
  const auto doc = core::json::try_parse(renewed.output);
  ASSERT_TRUE(doc) << renewed.output;
  EXPECT_EQ((*doc)["status"], "ready");
  std::lock_guard lock(mu_);
  EXPECT_EQ(checks_, std::vector<double>{0.0});
}

// A key store that the user may not read: the run as nobody starts itself
// again through the pkexec on PATH (a stand-in recording its arguments) with
// the marker appended once; with the marker it reports and ends with 2.
TEST_F(CommandLines, RefusedKeyStoreRelaunchesThroughPkexec) {
  if (!fs::exists("/usr/bin/setpriv") || ::geteuid() != 0) GTEST_SKIP() << "needs root and setpriv";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path keys = dir_.path() / "locked";
  fs::create_directories(keys);
  std::ofstream(keys / "enrollment.json") << "{}";
  fs::permissions(keys, fs::perms::owner_all);
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms::all);
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "pkexec");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (out / "args.tmp").string() << " && mv "
           << (out / "args.tmp").string() << " " << (out / "args").string() << "\n";
  }
  fs::permissions(bin / "pkexec", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::map<std::string, std::string> path{{"PATH", bin.string() + ":/usr/bin:/bin"},
                                                {"PROGRAMDATA", out.string()}};

  const auto first = run({"--show-enrollment", "--json", "--key-dir", keys.string(), "--already-elevated"}, nobody, path);
  EXPECT_EQ(first.returncode(), 2) << first.error_output;
  EXPECT_NE(first.error_output.find("even with administrator rights.\n\nCheck the permissions on " +
                                    (keys / "enrollment.json").string() + "."),
            std::string::npos)
      << first.error_output;
  EXPECT_FALSE(fs::exists(out / "args"));

  const auto second = run({"--show-enrollment", "--json", "--key-dir", keys.string()}, nobody, path);
  EXPECT_EQ(second.returncode(), 0) << second.error_output;
  EXPECT_EQ(second.output, "");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(out / "args") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(out / "args"), "env\nDISPLAY=\n" + kBinary.string() + "\n--show-enrollment\n--json\n--key-dir\n" +
                                         keys.string() + "\n--already-elevated\n");
}

// The PC's console is the hive's CloudSyncUrl: --show-enrollment --json names it (or the
// override given to the one process), and --qdm-address, the window's "Change..." on a
// terminal, checks an address with the console, writes it under the agent key and says
// that the restart failed where no unit can be asked (a bus that is not there).
TEST_F(CommandLines, TheEnrollmentCommandsNameAndSetTheHivesConsole) {
  testing::BeastHttpServer console;  // a console stand-in: its key set, nothing else
  console.set_handler([](const testing::HttpExchange& x) {
    if (x.method == "GET" && x.target == "/api/auth/jwks")
      return testing::HttpReply{200, {{"Content-Type", "application/json"}}, R"({"keys": []})"};
    return testing::HttpReply{404, {}, "{}"};
  });
  const std::string address = console.base_url() + "/api/";
  const fs::path child_hive = dir_.path() / "child_registry.db";
  const std::string agent_key = "SOFTWARE\\Talvenor\\Durer";
  const auto hive_value = [&]() -> std::optional<std::string> {
    platform::Registry hive(child_hive);
    const auto v = hive.find_value(platform::HKLM, agent_key, "CloudSyncUrl");
    return v ? std::optional<std::string>(v->as_string()) : std::nullopt;
  };
  const auto set_hive = [&](const std::optional<std::string>& url) {
    platform::Registry hive(child_hive);
    hive.create_key(platform::HKLM, agent_key);
    hive.set_value(platform::HKLM, agent_key, "CloudSyncEnabled", platform::RegistryValue::dword(1));
    try {
      hive.delete_value(platform::HKLM, agent_key, "CloudSyncUrl");
    } catch (const platform::RegistryNotFound&) {  // none set yet
    }
    if (url) hive.set_value(platform::HKLM, agent_key, "CloudSyncUrl", platform::RegistryValue::sz(*url));
  };
  const std::vector<std::string> document{"--show-enrollment", "--json", "--key-dir", (dir_.path() / "keys").string()};

  struct Case {
    const char* name;
    std::optional<std::string> hive, env;
    std::string device_manager;
  };
  const Case cases[] = {
      {"hive only", "https://qdm.hive.invalid/api/", "", "https://qdm.hive.invalid"},
      {"override only", std::nullopt, "https://qdm.override.invalid/api/", "https://qdm.override.invalid"},
      {"override over the hive", "https://qdm.hive.invalid/api/", "https://qdm.override.invalid/api",
       "https://qdm.override.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_hive(c.hive);
    const auto r = run(document, {}, {{"TALVENOR_API_BASE_URL", *c.env}});
    const auto doc = core::json::try_parse(r.output);
    ASSERT_TRUE(doc) << r.output << r.error_output;
    EXPECT_EQ((*doc)["device_manager"], c.device_manager) << r.output;
  }

  // Set from the terminal, no service to restart: saved, the restart's failure said, status 1.
  set_hive(std::nullopt);
  const std::map<std::string, std::string> no_unit{
      {"TALVENOR_API_BASE_URL", ""}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no_bus").string()}};
  const auto set = run({"--show-enrollment", "--qdm-address", address}, {}, no_unit);
  EXPECT_EQ(set.returncode(), 1) << set.output << set.error_output;
  EXPECT_NE(set.output.find("127.0.0.1:" + std::to_string(console.port()) + ": the QDM answers."), std::string::npos)
      << set.output;
  EXPECT_EQ(set.error_output.rfind("Could not restart the Talvenor agent: ", 0), 0u) << set.error_output;
  EXPECT_EQ(hive_value(), address);
  EXPECT_GE(console.request_count(), 1u);
  // ... and it is the console the PC's programs name from then on.
  const auto named = run(document, {}, no_unit);
  const auto doc = core::json::try_parse(named.output);
  ASSERT_TRUE(doc) << named.output << named.error_output;
  EXPECT_EQ((*doc)["device_manager"], console.base_url()) << named.output;

  // A stand-in that is no console: refused, status 2, nothing written.
  const auto refused = run({"--show-enrollment", "--qdm-address", console.base_url() + "/other/api/"}, {}, no_unit);
  EXPECT_EQ(refused.returncode(), 2) << refused.output << refused.error_output;
  EXPECT_NE(refused.error_output.find("not as a Talvenor QDM"), std::string::npos) << refused.error_output;
  EXPECT_EQ(hive_value(), address);
}

}  // namespace
}  // namespace talvenor::service
