/*
 * Exercises the adapters and their text readers mostly without the real tools: a folder of stub
 * scripts becomes the whole PATH, and a PlatformHost with fixed answers supplies the facts. A test
 * adds a stub, calls the adapter, then checks the result and often the arguments that the stub
 * recorded. Scratch folders serve as the home and the file-system root, so device nodes and the
 * machine id can be created and removed. Some checks ask the real host and expect it to be Linux.
 */
#include "durer/pwm/platform_adapter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/logging_fake.h"
#include "platform/event_log.h"
#include "platform/event_log_fake.h"
#include "platform/user_account_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer::pwm {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;
using namespace platform_adapter_detail;

// A file that cannot be opened gives an empty string and no exception, so checking the arguments
// of a stub that did not run fails as a plain mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of stub tools that is the whole PATH while it lives. Each stub
// records its arguments (one a line) in "<name>.argv", prints its canned
// output and exits with its status.
class Stubs {
 public:
  Stubs() : path_("PATH", dir_.path().string()) {}
  void add(const std::string& name, const std::string& output, int status = 0, const std::string& extra = "") {
    // The output sits in a file of its own, so quotes and bytes such as "\xff\xfe" reach the
    // reader untouched by shell quoting. Adding the same name again replaces the canned answer.
    dir_.write(name + ".out", output);
    // cat is named by its absolute path because PATH holds only the stubs; printf is built into
    // the shell.
    const fs::path script = dir_.write(name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_.path() / (name + ".argv")).string() +
                                                 "'\n" + extra + "/bin/cat '" + (dir_.path() / (name + ".out")).string() +
                                                 "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The raw script body (after the recording line).
  void add_script(const std::string& name, const std::string& body) {
    // No cat and no exit line here: the status of the script is that of the last command in the
    // body.
    const fs::path script = dir_.write(name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_.path() / (name + ".argv")).string() +
                                                 "'\n" + body);
    fs::permissions(script, fs::perms::owner_all);
  }
  // Each run overwrites the record, so these are the arguments of the latest run only.
  std::string argv(const std::string& name) const { return read_file(dir_.path() / (name + ".argv")); }
  bool ran(const std::string& name) const { return fs::exists(dir_.path() / (name + ".argv")); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  // path_ is built from dir_, so dir_ must stay declared first; on destruction path_ goes before
  // the folder does.
  TempDir dir_{"pwm-stubs"};
  ScopedEnv path_;
};

PlatformHost test_host(const fs::path& root) {
  // Starting from the real host leaves env as the one callable that still reads this process;
  // tests that depend on a variable replace it themselves.
  PlatformHost h = system_host();
  h.login_name = [] { return std::optional<std::string>("ann"); };
  h.node_name = [] { return std::string("desk-7"); };
  h.release = [] { return std::string("6.1.0-test"); };
  h.version = [] { return std::string("#1 SMP test"); };
  // root is captured by value, since the callable outlives the parameter.
  h.home = [root] { return root / "home"; };
  h.process_id = [] { return std::int64_t{4242}; };
  h.session_id = [] { return std::int64_t{17}; };
  h.effective_root = [] { return false; };
  h.macos_product_version = [] { return std::string("14.5"); };
  h.root = root;
  h.account = std::make_shared<platform::user_account::FakeUserAccount>(std::nullopt, true);
  return h;
}

// The result points into s, so s must outlive it. An absent key gives null; the tests compare the
// key list before they dereference.
const DeviceStateValue* find(const DeviceState& s, const std::string& key) {
  for (const auto& [k, v] : s)
    if (k == key) return &v;
  return nullptr;
}

// Keeps order and duplicates, which lets a test compare the whole key sequence.
std::vector<std::string> keys(const DeviceState& s) {
  std::vector<std::string> out;
  for (const auto& kv : s) out.push_back(kv.first);
  return out;
}

TEST(PlatformAdapter, SelectionByNameIsCachedAndUnknownNamesFail) {
  for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"Darwin", "mac"}, {"Windows", "win"}, {"Linux", "linux"}}) {
    // n is the callable's own copy of the loop's name.
    PlatformAdapterCache cache([n = name] { return n; });
    const auto a = cache.get();
    EXPECT_EQ(a, cache.get()) << name;
    EXPECT_EQ(dynamic_cast<MacOSAdapter*>(a.get()) != nullptr, kind == "mac");
    EXPECT_EQ(dynamic_cast<WindowsAdapter*>(a.get()) != nullptr, kind == "win");
    EXPECT_EQ(dynamic_cast<LinuxAdapter*>(a.get()) != nullptr, kind == "linux");
  }
  int asked = 0;
  PlatformAdapterCache odd([&] {
    ++asked;
    return std::string("linux");  // the names are compared exactly
  });
  for (int i = 0; i < 2; ++i) {
    try {
      odd.get();
      // Reached only when get() returns; the catch lets the test compare the message as well as
      // the type.
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported platform: linux");
    }
  }
  EXPECT_EQ(asked, 2);  // a failed choice is made again
  // From here the real uname answers, so this test passes on Linux only.
  EXPECT_EQ(os_name(), "Linux");
  EXPECT_EQ(get_platform_adapter(), get_platform_adapter());
  EXPECT_NE(dynamic_cast<LinuxAdapter*>(get_platform_adapter().get()), nullptr);
}

