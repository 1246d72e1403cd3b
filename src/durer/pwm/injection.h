#pragma once

// Puts a user name and password into the login window the detector found,
// and submits the form when asked. The UI-automation path fills the window's
// edit controls; when it fails the keyboard path pastes into the focused
// control, but only while the focus is on the target process's window. The
// macOS path types through AppleScript (`osascript`, program on stdin).
//
//   pwm::CredentialInjector injector;
//   injector.set_target_pid(window.process_id);
//   bool filled = injector.inject_credentials(user, password, window.hwnd, submit);
//
// Each call blocks (the pauses included): the orchestrator runs injections
// one at a time on its worker strand. Neither the user name nor the password
// is stored or logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/desktop_input.h"

namespace talvenor::durer::pwm {

inline constexpr const char* INJECTION_LOGGER = "durer.pwm.injection";

class CredentialInjector {
 public:
  struct Options {
    platform::desktop_input::DesktopInput desktop;  // unset: the system's facilities
    std::function<void(std::chrono::milliseconds)> pause;  // unset: sleep
    std::optional<std::string> osascript;  // unset: found on PATH
  };

  explicit CredentialInjector(std::optional<std::int64_t> target_pid = std::nullopt, Options options = {});

  void set_target_pid(std::optional<std::int64_t> pid);
  std::optional<std::int64_t> target_pid() const;

  // The target process is read once, before any path runs.
  bool inject_credentials(const std::string& username, const std::string& password,
                          std::optional<std::int64_t> window_handle = std::nullopt, bool submit = false,
                          const std::optional<std::string>& domain = std::nullopt);

  bool inject_macos(const std::string& username, const std::string& password, bool submit,
                    const std::optional<std::string>& domain, std::optional<std::int64_t> pid);
  bool inject_windows(const std::string& username, const std::string& password,
                      std::optional<std::int64_t> window_handle, bool submit, const std::optional<std::string>& domain,
                      std::optional<std::int64_t> pid);
  bool inject_via_keyboard(const std::string& username, const std::string& password, bool submit,
                           std::optional<std::int64_t> pid);

 private:
  Options options_;
  mutable std::mutex mu_;  // guards target_pid_
  std::optional<std::int64_t> target_pid_;
};

namespace injection_detail {
// The value in double quotes, a backslash before each backslash and quote.
std::string applescript_literal(const std::string& value);
// The fill program written to osascript's standard input.
std::string macos_fill_program(const std::string& username, const std::string& password, std::int64_t pid);
void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_error(const std::string& message);
}  // namespace injection_detail

}  // namespace talvenor::durer::pwm
