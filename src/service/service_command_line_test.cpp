#include "service/service_command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "core/sqlite_db.h"
#include "platform/data_folder_lock.h"
#include "durer_v2/host/talvenor_durer_v2_service.h"

namespace talvenor::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The name of the account this test runs as: a unit for it needs no other account.
std::string own_account() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

struct Call {
  std::vector<std::string> args;
  std::optional<std::chrono::milliseconds> timeout;
};

class ServiceCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("talvenor_cmdline_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "units");
    fs::create_directories(dir_ / "run-systemd");
    programdata_ = dir_ / "pd";
  }
  void TearDown() override { fs::remove_all(dir_); }

  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    // Only root can hand the data folder to root: another account's run installs for itself.
    const bool named = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--username", 0) == 0; });
    if (::geteuid() != 0 && !named) args.insert(args.begin(), {"--username", own_account()});
    ServiceCommandContext ctx;
    ctx.unit_dir = dir_ / "units";
    ctx.systemd_marker = dir_ / "run-systemd";
    ctx.executable = executable_;
    // The data folder the install hands over lies in the test's own folder.
    ctx.programdata = programdata_.string();
    ctx.state_base = dir_ / "var-lib";
    ctx.identity = identity_;
    ctx.systemctl = [this](const std::vector<std::string>& a, std::optional<std::chrono::milliseconds> t) {
      calls_.push_back({a, t});
      core::ProcessResult r;
      r.exit_code = failing_command_.empty() || a[0] == failing_command_ ? systemctl_status_ : 0;
      r.output = *r.exit_code ? "Failed to " + a[0] + " unit.\n" : "";
      return r;
    };
    ctx.out = &out_;
    ctx.err = &err_;
    return handle_service_command_line(args, ctx);
  }
  std::string unit() const {
    std::ifstream in(dir_ / "units" / SYSTEMD_UNIT_NAME);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::vector<std::string>> call_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls_) out.push_back(c.args);
    return out;
  }

  fs::path dir_;
  std::ostringstream out_, err_;
  std::vector<Call> calls_;
  int systemctl_status_ = 0;
  std::string failing_command_;  // empty: every call ends with systemctl_status_
  fs::path programdata_;  // in the test's folder
  fs::path executable_ = "/opt/talvenor durer/TalvenorDurerService";
  UnitIdentity identity_;
};

