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
// accepted client (its read side shut at once, then admitted by its
// account's rate and share, client_admission.h) gets a handler thread the server owns,
// which writes that client's frames (HELLO, the snapshot, then its queue)
// outside the server lock. A client whose HELLO fails is closed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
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
#include "devices/pipe/client_admission.h"
#include "devices/pipe/pipe_upkeep.h"
#include "platform/pipe.h"
#include "platform/smartcard.h"

namespace talvenor::devices::named_pipe {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view PIPE_NAME = "\\\\.\\pipe\\talvenor_durer_reader_event_pipe";
inline constexpr std::size_t BUFFER_SIZE = 65536;
inline constexpr int KEEPALIVE_INTERVAL = 30;  // seconds
inline constexpr int PROTOCOL_VERSION = 1;
inline constexpr std::string_view HELLO_TEXT = "Hello from Talvenor Durer";
// Frames may exceed the pipe buffer: each connection takes messages up to this.
inline constexpr std::size_t MESSAGE_LIMIT_BYTES = 1024 * 1024;
// Connections the kernel queues before the accept loop takes them (both
// hosts): a churning account's burst fills a short queue between two wakes,
// and another account's non-blocking connect would find it full.
inline constexpr int LISTEN_BACKLOG = 128;
// Peers turned away at accept (over their rate, refused by the rule) taken
// in one wake before the accept loop's upkeep runs again (both hosts): a
// churning account's backlog drains at an accept and a close each.
inline constexpr int ACCEPTS_PER_WAKE = 64;
// Accounts shut out at the pipe's name at once, beyond which one over its
// rate is only closed at accept (both hosts).
inline constexpr std::size_t DOOR_MAX_ACCOUNTS = 32;
// Connections of one account over its rate taken in one wake that make a
// flood: the account is then shut out at the pipe's name (both hosts).
inline constexpr int DOOR_FLOOD_PER_WAKE = 16;

// An account whose connections over its rate flood the listener's queue is
// shut out at the pipe's name (platform pipe_deny.h) until its rate would
// admit it again: its connects then fail at once (EACCES) instead of filling
// the queue, so any number of one account's processes leave room there for
// every other account's connect. A few connections over the rate are only
// closed at accept, as before. Root and the accounts held to no rate are
// never over it. Used by the accept thread only; a file system without
// access lists leaves the door open.
class AccountDoor {
 public:
  using Duration = core::Clock::Duration;
  AccountDoor(const core::Clock& clock, Duration shut_for) : clock_(clock), shut_for_(shut_for) {}
  // The socket the door stands at (after each bind); what was shut there is forgotten.
  void at(const std::filesystem::path& socket);
  // A connection of `uid` over its rate was closed in this wake; the
  // DOOR_FLOOD_PER_WAKE-th shuts the account (again) for `shut_for` from now.
  void turned_away(uid_t uid);
  // Between wakes: reopens what is due and starts the next wake's counts;
  // the time until the next reopening, none while nothing is shut.
  std::optional<Duration> upkeep();
  // Accounts shut out now.
  std::size_t shut_count() const { return until_.size(); }

