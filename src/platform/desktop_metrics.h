// The desktop's work area and window-frame metrics, as a window fitter needs them.
#pragma once

#include <optional>

namespace talvenor::platform {

// A rectangle in device pixels, edges as a Windows RECT gives them.
struct WorkArea {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// System metric indices the fitter reads (user32's SM_* numbers).
inline constexpr int SM_CYCAPTION = 4;
inline constexpr int SM_CYSIZEFRAME = 33;
inline constexpr int SM_CXPADDEDBORDER = 92;

class DesktopMetrics {
 public:
  virtual ~DesktopMetrics() = default;
  // The primary monitor's work area (screen minus taskbar), or none when it cannot be read.
  virtual std::optional<WorkArea> work_area() = 0;
  // One frame metric by its SM_* index; 0 when the platform has none.
  virtual int system_metric(int index) = 0;
};

}  // namespace talvenor::platform
