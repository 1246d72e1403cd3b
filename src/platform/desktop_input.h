// The three desktop facilities a credential fill drives: UI automation (the
// login window's edit controls), keyboard simulation and the clipboard.
//
//   platform::desktop_input::DesktopInput in = platform::desktop_input::system_desktop_input();
//   in.automation->load();                       // Unavailable when it cannot be used
//   in.automation->attach_by_process(pid);
//   in.automation->focus_top_window();
//   in.automation->set_text(in.automation->find_edit(0), user);
//
// On Linux every facility reports itself unavailable: a root service has no
// user desktop to reach. Failures of a loaded facility throw
// std::runtime_error with their description.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvenor::platform::desktop_input {

// The facility cannot be loaded here; what() says why.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UiAutomation {
 public:
  virtual ~UiAutomation() = default;
  virtual std::string name() const = 0;
  virtual void load() = 0;
  // The running application owning that window / that process (UI Automation backend).
  virtual void attach_by_handle(std::int64_t window_handle) = 0;
  virtual void attach_by_process(std::int64_t process_id) = 0;
  // Gives the attached application's top window the focus.
  virtual void focus_top_window() = 0;
  // The index-th control of type Edit among the top window's descendants.
  virtual int find_edit(int index) = 0;
  virtual void set_text(int edit, const std::string& text) = 0;
  // Keys in the library's notation ("{ENTER}") to the top window.
  virtual void send_keys(const std::string& keys) = 0;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual std::string name() const = 0;
  virtual void load() = 0;
  virtual void press(const std::string& key) = 0;
  virtual void hotkey(const std::vector<std::string>& keys) = 0;
  // The process owning the window that holds the keyboard focus, none when unknown.
  virtual std::optional<std::int64_t> focused_process() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string name() const = 0;
  virtual void load() = 0;
  virtual void set_text(const std::string& text) = 0;
};

struct DesktopInput {
  std::shared_ptr<UiAutomation> automation;
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<Clipboard> clipboard;
};

// This system's facilities (on Linux: each unavailable).
DesktopInput system_desktop_input();

}  // namespace talvenor::platform::desktop_input
