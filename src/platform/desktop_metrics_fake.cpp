#include "platform/desktop_metrics_fake.h"

namespace talvenor::platform {
namespace {

FakeDesktopMetrics with_windows_frame(std::optional<WorkArea> area) {
  FakeDesktopMetrics m;
  m.set_work_area(area);
  m.set_metric(SM_CYCAPTION, 23);
  m.set_metric(SM_CYSIZEFRAME, 4);
  m.set_metric(SM_CXPADDEDBORDER, 4);
  return m;
}

}  // namespace

FakeDesktopMetrics FakeDesktopMetrics::full_hd() {
  return with_windows_frame(WorkArea{0, 0, 1920, 1040});
}

FakeDesktopMetrics FakeDesktopMetrics::left_taskbar() {
  return with_windows_frame(WorkArea{60, 0, 1920, 1080});
}

FakeDesktopMetrics FakeDesktopMetrics::none() { return with_windows_frame(std::nullopt); }

int FakeDesktopMetrics::system_metric(int index) {
  auto it = metrics_.find(index);
  return it == metrics_.end() ? 0 : it->second;
}

}  // namespace talvenor::platform
