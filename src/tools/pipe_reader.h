// talvenor_pipe_reader: a console client of the reader-event pipe. Shows the
// agent's greeting and the connected readers as a table (or JSON), and with
// --watch stays connected and prints every later message.
//
//   talvenor_pipe_reader [--json] [-w|--watch] [--pipe NAME|PATH] [--timeout N]
//
// One run is one connection; the tool only reads. Each frame is received by
// one recv sized beforehand, so no read spans two frames.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/pipe.h"

namespace talvenor::tools::pipe_reader {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view DEFAULT_PIPE = "\\\\.\\pipe\\talvenor_durer_reader_event_pipe";
inline constexpr std::string_view DESCRIPTION = "Display connected Talvenor devices via agent named pipe";
inline constexpr int CONNECT_ATTEMPTS = 3;
// A frame larger than this ends the run (status 1).
inline constexpr std::size_t FRAME_MAX_BYTES = 16 * 1024 * 1024;

struct Options {
  bool json = false;
  bool watch = false;
  std::string pipe = std::string(DEFAULT_PIPE);
  int timeout = 5;  // accepted; the three attempts 1 s apart do not depend on it
};

// A failure that ends the run with `status` after its text went to
// standard error.
class RunEnded : public std::runtime_error {
 public:
  RunEnded(int status, const std::string& what) : std::runtime_error(what), status(status) {}
  int status;
};

// The message of one frame: the JSON between the first "MESSAGE_START" and
// the first "MESSAGE_END"; an empty object without "MESSAGE_START". Throws
// std::runtime_error for a body that is not a JSON object.
Json decode_frame(std::string_view frame);

// The reader table, or "  (no devices connected)"; lines end in "\n".
std::string format_table(const Json& readers);
// "Talvenor Durer v<version> on <host>".
std::string banner(const Json& hello);
// The line of one watched message (none for KEEPALIVE); `time` is "%H:%M:%S".
// Sets `stop` for STOPPING.
std::optional<std::string> event_text(const Json& message, const std::string& time, bool& stop);
// json.dumps(x) and json.dumps(x, indent=2).
std::string compact(const Json& message);
std::string document(const Json& message);

// What a run talks to; tests replace the pieces.
struct Io {
  std::ostream* out = nullptr;  // null: standard output
  std::ostream* err = nullptr;  // null: standard error
  // Pause between connection attempts; empty: 1 s of real time.
  std::function<void()> pause;
  // "%H:%M:%S" of the local time now; empty: the system clock.
  std::function<std::string()> time_of_day;
  // A descriptor that ends the watch loop when readable (the interrupt);
  // -1: SIGINT through a signal fd while the loop runs.
  int interrupt_fd = -1;
};

// Up to three attempts, 1 s apart; RunEnded(1) with the two error lines after
// the third.
std::unique_ptr<platform::pipe::Connection> connect_pipe(const std::string& pipe, int timeout, const Io& io);
// The next message. RunEnded(1) when the server went or the frame is too large.
Json read_message(platform::pipe::Connection& connection, int interrupt_fd = -1, bool* interrupted = nullptr);

// One run; returns the exit status.
int run(const Options& options, const Io& io = {});
// Parses the command line and runs; returns the exit status (2 for a usage
// error, 0 for -h).
int main_with(int argc, const char* const* argv, const Io& io = {});

}  // namespace talvenor::tools::pipe_reader