TEST_F(ServiceCommandLineTest, AnotherIdentityWritesAndControlsItsOwnUnit) {
  identity_.unit_name = "TalvenorDurerServiceV2.service";
  identity_.program = "TalvenorDurerServiceV2";
  identity_.display_name = "Talvenor Durer Service v2";
  identity_.description = "Event-driven agent.";
  executable_ = "/bin/true";
  EXPECT_EQ(run({"--startup", "auto", "install"}), 0);
  EXPECT_FALSE(fs::exists(dir_ / "units" / SYSTEMD_UNIT_NAME));
  const fs::path path = dir_ / "units" / identity_.unit_name;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string u = ss.str();
  EXPECT_THAT(u, HasSubstr("# Written by TalvenorDurerServiceV2's service command line.\n# Event-driven agent.\n"));
  EXPECT_THAT(u, HasSubstr("Description=Talvenor Durer Service v2\n"));
  EXPECT_THAT(u, HasSubstr("ExecStart=\"/bin/true\"\n"));
  EXPECT_EQ(call_args().back(), (std::vector<std::string>{"enable", "TalvenorDurerServiceV2.service"}));
  EXPECT_EQ(run({"stop"}), 0);
  EXPECT_EQ(call_args().back().back(), "TalvenorDurerServiceV2.service");
  // It names itself in what it prints, never the other host.
  for (const char* command : {"start", "stop", "restart"}) {
    EXPECT_EQ(run({command}), 0);
    EXPECT_THAT(out_.str(), HasSubstr(" service TalvenorDurerServiceV2\n")) << command;
  }
  EXPECT_EQ(run({"--bogus"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("Usage: 'TalvenorDurerServiceV2 [options] install|"));
  EXPECT_THAT(err_.str(), HasSubstr(" TalvenorDurerServiceV2 debug "));
  EXPECT_THAT(err_.str(), Not(HasSubstr("TalvenorDurerService ")));
  if (core::find_program("systemd-analyze")) {
    core::ProcessOptions o;
    o.timeout = std::chrono::seconds(30);
    auto r = core::run_process({"systemd-analyze", "verify", path.string()}, o);
    // Outside a booted systemd verify can only complain about the manager itself.
    if (r.output.find("System has not been booted") == std::string::npos &&
        r.output.find("Failed to connect") == std::string::npos) {
      EXPECT_EQ(r.output.find(identity_.unit_name), std::string::npos) << r.output;
    }
  }
}

// The two hosts serve the same pipe and port from the same data folder: a PC runs one of them, and
// neither install takes the data folder from under the other's unit.
TEST_F(ServiceCommandLineTest, EachHostsInstallIsRefusedWhileTheOtherHostsUnitExists) {
  const std::string second_unit = std::string(durer_v2::V2_SERVICE_NAME) + ".service";
  struct Case {
    const char* what;
    std::string unit, other;
    bool own_unit_installed;
    const char* command;
  };
  const Case cases[] = {
      {"the first host's install", SYSTEMD_UNIT_NAME, second_unit, false, "install"},
      {"the second host's install", second_unit, SYSTEMD_UNIT_NAME, false, "install"},
      {"the first host's install over its own unit", SYSTEMD_UNIT_NAME, second_unit, true, "install"},
      {"the first host's update", SYSTEMD_UNIT_NAME, second_unit, true, "update"},
  };
  // Root's run hands root's data folder to another account unless refused; another account's
  // run installs for itself and checks the rest.
  const std::string account = ::geteuid() == 0 ? "nobody" : own_account();
  const fs::path data = programdata_ / "TalvenorDurer";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  std::ofstream(data / "local_db.db") << "db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "units");
    fs::create_directories(dir_ / "units");
    const std::string other_text = "[Service]\nExecStart=/usr/lib/talvenor-durer/other\n";
    std::ofstream(dir_ / "units" / c.other) << other_text;
    const std::string own_text = "[Service]\nExecStart=/usr/lib/talvenor-durer/own\n";
    if (c.own_unit_installed) std::ofstream(dir_ / "units" / c.unit) << own_text;
    identity_.unit_name = c.unit;
    calls_.clear();
    EXPECT_EQ(run({"--username", account, c.command}), 1);
    const std::string program = c.other.substr(0, c.other.size() - std::string(".service").size());
    EXPECT_THAT(err_.str(), HasSubstr("Error installing service: " + c.other + " is installed"));
    // A command root's shell runs as printed: the other program beside this one, by its path.
    EXPECT_THAT(err_.str(), HasSubstr("remove it first (sudo '/opt/talvenor durer/" + program +
                                      "' remove); nothing was changed\n"));
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(calls_.empty());
    // The unit folder holds what it held, and the data folder stays root's (or this account's).
    std::vector<std::string> units;
    for (const auto& e : fs::directory_iterator(dir_ / "units")) units.push_back(e.path().filename().string());
    std::sort(units.begin(), units.end());
    std::vector<std::string> expected{c.other};
    if (c.own_unit_installed) expected.push_back(c.unit);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(units, expected);
    std::ifstream in(dir_ / "units" / c.other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), other_text);
    if (c.own_unit_installed) {
      std::ifstream own(dir_ / "units" / c.unit);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), own_text);
    }
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat((data / "local_db.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST_F(ServiceCommandLineTest, InstallWritesANotifyUnitThatRunsTheExecutableWithoutArguments) {
  EXPECT_EQ(run({"--username", own_account(), "install"}), 0) << err_.str();
  const std::string u = unit();
  EXPECT_THAT(u, HasSubstr("Type=notify\n"));
  EXPECT_THAT(u, HasSubstr("ExecStart=\"/opt/talvenor durer/TalvenorDurerService\"\n"));
  EXPECT_THAT(u, HasSubstr("Environment=\"PROGRAMDATA=" + programdata_.string() + "\"\n"));
  EXPECT_THAT(u, HasSubstr("Environment=GNUTLS_NO_IMPLICIT_INIT=1\n"));
  EXPECT_THAT(u, HasSubstr("User=" + own_account() + "\n"));
  EXPECT_THAT(u, HasSubstr("TimeoutStopSec=100\n"));
  // A crashed agent is started again shortly, within a start limit that stops a program that
  // cannot start at all from looping.
  EXPECT_THAT(u, HasSubstr("\nRestart=on-failure\nRestartSec=5\n"));
  EXPECT_THAT(u, HasSubstr("[Unit]\n"));
  const auto unit_part = u.substr(0, u.find("[Service]"));
  EXPECT_THAT(unit_part, HasSubstr("StartLimitIntervalSec=300\nStartLimitBurst=5\n"));
  EXPECT_THAT(u, HasSubstr("Description=Talvenor Durer Service\n"));
  EXPECT_THAT(u, Not(HasSubstr("RefuseManualStart")));
  EXPECT_THAT(call_args(), ElementsAre(ElementsAre("daemon-reload"), ElementsAre("disable", SYSTEMD_UNIT_NAME)));
  EXPECT_EQ(out_.str(), "Service installed\n");
  EXPECT_EQ(fs::status(dir_ / "units" / SYSTEMD_UNIT_NAME).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ServiceCommandLineTest, StartupModesDecideEnablingAndManualStarts) {
  struct Case {
    const char* mode;
    const char* systemctl;
    bool refuse_manual;
  };
  for (const Case& c : {Case{"manual", "disable", false}, Case{"auto", "enable", false},
                        Case{"delayed", "enable", false}, Case{"disabled", "disable", true}}) {
    calls_.clear();
    EXPECT_EQ(run({"--startup", c.mode, "install"}), 0) << c.mode;
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1].args[0], c.systemctl) << c.mode;
    EXPECT_EQ(unit().find("RefuseManualStart=yes") != std::string::npos, c.refuse_manual) << c.mode;
  }
  EXPECT_EQ(run({"--startup", "sometimes", "install"}), 1);
}