 private:
  void shut(uid_t uid);
  void write();
  const core::Clock& clock_;
  const Duration shut_for_;
  std::filesystem::path socket_;
  std::map<uid_t, core::Clock::MonoTime> until_;
  std::map<uid_t, int> this_wake_;
  bool unsupported_ = false;
};

// How long an account over `rate` is shut out: until it would be admitted again.
core::Clock::Duration door_pause(const core::AccountRate::Limits& rate);

// A write waits this long for a client to make room, then the client is dropped.
inline constexpr std::chrono::milliseconds WRITE_TIMEOUT{1000};
// SY, BA and IU: every interactive user may read the pipe.
inline constexpr std::string_view PIPE_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";

// One line of diagnostic output (no line break).
using Printer = std::function<void(std::string_view line)>;

// The service run (not `debug`) prints no line per client: a local account
// may connect and close as fast as it likes, and the journal would take its
// lines only. Set once by the service's entry before the server starts.
void set_service_run(bool on) noexcept;
bool service_run() noexcept;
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

// A message rendered once for several clients: its frame and the head of
// its "Sending" line (the pipe-id follows).
struct RenderedMessage {
  std::string frame;
  std::size_t body_size = 0;
  std::string sending_line;
};

// Messages a client's writer has yet to write, at most OUTBOX_MAX_MESSAGES:
// a broadcast only queues, never writes or waits, so a stalled client holds
// up no other client and no caller; one whose queue is full is dropped.
inline constexpr std::size_t OUTBOX_MAX_MESSAGES = 32;

class Outbox {
 public:
  explicit Outbox(std::size_t max_messages = OUTBOX_MAX_MESSAGES) : max_(max_messages) {}
  // Queues `message`; false when the queue is full or the outbox closed.
  bool push(std::shared_ptr<const RenderedMessage> message);
  // Waits for the next message; nullptr once closed, or once finished and
  // everything queued before has been handed out.
  std::shared_ptr<const RenderedMessage> next();
  // The same, waiting at most `wait`: nullptr with `*idle` set when nothing came.
  std::shared_ptr<const RenderedMessage> next_for(std::chrono::milliseconds wait, bool* idle);
  // Nothing more is queued or handed out; what is queued is let go.
  void close();
  // Nothing more is queued; what is queued is still handed out.
  void finish();

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const RenderedMessage>> queue_;
  const std::size_t max_;
  bool closed_ = false;
  bool finishing_ = false;
};

// A connected client: its connection, the pipe-id its lines name and the
// messages its handler has yet to write.
struct PipeInstance {
  std::uint64_t id = 0;
  std::unique_ptr<platform::pipe::Connection> connection;
  Outbox outbox;
};

// "(<Windows number>, '<call>', '<system message>')" for an errno.
std::string windows_error_text(int error_number, platform::pipe::Op op, std::string_view call);

// Whether a failed write's errno says the client closed its end (EPIPE,
// ECONNRESET): a client's ordinary departure, said only among its own lines.
bool peer_gone(int error_number) noexcept;

RenderedMessage render_message(const Json& message);
bool send_rendered(PipeInstance& pipe, const RenderedMessage& message, const Printer& print = print_line,
                   std::chrono::milliseconds timeout = WRITE_TIMEOUT);

// Frames `message` and writes it to `pipe` in one write (waiting at most
// `timeout` for room). True once written whole. A rendering failure reaches
// the caller before anything is printed; a failed write prints its error
// line (an ERROR, but for a client gone: peer_gone) and throws
// platform::pipe::PipeError with the Windows number.
bool send_message(PipeInstance& pipe, const Json& message, const Printer& print = print_line,
                  std::chrono::milliseconds timeout = WRITE_TIMEOUT);

// ---- smart-card reader names

// pcsc-lite is linked: PC/SC support is always there.
inline constexpr bool SMARTCARD_AVAILABLE = true;
inline constexpr int READER_LOOKUP_MAX_RETRIES = 3;
inline constexpr std::chrono::milliseconds READER_LOOKUP_RETRY_DELAY{500};

// A reader listing the API refused (establishing or listing).
class SmartcardListError : public std::runtime_error {
 public:
  SmartcardListError(const std::string& what, platform::smartcard::Status status)
      : std::runtime_error(what), status(status) {}
  platform::smartcard::Status status;
};

// The PC/SC reader list over one context kept for the process and reused.
class SmartcardReaders {
 public:
  explicit SmartcardReaders(platform::smartcard::SmartCardApi& api) : api_(api) {}
  ~SmartcardReaders();
  SmartcardReaders(const SmartcardReaders&) = delete;
  SmartcardReaders& operator=(const SmartcardReaders&) = delete;
  // The readers in the API's order; a gone service or context (the
  // list-readers failure) drops the context and lists once more with a new
  // one. No readers is an empty list.
  std::vector<std::string> list();
  // Releases the shared context; the next listing establishes a new one.
  void discard_context();