TEST(PlatformAdapter, ToolReaders) {
  EXPECT_TRUE(contains_true("True\r\n"));
  EXPECT_FALSE(contains_true("False"));
  EXPECT_FALSE(contains_true(""));
  EXPECT_TRUE(bitlocker_on("On"));
  EXPECT_FALSE(bitlocker_on("Off"));
  // After the outer strip the second line is "4C4C4544-0042"; the "\r" of the first line goes away
  // with the header.
  EXPECT_EQ(wmic_uuid("UUID  \r\n4C4C4544-0042  \r\n\r\n"), "4C4C4544-0042");
  EXPECT_EQ(wmic_uuid("  UUID\n"), std::nullopt);
  EXPECT_EQ(wmic_uuid(""), std::nullopt);
  EXPECT_EQ(wmic_uuid("a\nb\nc"), "b");

  const auto dscl = [](std::optional<int> code, std::string out) { return dscl_address(ToolRun{code, std::move(out)}); };
  EXPECT_EQ(dscl(0, "EMailAddress: ann@corp.invalid\n"), "ann@corp.invalid");
  EXPECT_EQ(dscl(0, "  ann@corp.invalid \n"), "ann@corp.invalid");  // no ": ": the whole stripped text
  EXPECT_EQ(dscl(0, "EMailAddress: a: b@c"), "b@c");
  // The "@" stands before the last ": ", so the part that is tested is "none".
  EXPECT_EQ(dscl(0, "EMailAddress: ann@corp: none"), std::nullopt);
  EXPECT_EQ(dscl(0, ""), std::nullopt);
  EXPECT_EQ(dscl(1, "EMailAddress: ann@corp.invalid"), std::nullopt);
  // A run without an exit code is refused just like a failed one.
  EXPECT_EQ(dscl(std::nullopt, "EMailAddress: ann@corp.invalid"), std::nullopt);

  EXPECT_EQ(spctl_status("assessments ENABLED"), "enabled");
  EXPECT_EQ(spctl_status("assessments EnAbLeD"), "enabled");
  EXPECT_EQ(spctl_status("assessments disabled"), "disabled");  // no "enabled" inside
  EXPECT_EQ(spctl_status(""), "disabled");
  EXPECT_TRUE(secure_enclave_listed("Model: T2 chip"));
  EXPECT_TRUE(secure_enclave_listed("Chip: Apple M2"));
  EXPECT_FALSE(secure_enclave_listed("Intel"));
  EXPECT_TRUE(secure_boot_listed("Secure Boot: Full Security"));
  // The first matching line wins, and the spaces after its value are stripped.
  EXPECT_EQ(hardware_uuid("Hardware:\n  Serial: X\n  Hardware UUID: 1234-AB  \n  Hardware UUID: other"), "1234-AB");
  // Without ": " the whole line is the answer, label included.
  EXPECT_EQ(hardware_uuid("Hardware UUID"), "Hardware UUID");
  EXPECT_EQ(hardware_uuid("Serial: X\n"), std::nullopt);
  EXPECT_TRUE(mokutil_enabled("SecureBoot ENABLED\n"));
  EXPECT_FALSE(mokutil_enabled("SecureBoot disabled\n"));
  EXPECT_TRUE(lsblk_crypt("TYPE\ndisk\ncrypt\n"));
  EXPECT_FALSE(lsblk_crypt("TYPE\ndisk\npart\n"));
  EXPECT_EQ(logger_priority("WARNING"), "user.warning");
  EXPECT_EQ(logger_priority("Critical"), "user.crit");
  EXPECT_EQ(logger_priority("info"), "user.info");
}

