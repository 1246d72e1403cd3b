// Desktop facilities for tests: every call is recorded in one shared journal
// ("automation.attach_by_process 412", "keyboard.press tab",
// "clipboard.set_text ann"), availability and the window's edit controls are
// set by the test, and any one call can be made to fail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_input.h"

namespace talvenor::platform::desktop_input {

class FakeDesktop {
 public:
  FakeDesktop();
  // The three facilities, recording into this desktop.
  DesktopInput input();

  void set_available(bool automation, bool keyboard, bool clipboard);
  void set_edit_controls(int count);
  void set_focused_process(std::optional<std::int64_t> pid);
  // The first call whose journal line starts with `prefix` throws instead.
  void fail_on(std::string prefix);
  std::vector<std::string> journal() const;
  std::string clipboard() const;

  struct State;  // opaque, shared with the facilities handed out

 private:
  std::shared_ptr<State> state_;
};

}  // namespace talvenor::platform::desktop_input
