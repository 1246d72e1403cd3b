#include "platform/desktop_input.h"

namespace talvenor::platform::desktop_input {

namespace {

// A service without a user desktop: nothing to automate, type into or paste to.
[[noreturn]] void no_desktop(const std::string& facility) {
  throw Unavailable(facility + ": no user desktop on this system");
}

class NoAutomation final : public UiAutomation {
 public:
  std::string name() const override { return "UI Automation"; }
  void load() override { no_desktop(name()); }
  void attach_by_handle(std::int64_t) override { no_desktop(name()); }
  void attach_by_process(std::int64_t) override { no_desktop(name()); }
  void focus_top_window() override { no_desktop(name()); }
  int find_edit(int) override { no_desktop(name()); }
  void set_text(int, const std::string&) override { no_desktop(name()); }
  void send_keys(const std::string&) override { no_desktop(name()); }
};

class NoKeyboard final : public Keyboard {
 public:
  std::string name() const override { return "keyboard simulation"; }
  void load() override { no_desktop(name()); }
  void press(const std::string&) override { no_desktop(name()); }
  void hotkey(const std::vector<std::string>&) override { no_desktop(name()); }
  std::optional<std::int64_t> focused_process() override { return std::nullopt; }
};

class NoClipboard final : public Clipboard {
 public:
  std::string name() const override { return "clipboard"; }
  void load() override { no_desktop(name()); }
  void set_text(const std::string&) override { no_desktop(name()); }
};

}  // namespace

DesktopInput system_desktop_input() {
  static const DesktopInput input{std::make_shared<NoAutomation>(), std::make_shared<NoKeyboard>(),
                                  std::make_shared<NoClipboard>()};
  return input;
}

}  // namespace talvenor::platform::desktop_input