TEST(PlatformAdapter, WindowsProbesThroughPowershellStubs) {
  TempDir root("pwm-win");
  Stubs stubs;
  WindowsAdapter win(test_host(root.path()));
  // No powershell, no wmic: every probe takes its failure value.
  DeviceState s = win.get_device_state();
  EXPECT_EQ(keys(s), (std::vector<std::string>{"secure_boot", "av_status", "tpm_present", "bitlocker_enabled",
                                               "os_version"}));
  EXPECT_EQ(std::get<bool>(*find(s, "secure_boot")), false);
  EXPECT_EQ(std::get<std::string>(*find(s, "av_status")), "unknown");
  EXPECT_EQ(std::get<std::string>(*find(s, "os_version")), "#1 SMP test");
  EXPECT_EQ(win.get_machine_id(), "desk-7");

  stubs.add("powershell", "");
  // A tool that runs and prints nothing reads as "disabled"; "unknown" is kept for one that gives
  // no usable output.
  EXPECT_EQ(win.check_antivirus_status(), "disabled");
  EXPECT_FALSE(win.check_secure_boot());
  // The record is that of the secure-boot call, the last one to run.
  EXPECT_EQ(stubs.argv("powershell"), "-Command\nConfirm-SecureBootUEFI\n");
  stubs.add("powershell", "True\r\n", 1);  // the exit status is not read
  EXPECT_EQ(win.check_antivirus_status(), "enabled");
  EXPECT_EQ(stubs.argv("powershell"),
            "-Command\nGet-MpComputerStatus | Select-Object -ExpandProperty RealTimeProtectionEnabled\n");
  EXPECT_TRUE(win.check_tpm());
  EXPECT_EQ(stubs.argv("powershell"), "-Command\nGet-Tpm | Select-Object -ExpandProperty TpmPresent\n");
  stubs.add("powershell", "On\n");
  EXPECT_TRUE(win.check_bitlocker());
  EXPECT_EQ(stubs.argv("powershell"),
            "-Command\nGet-BitLockerVolume -MountPoint C: | Select-Object -ExpandProperty ProtectionStatus\n");
  stubs.add("powershell", "Off\n");
  EXPECT_FALSE(win.check_bitlocker());
  stubs.add("powershell", "\xff\xfe");  // not text: the read fails
  EXPECT_EQ(win.check_antivirus_status(), "unknown");

  // A header with no second line gives no id, so the node name is used.
  stubs.add("wmic", "UUID\r\n");
  EXPECT_EQ(win.get_machine_id(), "desk-7");
  stubs.add("wmic", "UUID  \r\n  9F1E-22  \r\n");
  EXPECT_EQ(win.get_machine_id(), "9F1E-22");
  EXPECT_EQ(stubs.argv("wmic"), "csproduct\nget\nUUID\n");
}

