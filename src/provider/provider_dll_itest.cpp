// The shared object in a LogonUI stand-in process (tests/fixtures/logon_host):
// loading, the class factory, registration into the host's own hive, and
// unloading.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "platform/registry.h"
#include "provider/provider_dll.h"
#include "tests/fixtures/logon_host.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using namespace talvenor::platform;
namespace fs = std::filesystem;

const std::string kLibrary = std::string(TALVENOR_BINARY_DIR) + "/src/provider/libTalvenorCredentialProvider2.so";
const std::string kHost = std::string(TALVENOR_BINARY_DIR) + "/src/provider/logon_host";

// Runs the host over `state` with one command per line; returns its reply
// lines (the "ready" line first).
std::vector<std::string> run_host(const fs::path& state, const std::vector<std::string>& commands) {
  const auto run = testing::run_logon_host(kHost, kLibrary, state, commands);
  EXPECT_TRUE(run.result.ok()) << run.result.output << run.result.error_output;
  return run.lines;
}

std::size_t count_lines(const fs::path& file, const std::string& needle) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

TEST(ProviderDllHost, LoadsAndServesOnlyTheProviderClassFactory) {
  testing::TempDir state("cp-host");
  const auto lines = run_host(state.path(), {
                                                "can_unload",
                                                "class {F19DCE2C-E00C-482C-8E56-F851A40513BB} IClassFactory",
                                                "class {F19DCE2C-E00C-482C-8E56-F851A40513BB} IUnknown",
                                                "class {F19DCE2C-E00C-482C-8E56-F851A40513BB} ICredentialProvider",
                                                "class {F8A1793B-7873-4046-B2A7-1F318747F427} IClassFactory",
                                                "can_unload",
                                                "quit",
                                            });
  const std::vector<std::string> expected = {
      "ready loaded=1 state=" + state.path().string(),
      "can_unload hr=0x00000000",
      "class hr=0x00000000",
      "class hr=0x00000000",
      "class hr=0x80004002",  // E_NOINTERFACE, out-pointer null, no factory left
      "class hr=0x80040111",  // CLASS_E_CLASSNOTAVAILABLE
      "can_unload hr=0x00000000",
      "quit",
  };
  EXPECT_EQ(lines, expected);
  // Every request, served or not, left its line in the DLL-load log.
  EXPECT_EQ(count_lines(state.path() / "TalvenorDurer" / "talvenor_cp.log", "] DllGetClassObject called"), 4u);
}

TEST(ProviderDllHost, ServerLockKeepsTheLibraryUntilReleased) {
  testing::TempDir state("cp-host");
  const auto lines = run_host(state.path(), {"lock", "can_unload", "lock", "unlock", "can_unload", "unlock",
                                             "can_unload", "quit"});
  const std::vector<std::string> expected = {
      "ready loaded=1 state=" + state.path().string(),
      "lock hr=0x00000000",
      "can_unload hr=0x00000001",
      "lock hr=0x00000000",
      "unlock hr=0x00000000",
      "can_unload hr=0x00000001",
      "unlock hr=0x00000000",
      "can_unload hr=0x00000000",
      "quit",
  };
  EXPECT_EQ(lines, expected);
}

