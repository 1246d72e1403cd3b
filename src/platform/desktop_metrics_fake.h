// Test double of the desktop metrics: a work area and frame metrics set by the test.
#pragma once

#include "platform/desktop_metrics.h"

#include <map>

namespace talvenor::platform {

class FakeDesktopMetrics final : public DesktopMetrics {
 public:
  // 1920x1040 at (0, 0) with Windows' usual frame: caption 23, sizing frame 4, padding 4.
  static FakeDesktopMetrics full_hd();
  // A 60-pixel taskbar on the left of a 1920x1080 screen, same frame metrics.
  static FakeDesktopMetrics left_taskbar();
  // No readable work area.
  static FakeDesktopMetrics none();

  void set_work_area(std::optional<WorkArea> area) { area_ = area; }
  void set_metric(int index, int value) { metrics_[index] = value; }

  std::optional<WorkArea> work_area() override { return area_; }
  int system_metric(int index) override;

 private:
  std::optional<WorkArea> area_;
  std::map<int, int> metrics_;
};

}  // namespace talvenor::platform
