// A desktop as a person has one: a screen of its own size and resolution under a real window
// manager (openbox, which frames and places the windows) with a 40-px taskbar along the
// bottom, so the work area the manager announces is smaller than the screen.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/fixtures/xvfb_display.h"

namespace talvenor::ui {

struct WorkAreaBox {
  int x = 0, y = 0, width = 0, height = 0;
};

class TaskbarDesktop {
 public:
  static constexpr int TASKBAR = 40;
  TaskbarDesktop(int width, int height, int dpi);
  ~TaskbarDesktop();
  TaskbarDesktop(const TaskbarDesktop&) = delete;
  TaskbarDesktop& operator=(const TaskbarDesktop&) = delete;

  // One desktop of that size kept for the rest of the process (Tk keeps its connections),
  // with DISPLAY pointed at it.
  static TaskbarDesktop& shared(int width, int height, int dpi);

  // True once openbox runs and announces the work area without the taskbar.
  bool ok() const { return ok_; }
  talvenor::testing::XvfbDisplay& server() { return *server_; }
  // The work area as the window manager announces it (_NET_WORKAREA of desktop 0).
  WorkAreaBox work_area() const;

 private:
  std::unique_ptr<talvenor::testing::XvfbDisplay> server_;
  std::filesystem::path dir_;
  pid_t manager_ = -1;
  pid_t taskbar_ = -1;
  bool ok_ = false;
};

// A frame's outer box on the root window as the window manager placed it (client plus
// title bar and borders, from _NET_FRAME_EXTENTS), for a Tk toplevel's X window id.
std::optional<WorkAreaBox> frame_of(const std::string& toplevel_id);

}  // namespace talvenor::ui