TEST(ProviderDllHost, RegistersIntoTheHostsHiveAndUnregistersTwice) {
  testing::TempDir state("cp-host");
  auto lines = run_host(state.path(), {"register", "quit"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "register hr=0x00000000");
  {
    Registry hive(state.path() / "registry.db", Registry::Options{.read_only = true});
    EXPECT_EQ(hive.get_value(HKLM, ProviderInprocKey(), ""),
              RegistryValue::expand_sz("%SystemRoot%\\System32\\libTalvenorCredentialProvider2.so"));
    EXPECT_EQ(hive.get_value(HKLM, ProviderInprocKey(), "ThreadingModel"), RegistryValue::sz("Apartment"));
    EXPECT_EQ(hive.get_value(HKLM, ProviderClassKey(), ""), RegistryValue::sz("Talvenor Credential Provider"));
    EXPECT_EQ(hive.get_value(HKLM, ProviderRegistrationKey(), ""),
              RegistryValue::sz("libTalvenorCredentialProvider2.so"));
  }
  lines = run_host(state.path(), {"unregister", "unregister", "quit"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "unregister hr=0x00000000");
  EXPECT_EQ(lines[2], "unregister hr=0x00000000");
  Registry hive(state.path() / "registry.db", Registry::Options{.read_only = true});
  EXPECT_FALSE(hive.key_exists(HKLM, ProviderClassKey()));
  EXPECT_FALSE(hive.key_exists(HKLM, ProviderRegistrationKey()));
}

TEST(ProviderDllHost, DrivesTheProviderObjectAsLogonUi) {
  testing::TempDir state("cp-host");
  // Command, then its reply (a trailing '*' matches any rest).
  const std::vector<std::pair<std::string, std::string>> script = {
      {"create", "create hr=0x00000000"},
      {"query ICredentialProviderFilter", "query hr=0x00000000"},
      {"query ICredentialProviderSetUserArray", "query hr=0x00000000"},
      {"query ICredentialProviderCredential", "query hr=0x80004002"},
      {"can_unload", "can_unload hr=0x00000001"},  // a live provider keeps the library
      {"scenario 1 0", "scenario hr=0x00000000"},
      {"users 2", "users hr=0x00000000"},
      {"advise 7", "advise hr=0x00000000"},
      {"fields",
       "fields hr=0x00000000 count=6 0:6:Image_ 1:1:Username 2:2:Username Info 3:9:Submit 4:3:Connect badge "
       "5:2:Status"},
      {"tiles", "tiles hr=0x00000000 *"},
      // No hand-over window open: the allow flags stay as LogonUI passed them.
      {"filter 1 {F8A1793B-7873-4046-B2A7-1F318747F427} {F19DCE2C-E00C-482C-8E56-F851A40513BB} "
       "{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}",
       "filter hr=0x00000000 allow=111"},
      {"scenario 4 0", "scenario hr=0x80004001"},  // CredUI: E_NOTIMPL
      {"scenario 9 0", "scenario hr=0x80070057"},  // unknown: E_INVALIDARG
      {"unadvise", "unadvise hr=0x00000000"},
      {"release", "release hr=0x00000000"},
      {"wait_can_unload 5000", "wait_can_unload hr=0x00000000"},  // its threads ended
      {"quit", "quit"},
  };
  std::vector<std::string> commands;
  for (const auto& [command, reply] : script) commands.push_back(command);
  const auto lines = run_host(state.path(), commands);
  ASSERT_EQ(lines.size(), script.size() + 1);
  for (std::size_t i = 0; i < script.size(); ++i) {
    const std::string& want = script[i].second;
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(lines[i + 1].rfind(want.substr(0, want.size() - 1), 0), 0u) << script[i].first << ": " << lines[i + 1];
    } else {
      EXPECT_EQ(lines[i + 1], want) << script[i].first;
    }
  }
}

// A knob flipped while the logon screen shows: the provider pokes LogonUI
// from its settings watcher, and the host re-reads the tiles on its UI thread
// with the advise context it gave.
TEST(ProviderDllHost, CredentialsChangedFromAWatcherThreadIsReReadOnTheUiThread) {
  testing::TempDir state("cp-host");
  const std::string knob = "set_dword SOFTWARE\\Talvenor\\CredentialProvider3 DurerBadgeHints ";
  const auto lines = run_host(state.path(), {
                                                knob + "0",
                                                "create",
                                                "scenario 1 0",
                                                "advise 77",
                                                knob + "1",
                                                "wait_rereads 1 10000",
                                                "changed",
                                                knob + "0",
                                                "wait_rereads 2 10000",
                                                "unadvise",
                                                "release",
                                                "wait_can_unload 10000",
                                                "quit",
                                            });
  const std::vector<std::string> expected = {
      "ready loaded=1 state=" + state.path().string(),
      "set_dword hr=0x00000000",
      "create hr=0x00000000",
      "scenario hr=0x00000000",
      "advise hr=0x00000000",
      "set_dword hr=0x00000000",
      "wait_rereads",
      "changed",
      "set_dword hr=0x00000000",
      "wait_rereads",
      "unadvise hr=0x00000000",
      "release hr=0x00000000",
      "wait_can_unload hr=0x00000000",
      "quit",
  };
  ASSERT_EQ(lines.size(), expected.size());
  // The hint client's own start may poke LogonUI once more: counts are
  // lower bounds.
  const std::regex reread(R"(wait_rereads hr=0x00000000 rereads=(\d+))");
  const std::regex changed(R"(changed hr=0x00000000 count=(\d+) rereads=(\d+) context=77)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (expected[i] == "wait_rereads") {
      ASSERT_TRUE(std::regex_match(lines[i], m, reread)) << lines[i];
      EXPECT_GE(std::stoi(m[1]), i < 7 ? 1 : 2);
    } else if (expected[i] == "changed") {
      ASSERT_TRUE(std::regex_match(lines[i], m, changed)) << lines[i];
      EXPECT_GE(std::stoi(m[1]), 1);
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }
}

TEST(ProviderDllHost, ALibraryThatDoesNotLoadIsReported) {
  testing::TempDir state("cp-host");
  core::ProcessOptions options;
  options.input = "quit\n";
  options.timeout = std::chrono::seconds(30);
  const auto result =
      core::run_process({kHost, (state.path() / "missing.so").string(), "--state", state.path().string()}, options);
  EXPECT_EQ(result.returncode(), 1);
  EXPECT_EQ(result.output.rfind("ready loaded=0 error=", 0), 0u) << result.output;
}

}  // namespace
}  // namespace talvenor::provider
