/*
 * Connects to the reader-event pipe, takes the first frame as the greeting and the second as the
 * state, and prints them as text or JSON. main_with fills Options from the command line and calls
 * run, which gets its connection from connect_pipe and each message from read_message; that waits,
 * receives one frame and has decode_frame cut out the JSON. With watch set, run goes on reading
 * until an interrupt, a STOPPING message in text mode or a failure. Failures travel as exceptions,
 * which run turns into the exit status.
 */
#include "tools/pipe_reader.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/json.h"
#include "core/pytext.h"

namespace talvenor::tools::pipe_reader {

namespace pp = platform::pipe;
namespace py = core::pytext;

namespace {

constexpr std::string_view kStart = "MESSAGE_START";
constexpr std::string_view kEnd = "MESSAGE_END";
constexpr std::string_view kDash = "\u2014";

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the three-byte dash counts
// as 1. Column widths rest on this count, not on size().
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Pads but does not cut: "SN1" at width 18 gets 15 spaces, while a longer text keeps its length
// and moves the columns after it. The n >= width test also keeps the unsigned width - n from
// wrapping.
std::string left(const std::string& s, std::size_t width) {
  const std::size_t n = code_points(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string right(const std::string& s, std::size_t width) {
  const std::size_t n = code_points(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

// The pointer leads into `o`, so `o` must outlive it unchanged. Null stands for a missing key and
// also for an `o` that is not an object, so callers can look into nested values without checking
// their type.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Python's str() of a value (text as it is).
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(py::PyValue(v)); }

// Absent, null and empty text count as nothing; other values, 0 and false among them, count as
// present.
bool truthy_text(const Json* v) {
  return v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
}

Json readers_of(const Json& state) {
  const Json* r = member(state, "readers");
  return r ? *r : Json::array();
}

// The message's own device_count wins over the length of the list. Without it two listed readers
// give 2, and a `readers` that is neither array nor object gives 0.
Json count_of(const Json& state, const Json& readers) {
  const Json* c = member(state, "device_count");
  if (c) return *c;
  return readers.is_array() || readers.is_object() ? readers.size() : 0;
}

std::string local_time_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string compact(const Json& message) { return py::dumps(message); }

std::string document(const Json& message) {
  py::DumpOptions o;
  o.indent = 2;
  return py::dumps(message, o);
}

Json decode_frame(std::string_view frame) {
  const auto start = frame.find(kStart);
  if (start == std::string_view::npos) return Json::object();
  const auto end = frame.find(kEnd);
  if (end == std::string_view::npos) return Json::object();
  const std::size_t body = start + kStart.size();
  // The end marker is searched from the frame's start, so it can lie ahead of the body, and end -
  // body would then wrap to a huge length. In MESSAGE_START{}MESSAGE_END the body begins at 13 and
  // ends at 15, so two characters go to the parser.
  if (end < body) throw std::runtime_error("Expecting value: line 1 column 1 (char 0)");
  auto parsed = core::json::parse(frame.substr(body, end - body));
  if (!parsed.ok()) throw std::runtime_error(parsed.error);
  if (!parsed.value->is_object()) throw std::runtime_error("the message is not a JSON object");
  return std::move(*parsed.value);
}

std::string format_table(const Json& readers) {
  if (readers.is_null() || !readers.is_array() || readers.empty()) return "  (no devices connected)\n";
  // With the five spaces between columns a row is 18+8+10+8+30+7+5 = 86 characters wide; the rule
  // below the header leaves out its newline to match.
  const auto row = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                      const std::string& e, const std::string& f) {
    return left(a, 18) + " " + left(b, 8) + " " + left(c, 10) + " " + left(d, 8) + " " + left(e, 30) + " " +
           right(f, 7) + "\n";
  };
  const std::string header = row("SERIAL", "TYPE", "FW", "CONN", "READER NAME", "BATTERY");
  std::string out = header + std::string(code_points(header) - 1, '-') + "\n";
  for (const Json& r : readers) {
    const auto field = [&r](const char* k) {
      const Json* v = member(r, k);
      return v ? text_of(*v) : std::string("?");
    };
    const Json* name = member(r, "reader_name");
    const Json* battery = member(r, "battery_level");
    std::string level(kDash);
    // A missing, non-numeric, zero or negative level keeps the dash; 80 becomes "80%".
    if (battery && battery->is_number() && battery->get<double>() > 0) level = text_of(*battery) + "%";
    out += row(field("device_id"), field("interface_type"), field("fw_version"), field("connection_type"),
               truthy_text(name) ? text_of(*name) : std::string(kDash), level);
  }
  return out;
}

std::string banner(const Json& hello) {
  const Json* version = member(hello, "version");
  const Json* info = member(hello, "machine_info");
  const Json* netbios = info ? member(*info, "netbios") : nullptr;
  const Json* dns = info ? member(*info, "dns_hostname") : nullptr;
  std::string host = "unknown";
  // An empty or null netbios falls through to dns_hostname; "unknown" remains only when that key
  // is missing too.
  if (truthy_text(netbios)) host = text_of(*netbios);
  else if (dns) host = text_of(*dns);
  return "Talvenor Durer v" + (version ? text_of(*version) : std::string("?")) + " on " + host;
}

std::optional<std::string> event_text(const Json& message, const std::string& time, bool& stop) {
  const Json* type_value = member(message, "message_type");
  const std::string type = type_value ? text_of(*type_value) : std::string();
  if (type == "KEEPALIVE") return std::nullopt;
  if (type == "READERS_CHANGED") {
    const Json* last = member(message, "last_event");
    const Json* change = last ? member(*last, "change") : nullptr;
    const Json* device = last ? member(*last, "device_id") : nullptr;
    const Json readers = readers_of(message);
    return "[" + time + "] " + (change ? text_of(*change) : std::string("Update")) + ": " +
           (device ? text_of(*device) : std::string("?")) + " (" + text_of(count_of(message, readers)) +
           " devices)\n" + format_table(readers) + "\n";
  }
  if (type == "STOPPING") {
    stop = true;
    return "[" + time + "] Durer stopping\n";
  }
  const std::string body = compact(message);
  // Cuts after 120 characters, not bytes. The cut falls on the first byte of character 121, so no
  // UTF-8 sequence is split; a body of 120 characters or fewer stays whole.
  std::size_t chars = 0, cut = body.size();
  for (std::size_t i = 0; i < body.size(); ++i) {
    if ((static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) continue;
    if (chars == 120) {
      cut = i;
      break;
    }
    ++chars;
  }
  return "[" + time + "] " + type + ": " + body.substr(0, cut) + "\n";
}

std::unique_ptr<pp::Connection> connect_pipe(const std::string& pipe, int, const Io& io) {
  std::ostream& err = io.err ? *io.err : std::cerr;
  std::string failure;
  for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
    try {
      return pp::connect_once(pp::socket_path(pipe), FRAME_MAX_BYTES);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // No pause follows the last attempt, so three failed attempts wait twice, 2 s in all by
    // default.
    if (attempt < CONNECT_ATTEMPTS) {
      if (io.pause) io.pause();
      else std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  err << "ERROR: Could not connect to pipe " << pipe << ": " << failure << "\n"
      << "Is the Talvenor Durer running?" << std::endl;
  throw RunEnded(1, failure);
}

// Blocks without a time limit until a frame, a hang-up or the interrupt arrives. An interrupt
// gives an empty object and sets the flag, so a caller that passes a descriptor must test the flag
// before using the message.
Json read_message(pp::Connection& connection, int interrupt_fd, bool* interrupted) {
  const int fd = connection.fd();
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    const int n = ::poll(fds, interrupt_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    // Looked at before the pipe, so a steady stream of frames can't hold off the interrupt.
    if (interrupt_fd >= 0 && (fds[1].revents & POLLIN)) {
      if (interrupted) *interrupted = true;
      return Json::object();
    }
    // A hang-up also leads on to recv, which still delivers a frame queued before the peer closed
    // and otherwise reports the end.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) break;
  }
  // One receive per frame: its size first, without taking it.
  const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) throw std::runtime_error(std::string("ReadFile: ") + std::strerror(errno));
  if (size == 0) throw std::runtime_error("ReadFile: the pipe has been ended");
  // Checked before the buffer is allocated, so a frame can't push the allocation past the limit.
  if (static_cast<std::size_t>(size) > FRAME_MAX_BYTES) {
    throw std::runtime_error("frame of " + std::to_string(size) + " bytes is too large");
  }
  std::vector<char> buf(static_cast<std::size_t>(size));
  const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
  if (got <= 0) throw std::runtime_error(std::string("ReadFile: ") + (got == 0 ? "the pipe has been ended" : std::strerror(errno)));
  return decode_frame(std::string_view(buf.data(), static_cast<std::size_t>(got)));
}

namespace {

// SIGINT as a readable descriptor while it lives; the signal's previous
// disposition comes back afterwards.
class InterruptFd {
 public:
  // SIGINT has to be blocked, or its usual action would be taken instead of it waiting to be read
  // from the descriptor. Non-blocking mode lets the destructor's drain loop end once nothing is
  // left.
  InterruptFd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &set, &old_) == 0) {
      blocked_ = true;
      fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
  }
  ~InterruptFd() {
    if (fd_ >= 0) {
      // Take the Ctrl+C that ended the watch: left pending, it would kill
      // the program once the old mask is back.
      signalfd_siginfo info{};
      while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      ::close(fd_);
    }
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool blocked_ = false;
  sigset_t old_{};
};

}  // namespace

int run(const Options& options, const Io& io) {
  std::ostream& out = io.out ? *io.out : std::cout;
  std::ostream& err = io.err ? *io.err : std::cerr;
  const auto now = [&io] { return io.time_of_day ? io.time_of_day() : local_time_now(); };
  try {
    auto connection = connect_pipe(options.pipe, options.timeout, io);
    const Json hello = read_message(*connection);
    if (!options.json) out << "\n" << banner(hello) << "\n\n";
    const Json state = read_message(*connection);
    const Json readers = readers_of(state);
    if (options.json && !options.watch) {
      Json doc = Json::object();
      doc["hello"] = hello;
      doc["state"] = state;
      out << document(doc) << std::endl;
      return 0;
    }
    if (!options.json) out << text_of(count_of(state, readers)) << " device(s) connected\n\n" << format_table(readers);
    if (!options.watch) {
      out.flush();
      return 0;
    }
    if (!options.json) out << "\n--- watching for changes (Ctrl+C to stop) ---\n\n";
    // The loop below may wait for a long time, and without this flush the table could sit in the
    // stream's buffer.
    out.flush();
    // Filled only when the caller gave no descriptor, and only now, so Ctrl+C during the
    // connection attempts keeps its usual effect. Leaving the block by return or exception
    // destroys it and restores the signal mask.
    std::optional<InterruptFd> own_interrupt;
    int interrupt_fd = io.interrupt_fd;
    if (interrupt_fd < 0) interrupt_fd = own_interrupt.emplace().fd();
    for (;;) {
      bool interrupted = false;
      const Json message = read_message(*connection, interrupt_fd, &interrupted);
      if (interrupted) {
        out << "\nDisconnected." << std::endl;
        return 0;
      }
      const Json* type = member(message, "message_type");
      if (type && type->is_string() && *type == "KEEPALIVE") continue;
      if (options.json) {
        out << compact(message) << std::endl;
        continue;
      }
      bool stop = false;
      if (const auto text = event_text(message, now(), stop)) out << *text << std::flush;
      if (stop) return 0;
    }
  } catch (const RunEnded& e) {
    // This handler stands first because RunEnded is itself a std::exception, and the general
    // handler would print its text a second time.
    return e.status;
  } catch (const std::exception& e) {
    // Puts pending output ahead of the error text when both streams go to one place.
    out.flush();
    err << e.what() << std::endl;
    return 1;
  }
}

int main_with(int argc, const char* const* argv, const Io& io) {
  std::ostream& out = io.out ? *io.out : std::cout;
  std::ostream& err = io.err ? *io.err : std::cerr;
  Options o;
  CLI::App app{std::string(DESCRIPTION), "talvenor_pipe_reader"};
  app.add_flag("--json", o.json, "Output raw JSON (for scripting)");
  app.add_flag("-w,--watch", o.watch, "Stay connected and stream updates");
  app.add_option("--pipe", o.pipe, "Pipe name (default: " + std::string(DEFAULT_PIPE) + ")");
  app.add_option("--timeout", o.timeout, "Connection timeout in seconds");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first, or -h would end with
    // status 2.
    out << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.help() << "talvenor_pipe_reader: error: " << e.what() << std::endl;
    return 2;
  }
  return run(o, io);
}

}  // namespace talvenor::tools::pipe_reader
