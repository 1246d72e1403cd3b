// A window run as root (sudo -E, a root shell with a user's environment) opens nothing the
// caller's environment names for OpenSSL, iconv or the locale loader: the caller's OpenSSL
// configuration would load the caller's provider library as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/x_desktop.h"
#include "tests/fixtures/xvfb_display.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Decoy files are planted and watched with inotify, then both programs run as root in turn with
// their environment pointing at the decoys. One watch covers both runs and is read at the end, so
// a failure names the file opened but not the program that opened it.
TEST(RootWindowEnvironment, EachHostsRootWindowMapsOpensNothingTheCallersVariablesNameAndEndsAtAStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "the variables are dropped only as root";
  if (!talvenor::testing::x_desktop::installed({"xdotool"})) GTEST_SKIP() << "xdotool is not installed";
  if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  talvenor::testing::TempDir dir{"root-window-env"};
  const fs::path planted = dir.path() / "planted";
  // Each a working copy of the system's, so the window would open with or without them.
  fs::create_directories(planted / "modules");
  fs::create_directories(planted / "engines");
  // OpenSSL reading this configuration would go on to open caller.so, so both opens would be
  // recorded. The default provider is activated by name because OpenSSL no longer loads it by
  // itself once a configuration activates another.
  std::ofstream(planted / "openssl.cnf") << "openssl_conf = init\n[init]\nproviders = providers\n"
                                            "[providers]\ncaller = caller\ndefault = default\n"
                                            "[caller]\nmodule = " << (planted / "modules" / "caller.so").string()
                                         << "\nactivate = 1\n[default]\nactivate = 1\n";
  std::ofstream(planted / "modules" / "caller.so") << "not a library";
  for (const char* system : {"/usr/lib/locale/C.utf8", "/usr/lib/x86_64-linux-gnu/gconv/gconv-modules"})
    if (!fs::exists(system)) GTEST_SKIP() << system << " is not installed";
  fs::create_directories(planted / "locale" / "C.utf8");
  fs::copy("/usr/lib/locale/C.utf8", planted / "locale" / "C.utf8", fs::copy_options::recursive);
  fs::create_directories(planted / "gconv");
  fs::copy("/usr/lib/x86_64-linux-gnu/gconv/gconv-modules", planted / "gconv" / "gconv-modules");

  // Created after the planting, so the test's own writes and copies are not counted. Without
  // IN_NONBLOCK the read loop at the end would hang once the queue is empty.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  std::map<int, std::string> watched;
  // inotify does not descend into subfolders, so each folder is added on its own.
  for (const fs::path& folder : {planted, planted / "modules", planted / "engines", planted / "gconv",
                                 planted / "locale" / "C.utf8"}) {
    const int wd = ::inotify_add_watch(watch, folder.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << folder;
    watched[wd] = folder.lexically_relative(planted).string();
  }

  for (const char* program : {"TalvenorDurerService", "TalvenorDurerServiceV2"}) {
    SCOPED_TRACE(program);
    std::stop_source stop;
    bool mapped = false;
    // Ends the window once it shows, as a person closing it would.
    std::jthread watcher([&](std::stop_token done) {
      // Shorter than the 90s process timeout: a window that never shows is ended from here and
      // fails on `mapped`, not on `timed_out`.
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!done.stop_requested() && std::chrono::steady_clock::now() < end) {
        if (!talvenor::testing::x_desktop::visible_windows_named("^Talvenor - Enroll this machine$").empty()) {
          mapped = true;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      // Reached whether the window showed or the time ran out; the token in `o.cancel` carries it
      // to the running process.
      stop.request_stop();
    });
    core::ProcessOptions o;
    o.timeout = 90s;
    o.cancel = stop.get_token();
    o.kill_grace = 1000ms;
    // LC_ALL matters to the check: it selects the locale whose folder, C.utf8, lies under the
    // planted LOCPATH.
    o.env_overrides = {{"PROGRAMDATA", (dir.path() / "pd").string()},
                       {"TALVENOR_REGISTRY", (dir.path() / "registry.db").string()},
                       {"TALVENOR_PIPE_DIR", (dir.path() / "pipes").string()},
                       {"TALVENOR_API_BASE_URL", "https://127.0.0.1:9/api/"},
                       {"OPENSSL_CONF", (planted / "openssl.cnf").string()},
                       {"OPENSSL_MODULES", (planted / "modules").string()},
                       {"OPENSSL_ENGINES", (planted / "engines").string()},
                       {"GCONV_PATH", (planted / "gconv").string()},
                       {"LOCPATH", (planted / "locale").string()},
                       {"LC_ALL", "C.UTF-8"}};
    const core::ProcessResult r = core::run_process(
        {(fs::path(TALVENOR_BINARY_DIR) / program).string(), "--show-enrollment", "--key-dir",
         (dir.path() / "keys").string(), "--already-elevated"},
        o);
    // `mapped` is a plain bool, so it may be read only after the join. Joining does not request a
    // stop: if the program exits early, the watcher still looks for the window until its 60s are
    // up.
    watcher.join();
    EXPECT_TRUE(mapped) << "the window never showed: " << r.output;
    EXPECT_FALSE(r.timed_out) << r.output;
    // A stop ends a window as it ends any program, within the second before SIGKILL.
    EXPECT_NE(r.signal.value_or(0), SIGKILL) << "the window outlived SIGTERM";
  }

  std::set<std::string> opened;
  alignas(inotify_event) char buf[4096];
  // Each read returns whole events; it gives -1 once the queue is drained, which ends the loop.
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      // An open of caller.so is listed as "modules/caller.so"; an open of the watched folder
      // itself has no name and is listed as "modules/".
      opened.insert(watched[e->wd] + "/" + (e->len > 0 ? std::string(e->name) : std::string()));
      // `len` counts the padding NULs after the name: "openssl.cnf" takes 16 bytes, so the next
      // event starts 32 bytes on.
      p += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  EXPECT_TRUE(opened.empty()) << "read as root: " << ::testing::PrintToString(opened);
}

}  // namespace
}  // namespace talvenor::service