TEST(PlatformAdapter, WindowsAccountSessionFolderAndEventLog) {
  TempDir root("pwm-win");
  PlatformHost host = test_host(root.path());
  auto account = std::make_shared<platform::user_account::FakeUserAccount>(std::nullopt, false);
  // Adapter and test share this account, so a later set() changes what the adapter sees.
  host.account = account;
  std::optional<std::string> session_name;
  std::optional<std::string> local_app_data;
  // The callable reads the two optionals by reference, so assigning them later changes the
  // environment of an adapter that is already built. They must outlive it.
  host.env = [&](const std::string& n) { return n == "SESSIONNAME" ? session_name : n == "LOCALAPPDATA" ? local_app_data : std::nullopt; };
  WindowsAdapter win(host);
  EXPECT_EQ(win.get_user_principal_name(), "ann@desk-7");
  account->set("ann@corp.invalid", true);
  EXPECT_EQ(win.get_user_principal_name(), "ann@corp.invalid");
  account->set("", true);
  // An empty principal name is an answer and is passed on; only none leads to login@node.
  EXPECT_EQ(win.get_user_principal_name(), "");
  EXPECT_TRUE(win.is_elevated());

  // Of these rows only the first is remote; the lower-case name and the unset variable are not.
  for (const auto& [name, remote] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"RDP-Tcp#3", true}, {"rdp-tcp", false}, {"Console", false}, {std::nullopt, false}}) {
    session_name = name;
    const SessionInfo info = win.get_session_info();
    EXPECT_EQ(info.is_remote, remote) << name.value_or("(unset)");
    // 4242 is the host's process id; its session id is 17 and is not used here.
    EXPECT_EQ(info.session_id, 4242);
    EXPECT_EQ(info.username, "ann");
  }

  const fs::path want = root.path() / "home" / "AppData" / "Local" / "Talvenor" / "Durer";
  EXPECT_EQ(win.get_config_directory(), want);
  // The second call meets a folder that already exists and must still succeed.
  EXPECT_EQ(win.get_config_directory(), want);
  EXPECT_TRUE(fs::is_directory(want));
  local_app_data = (root.path() / "lad").string();
  EXPECT_EQ(win.get_config_directory(), root.path() / "lad" / "Talvenor" / "Durer");

  using platform::event_log::ReportType;
  core::logging::ScopedCapture logs(PLATFORM_LOGGER);
  {
    // The recorder takes the reports made in this scope, so their source, type and id can be read
    // back.
    platform::event_log::ScopedReportRecorder recorder;
    win.log_to_system("warning", "w");
    // An explicit 0 is reported as 1000, the same as no id; the 7 below is kept as given.
    win.log_to_system("critical", "c", 0);
    win.log_to_system("Error", "e", 7);
    win.log_to_system("DEBUG", "d");
    const auto got = recorder.reports();
    ASSERT_EQ(got.size(), 4u);
    const std::vector<std::pair<ReportType, std::int64_t>> want_types = {
        {ReportType::Warning, 1000}, {ReportType::Error, 1000}, {ReportType::Error, 7}, {ReportType::Information, 1000}};
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].source, "Talvenor Durer");
      EXPECT_EQ(got[i].type, want_types[i].first) << i;
      EXPECT_EQ(got[i].event_id, want_types[i].second) << i;
    }
    EXPECT_EQ(got[2].text, "e");
    EXPECT_TRUE(logs.messages().empty());
    // A refused report must leave a warning behind, whereas the four accepted ones above left
    // none.
    recorder.set_refuse(true);
    win.log_to_system("warning", "lost badge");
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[warning] lost badge"}));
  }
  // The error type is priority 3 in the journal.
  const std::string d = platform::event_log::journal_datagram("S", 1, ReportType::Error, "m");
  EXPECT_NE(d.find("PRIORITY=3\n"), std::string::npos);
  EXPECT_NE(d.find("TALVENOR_EVENT_LEVEL=2\n"), std::string::npos);

  // The adapter built earlier holds its own copy of host, so a new one is needed to see the absent
  // login.
  host.login_name = [] { return std::optional<std::string>(); };
  WindowsAdapter nobody(host);
  account->set(std::nullopt, false);
  EXPECT_EQ(nobody.get_user_principal_name(), std::nullopt);
  EXPECT_THROW(nobody.get_session_info(), std::runtime_error);
}

TEST(PlatformAdapter, MacosToolsThroughStubs) {
  TempDir root("pwm-mac");
  Stubs stubs;
  MacOSAdapter mac(test_host(root.path()));
  // Nothing installed: fallbacks throughout.
  EXPECT_EQ(mac.get_user_principal_name(), "ann@desk-7");
  EXPECT_EQ(mac.check_antivirus_status(), "unknown");
  EXPECT_EQ(mac.get_machine_id(), "desk-7");

  stubs.add("dscl", "EMailAddress: ann@corp.invalid\n");
  EXPECT_EQ(mac.get_user_principal_name(), "ann@corp.invalid");
  EXPECT_EQ(stubs.argv("dscl"), ".\n-read\n/Users/ann\nEMailAddress\n");
  // The address is in the output, yet the exit status 56 makes dscl_address refuse it.
  stubs.add("dscl", "EMailAddress: ann@corp.invalid\n", 56);
  EXPECT_EQ(mac.get_user_principal_name(), "ann@desk-7");
  // The status is 0 this time, but a value without "@" is no address.
  stubs.add("dscl", "EMailAddress: ann\n");
  EXPECT_EQ(mac.get_user_principal_name(), "ann@desk-7");

  // One stub serves both data types asked for, so its text carries what each reader looks for: the
  // chip, the id and the secure-boot line.
  stubs.add("system_profiler", "Hardware:\n  Chip: Apple M3\n  Hardware UUID: 00-11 \n  Secure Boot: Full\n");
  stubs.add("spctl", "assessments ENABLED\n");
  stubs.add("fdesetup", "FileVault is on.\n");
  const DeviceState s = mac.get_device_state();
  EXPECT_EQ(keys(s), (std::vector<std::string>{"secure_boot", "av_status", "tpm_present", "filevault_enabled",
                                               "os_version"}));
  EXPECT_TRUE(std::get<bool>(*find(s, "secure_boot")));
  EXPECT_EQ(std::get<std::string>(*find(s, "av_status")), "enabled");
  EXPECT_TRUE(std::get<bool>(*find(s, "tpm_present")));
  EXPECT_FALSE(std::get<bool>(*find(s, "filevault_enabled")));  // "on", not "On"
  EXPECT_EQ(std::get<std::string>(*find(s, "os_version")), "14.5");
  EXPECT_EQ(stubs.argv("fdesetup"), "status\n");
  EXPECT_EQ(stubs.argv("spctl"), "--status\n");
  EXPECT_EQ(mac.get_machine_id(), "00-11");
  EXPECT_EQ(stubs.argv("system_profiler"), "SPHardwareDataType\n");
  stubs.add("system_profiler", "Hardware:\n  Serial: X\n");
  EXPECT_EQ(mac.get_machine_id(), "desk-7");

  EXPECT_EQ(mac.get_config_directory(), root.path() / "home" / "Library" / "Application Support" / "Talvenor" / "Durer");
  EXPECT_TRUE(fs::is_directory(mac.get_config_directory()));
  EXPECT_FALSE(mac.is_elevated());
}

