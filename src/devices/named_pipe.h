// Reader-event pipe: an outbound-only message pipe that greets local observer
// processes, replays the latest device snapshot, broadcasts changes and
// keepalives and says goodbye when the service stops.
//
//   named_pipe::Server server;                       // keepalives on
//   std::thread t([&] { server.run(); });            // the "NamedPipe" thread
//   server.update_devices_direct(devices, event);    // from the device adapter
//   server.stop();                                   // STOPPING to every client
//
// Every message is one frame: "MESSAGE_LEN=<n>\r\nMESSAGE_START<body>MESSAGE_END\r\n"
// around the message as json.dumps(message, indent=4) writes it (ASCII only),
// written as one pipe message. The server prints its diagnostic lines,
// "[PIPE] ...", on standard output rather than to the log.
//
// Linux: the pipe is platform::pipe's SEQPACKET socket for PIPE_NAME; one
// listener per start_server run stands for the waiting instance, each
// accepted client gets a handler thread the server owns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/threads.h"
#include "platform/pipe.h"

namespace talvenor::devices::named_pipe {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view PIPE_NAME = "\\\\.\\pipe\\talvenor_durer_reader_event_pipe";
inline constexpr std::size_t BUFFER_SIZE = 65536;
inline constexpr int KEEPALIVE_INTERVAL = 30;  // seconds
inline constexpr int PROTOCOL_VERSION = 1;
inline constexpr std::string_view HELLO_TEXT = "Hello from Talvenor Durer";
// Frames may exceed the pipe buffer: each connection takes messages up to this.
inline constexpr std::size_t MESSAGE_LIMIT_BYTES = 1024 * 1024;
// A write waits this long for a client to make room, then the client is dropped.
inline constexpr std::chrono::milliseconds WRITE_TIMEOUT{1000};
// Connected clients at once; one more is closed at accept, before HELLO.
inline constexpr std::size_t MAX_CLIENTS = 64;
// SY, BA and IU: every interactive user may read the pipe.
inline constexpr std::string_view PIPE_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";

// One line of diagnostic output (no line break).
using Printer = std::function<void(std::string_view line)>;
// platform::print_stdout, one line at a time under one process-wide mutex.
void print_line(std::string_view line);

// ---- frame and messages

// The message as json.dumps(message, indent=4) writes it.
std::string render_body(const Json& message);
// The whole frame of `message`.
std::string render_frame(const Json& message);

Json hello_message(const Json& machine_info, std::string_view version);
Json keepalive_message(std::int64_t timestamp);
Json stopping_message(std::int64_t timestamp, std::int64_t thread_count, std::int64_t uptime_seconds);

// A connected client: its connection and the pipe-id its lines name.
struct PipeInstance {
  std::uint64_t id = 0;
  std::unique_ptr<platform::pipe::Connection> connection;
};

// "(<Windows number>, '<call>', '<system message>')" for an errno.
std::string windows_error_text(int error_number, platform::pipe::Op op, std::string_view call);

// Frames `message` and writes it to `pipe` in one write (waiting at most
// `timeout` for room). True once written whole. A rendering failure reaches
// the caller before anything is printed; a failed write prints its error
// line and throws platform::pipe::PipeError with the Windows number.
bool send_message(PipeInstance& pipe, const Json& message, const Printer& print = print_line,
                  std::chrono::milliseconds timeout = WRITE_TIMEOUT);

}  // namespace talvenor::devices::named_pipe
