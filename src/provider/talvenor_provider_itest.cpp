// The provider object inside the LogonUI stand-in (tests/fixtures/logon_host),
// a process of its own: usage scenario, advise and field descriptors through
// the shared object, and the master switch cleared by this (another) process
// stopping the agent client through "cp-watcher".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "provider/cp_knobs.h"
#include "tests/fixtures/line_child.h"
#include "tests/fixtures/logon_host.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using namespace talvenor::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLibrary = std::string(TALVENOR_BINARY_DIR) + "/src/provider/libTalvenorCredentialProvider2.so";
const std::string kHost = std::string(TALVENOR_BINARY_DIR) + "/src/provider/logon_host";

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

testing::LogonHostRun run_host(const fs::path& state, const std::vector<std::string>& commands) {
  return testing::run_logon_host(kHost, kLibrary, state, commands);
}

TEST(ProviderObjectHost, ScenarioAdviseAndFieldsThroughTheLibrary) {
  testing::TempDir state("cp-provider-host");
  const auto run = run_host(state.path(), {"create", "query ICredentialProviderFilter", "scenario 4 0",
                                              "scenario 1 0", "advise 9", "fields", "tiles", "release", "wait_can_unload 10000",
                                              "quit"});
  ASSERT_TRUE(run.result.ok()) << run.result.output << run.result.error_output;
  const auto& lines = run.lines;
  ASSERT_EQ(lines.size(), 11u) << run.result.output;
  EXPECT_EQ(lines[1], "create hr=0x00000000");
  EXPECT_EQ(lines[2], "query hr=0x00000000");
  EXPECT_EQ(lines[3].rfind("scenario hr=0x80004001", 0), 0u) << lines[3];  // CredUI: E_NOTIMPL
  EXPECT_EQ(lines[4], "scenario hr=0x00000000");
  EXPECT_EQ(lines[5], "advise hr=0x00000000");
  EXPECT_EQ(lines[6],
            "fields hr=0x00000000 count=6 0:6:Image_ 1:1:Username 2:2:Username Info 3:9:Submit 4:3:Connect badge 5:2:Status");
  EXPECT_EQ(lines[7], "tiles hr=0x00000000 count=0 default=none autologon=0");
  EXPECT_EQ(lines[9].rfind("wait_can_unload hr=0x00000000", 0), 0u) << lines[9];
  const std::string log = read_file(state.path() / "TalvenorDurer" / "talvenor_cp3.log");
  EXPECT_NE(log.find("durer: badge hints disabled (registry opt-in absent)"), std::string::npos);
  EXPECT_NE(log.find("GetFieldDescriptorCount: 6 (6 ours + 0 fido, wrap off)"), std::string::npos);
}

TEST(ProviderObjectHost, MasterSwitchClearedByAnotherProcessStopsTheClientThroughTheWatcher) {
  testing::TempDir state("cp-provider-watch");
  const fs::path log_file = state.path() / "TalvenorDurer" / "talvenor_cp3.log";
  {
    Registry hive(state.path() / "registry.db");
    hive.create_key(HKLM, CP_SETTINGS_SUBKEY);
    hive.set_value(HKLM, CP_SETTINGS_SUBKEY, "DurerBadgeHints", RegistryValue::dword(1));
  }
  // Spoken to a command at a time, so the switch is cleared only once
  // Advise has returned (its log line comes before it takes the sink).
  testing::LineChild host({kHost, kLibrary, "--state", state.path().string()},
                          testing::LineChild::Options{{{"TALVENOR_PIPE_DIR", (state.path() / "pipe").string()},
                                                       {"DBUS_SYSTEM_BUS_ADDRESS",
                                                        "unix:path=" + (state.path() / "no-bus").string()}},
                                                      state.path() / "host.err"});
  ASSERT_EQ(host.read_line().value_or(""), "ready loaded=1 state=" + state.path().string());
  std::vector<std::string> lines{"ready"};
  for (const char* c : {"create", "scenario 1 0", "advise 42"}) lines.push_back(host.command(c));
  ASSERT_EQ(lines[3], "advise hr=0x00000000");
  bool watching = false;
  for (int i = 0; i < 2000 && !watching; ++i) {
    watching = read_file(log_file).find("cp-watcher: started (initial enabled=1)") != std::string::npos;
    if (!watching) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(watching) << read_file(log_file);
  {
    Registry hive(state.path() / "registry.db");
    hive.set_value(HKLM, CP_SETTINGS_SUBKEY, "DurerBadgeHints", RegistryValue::dword(0));
  }
  for (const char* c : {"wait_rereads 1 20000", "changed", "release", "wait_can_unload 10000", "quit"}) {
    lines.push_back(host.command(c));
  }
  EXPECT_EQ(host.wait_end(10s), 0);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[4].rfind("wait_rereads hr=0x00000000", 0), 0u) << lines[4] << "\n" << read_file(log_file);
  EXPECT_EQ(lines[5].rfind("changed hr=0x00000000 count=1 ", 0), 0u) << lines[5];
  EXPECT_NE(lines[5].find("context=42"), std::string::npos) << lines[5];
  // The watcher may still hold the last reference for a moment: the library
  // stays loaded until its threads are done.
  EXPECT_EQ(lines[7].rfind("wait_can_unload hr=0x00000000", 0), 0u) << lines[7];
  EXPECT_EQ(lines[8], "quit");

  const std::string log = read_file(log_file);
  const auto at = [&](const char* text) { return log.find(text); };
  ASSERT_NE(at("durer: starting badge-hint client"), std::string::npos) << log;
  ASSERT_NE(at("cp-watcher: CP disabled in QDM - repainting the logon screen live"), std::string::npos) << log;
  ASSERT_NE(at("durer: stopping badge-hint client"), std::string::npos) << log;
  ASSERT_NE(at("RequestReEnumeration: dirty flag set, LogonUI poked"), std::string::npos) << log;
  EXPECT_LT(at("durer: starting badge-hint client"), at("cp-watcher: CP disabled in QDM"));
  EXPECT_LT(at("cp-watcher: CP disabled in QDM"), at("durer: stopping badge-hint client"));
  EXPECT_LT(at("durer: stopping badge-hint client"), at("RequestReEnumeration: dirty flag set"));
  EXPECT_NE(at("cp-watcher: exiting"), std::string::npos) << log;
}

}  // namespace
}  // namespace talvenor::provider