TEST(PlatformAdapter, LinuxFilesToolsAndFolders) {
  TempDir root("pwm-linux");
  PlatformHost host = test_host(root.path());
  std::optional<std::string> xdg;
  std::optional<std::string> ssh;
  host.env = [&](const std::string& n) { return n == "XDG_CONFIG_HOME" ? xdg : n == "SSH_CONNECTION" ? ssh : std::nullopt; };
  LinuxAdapter linux_adapter(host);
  {
    // The stubs live only in this block, and their hold on PATH ends with it.
    Stubs stubs;  // mokutil and lsblk absent
    const DeviceState s = linux_adapter.get_device_state();
    EXPECT_EQ(keys(s), (std::vector<std::string>{"secure_boot", "av_status", "tpm_present", "disk_encrypted",
                                                 "os_version"}));
    EXPECT_FALSE(std::get<bool>(*find(s, "secure_boot")));
    EXPECT_EQ(std::get<std::string>(*find(s, "av_status")), "unknown");
    EXPECT_FALSE(std::get<bool>(*find(s, "tpm_present")));
    EXPECT_FALSE(std::get<bool>(*find(s, "disk_encrypted")));
    EXPECT_EQ(std::get<std::string>(*find(s, "os_version")), "6.1.0-test");
    stubs.add("mokutil", "SecureBoot enabled\n");
    stubs.add("lsblk", "TYPE\ndisk\npart\ncrypt\n");
    EXPECT_TRUE(linux_adapter.check_secure_boot());
    EXPECT_TRUE(linux_adapter.check_disk_encryption());
    EXPECT_EQ(stubs.argv("mokutil"), "--sb-state\n");
    EXPECT_EQ(stubs.argv("lsblk"), "-o\nTYPE\n");
    // The text lacks "enabled", which is what gives false; the status 1 is not read.
    stubs.add("mokutil", "EFI variables are not supported on this system\n", 1);
    EXPECT_FALSE(linux_adapter.check_secure_boot());
  }
  // The machine's own lsblk answers; a stub-less mokutil gives false.
  EXPECT_NO_THROW(linux_adapter.check_disk_encryption());

  fs::create_directories(root.path() / "dev");
  root.write("dev/tpmrm0", "");
  EXPECT_TRUE(linux_adapter.check_tpm());
  // Each node is tested alone, so a lookup that ignored one of them would show.
  fs::remove(root.path() / "dev/tpmrm0");
  root.write("dev/tpm0", "");
  EXPECT_TRUE(linux_adapter.check_tpm());

  // No machine-id exists under root yet, so the node name answers.
  EXPECT_EQ(linux_adapter.get_machine_id(), "desk-7");
  fs::create_directories(root.path() / "etc");
  root.write("etc/machine-id", "0123abcd\n");
  EXPECT_EQ(linux_adapter.get_machine_id(), "0123abcd");
  // A file that exists but is empty gives an empty id, without the fallback.
  root.write("etc/machine-id", "");
  EXPECT_EQ(linux_adapter.get_machine_id(), "");

  EXPECT_EQ(linux_adapter.get_config_directory(), root.path() / "home" / ".config" / "talvenor" / "durer");
  xdg = (root.path() / "xdg").string();
  EXPECT_EQ(linux_adapter.get_config_directory(), root.path() / "xdg" / "talvenor" / "durer");
  EXPECT_EQ(linux_adapter.get_config_directory(), root.path() / "xdg" / "talvenor" / "durer");
  EXPECT_TRUE(fs::is_directory(root.path() / "xdg" / "talvenor" / "durer"));
  root.write("file", "x");
  // No folder can be created below a regular file, and the error reaches the caller.
  xdg = (root.path() / "file").string();
  EXPECT_THROW(linux_adapter.get_config_directory(), fs::filesystem_error);

  EXPECT_FALSE(linux_adapter.get_session_info().is_remote);
  // Set but empty still counts as remote, since only presence is read.
  ssh = "";
  const SessionInfo info = linux_adapter.get_session_info();
  EXPECT_TRUE(info.is_remote);
  EXPECT_EQ(info.session_id, 17);
  EXPECT_EQ(info.username, "ann");
  EXPECT_EQ(linux_adapter.get_user_principal_name(), "ann@desk-7");

  // The real process's facts: under a service getlogin may fail, and then
  // the principal name is none and the session facts raise.
  LinuxAdapter real;
  // Whether getlogin works depends on how the tests were started, so these checks apply only when
  // it fails.
  if (::getlogin() == nullptr) {
    EXPECT_EQ(real.get_user_principal_name(), std::nullopt);
    EXPECT_THROW(real.get_session_info(), std::runtime_error);
  }
  EXPECT_EQ(real.is_elevated(), ::geteuid() == 0);
}