 private:
  platform::smartcard::Status list_once(std::vector<std::string>& out);
  platform::smartcard::SmartCardApi& api_;
  std::mutex mu_;  // guards ctx_
  std::optional<platform::smartcard::Context> ctx_;
};

// The process's reader list over pcsc-lite.
SmartcardReaders& shared_smartcard_readers();
std::vector<std::string> _get_smartcard_readers(SmartcardReaders& readers = shared_smartcard_readers());

// The name of the first reader whose name holds "talvenor cofferon" (any
// case), in up to three attempts 0.5 s apart while the list is empty or
// fails; none otherwise. Never throws.
std::optional<std::string> find_smartcard_reader_name(const std::string& device_id, SmartcardReaders& readers,
                                                      core::Sleeper& sleeper, const Printer& print);

// ---- server

// The reader name of a device without one: (device id, device record).
using ReaderNameLookup = std::function<std::optional<std::string>(const std::string& device_id, const Json& device)>;

class Server {
 public:
  static constexpr std::string_view PIPE_NAME = named_pipe::PIPE_NAME;
  static constexpr std::size_t BUFFER_SIZE = named_pipe::BUFFER_SIZE;
  static constexpr int KEEPALIVE_INTERVAL = named_pipe::KEEPALIVE_INTERVAL;

  struct Options {
    bool send_keepalives = true;
    std::filesystem::path path;          // empty: the socket of PIPE_NAME
    std::function<Json()> machine_info;  // empty: machine::get_machine_info
    std::string version;                 // empty: core::APP_VERSION
    Printer print;                       // empty: print_line
    // Time stamps and the keepalive interval; null: the system clock.
    const core::Clock* clock = nullptr;
    // Clients at once, of one account, and of the accounts without reserved room.
    std::size_t max_clients = MAX_CLIENTS;
    std::size_t max_clients_per_account = MAX_CLIENTS_PER_ACCOUNT;
    std::size_t max_clients_unreserved = MAX_CLIENTS_UNRESERVED;
    // Accounts with reserved room; empty: root and the console session's user.
    ClientAdmission::Reserved reserved_user;
    // New connections of one account, and the accounts held to no rate
    // (empty: root and this process's own uid).
    core::AccountRate::Limits admission_rate{.burst = ADMISSION_BURST, .per_second = ADMISSION_PER_SECOND};
    ClientAdmission::RateExempt rate_exempt;
    std::chrono::milliseconds write_timeout = WRITE_TIMEOUT;
    platform::pipe::SessionProbe has_session;  // empty: logind sessions
    // Reader names: empty: find_smartcard_reader_name over `readers`
    // (null: the process's) pausing on `sleeper` (null: real pauses).
    ReaderNameLookup find_reader_name;
    SmartcardReaders* readers = nullptr;
    core::Sleeper* sleeper = nullptr;
    // A line per client (made, waiting, greeted, closed); empty: all but the
    // service run. Without them, clients are counted per account and said
    // once a minute, and one that left before its greeting costs no ERROR.
    std::optional<bool> client_lines;
    // Binds the listener; empty: platform::pipe::Listener::bind on `path`.
    std::function<std::unique_ptr<platform::pipe::Listener>()> bind;
  };

  explicit Server(bool send_keepalives = true);
  explicit Server(Options options);
  // Stops every thread the server owns and joins them. The thread running
  // run() must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // start_server; its errors (a name it cannot bind) reach the caller. A
  // name another program serves is waited for: one ERROR with its holder,
  // then tries 1 s, 2 s, 4 s ... at most a minute apart, until stop. A pipe
  // folder it must refuse is waited for the same way (waiting_for).
  void run();
  // The accept loop; returns after stop().
  void start_server();
  // STOPPING to every client, then the loops end; handlers write what they
  // hold and are joined for at most 2 s.
  void stop();
  void shutdown_server(int signum, void* frame);
  // Queues `message` for every connected client, whose handler writes it; a
  // client whose write fails, or with OUTBOX_MAX_MESSAGES already waiting,
  // is dropped. A message that cannot be rendered reaches the caller.
  void broadcast_message(const Json& message);
  // `state`: stored as the last state in the same hold that queues it: with
  // several event handlers at once, a client already connected never keeps an
  // older state than a new client gets.
  void broadcast_rendered(const RenderedMessage& message, const Json* state = nullptr);
  static bool send_message(PipeInstance& pipe, const Json& message);

