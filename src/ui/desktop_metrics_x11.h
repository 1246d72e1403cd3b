// Desktop metrics of the X display a Tk interpreter's root window is on.
#pragma once

#include "platform/desktop_metrics.h"
#include "ui/tk.h"

namespace talvenor::ui {

class X11DesktopMetrics final : public platform::DesktopMetrics {
 public:
  // The interpreter outlives this object; calls come from its thread.
  explicit X11DesktopMetrics(tk::Interp& interp) : interp_(interp) {}

  // The EWMH work area (_NET_WORKAREA) of the current desktop on the root window of the
  // root's screen; none without an EWMH window manager.
  std::optional<platform::WorkArea> work_area() override;
  // X11 has no frame metrics for a window not yet mapped: always 0.
  int system_metric(int index) override;

 private:
  tk::Interp& interp_;
};

}  // namespace talvenor::ui
