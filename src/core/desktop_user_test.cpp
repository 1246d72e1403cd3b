/*
 * Tests the account look-up and the environment with plain values, and the launch with a real
 * child process. The launch tests need root and an account named nobody, and are skipped
 * otherwise. Their fixture gives the process known groups and writes a shell script that records
 * its uid, groups, folder, variables and open descriptors; the tests launch it and compare that
 * record with the account.
 */
#include "core/desktop_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An account other than root that every Debian system has.
std::optional<passwd> nobody() {
  passwd* p = ::getpwnam("nobody");
  if (p == nullptr || p->pw_uid == 0) return std::nullopt;
  // The copy is shallow: pw_name and pw_dir still point into getpwnam's static storage, which
  // another getpwnam or getpwuid call may overwrite. The look-up under test uses getpwuid_r with a
  // buffer of its own and leaves them alone.
  return *p;
}

std::vector<gid_t> groups_of(const passwd& p) {
  // n goes in as the room in the array and comes out as the number of groups.
  int n = 64;
  std::vector<gid_t> out(64);
  ::getgrouplist(p.pw_name, p.pw_gid, out.data(), &n);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(InvokingUser, TheUidPkexecOrSudoLeftNamesTheAccount) {
  const auto who = nobody();
  if (!who) GTEST_SKIP() << "no account named nobody";
  const std::string uid = std::to_string(who->pw_uid);
  struct Case {
    std::map<std::string, std::string> env;
    bool found;
  };
  // The refused numbers fail at different steps: 4294967295 equals (uid_t)-1, the long run of
  // nines has more than ten digits, and 3999999999 parses but finds no account.
  const Case cases[] = {
      {{{"PKEXEC_UID", uid}}, true},
      {{{"SUDO_UID", uid}}, true},
      {{{"PKEXEC_UID", uid}, {"SUDO_UID", "0"}}, true},
      // pkexec's word decides: a sudo inside it does not give the browser another account.
      {{{"PKEXEC_UID", "0"}, {"SUDO_UID", uid}}, false},
      {{}, false},
      {{{"USER", "nobody"}, {"HOME", who->pw_dir}}, false},
      {{{"PKEXEC_UID", "0"}}, false},
      {{{"PKEXEC_UID", ""}}, false},
      {{{"PKEXEC_UID", "+" + uid}}, false},
      {{{"PKEXEC_UID", " " + uid}}, false},
      {{{"PKEXEC_UID", uid + "x"}}, false},
      {{{"PKEXEC_UID", "-1"}}, false},
      {{{"PKEXEC_UID", "4294967295"}}, false},
      {{{"PKEXEC_UID", "99999999999999999999"}}, false},
      {{{"PKEXEC_UID", "3999999999"}}, false},  // no such account
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    SCOPED_TRACE(label);
    const auto user = invoking_user(c.env);
    // An assertion rather than an expectation, so a wrong result ends the test before the fields
    // are compared.
    ASSERT_EQ(user.has_value(), c.found);
    if (!user) continue;
    EXPECT_EQ(user->uid, who->pw_uid);
    EXPECT_EQ(user->gid, who->pw_gid);
    EXPECT_EQ(user->name, who->pw_name);
    EXPECT_EQ(user->home, fs::path(who->pw_dir));
    EXPECT_EQ(user->groups, groups_of(*who));
  }
}

// A socket named `path`, bound and closed (the name stays).
void make_socket(const fs::path& path) {
  // ASSERT macros return from the function they stand in, so a failure here ends make_socket but
  // not the test that called it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last byte zero, so the path stays
  // terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ::close(fd);
}

TEST(UserEnvironment, OnlyTheUsersOwnNamesAndTheDisplayPass) {
  DesktopUser u{1234, 1234, {1234, 27}, "ana", "/home/ana"};
  // Holds three kinds of entry: root's values that must be replaced, the two display variables
  // that must pass, and others that must vanish. Comparing whole maps also catches a variable that
  // slipped through.
  const std::map<std::string, std::string> ours{
      {"HOME", "/root"},          {"USER", "root"},         {"LOGNAME", "root"},
      {"PATH", "/usr/sbin:/sbin"}, {"DISPLAY", ":3"},        {"XAUTHORITY", "/run/user/1234/gdm/Xauthority"},
      {"PKEXEC_UID", "1234"},     {"SHELL", "/bin/bash"},   {"TALVENOR_API_TOKEN", "secret"},
      {"LD_PRELOAD", "/x.so"},    {"XCURSOR_PATH", "/usr/share/icons"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/root-bus"}};
  testing::TempDir runtime{"desktop-user-run"};
  const std::map<std::string, std::string> plain{{"HOME", "/home/ana"},
                                                 {"USER", "ana"},
                                                 {"LOGNAME", "ana"},
                                                 {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                 {"DISPLAY", ":3"},
                                                 {"XAUTHORITY", "/run/user/1234/gdm/Xauthority"}};
  EXPECT_EQ(user_environment(u, ours, runtime.path()), plain) << "no session bus folder";

  fs::create_directories(runtime.path() / "1234");
  std::ofstream(runtime.path() / "1234" / "bus") << "a file, not a bus";
  EXPECT_EQ(user_environment(u, ours, runtime.path()), plain) << "a bus that is not a socket";

  // bind fails on a name that already exists, so the plain file has to go first.
  fs::remove(runtime.path() / "1234" / "bus");
  make_socket(runtime.path() / "1234" / "bus");
  auto with_bus = plain;
  with_bus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime.path() / "1234" / "bus").string();
  EXPECT_EQ(user_environment(u, ours, runtime.path()), with_bus);

  // Display variables that are missing must stay missing, not turn up with empty values.
  const std::map<std::string, std::string> no_display{{"HOME", "/root"}};
  const auto bare = user_environment(u, no_display, runtime.path());
  EXPECT_EQ(bare.count("DISPLAY"), 0u);
  EXPECT_EQ(bare.count("XAUTHORITY"), 0u);
}

// Changes the supplementary groups of the test process itself, so they are saved first and put
// back after each test.
class LaunchAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
    who_ = nobody();
    if (!who_) GTEST_SKIP() << "no account named nobody";
    // Takes the user through invoking_user, so the launch gets the same record that a real
    // elevated process would.
    user_ = invoking_user({{"PKEXEC_UID", std::to_string(who_->pw_uid)}});
    ASSERT_TRUE(user_);
    // Root's own supplementary groups, which a child that kept them would show (a container's
    // root may have none).
    const int n = ::getgroups(0, nullptr);
    ASSERT_GE(n, 0);
    saved_groups_.resize(static_cast<std::size_t>(n));
    ASSERT_EQ(::getgroups(n, saved_groups_.data()), n);
    const gid_t root_groups[] = {0, 4};
    ASSERT_EQ(::setgroups(2, root_groups), 0);
    // TearDown runs even when SetUp skips or fails; the flag keeps it from setting groups that
    // were never saved.
    restore_groups_ = true;
    // The account reads the stand-in and writes what it saw here.
    fs::permissions(dir_.path(), fs::perms::all);
    script_ = dir_.path() / "record";
    // The record is written under another name and then renamed, so `seen` appears only when
    // complete, and the descriptor listing made before it is complete too. /proc/$$/environ shows
    // the variables as execve passed them, without those the shell adds.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "out=" << (dir_.path() / "seen").string() << "\n"
                              "ls -l /proc/$$/fd/ > \"$out.fds\"\n"
                              "{ id -u; id -G; pwd; tr '\\000' '\\n' < /proc/$$/environ; } > \"$out.part\"\n"
                              "mv \"$out.part\" \"$out\"\n";
    // Others need read permission as well as execute, because the shell opens the script as the
    // user. The stream above is already closed: a file still open for writing cannot be executed.
    fs::permissions(script_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    if (restore_groups_) ::setgroups(saved_groups_.size(), saved_groups_.data());
  }
  // The lines the stand-in wrote, once it has.
  std::vector<std::string> seen() {
    // The launched process is not a child of this one, so it cannot be waited for and the file is
    // polled instead. After ten seconds the result is empty, and the caller's size check fails.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(dir_.path() / "seen") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    std::ifstream in(dir_.path() / "seen");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  testing::TempDir dir_{"launch-as-user"};
  std::optional<passwd> who_;
  std::optional<DesktopUser> user_;
  fs::path script_;
  std::vector<gid_t> saved_groups_;
  bool restore_groups_ = false;
};

TEST_F(LaunchAsUser, TheChildIsTheUserWithTheUsersGroupsAndExactlyTheGivenEnvironment) {
  const std::map<std::string, std::string> env{{"HOME", user_->home.string()}, {"USER", user_->name}, {"X", "1"}};
  // A descriptor of root's without close-on-exec: the user's program must not get it.
  const fs::path secret = dir_.path() / "root-only";
  std::ofstream(secret) << "x";
  const int held = ::open(secret.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  const pid_t pid = launch_detached_as(*user_, {script_.string(), "https://qdm.example.invalid/"}, env);
  ::close(held);
  EXPECT_GT(pid, 0);
  const auto lines = seen();
  std::ifstream listing(dir_.path() / "seen.fds");
  const std::string fds((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
  // Without this, an empty listing would pass the next check for the wrong reason.
  EXPECT_NE(fds.find(" -> "), std::string::npos) << "the listing ran: " << fds;
  EXPECT_EQ(fds.find(secret.string()), std::string::npos) << fds;
  ASSERT_GE(lines.size(), 3u);
  // The script's order is uid, groups, folder, then one variable per line.
  EXPECT_EQ(lines[0], std::to_string(who_->pw_uid));
  std::vector<std::string> want_groups, got_groups;
  for (gid_t g : user_->groups) want_groups.push_back(std::to_string(g));
  std::istringstream listed(lines[1]);
  for (std::string g; listed >> g;) got_groups.push_back(g);
  // Both lists are sorted as text, since id may print the groups in another order than
  // getgrouplist gives.
  std::sort(want_groups.begin(), want_groups.end());
  std::sort(got_groups.begin(), got_groups.end());
  EXPECT_EQ(got_groups, want_groups) << "root's group 0 must be gone";
  // An account whose home folder does not exist starts in the root folder.
  EXPECT_EQ(lines[2], fs::is_directory(user_->home) ? user_->home.string() : "/");
  std::vector<std::string> vars(lines.begin() + 3, lines.end());
  std::sort(vars.begin(), vars.end());
  EXPECT_EQ(vars, (std::vector<std::string>{"HOME=" + user_->home.string(), "USER=" + user_->name, "X=1"}));
}

TEST_F(LaunchAsUser, AProgramTheUserCannotRunIsAnErrorAndRootIsRefused) {
  // A folder only root may enter: the user cannot reach the program in it.
  const fs::path closed = dir_.path() / "closed";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms::owner_all);
  // The copy keeps the script's permissions, so only the closed folder stands in the way.
  fs::copy_file(script_, closed / "record");
  // The failure happens in execve, after the change of user, and comes back through the pipe as
  // ProcessError. The relative path and uid 0 below are refused as invalid arguments before
  // anything is forked.
  EXPECT_THROW(launch_detached_as(*user_, {(closed / "record").string()}, {}), ProcessError);
  EXPECT_THROW(launch_detached_as(*user_, {"record"}, {}), std::invalid_argument);
  DesktopUser root = *user_;
  root.uid = 0;
  EXPECT_THROW(launch_detached_as(root, {script_.string()}, {}), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir_.path() / "seen"));
}

}  // namespace
}  // namespace talvenor::core