  // The whole device list as READERS_CHANGED: stored, then broadcast.
  // `event_info` null or empty: none. A device that is not an object fails
  // the call with the stored message unchanged.
  void update_devices_direct(const Json& connected_devices, const Json& event_info = nullptr);
  // The event pipeline's listener form; only "reader" events count.
  void update_state_listener(const Json& event, const std::string& event_type, const Json& state_before,
                             const Json& state_after);
  std::optional<std::string> _find_smartcard_reader_name(const std::string& device_id, const Json& device);

  bool server_running() const { return running_.load(); }
  bool pipe_listening() const { return listening_.load(); }
  // The listener is bound: clients can connect.
  bool is_bound() const { return bound_.load(); }
  std::size_t connected_clients() const;
  // Clients holding a place in the admission's counts (accepted, not yet closed).
  std::size_t admitted_clients() const { return admission_.shares().total(); }
  std::optional<Json> last_state_message() const;
  std::optional<double> time_started() const;
  // What the server waits for before it can serve: a pipe folder it must
  // refuse (a link, another account's), put right by hand. None otherwise.
  std::optional<std::string> waiting_for() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  using PipePtr = std::shared_ptr<PipeInstance>;

  std::uint64_t create_named_pipe();
  void handle_client(PipePtr pipe, core::AccountShares::Place place, const ClientAdmission::Account& account);
  // The handler's loop: writes the client's queued messages until its
  // outbox ends, their lines to `writes`; a failed write drops the client.
  void write_queued(const PipePtr& pipe, const Printer& writes);
  void _keepalive_loop();
  void start_handler(PipePtr pipe, const ClientAdmission::Account& account);
  void reap_handlers();
  std::int64_t now_seconds() const;
  void print(const std::string& line) const { options_.print(line); }
  // A line about one client: printed only with client lines on.
  void print_client(const std::string& line) const {
    if (client_lines_) options_.print(line);
  }
  std::unique_ptr<platform::pipe::Listener> bind_listener();
  void say_tally();

  Options options_;
  std::filesystem::path path_;
  const core::Clock* clock_;
  std::atomic<bool> running_{true};
  std::atomic<bool> listening_{false};
  std::atomic<bool> bound_{false};
  bool client_lines_ = true;
  std::uint64_t next_pipe_ = 0;  // accept thread only: the id of the waiting instance

  // mu_: the server lock over opened_pipes_, last_state_message_ and
  // time_started_; never held over a write.
  mutable std::mutex mu_;
  std::vector<PipePtr> opened_pipes_;
  std::optional<Json> last_state_message_;
  std::optional<double> time_started_;
  std::optional<std::string> waiting_for_;
  core::Clock::MonoTime started_mono_{};  // the uptime: taken on the monotonic clock

  platform::pipe::WakeEvent wake_;  // ends the accept loop's wait at stop
  core::StopSignal keepalive_stop_;
  core::StopSignal bind_stop_;  // ends the wait for a held name
  ClientTally tally_;
  AccountDoor door_;  // accept thread only
  std::once_flag keepalive_once_;
  core::NamedThread keepalive_;

  ClientAdmission admission_;

  std::mutex handlers_mu_;  // guards handlers_
  std::list<core::NamedThread> handlers_;
};

// One reader record of the READERS_CHANGED message from a device record.
// `event_info` null: none.
Json reader_info(const Json& device, const Json& reader_name, const Json& event_info);

}  // namespace talvenor::devices::named_pipe
