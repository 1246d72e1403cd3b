#include "durer/pwm/injection.h"

#include <openssl/crypto.h>

#include <exception>
#include <stdexcept>
#include <thread>

#include "core/process.h"

namespace talvenor::durer::pwm {

namespace {

using std::chrono::milliseconds;

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

bool set_and_nonzero(std::optional<std::int64_t> v) { return v && *v != 0; }

}  // namespace

namespace injection_detail {

std::string applescript_literal(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string macos_fill_program(const std::string& username, const std::string& password, std::int64_t pid) {
  const std::string i12(12, ' '), i16(16, ' '), i20(20, ' '), i24(24, ' ');
  std::string p;
  p += "\n";
  p += i12 + "on run argv\n";
  p += i16 + "set theUsername to " + applescript_literal(username) + "\n";
  p += i16 + "set thePassword to " + applescript_literal(password) + "\n";
  p += "\n";
  p += i16 + "tell application \"System Events\"\n";
  p += i20 + "set targetProc to first process whose unix id is " + std::to_string(pid) + "\n";
  p += i20 + "set frontmost of targetProc to true\n";
  p += i20 + "delay 0.3\n";
  p += "\n";
  p += i20 + "-- Navigate to start\n";
  p += i20 + "repeat 5 times\n";
  p += i24 + "key code 48 using shift down\n";
  p += i24 + "delay 0.04\n";
  p += i20 + "end repeat\n";
  p += i20 + "delay 0.1\n";
  p += "\n";
  p += i20 + "-- Tab to username field\n";
  p += i20 + "key code 48\n";
  p += i20 + "delay 0.15\n";
  p += "\n";
  p += i20 + "-- Type username\n";
  p += i20 + "keystroke theUsername\n";
  p += i20 + "delay 0.15\n";
  p += "\n";
  p += i20 + "-- Tab to password\n";
  p += i20 + "key code 48\n";
  p += i20 + "delay 0.15\n";
  p += "\n";
  p += i20 + "-- Type password\n";
  p += i20 + "keystroke thePassword\n";
  p += i20 + "delay 0.1\n";
  p += "\n";
  p += i20 + "return \"ok\"\n";
  p += i16 + "end tell\n";
  p += i12 + "end run\n";
  p += i12;
  return p;
}

}  // namespace injection_detail

CredentialInjector::CredentialInjector(std::optional<std::int64_t> target_pid, Options options)
    : options_(std::move(options)), target_pid_(target_pid) {
  if (!options_.desktop.automation || !options_.desktop.keyboard || !options_.desktop.clipboard) {
    options_.desktop = platform::desktop_input::system_desktop_input();
  }
  if (!options_.pause) options_.pause = [](milliseconds d) { std::this_thread::sleep_for(d); };
}

void CredentialInjector::set_target_pid(std::optional<std::int64_t> pid) {
  {
    std::lock_guard lock(mu_);
    target_pid_ = pid;
  }
  injection_detail::log_info("Target PID set to " + (pid ? std::to_string(*pid) : std::string("None")));
}

std::optional<std::int64_t> CredentialInjector::target_pid() const {
  std::lock_guard lock(mu_);
  return target_pid_;
}

bool CredentialInjector::inject_credentials(const std::string& username, const std::string& password,
                                            std::optional<std::int64_t> window_handle, bool submit,
                                            const std::optional<std::string>& domain) {
  const std::optional<std::int64_t> pid = target_pid();
  injection_detail::log_info("Starting credential injection...");
  if (inject_windows(username, password, window_handle, submit, domain, pid)) return true;
  return inject_via_keyboard(username, password, submit, pid);
}

bool CredentialInjector::inject_windows(const std::string& username, const std::string& password,
                                        std::optional<std::int64_t> window_handle, bool submit,
                                        const std::optional<std::string>&, std::optional<std::int64_t> pid) {
  platform::desktop_input::UiAutomation& uia = *options_.desktop.automation;
  const std::string name = uia.name();
  try {
    uia.load();
  } catch (const std::exception&) {
    injection_detail::log_debug(name + " not available");
    return false;
  }
  try {
    if (set_and_nonzero(window_handle)) {
      uia.attach_by_handle(*window_handle);
    } else if (set_and_nonzero(pid)) {
      uia.attach_by_process(*pid);
    } else {
      return false;
    }
    uia.focus_top_window();
    options_.pause(milliseconds(300));
    uia.set_text(uia.find_edit(0), username);
    options_.pause(milliseconds(150));
    uia.set_text(uia.find_edit(1), password);
    if (submit) {
      options_.pause(milliseconds(100));
      uia.send_keys("{ENTER}");
    }
  } catch (const std::exception& e) {
    injection_detail::log_debug(name + " injection failed: " + e.what());
    return false;
  }
  injection_detail::log_info("✓ Credentials injected via " + name);
  return true;
}

bool CredentialInjector::inject_via_keyboard(const std::string& username, const std::string& password, bool submit,
                                             std::optional<std::int64_t> pid) {
  platform::desktop_input::Keyboard& keys = *options_.desktop.keyboard;
  platform::desktop_input::Clipboard& clip = *options_.desktop.clipboard;
  try {
    keys.load();
    clip.load();
  } catch (const std::exception& e) {
    injection_detail::log_error(std::string("Required package not available: ") + e.what());
    return false;
  }
  bool password_on_clipboard = false;
  try {
    // Keys go wherever the focus is: only into the login window's process.
    const std::optional<std::int64_t> focused = keys.focused_process();
    if (!set_and_nonzero(pid) || focused != pid) {
      injection_detail::log_error("Keyboard injection failed: focus is not on the login window");
      return false;
    }
    keys.press("tab");
    options_.pause(milliseconds(200));
    clip.set_text(username);
    keys.hotkey({"ctrl", "v"});
    options_.pause(milliseconds(300));
    keys.press("tab");
    options_.pause(milliseconds(200));
    password_on_clipboard = true;
    clip.set_text(password);
    keys.hotkey({"ctrl", "v"});
    clip.set_text("");
    password_on_clipboard = false;
    if (submit) {
      options_.pause(milliseconds(100));
      keys.press("enter");
    }
  } catch (const std::exception& e) {
    if (password_on_clipboard) {
      try {
        clip.set_text("");
      } catch (const std::exception&) {
        // the failure below is what the caller learns
      }
    }
    injection_detail::log_error(std::string("Keyboard injection failed: ") + e.what());
    return false;
  }
  injection_detail::log_info("✓ Credentials injected via keyboard");
  return true;
}

bool CredentialInjector::inject_macos(const std::string& username, const std::string& password, bool submit,
                                      const std::optional<std::string>&, std::optional<std::int64_t> pid) {
  if (!set_and_nonzero(pid)) {
    injection_detail::log_debug("No target PID, skipping AppleScript injection");
    return false;
  }
  core::ProcessOptions fill;
  try {
    std::string program;
    if (options_.osascript) {
      program = *options_.osascript;
    } else {
      const auto found = core::find_program_absolute("osascript");
      if (!found) throw std::runtime_error("osascript not found");
      program = found->string();
    }
    fill.input = injection_detail::macos_fill_program(username, password, *pid);
    fill.timeout = std::chrono::seconds(15);
    const core::ProcessResult r = core::run_process({program}, fill);
    wipe(*fill.input);
    if (r.timed_out) throw std::runtime_error("osascript timed out after 15 s");
    if (!r.exit_code || *r.exit_code != 0 || r.output.find("ok") == std::string::npos) return false;
    if (submit) {
      core::ProcessOptions enter;
      enter.timeout = std::chrono::seconds(5);
      const core::ProcessResult s = core::run_process(
          {program, "-e",
           "tell application \"System Events\" to tell (first process whose unix id is " + std::to_string(*pid) +
               ") to keystroke return"},
          enter);
      if (s.timed_out) throw std::runtime_error("osascript timed out after 5 s");
    }
  } catch (const std::exception& e) {
    if (fill.input) wipe(*fill.input);
    injection_detail::log_debug(std::string("AppleScript injection failed: ") + e.what());
    return false;
  }
  injection_detail::log_info("✓ Credentials injected via AppleScript");
  return true;
}

}  // namespace talvenor::durer::pwm
