// The command root's run prints when the data folder is the unit's account's, run as printed
// from root's home folder, works: the built programs run as root, then what they printed runs
// through a shell, each in a mount namespace where /etc/systemd/system holds the test's unit
// (User=nobody) and /run and /var/lib are empty, so nothing of the machine's changes. sudo is a
// stand-in that does what its -u does here: the account, its groups, and an environment of
// sudo's own making.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/process.h"
#include "platform/registry.h"
#include "settings/registry_settings.h"
#include "tests/fixtures/sanitizer_options.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

constexpr uid_t kNobody = 65534;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class PrintedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root's refusals only";
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/unshare"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The account walks down to the data folder, as it walks /var/lib.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(data_);
    ASSERT_EQ(::chown(data_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);
    // Root's home: closed to the account.
    fs::create_directories(home_);
    ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
    fs::create_directories(units_);
    for (const char* unit : {"TalvenorDurerService.service", "TalvenorDurerServiceV2.service"}) {
      std::ofstream(units_ / unit) << "[Service]\nUser=nobody\n";
    }
    fs::create_directories(bin_);
    // The stand-in keeps the sanitizers' options as sudo would not, so a child under the race
    // gate reads its suppressions and writes its reports where the gate looks.
    std::string keep;
    for (const auto& [name, value] : talvenor::testing::sanitizer_options()) keep += " " + quoted(name + "=" + value);
    std::ofstream(bin_ / "sudo")
        << "#!/bin/sh\n"
           "[ \"$1\" = -u ] && [ $# -ge 3 ] || { echo 'sudo stand-in: -u ACCOUNT COMMAND...' >&2; exit 1; }\n"
           "account=$2\n"
           "shift 2\n"
           "exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/nonexistent USER=\"$account\" "
           "LOGNAME=\"$account\" SUDO_USER=root SUDO_UID=0 SUDO_GID=0"
        << keep
        << " /usr/bin/setpriv --reuid=\"$account\" --regid=\"$(id -g \"$account\")\" --init-groups -- \"$@\"\n";
    fs::permissions(bin_ / "sudo", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  }

  // `script` run by a shell in the namespace, from root's home folder. The shell first prints
  // its pid, which the printed command keeps (each step execs the next).
  core::ProcessResult in_namespace(const std::string& script, const std::function<void(std::string_view)>& on_output = {}) {
    core::ProcessOptions o;
    o.timeout = 120s;
    o.env_overrides = {{"PATH", bin_.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                       {"PROGRAMDATA", pd_.string()},
                       {"LC_ALL", "C.UTF-8"},
                       {"TZ", "UTC"},
                       {"DISPLAY", ""}};
    o.on_output = on_output;
    return core::run_process({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                              "mount --bind \"$0\" /etc/systemd/system && mount -t tmpfs -o mode=0755 tmpfs /run && "
                              "mount -t tmpfs -o mode=0755 tmpfs /var/lib && cd \"$1\" && echo \"pid=$$\" && " +
                                  script,
                              units_.string(), home_.string()},
                             o);
  }

  // What `program args` as root prints as the command to run instead.
  std::string printed(const fs::path& program, const std::vector<std::string>& args) {
    std::string script = "exec " + quoted(program.string());
    for (const auto& a : args) script += " " + quoted(a);
    const auto r = in_namespace(script);
    EXPECT_EQ(r.returncode(), 1) << r.output;
    const std::string_view lead = "Run this as that account:\n  ";
    const auto at = r.output.find(lead);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no command printed: " << r.output;
      return "false";
    }
    const std::string rest = r.output.substr(at + lead.size());
    return rest.substr(0, rest.find('\n'));
  }

  // The update policy holds updates, as the machine's saved settings say, in the hive the
  // account's runs open.
  void hold_updates() {
    {
      platform::Registry hive(data_ / "registry.db");
      const std::string key(settings::registry_settings::LOCAL_KEY);
      hive.create_key(platform::HKLM, key);
      hive.set_value(platform::HKLM, key, std::string(settings::registry_settings::VALUE_NAME),
                     platform::RegistryValue::sz(
                         Json{{"durer_update_policy", {{"mode", "hold"}, {"channel_url", "https://127.0.0.1:9/x/"}}}}
                             .dump()));
    }
    for (const auto& e : fs::directory_iterator(data_)) ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
  }

  // Runs `command` as printed; once a line with `running` shows, Ctrl+C, as an operator ends it.
  core::ProcessResult run_until_interrupted(const std::string& command, const std::string& running) {
    std::string seen;
    pid_t pid = 0;
    bool interrupted = false;
    auto r = in_namespace("exec " + command, [&](std::string_view chunk) {
      seen += chunk;
      if (pid == 0 && seen.find('\n') != std::string::npos) pid = std::stoi(seen.substr(4, seen.find('\n') - 4));
      if (!interrupted && pid > 0 && seen.find(running) != std::string::npos) {
        interrupted = true;
        ::kill(pid, SIGINT);
      }
    });
    r.output = seen;
    EXPECT_TRUE(interrupted) << "never running: " << seen;
    return r;
  }

  testing::TempDir dir_{"printed-commands"};
  fs::path pd_ = dir_.path() / "pd";
  fs::path data_ = pd_ / "TalvenorDurer";
  fs::path home_ = dir_.path() / "root-home";
  fs::path units_ = dir_.path() / "units";
  fs::path bin_ = dir_.path() / "bin";
  const fs::path first_ = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";
  const fs::path second_ = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceV2";
};

TEST_F(PrintedCommands, TheManualUpdateRunsAsPrintedAndLogsInTheDataFolder) {
  hold_updates();
  const std::string command = printed(first_, {"update", "--attempts", "1", "--wait", "0"});
  EXPECT_THAT(command, HasSubstr("sudo -u nobody env PROGRAMDATA=" + pd_.string() + " "));
  const auto r = in_namespace("exec " + command);
  EXPECT_EQ(r.returncode(), 0) << command << "\n" << r.output;
  struct stat st{};
  ASSERT_EQ(::lstat((data_ / "update.log").c_str(), &st), 0) << r.output;
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(PrintedCommands, EachHostsDebugRunsAsPrintedUntilCtrlC) {
  const struct {
    fs::path program;
    const char* running;
  } hosts[] = {
      {first_, "start-up pages released"},
      {second_, "orchestrator_running"},
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.program.filename().string());
    const std::string command = printed(host.program, {"debug"});
    const auto r = run_until_interrupted(command, host.running);
    EXPECT_EQ(r.returncode(), 0) << command << "\n" << r.output;
    EXPECT_TRUE(fs::is_empty(home_));
  }
}

}  // namespace
}  // namespace talvenor::service