// logger judges the priority itself: a stub records the arguments and runs
// the real logger without sending anything.
TEST(PlatformAdapter, LoggerPriorityAndTheFallbackWarning) {
  if (!fs::exists("/usr/bin/logger")) GTEST_SKIP() << "util-linux logger not installed";
  TempDir root("pwm-log");
  Stubs stubs;
  // The absolute path reaches the real program and not the stub itself, and logger's status
  // becomes the stub's.
  stubs.add_script("logger", "/usr/bin/logger --no-act --socket-errors=off \"$@\"\n");
  LinuxAdapter linux_adapter(test_host(root.path()));
  core::logging::ScopedCapture logs(PLATFORM_LOGGER);
  EXPECT_NE(::system("/usr/bin/logger --no-act --socket-errors=off -p user.crit probe >/dev/null 2>&1"), -1);
  // system returns a wait status, where 0 means that logger ran and accepted its arguments.
  const int refused = ::system("/usr/bin/logger --no-act --socket-errors=off -p user.critical x >/dev/null 2>&1");
  // This result is kept and not asserted, because it decides below which outcome to expect.
  const int accepted = ::system("/usr/bin/logger --no-act --socket-errors=off -p user.crit x >/dev/null 2>&1");
  ASSERT_NE(refused, 0);  // logger's own parser refuses "critical"

  linux_adapter.log_to_system("CRITICAL", "disk gone", 9);
  EXPECT_EQ(stubs.argv("logger"), "-p\nuser.crit\n[Talvenor Durer] disk gone\n");
  linux_adapter.log_to_system("WARNING", "w");
  EXPECT_EQ(stubs.argv("logger"), "-p\nuser.warning\n[Talvenor Durer] w\n");
  // Whatever the real logger made of it, a non-zero exit leaves the warning.
  const std::vector<std::string> lines = logs.messages();
  if (accepted == 0) {
    EXPECT_TRUE(lines.empty());
  } else {
    EXPECT_EQ(lines, (std::vector<std::string>{"[CRITICAL] disk gone", "[WARNING] w"}));
  }

  logs.clear();
  // Now the status alone decides: logger starts, exits 1, and the message moves to the warning.
  stubs.add("logger", "", 1);
  linux_adapter.log_to_system("CRITICAL", "disk gone");
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[CRITICAL] disk gone"}));
  logs.clear();
  // With the stub gone logger is not on PATH, so run_tool gives none and the message ends in the
  // same warning.
  fs::remove(stubs.dir() / "logger");
  linux_adapter.log_to_system("WARNING", "no logger");
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[WARNING] no logger"}));
}

}  // namespace
}  // namespace talvenor::durer::pwm