TEST_F(ServiceCommandLineTest, InstallOverAnExistingUnitUpdatesAndUpdateNeedsOne) {
  EXPECT_EQ(run({"update"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("is not installed"));
  EXPECT_EQ(run({"install"}), 0);
  EXPECT_EQ(run({"--startup=auto", "install"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("Service already installed, updating its configuration\nService updated\n"));
  EXPECT_EQ(run({"--startup", "manual", "update"}), 0);
}

TEST_F(ServiceCommandLineTest, UsageErrorsEndWithStatusOneAndTheUsageText) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--Settings"},
      {"Install"},
      {"--bogus", "install"},
      {"install", "extra"},
      {"--wait", "soon", "start"},
      {"--username"},
  };
  for (const auto& args : bad) {
    EXPECT_EQ(run(args), 1);
    EXPECT_THAT(err_.str(), HasSubstr("Usage: 'TalvenorDurerService [options]"));
  }
  // Every way the program runs is named, not only the service commands.
  for (const char* way : {" debug ", " update [--attempts", " --settings [--gui]", " --show-enrollment [--json]"}) {
    EXPECT_THAT(err_.str(), HasSubstr(way));
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServiceCommandLineTest, PasswordIsRefusedAndNeverEchoed) {
  EXPECT_EQ(run({"--username", "svc", "--password", "hunter2", "install"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("--password is not accepted"));
  EXPECT_THAT(err_.str(), Not(HasSubstr("hunter2")));
  EXPECT_FALSE(fs::exists(dir_ / "units" / SYSTEMD_UNIT_NAME));
  EXPECT_EQ(run({"--password=hunter2", "install"}), 1);
  EXPECT_THAT(err_.str(), Not(HasSubstr("hunter2")));
}

TEST_F(ServiceCommandLineTest, UnsafeUserNamesAreRefusedBeforeAnythingIsWritten) {
  for (const char* user : {"a\nExecStartPre=/bin/evil", "two words", "DOMAIN\\user", ""}) {
    EXPECT_EQ(run({"--username", user, "install"}), 1) << user;
    EXPECT_FALSE(fs::exists(dir_ / "units" / SYSTEMD_UNIT_NAME));
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServiceCommandLineTest, StartStopRestartWaitOnlyWithWait) {
  EXPECT_EQ(run({"start"}), 0);
  EXPECT_EQ(run({"--wait", "10", "stop"}), 0);
  EXPECT_EQ(run({"--wait=3", "restart"}), 0);
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_THAT(calls_[0].args, ElementsAre("start", "--no-block", SYSTEMD_UNIT_NAME));
  EXPECT_THAT(calls_[1].args, ElementsAre("stop", SYSTEMD_UNIT_NAME));
  EXPECT_EQ(calls_[1].timeout, std::chrono::milliseconds(10000));
  EXPECT_THAT(calls_[2].args, ElementsAre("restart", SYSTEMD_UNIT_NAME));
}

TEST_F(ServiceCommandLineTest, WaitZeroDoesNotWaitInsteadOfGivingSystemctlNoTime) {
  for (const char* command : {"start", "stop", "restart"}) {
    calls_.clear();
    EXPECT_EQ(run({"--wait", "0", command}), 0) << command;
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_THAT(calls_[0].args, ElementsAre(command, "--no-block", SYSTEMD_UNIT_NAME));
    EXPECT_NE(calls_[0].timeout, std::chrono::milliseconds(0)) << command;
  }
}

TEST_F(ServiceCommandLineTest, SystemctlFailureIsShownAndGivesStatusOne) {
  systemctl_status_ = 5;
  EXPECT_EQ(run({"start"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("Failed to start unit."));
  EXPECT_THAT(err_.str(), HasSubstr("Error starting service: systemctl ended with status 5"));
}

TEST_F(ServiceCommandLineTest, RemoveStopsTheServiceThenDisablesDeletesAndReloads) {
  EXPECT_EQ(run({"remove"}), 1);
  EXPECT_EQ(run({"install"}), 0);
  calls_.clear();
  EXPECT_EQ(run({"remove"}), 0);
  EXPECT_FALSE(fs::exists(dir_ / "units" / SYSTEMD_UNIT_NAME));
  EXPECT_THAT(call_args(), ElementsAre(ElementsAre("stop", SYSTEMD_UNIT_NAME), ElementsAre("disable", SYSTEMD_UNIT_NAME),
                                       ElementsAre("daemon-reload")));
  // The stop is waited for, within the unit's own stop time-out and some.
  EXPECT_EQ(calls_[0].timeout, std::chrono::seconds(REMOVE_STOP_WAIT_SEC));
  EXPECT_GT(REMOVE_STOP_WAIT_SEC, UNIT_STOP_TIMEOUT_SEC);
}

// remove takes the unit away, not what the service made: the operator is told where that is and
// how to take it away, for the data folder the removed unit named.
TEST_F(ServiceCommandLineTest, RemoveSaysWhatItLeavesAndHowToTakeItAway) {
  const fs::path installed_with = dir_ / "pd \"100%\"";
  programdata_ = installed_with;
  ASSERT_EQ(run({"install"}), 0) << err_.str();
  programdata_ = dir_ / "elsewhere";  // the environment of the later run is not the unit's
  EXPECT_EQ(run({"remove"}), 0) << err_.str();
  const fs::path data = installed_with / "TalvenorDurer";
  EXPECT_EQ(out_.str(),
            "Service removed\n"
            "Left in place: the data folder " + data.string() +
                " with the agent's store, logs and keys, the local HTTPS service's key (" +
                (data / "qcm" / "key.pem").string() +
                ") among them; delete the folder to take them away\n"
                "Left in place: the local HTTPS service's certificate in the machine's trust store "
                "(/usr/local/share/ca-certificates/qcm2-durer.crt), if the service trusted it there; take it "
                "out with: sudo '/opt/talvenor durer/talvenor_durer_cert' uninstall\n"
                "Left in place: the console setting CloudSyncUrl (under SOFTWARE\\Policies\\Talvenor\\Durer or "
                "SOFTWARE\\Talvenor\\Durer) in the registry hive " +
                (data / "registry.db").string() + ", if one was set\n");
  EXPECT_TRUE(fs::is_directory(data));

  // A drop-in of the operator's (`systemctl edit`) outlives the unit: it is named too.
  ASSERT_EQ(run({"install"}), 0) << err_.str();
  const fs::path drop_ins = dir_ / "units" / "TalvenorDurerService.service.d";
  fs::create_directories(drop_ins);
  std::ofstream(drop_ins / "override.conf") << "[Service]\nEnvironment=TALVENOR_API_BASE_URL=https://qdm.test/api/\n";
  out_.str("");
  EXPECT_EQ(run({"remove"}), 0) << err_.str();
  EXPECT_NE(out_.str().find("Left in place: the unit's drop-in folder " + drop_ins.string() +
                            " (a TALVENOR_API_BASE_URL set there is not the PC's console setting)"),
            std::string::npos)
      << out_.str();
}

TEST_F(ServiceCommandLineTest, AFailedStopKeepsTheUnitAndSaysSo) {
  EXPECT_EQ(run({"install"}), 0);
  calls_.clear();
  failing_command_ = "stop";
  systemctl_status_ = 1;
  EXPECT_EQ(run({"remove"}), 1);
  EXPECT_TRUE(fs::exists(dir_ / "units" / SYSTEMD_UNIT_NAME));
  EXPECT_THAT(call_args(), ElementsAre(ElementsAre("stop", SYSTEMD_UNIT_NAME)));
  EXPECT_THAT(err_.str(), HasSubstr("Failed to stop unit.\n"));
  EXPECT_THAT(err_.str(), HasSubstr(std::string("Error removing service: ") + SYSTEMD_UNIT_NAME +
                                    " could not be stopped; it stays installed\n"));
  EXPECT_EQ(out_.str(), "");
}

// systemd makes the folders the unit names for its account before each start: the pipe folder
// always (kept over a stop: other programs' locks live there), the data folder where PROGRAMDATA is the
// folder under which systemd puts state folders. The standard streams go to the journal.
TEST_F(ServiceCommandLineTest, TheUnitNamesItsFoldersAndKeepsItsStreamsInTheJournal) {
  struct Case {
    fs::path programdata;
    bool state_directory;
  };
  const Case cases[] = {
      {dir_ / "var-lib", true},
      {fs::path((dir_ / "var-lib").string() + "/"), true},
      {programdata_, false},
  };
  for (const Case& c : cases) {
    programdata_ = c.programdata;
    EXPECT_EQ(run({"--username", own_account(), "install"}), 0) << err_.str();
    const std::string u = unit();
    const std::string service = u.substr(u.find("[Service]"));
    EXPECT_THAT(service, HasSubstr("\nRuntimeDirectory=talvenor\nRuntimeDirectoryMode=0755\nRuntimeDirectoryPreserve=yes\n"));
    EXPECT_EQ(service.find("\nStateDirectory=TalvenorDurer\nStateDirectoryMode=0700\n") != std::string::npos,
              c.state_directory)
        << c.programdata;
    EXPECT_THAT(service, HasSubstr("\nStandardOutput=journal\nStandardError=journal\n"
                                   "LogRateLimitIntervalSec=30s\nLogRateLimitBurst=10000\n"));
    EXPECT_THAT(u, Not(HasSubstr("=null")));
    // The stored files stay where PROGRAMDATA says, whatever systemd makes.
    EXPECT_TRUE(fs::is_directory(c.programdata / "TalvenorDurer")) << c.programdata;
    EXPECT_EQ(fs::status(c.programdata / "TalvenorDurer").permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(ServiceCommandLineTest, EachProgramsUsageListsWhatItTakes) {
  EXPECT_EQ(run({"--bogus"}), 1);
  const std::string first = err_.str();
  EXPECT_THAT(first, HasSubstr(" TalvenorDurerService update [--attempts N] [--wait S] [--log FILE] : "));
  EXPECT_THAT(first, HasSubstr(" TalvenorDurerService --settings [--gui] "));
  EXPECT_THAT(first, HasSubstr("'TalvenorDurerService --startup auto update'"));

  identity_.unit_name = "TalvenorDurerServiceV2.service";
  identity_.program = "TalvenorDurerServiceV2";
  identity_.manual_update = false;
  EXPECT_EQ(run({"--bogus"}), 1);
  const std::string second = err_.str();
  EXPECT_THAT(second, Not(HasSubstr("--attempts")));
  EXPECT_THAT(second, Not(HasSubstr("--log")));
  EXPECT_THAT(second, HasSubstr(" TalvenorDurerServiceV2 [debug] --settings [--gui] "));
  EXPECT_THAT(second, HasSubstr(" TalvenorDurerServiceV2 [debug] --show-enrollment [--json] "));
  EXPECT_THAT(second, HasSubstr("Options for 'install' and 'update' commands only:\n"));
}

TEST_F(ServiceCommandLineTest, AnAccountThatDoesNotExistIsRefusedBeforeAnythingIsWritten) {
  EXPECT_EQ(run({"--username", "no_such_account_h", "install"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("there is no account 'no_such_account_h' on this machine"));
  EXPECT_FALSE(fs::exists(dir_ / "units" / SYSTEMD_UNIT_NAME));
  EXPECT_FALSE(fs::exists(programdata_ / "TalvenorDurer"));
  EXPECT_TRUE(calls_.empty());
}

// What install does with a data folder that exists already (root alone can give a folder to
// another account).
class DataFolderHandOverTest : public ServiceCommandLineTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another account needs root";
    ServiceCommandLineTest::SetUp();
    data_ = programdata_ / "TalvenorDurer";
    fs::create_directories(data_ / "dpapi");
    std::ofstream(data_ / "local_db.db") << "db";
    std::ofstream(data_ / "dpapi" / "machine.key") << "key";
    std::ofstream(outside_) << "root's own";
    fs::permissions(data_, fs::perms::owner_all);
  }
  void TearDown() override {
    fs::remove(outside_);
    if (!data_.empty()) ServiceCommandLineTest::TearDown();
  }
  static uid_t owner(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  // The entries under `folder`, the folder too, that `uid` does not own: the first few, and how
  // many more.
  static std::vector<std::string> not_owned_by(const fs::path& folder, uid_t uid) {
    std::vector<std::string> found;
    std::size_t more = 0;
    const auto note = [&](const fs::path& p) {
      if (owner(p) == uid) return;
      if (found.size() < 5) {
        found.push_back(p.string());
      } else {
        ++more;
      }
    };
    note(folder);
    for (const auto& e : fs::recursive_directory_iterator(folder)) note(e.path());
    if (more > 0) found.push_back("and " + std::to_string(more) + " more");
    return found;
  }
  // A child of the former account (nobody) running `body`, a few system calls and no allocation;
  // its status is what `body` returns.
  static pid_t as_account(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
      ::_exit(body());
    }
    return pid;
  }
  static int exit_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  static time_t monotonic_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
  }
  // Whether the open folder `dirfd` holds an entry whose name starts with `prefix`, by system
  // calls alone, for a forked child.
  static bool holds_entry_starting(int dirfd, const char* prefix) {
    alignas(8) char buf[4096];
    if (::lseek(dirfd, 0, SEEK_SET) != 0) return false;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
      if (n <= 0) return false;
      for (long off = 0; off < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buf + off);
        if (std::strncmp(d->d_name, prefix, std::strlen(prefix)) == 0) return true;
        off += d->d_reclen;
      }
    }
  }
  // Waits in a forked child of the account until install begins its hand-over to root, whose
  // copy appears beside the data folder; false after 30 s.
  bool wait_for_hand_over_in_child() const {
    const int parent = ::open(programdata_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const time_t give_up = monotonic_seconds() + 30;
    while (parent >= 0 && monotonic_seconds() < give_up) {
      if (holds_entry_starting(parent, "TalvenorDurer.hand-over-")) return true;
    }
    return false;
  }
  fs::path data_;
  fs::path outside_ = fs::path(::testing::TempDir()) / ("talvenor_cmdline_outside_" + std::to_string(::getpid()));
};

TEST_F(DataFolderHandOverTest, RootsFolderGoesToTheAccountAndBackWithoutFollowingLinks) {
  fs::create_symlink(outside_, data_ / "planted_link");
  fs::create_hard_link(outside_, data_ / "second_name");
  EXPECT_EQ(run({"--username", "nobody", "install"}), 0) << err_.str();
  for (const fs::path& p : {data_, data_ / "local_db.db", data_ / "dpapi", data_ / "dpapi" / "machine.key",
                            data_ / "planted_link"}) {
    EXPECT_EQ(owner(p), 65534u) << p;
  }
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
  // Neither a link's target nor a file with another name elsewhere changes hands.
  EXPECT_EQ(owner(outside_), 0u);
  EXPECT_THAT(err_.str(), HasSubstr("Left as it is in the data folder: " + (data_ / "second_name").string() +
                                    " (2 links)\n"));

  fs::remove(data_ / "planted_link");
  fs::remove(data_ / "second_name");

  // Root takes back nothing the account could have planted to have root open, make or change a
  // file of its choosing, or block on: such a folder is refused before the stop and the unit,
  // naming the first such entry, and nothing is deleted.
  const std::string unit_before = unit();
  const fs::path accounts_file = outside_.string() + "_accounts";
  struct Case {
    const char* what;
    fs::path entry;
    std::function<void()> plant;
    const char* is;
    uid_t owner = 65534;  // the former account's, or a third one's
  };
  const Case cases[] = {
      {"a link as the hive", data_ / "registry.db", [&] { fs::create_symlink(outside_, data_ / "registry.db"); },
       "a link"},
      {"a FIFO", data_ / "service.log", [&] { ASSERT_EQ(::mkfifo((data_ / "service.log").c_str(), 0600), 0); },
       "a FIFO"},
      {"a link in a subfolder", data_ / "dpapi" / "machine.key.new",
       [&] { fs::create_symlink(outside_, data_ / "dpapi" / "machine.key.new"); }, "a link"},
      {"a file with a second name", data_ / "local_db.db-wal",
       [&] {
         std::ofstream(accounts_file) << "the account's";
         fs::create_hard_link(accounts_file, data_ / "local_db.db-wal");
       },
       "a file with another name elsewhere"},
      // A folder the former account opened to others holds a pair of a third account's.
      {"a third account's certificate", data_ / "qcm" / "cert.pem",
       [&] {
         fs::create_directory(data_ / "qcm");
         ASSERT_EQ(::chown((data_ / "qcm").c_str(), 65534, 65534), 0);
         fs::permissions(data_ / "qcm", fs::perms::all);
         std::ofstream(data_ / "qcm" / "cert.pem") << "uid 65533's CA";
       },
       "an entry of uid 65533, neither root's nor the unit's former account's", 65533},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    ASSERT_EQ(::lchown(c.entry.c_str(), c.owner, c.owner), 0);
    calls_.clear();
    EXPECT_EQ(run({"install"}), 1);
    EXPECT_THAT(err_.str(), HasSubstr("Error installing service: the data folder " + data_.string() + " holds " +
                                      c.entry.string() + ", " + c.is +
                                      ", which root does not take over: remove it first\n"));
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(out_.str(), "");  // nor does it say it updates anything
    EXPECT_EQ(unit(), unit_before);
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.entry)));
    for (const fs::path& p : {data_, data_ / "dpapi" / "machine.key"}) EXPECT_EQ(owner(p), 65534u) << p;
    EXPECT_EQ(owner(c.entry), c.owner);
    EXPECT_EQ(owner(outside_), 0u);
    fs::remove(c.entry);
  }
  fs::remove(accounts_file);

  // Installed for root again: the replaced unit's account hands it back.
  EXPECT_EQ(run({"install"}), 0) << err_.str();
  EXPECT_EQ(owner(data_), 0u);
  EXPECT_EQ(owner(data_ / "dpapi" / "machine.key"), 0u) << err_.str();
}

// The former account may watch the hand-over back to root and swap an entry for a link while
// root copies a wide folder beside it; nothing it swaps in is taken over, and root's next run
// creates nothing at the link's target.
TEST_F(DataFolderHandOverTest, AnEntrySwappedForALinkDuringTheHandOverIsNeverFollowed) {
  struct Case {
    const char* what;
    fs::path folder;  // where the account swaps `entry`, from inside it
    const char* entry;
  };
  const Case cases[] = {
      {"the store", data_, "local_db.db"},
      {"a file of a subfolder", data_ / "dpapi", "machine.key"},
  };
  const fs::path target = outside_.string() + "_made";
  constexpr int kSwapped = 0, kLockedOut = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run({"--username", "nobody", "install"}), 0) << err_.str();
    fs::remove(target);
    // Sorted before the entry: the walk is busy there while the account swaps.
    const fs::path wide = c.folder / "a_wide";
    fs::create_directory(wide);
    for (int i = 0; i < 10000; ++i) {
      const fs::path f = wide / std::to_string(i);
      std::ofstream{f};
      ASSERT_EQ(::lchown(f.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::lchown(wide.c_str(), 65534, 65534), 0);

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::string entry = c.entry, link = entry + ".new", to = target.string();
    const pid_t account = as_account(65534, [&] {
      if (::chdir(c.folder.c_str()) != 0) return 3;
      [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
      if (!wait_for_hand_over_in_child()) return 1;
      if (::symlink(to.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), entry.c_str()) != 0) {
        return errno == EACCES ? kLockedOut : 4;
      }
      return kSwapped;
    });
    ASSERT_GE(account, 0);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    const int status = run({"install"});
    EXPECT_EQ(exit_status(account), kSwapped) << "1: never saw the hand-over, 2: locked out";
    const fs::path swapped = c.folder / c.entry;
    if (fs::is_symlink(swapped)) {
      EXPECT_EQ(status, 1) << "a link taken over: " << out_.str();
    } else {
      EXPECT_EQ(status, 0) << err_.str();
    }
    // Root's next run opens its store where the account may have put a link.
    try {
      core::Connection((data_ / "local_db.db").string()).exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)");
    } catch (const core::DatabaseError&) {
      // "db" is no database: what matters is what the open made.
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "root made the link's target";

    fs::remove(target);
    fs::remove_all(wide);
    if (fs::is_symlink(swapped)) {
      fs::remove(swapped);
      std::ofstream(swapped) << "restored";
    }
  }
}

// Root takes from the former account no pair the host would trust machine-wide, and no file a
// descriptor the account opened before still reaches: neither the hive's nor a run lock's.
TEST_F(DataFolderHandOverTest, AHandOverToRootSetsAsideTheAccountsPairAndGivesRootFilesNoEarlierDescriptorReaches) {
  ASSERT_EQ(run({"--username", "nobody", "install"}), 0) << err_.str();
  const fs::path qcm = data_ / "qcm";
  fs::create_directory(qcm);
  std::ofstream(qcm / "cert.pem") << "the account's CA";
  std::ofstream(qcm / "key.pem") << "the account's key";
  std::ofstream(data_ / "registry.db") << "root's hive";
  std::ofstream(data_ / "TalvenorDurerService.lock") << "1\n";
  for (const fs::path& p : {qcm, qcm / "cert.pem", qcm / "key.pem", data_ / "registry.db",
                            data_ / "TalvenorDurerService.lock"}) {
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
  }
  // Opened as the account's run would, before the install.
  const platform::UniqueFd hive(::open((data_ / "registry.db").c_str(), O_RDWR | O_CLOEXEC));
  const platform::UniqueFd lock(::open((data_ / "TalvenorDurerService.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(hive.get(), 0);
  ASSERT_GE(lock.get(), 0);

  EXPECT_EQ(run({"install"}), 0) << err_.str();
  EXPECT_THAT(not_owned_by(data_, 0), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(qcm)) << "root's start would trust and serve the account's pair";
  const fs::path aside = data_ / "qcm.former-65534";
  std::ifstream kept(aside / "cert.pem");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the account's CA");
  EXPECT_THAT(out_.str(), HasSubstr("Set aside: the local HTTPS service's certificate and key that nobody (uid 65534) "
                                    "left, now in " + aside.string()));

  // What the account writes through its descriptor reaches only the copy it had.
  const std::string console = "CloudSyncUrl=https://accounts.example.invalid/api/";
  ASSERT_EQ(::pwrite(hive.get(), console.data(), console.size(), 0), static_cast<ssize_t>(console.size()));
  std::ifstream root_hive(data_ / "registry.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(root_hive), {}), "root's hive");
  // A lock the account takes on its copy holds off no run of root's.
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  auto taken = platform::DataFolderLock::take(data_, "TalvenorDurerService.lock");
  EXPECT_TRUE(std::holds_alternative<platform::DataFolderLock>(taken));
  // Nothing of the account's is left beside the folder.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(programdata_)) beside.push_back(e.path().filename().string());
  EXPECT_THAT(beside, ElementsAre("TalvenorDurer"));
}

// A run of either host that holds the folder (a `debug` run left behind, a process holding the
// lock) would write into it after the hand-over: install refuses while one does, naming the
// holder as the kernel knows it, not the pid the lock file says.
TEST_F(DataFolderHandOverTest, AHeldRunLockOfEitherHostIsRefusedBeforeTheStopNamingItsHolder) {
  for (const char* file : {"TalvenorDurerService.lock", "TalvenorDurerServiceV2.lock"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(run({"--username", "nobody", "install"}), 0) << err_.str();
    const fs::path lock_file = data_ / file;
    std::ofstream(lock_file) << "1\n";
    ASSERT_EQ(::lchown(lock_file.c_str(), 65534, 65534), 0);
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const std::string path = lock_file.string();
    const pid_t holder = as_account(65534, [&] {
      ::close(done[1]);  // the parent's close ends the hold
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 4;
      [[maybe_unused]] const ssize_t w = ::write(ready[1], "r", 1);
      char byte = 0;
      [[maybe_unused]] const ssize_t r = ::read(done[0], &byte, 1);
      return 0;
    });
    ASSERT_GE(holder, 0);
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    const std::string unit_before = unit();
    calls_.clear();
    EXPECT_EQ(run({"install"}), 1);
    EXPECT_THAT(err_.str(), HasSubstr("pid " + std::to_string(holder) + " of nobody (uid 65534) holds " + path +
                                      "; stop it first, then run install again\n"));
    EXPECT_THAT(err_.str(), Not(HasSubstr("pid 1 ")));
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(unit(), unit_before);
    EXPECT_THAT(not_owned_by(data_, 65534), ::testing::IsEmpty());

    ::close(done[1]);
    EXPECT_EQ(exit_status(holder), 0);
    EXPECT_EQ(run({"install"}), 0) << err_.str();
    EXPECT_THAT(not_owned_by(data_, 0), ::testing::IsEmpty());
  }
}

// An entry the account makes once the checks passed is refused by the copy, after the stop:
// the folder stays the account's whole, and root's next install, once the entry is gone, takes
// it all, as it does when an earlier hand-over left the top root's and the rest the account's.
TEST_F(DataFolderHandOverTest, AHandOverRefusedHalfWayLeavesTheFolderAsItWasAndTheNextInstallTakesItAll) {
  ASSERT_EQ(run({"--username", "nobody", "install"}), 0) << err_.str();
  // Sorted before dpapi/: the copy is busy here while the account plants.
  const fs::path wide = data_ / "auth";
  fs::create_directory(wide);
  for (int i = 0; i < 10000; ++i) std::ofstream{wide / std::to_string(i)};
  for (const auto& e : fs::recursive_directory_iterator(data_)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  const fs::path fifo = data_ / "dpapi" / "planted";
  const std::string fifo_path = fifo.string();
  const pid_t account = as_account(65534, [&] {
    if (!wait_for_hand_over_in_child()) return 1;
    return ::mkfifo(fifo_path.c_str(), 0600) == 0 ? 0 : 4;
  });
  ASSERT_GE(account, 0);
  const std::string unit_before = unit();
  calls_.clear();
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(exit_status(account), 0) << "1: never saw the hand-over";
  EXPECT_THAT(err_.str(), HasSubstr("the data folder " + data_.string() + " holds " + fifo_path +
                                    ", a FIFO, which root does not take over: remove it first\n"));
  EXPECT_THAT(err_.str(), HasSubstr("The service was stopped for this and stays stopped; its unit and data folder are "
                                    "as they were\n"));
  EXPECT_THAT(call_args(), ElementsAre(ElementsAre("stop", SYSTEMD_UNIT_NAME)));
  EXPECT_EQ(unit(), unit_before);
  EXPECT_THAT(not_owned_by(data_, 65534), ::testing::IsEmpty());
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(programdata_)) beside.push_back(e.path().filename().string());
  EXPECT_THAT(beside, ElementsAre("TalvenorDurer"));

  fs::remove(fifo);
  struct Case {
    const char* what;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"the folder as the refusal left it", [] {}},
      {"the top root's, the rest the account's", [&] { ASSERT_EQ(::chown(data_.c_str(), 0, 0), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    EXPECT_EQ(run({"install"}), 0) << err_.str();
    EXPECT_THAT(not_owned_by(data_, 0), ::testing::IsEmpty());
    EXPECT_THAT(unit(), Not(HasSubstr("User=")));
    // Back to the account's unit, the top left root's as an earlier hand-over left it.
    ASSERT_EQ(run({"--username", "nobody", "install"}), 0) << err_.str();
    ASSERT_THAT(not_owned_by(data_, 65534), ::testing::IsEmpty());
  }
}

// A refused folder is refused before the stop, so an install that would change the account
// leaves the service running as it was.
TEST_F(DataFolderHandOverTest, AnAccountChangeToARefusedFolderStopsNothing) {
  const fs::path moved = programdata_ / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
    const char* says;
  };
  const Case cases[] = {
      {"a link", [&] { fs::rename(data_, moved); fs::create_directory_symlink(moved, data_); },
       [&] { fs::remove(data_); fs::rename(moved, data_); }, "is a link or no folder"},
      {"a folder anyone may write", [&] { fs::permissions(data_, fs::perms::all); },
       [&] { fs::permissions(data_, fs::perms::owner_all); }, "may be written by other accounts"},
  };
  for (const char* command : {"install", "update"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ", " + c.what);
      ASSERT_EQ(run({"install"}), 0) << err_.str();
      const std::string unit_before = unit();
      c.make();
      struct stat before{}, after{};
      ASSERT_EQ(::lstat(data_.c_str(), &before), 0);
      calls_.clear();
      EXPECT_EQ(run({"--username", "nobody", command}), 1);
      EXPECT_THAT(err_.str(), HasSubstr(c.says));
      EXPECT_TRUE(calls_.empty());
      EXPECT_THAT(out_.str(), Not(HasSubstr("Service stopped")));
      EXPECT_EQ(unit(), unit_before);
      ASSERT_EQ(::lstat(data_.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(owner(data_ / "local_db.db"), 0u);
      c.undo();
    }
  }
}

// A service left running through an account change would go on writing its logs and its
// database as the old account into a folder handed to the new one. Both commands that
// rewrite the unit change its account.
TEST_F(DataFolderHandOverTest, AnAccountChangeStopsTheServiceFirstAndAFailedStopChangesNothing) {
  for (const char* command : {"install", "update"}) {
    SCOPED_TRACE(command);
    failing_command_.clear();
    systemctl_status_ = 0;
    ASSERT_EQ(run({"install"}), 0) << err_.str();
    calls_.clear();
    EXPECT_EQ(run({"--username", "nobody", command}), 0) << err_.str();
    ASSERT_FALSE(calls_.empty());
    EXPECT_THAT(calls_[0].args, ElementsAre("stop", SYSTEMD_UNIT_NAME));
    EXPECT_EQ(calls_[0].timeout, std::chrono::seconds(REMOVE_STOP_WAIT_SEC));
    EXPECT_THAT(out_.str(), HasSubstr("Service stopped to change its account"));
    EXPECT_EQ(owner(data_ / "local_db.db"), 65534u);

    // The same account again: nothing to stop.
    calls_.clear();
    EXPECT_EQ(run({"--username", "nobody", command}), 0) << err_.str();
    for (const auto& c : calls_) EXPECT_NE(c.args[0], "stop");

    // Back to root with a stop that fails: the unit and the folder stay the account's.
    calls_.clear();
    failing_command_ = "stop";
    systemctl_status_ = 1;
    EXPECT_EQ(run({command}), 1);
    EXPECT_THAT(call_args(), ElementsAre(ElementsAre("stop", SYSTEMD_UNIT_NAME)));
    EXPECT_THAT(err_.str(), HasSubstr(std::string("Error installing service: ") + SYSTEMD_UNIT_NAME +
                                      " could not be stopped; its unit and data folder stay as they were\n"));
    EXPECT_EQ(owner(data_ / "local_db.db"), 65534u);
    EXPECT_THAT(unit(), HasSubstr("User=nobody\n"));
  }
}

TEST_F(DataFolderHandOverTest, AFolderOfAnotherAccountALinkOrOneOthersMayWriteIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;
  };
  const fs::path moved = programdata_ / "elsewhere";
  const Case cases[] = {
      {"a third account's", [&] { ASSERT_EQ(::chown(data_.c_str(), 12345, 12345), 0); },
       "belongs to uid 12345, neither root nor the unit's account"},
      {"a link", [&] { fs::rename(data_, moved); fs::create_directory_symlink(moved, data_); }, "is a link or no folder"},
      {"group-writable", [&] { fs::permissions(data_, fs::perms::owner_all | fs::perms::group_write); },
       "may be written by other accounts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(run({"--username", "nobody", "install"}), 1);
    EXPECT_THAT(err_.str(), HasSubstr(c.says));
    EXPECT_FALSE(fs::exists(dir_ / "units" / SYSTEMD_UNIT_NAME));
    EXPECT_NE(owner(data_ / "local_db.db"), 65534u);
    EXPECT_TRUE(calls_.empty());
    // The next case starts from root's folder again.
    if (fs::is_symlink(data_)) {
      fs::remove(data_);
      fs::rename(moved, data_);
    }
    ASSERT_EQ(::chown(data_.c_str(), 0, 0), 0);
    fs::permissions(data_, fs::perms::owner_all);
  }
}

TEST_F(ServiceCommandLineTest, WithoutSystemdEveryCommandFailsClearly) {
  fs::remove(dir_ / "run-systemd");
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("systemd is not running on this machine"));
  EXPECT_TRUE(calls_.empty());
}

TEST(UnitTextTest, DollarInTheExecutablePathIsNotExpandedBySystemd) {
  // systemd expands $NAME and ${NAME} in ExecStart= (not in Environment=).
  struct Case {
    const char* executable;
    const char* programdata;
    const char* exec_start;
    const char* environment;
  };
  const Case cases[] = {
      {"/opt/a$HOME/TalvenorDurerService", "/srv/$x", "ExecStart=\"/opt/a$$HOME/TalvenorDurerService\"\n",
       "Environment=\"PROGRAMDATA=/srv/$x\"\n"},
      {"/opt/${X}%i/T", "/srv", "ExecStart=\"/opt/$${X}%%i/T\"\n", "Environment=\"PROGRAMDATA=/srv\"\n"},
      {"/opt/$$/T", "/srv", "ExecStart=\"/opt/$$$$/T\"\n", "Environment=\"PROGRAMDATA=/srv\"\n"},
  };
  for (const Case& c : cases) {
    UnitSettings s;
    s.executable = c.executable;
    s.programdata = c.programdata;
    const std::string unit = compose_unit(s);
    EXPECT_THAT(unit, HasSubstr(c.exec_start)) << c.executable;
    EXPECT_THAT(unit, HasSubstr(c.environment)) << c.programdata;
  }
}

TEST(UnitTextTest, ValuesAreQuotedAndSpecifiersEscaped) {
  EXPECT_EQ(quote_unit_value(R"(/a b/"c"\d%e)"), R"("/a b/\"c\"\\d%%e")");
  UnitSettings s;
  s.executable = "/opt/x/TalvenorDurerService";
  s.programdata = "/srv/100%";
  EXPECT_THAT(compose_unit(s), HasSubstr("Environment=\"PROGRAMDATA=/srv/100%%\"\n"));
  s.programdata = "relative";
  EXPECT_THROW(compose_unit(s), UnitValueError);
  s.programdata = "/ok";
  s.executable = "/opt/x\nExecStartPre=/bin/sh";
  EXPECT_THROW(compose_unit(s), UnitValueError);
}

}  // namespace
}  // namespace talvenor::service
