/*
 * Builds a desktop from real processes: an Xvfb server, openbox on it, then a wish script that
 * docks a bar at the bottom. The order matters, since each needs the one before it. Readiness and
 * geometry are read from the text output of xprop and xwininfo, polled until the announced work
 * area fits.
 */
#include "ui/taskbar_desktop_fake.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/fixtures/x_desktop.h"

namespace talvenor::ui {
namespace {

namespace xd = talvenor::testing::x_desktop;

// The taskbar: a dock window along the bottom edge whose strut the window manager takes off
// the work area, as a panel's is.
constexpr const char* kTaskbar = R"tcl(
wm title . talvenor-taskbar
wm attributes . -type dock
set sw [winfo screenwidth .]
set sh [winfo screenheight .]
set bar [lindex $argv 0]
wm geometry . ${sw}x${bar}+0+[expr {$sh - $bar}]
. configure -background #20252b
update
foreach id [exec xdotool search --name {^talvenor-taskbar$}] {
  exec xprop -id $id -f _NET_WM_STRUT_PARTIAL 32c -set _NET_WM_STRUT_PARTIAL \
      "0, 0, 0, $bar, 0, 0, 0, 0, 0, 0, 0, [expr {$sw - 1}]"
  exec xprop -id $id -f _NET_WM_STRUT 32c -set _NET_WM_STRUT "0, 0, 0, $bar"
}
vwait forever
)tcl";

// Gives the child's pid, or -1 when the fork fails, which stop() ignores. DISPLAY is set in the
// child alone, and the child is sent SIGTERM if its parent dies first. A program that cannot be
// started shows up only as exit status 127.
pid_t spawn(const std::string& display, const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    ::execvp(args[0], const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  // Needed for processes that were not started: kill with -1 would signal every process this user
  // may signal, and with 0 the caller's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Reads the numbers after the equals sign: "_NET_WORKAREA(CARDINAL) = 0, 0, 1920, 1040" gives {0,
// 0, 1920, 1040}. A failed command or an unset property gives an empty list.
std::vector<long> cardinals(const std::string& command) {
  const xd::ToolRun r = xd::run(command);
  std::vector<long> out;
  if (r.status != 0) return out;
  const auto eq = r.out.find('=');
  if (eq == std::string::npos) return out;
  std::stringstream in(r.out.substr(eq + 1));
  for (std::string item; std::getline(in, item, ',');) {
    try {
      out.push_back(std::stol(item));
    } catch (const std::exception&) {
      // One unreadable item drops the whole list, so callers can rely on its size.
      return {};
    }
  }
  return out;
}

}  // namespace

TaskbarDesktop::TaskbarDesktop(int width, int height, int dpi)
    : server_(std::make_unique<talvenor::testing::XvfbDisplay>(dpi, width, height)) {
  // Leaves ok_ false, both pids at -1 and dir_ empty, which the destructor takes as nothing to
  // clean up.
  if (!server_->ok()) return;
  dir_ = std::filesystem::temp_directory_path() /
         ("taskbar-" + std::to_string(::getpid()) + "-" + server_->display().substr(1));
  std::filesystem::create_directories(dir_);
  const std::string script = (dir_ / "taskbar.tcl").string();
  std::ofstream(script) << kTaskbar;
  // One 10 s deadline, set below, covers both waits: for the window manager and for the work area.
  manager_ = spawn(server_->display(), {"openbox", "--sm-disable"});
  // Openbox owns the screen before the dock maps, so it takes the dock's strut.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         xd::run("DISPLAY=" + server_->display() + " xprop -root _NET_SUPPORTING_WM_CHECK").out.find("window id") ==
             std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  taskbar_ = spawn(server_->display(), {"wish", script, std::to_string(TASKBAR)});
  while (std::chrono::steady_clock::now() < deadline) {
    const WorkAreaBox area = work_area();
    // On a 1920 x 1080 screen this waits for 1920 x 1040. If it never comes, ok_ stays false.
    if (area.width == width && area.height == height - TASKBAR) {
      ok_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The clients are stopped and reaped while the X server still runs, as server_ is destroyed only
// after this body. The script's directory goes once wish has ended.
TaskbarDesktop::~TaskbarDesktop() {
  stop(taskbar_);
  stop(manager_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

TaskbarDesktop& TaskbarDesktop::shared(int width, int height, int dpi) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<TaskbarDesktop>> desktops;
  // A desktop that failed to start is kept as well: later calls return it with ok() false and do
  // not try again.
  auto& desktop = desktops[{width, height, dpi}];
  if (!desktop) desktop = std::make_unique<TaskbarDesktop>(width, height, dpi);
  if (desktop->server().ok()) ::setenv("DISPLAY", desktop->server().display().c_str(), 1);
  return *desktop;
}

WorkAreaBox TaskbarDesktop::work_area() const {
  const std::vector<long> v = cardinals("DISPLAY=" + server_->display() + " xprop -root _NET_WORKAREA");
  // The property holds four numbers for each virtual desktop, so the first four are those of
  // desktop 0. An empty box stands for no answer.
  if (v.size() < 4) return {};
  return {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
}

std::optional<WorkAreaBox> frame_of(const std::string& toplevel_id) {
  // The client window the manager sees is the toplevel's wrapper: the parent of Tk's window.
  const xd::ToolRun tree = xd::run("xwininfo -children -id " + toplevel_id);
  std::smatch m;
  if (tree.status != 0 || !std::regex_search(tree.out, m, std::regex("Parent window id: (0x[0-9a-f]+)")))
    return std::nullopt;
  const std::string wrapper = m[1];
  const xd::ToolRun info = xd::run("xwininfo -id " + wrapper);
  std::smatch x, y, w, h;
  if (info.status != 0 || !std::regex_search(info.out, x, std::regex("Absolute upper-left X: +(-?[0-9]+)")) ||
      !std::regex_search(info.out, y, std::regex("Absolute upper-left Y: +(-?[0-9]+)")) ||
      !std::regex_search(info.out, w, std::regex("Width: +([0-9]+)")) ||
      !std::regex_search(info.out, h, std::regex("Height: +([0-9]+)")))
    return std::nullopt;
  std::vector<long> extents = cardinals("xprop -id " + wrapper + " _NET_FRAME_EXTENTS");
  // A window without the property counts as having no frame, so its box is the client area alone.
  if (extents.size() != 4) extents = {0, 0, 0, 0};  // left, right, top, bottom
  // A client at 101,124 of 800 x 600 with extents 1, 1, 24, 5 gives a frame at 100,100 of 802 x
  // 629.
  return WorkAreaBox{std::stoi(x[1]) - static_cast<int>(extents[0]), std::stoi(y[1]) - static_cast<int>(extents[2]),
                     std::stoi(w[1]) + static_cast<int>(extents[0] + extents[1]),
                     std::stoi(h[1]) + static_cast<int>(extents[2] + extents[3])};
}

}  // namespace talvenor::ui
