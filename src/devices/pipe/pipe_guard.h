// Pipe squatter guard: lets a pipe server claim its name only as the first
// instance, and when another process already serves that name, finds out
// which one (pid, image, account), logs it and reports a PIPE_SQUATTED event
// at most once per 600 s for one (pipe, pid, image).
//
//   pipe_guard::FirstInstance guard(pipe_name, "control", [&] { return clients; });
//   int flags = guard.flags();                 // before every bind
//   ... bind fails with Windows error `err` ...
//   if (guard.failed(err, flags)) pause 5 s;   // a foreign squatter, reported
//
// Linux: the first-instance flag is the pipe layer's refusal to bind a name
// that a live listener answers (PipeError 5). The server of a name is found
// by a connect probe and SO_PEERCRED; its image is /proc/<pid>/exe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace talvenor::devices::pipe_guard {

using Json = nlohmann::ordered_json;

inline constexpr int FILE_FLAG_FIRST_PIPE_INSTANCE = 0x80000;
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_PIPE_BUSY = 231;
inline constexpr int FILE_READ_ATTRIBUTES = 0x80;
inline constexpr int OPEN_EXISTING = 3;
inline constexpr int SECURITY_SQOS_PRESENT = 0x100000;
inline constexpr int SECURITY_IDENTIFICATION = 0x10000;
inline constexpr int PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr int REPORT_EVERY_SEC = 600;
inline constexpr std::string_view LOGGER = "talvenor_durer.pipe_guard";
inline constexpr std::string_view SYSTEM_ACCOUNT = "NT AUTHORITY\\SYSTEM (S-1-5-18)";

// Takes one PIPE_SQUATTED event record.
using Reporter = std::function<void(const Json& record)>;
// Replaces the process's reporter; an empty one removes it.
void set_reporter(Reporter fn);

// Where identification looks; the defaults are the system's.
struct Environment {
  std::filesystem::path proc = "/proc";
  // "<NetBIOS name>" of the account text; empty: the machine's.
  std::function<std::string()> computer_name;
  // The pause before the second probe of a busy pipe; null: real time.
  core::Sleeper* sleeper = nullptr;
};

// {"pid", "image", "account"} of whoever serves `pipe_name`; a field that
// cannot be found is null. Never throws.
Json identify_pipe_server(const std::string& pipe_name, const Environment& env = {});
// "NT AUTHORITY\SYSTEM (S-1-5-18)" for root; "<computer>\<user> (S-1-22-1-<uid>)"
// for another user; the SID alone without a passwd entry; null when the
// process's credentials cannot be read.
Json _account_of(int pid, const Environment& env = {});

// Logs the squatter and, unless one (pipe, pid, image) was reported less
// than 600 s ago on the monotonic clock, hands the event to the reporter.
// False when the rate limit held the event back.
bool report_squatter(const std::string& pipe_name, const std::string& label, const Json& info,
                     const core::Clock& clock = core::system_clock());

// The PIPE_SQUATTED record and its message.
Json squatted_record(const std::string& pipe_name, const std::string& label, const Json& info);

// One per accept loop of a pipe server; used by that loop's thread only.
class FirstInstance {
 public:
  // `own_instances`: how many instances of the pipe the server holds now
  // (empty: 0). `clock` (null: the system's) drives the report rate limit.
  FirstInstance(std::string pipe_name, std::string label, std::function<int()> own_instances = {},
                const core::Clock* clock = nullptr, Environment env = {});
  // FILE_FLAG_FIRST_PIPE_INSTANCE while the server holds no instance, else 0;
  // 0 once after the server's own process was found holding the name.
  int flags();
  // True when `err` (of a bind made with `flags`) is a foreign squatter,
  // now identified and reported.
  bool failed(int err, int flags);

  const std::string& pipe_name() const { return pipe_name_; }
  const std::string& label() const { return label_; }

 private:
  std::string pipe_name_;
  std::string label_;
  std::function<int()> own_instances_;
  const core::Clock* clock_;
  Environment env_;
  bool skip_first_once_ = false;
};

}  // namespace talvenor::devices::pipe_guard
