// USB selective suspend of the active power scheme, read and switched off
// for mains (AC) and battery (DC) power through the power-configuration
// program `powercfg`, run as a child process (core::run_process).
//
// The module keeps no state and checks no operating system: where the
// program cannot be run (Linux has none), every run is a launch failure,
// readings carry `error` and a switch-off reports each step as failed. The
// program is looked up on PATH, passing over empty and relative entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::machine::usb_power {

using Json = nlohmann::ordered_json;

// Power-setting subgroup of the USB settings, and the selective suspend
// setting within it.
inline constexpr std::string_view _USB_SUBGROUP = "2a737441-1930-4402-8d77-b2bebba308a3";
inline constexpr std::string_view _USB_SS_SETTING = "48e6b7a6-50f5-4782-a5d4-53bb8f07e226";
// Creation flag of a console program started without a window. Linux
// children have no console window, so the runner has nothing to pass it to.
inline constexpr std::uint32_t _CREATE_NO_WINDOW = 0x8000000;
inline constexpr double RUN_TIMEOUT_SEC = 20.0;
// Longest `detail` of a step, in characters.
inline constexpr std::size_t DETAIL_MAX_CHARS = 120;
inline constexpr std::string_view POWERCFG = "powercfg";
inline constexpr std::string_view SCHEME_CURRENT = "SCHEME_CURRENT";

// What one completed run gave.
struct RunOutput {
  int returncode = 0;  // exit status, or -signal
  std::string stdout_text;
  std::string stderr_text;
};

// A run that could not be made: the program is missing or cannot be
// started, or it overran its time-out (and was stopped). what() is
// "<kind>: <message>".
class RunFailure : public std::runtime_error {
 public:
  RunFailure(std::string kind, const std::string& message)
      : std::runtime_error(kind + ": " + message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// Runs args[0] (found on PATH) with the rest as arguments, standard input
// from /dev/null, output and error captured apart, for at most `timeout`
// seconds. Throws RunFailure.
RunOutput _run(const std::vector<std::string>& args, double timeout = RUN_TIMEOUT_SEC);

// The integer at the end of one output line: the part after its last colon
// (the whole line without one), trimmed, read as hexadecimal after "0x" and
// as decimal otherwise; none when it is not such a number or does not fit
// 64 bits.
std::optional<std::int64_t> _parse_index_tail(std::string_view line);

// {"ac", "dc"} read from the query's standard output: the last line naming
// the current AC (DC) power setting index gives each, null when none does.
Json _parse_query_output(std::string_view text);

// `detail` of a completed step: standard output if not empty, else standard
// error, trimmed, CR LF pairs made one blank, cut to DETAIL_MAX_CHARS
// characters; always valid UTF-8.
std::string _step_detail(std::string_view stdout_text, std::string_view stderr_text);

// {"ac": int or null, "dc": int or null} and, only when the program could
// not be run, "error" with the failure's text. Never throws.
Json query_usb_selective_suspend();

using LogFn = std::function<void(const std::string&)>;

// Sets both values to 0 in the active scheme and re-applies it (three runs,
// each made whatever the others gave), reading the setting before and
// after: {"applied", "before", "after", "steps": [{"verb", "ok",
// "detail"}, ...]}. A failure of `log` passes on to the caller.
Json disable_usb_selective_suspend(const LogFn& log = {});

// Hands `msg` to `log` when there is one.
void _log(const LogFn& log, const std::string& msg);

}  // namespace talvenor::machine::usb_power
