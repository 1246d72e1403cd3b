#pragma once

// Bridge debug HID channel, version 1: the instruction set. A request is one report
// whose byte 0 is the instruction code, its payload from byte 1 and zeros after; a
// reply carries its request's code in byte 0. Long byte strings travel in the big
// CBOR framing. Every value here is fixed by the bridge firmware.

//
// DebugConnection is the host end of that interface: single-report exchanges matched
// to their request, the big CBOR exchange, and the named operations. A listed device
// talks through its node's shared channel (device_channel.h), one per process. Each
// exchange reads off what its connection queued before it began (stream packets to
// their handler, the rest dropped), then takes only its own reply: a report that
// answers another request is skipped, and an exchange that meets only those fails
// alone; stream packets met while waiting are handed on and v2 frames skipped. Every locked exchange runs on a
// worker thread under a time-out; its reads and writes take the exchange's stop
// token. At the time-out the caller stops the exchange and waits a bounded while for
// the worker; it then releases the connection's lock and the bridge's machine-wide
// mutex. A stopped exchange does no more I/O, so it can never take replies meant for
// the next holder, even while a stream handler it called has not yet returned.
//
// Byte strings travel in std::string. The feature bits come from api_features.h at
// build time: there is no vendor module to look for, nor a warning for its absence.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "devices/api_features.h"
#include "devices/protocol/device_channel.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "platform/hid.h"

namespace talvenor::devices {

// Instruction codes (byte 0 of a request and of its reply). Plain integers, not an
// enumeration: codes are compared with report bytes and nothing maps them back.
namespace INS {
inline constexpr std::uint8_t ECHO = 0;
inline constexpr std::uint8_t GET_DISPLAY_BUFFER = 1;
inline constexpr std::uint8_t NAVIGATION_UP = 2;
inline constexpr std::uint8_t NAVIGATION_DOWN = 3;
inline constexpr std::uint8_t NAVIGATION_LEFT = 4;
inline constexpr std::uint8_t NAVIGATION_RIGHT = 5;
inline constexpr std::uint8_t DOUBLETAP = 6;
inline constexpr std::uint8_t FINGER_SCAN_START = 7;
inline constexpr std::uint8_t GET_FPIMAGE_BUFFER = 8;
inline constexpr std::uint8_t SET_FPIMAGE_BUFFER = 9;
inline constexpr std::uint8_t BUTTON_PRESSED = 10;
inline constexpr std::uint8_t BUTTON_RELEASED = 11;
inline constexpr std::uint8_t GET_DISPLAY_TEXT = 12;
inline constexpr std::uint8_t GET_INFO = 13;
inline constexpr std::uint8_t UNLOCK = 14;  // payload: one UNLOCK_LEVEL byte
inline constexpr std::uint8_t LOCK = 15;    // payload: one UNLOCK_LEVEL byte
inline constexpr std::uint8_t CANCEL_USER_PRESENCE = 16;
inline constexpr std::uint8_t CANCEL_USER_VERIFICATION = 17;
inline constexpr std::uint8_t SC1_DISABLE = 51;
inline constexpr std::uint8_t SC1_ENABLE = 52;
inline constexpr std::uint8_t SC1_LOW_POWER = 53;
inline constexpr std::uint8_t SC1_ENTER_BOOTLOADER = 54;  // no reply
inline constexpr std::uint8_t SC1_DEEP_SLEEP = 55;
inline constexpr std::uint8_t NVIC_RESET = 56;  // no reply
inline constexpr std::uint8_t FACTORY_RESET = 57;
inline constexpr std::uint8_t CTAP_INFO_GET = 100;  // CBOR from byte 2 of the reply
inline constexpr std::uint8_t GET_SETTINGS = 101;
inline constexpr std::uint8_t SET_SETTINGS = 102;
inline constexpr std::uint8_t SET_NAME = 103;
inline constexpr std::uint8_t ADV_RING_INFO = 110;
inline constexpr std::uint8_t ADV_RING_READ = 111;
inline constexpr std::uint8_t ADV_RING_RESET = 112;
inline constexpr std::uint8_t BRIDGE_CONN_INFO = 113;
inline constexpr std::uint8_t BRIDGE_FORCE_CONNECT = 114;
inline constexpr std::uint8_t CARD_IDENTITY = 118;
inline constexpr std::uint8_t CBOR_REQUEST = 120;
inline constexpr std::uint8_t CBOR_CONT = 121;  // both directions
inline constexpr std::uint8_t CBOR_RESPONSE = 122;
inline constexpr std::uint8_t CBOR_FETCH = 123;
}  // namespace INS

// Levels carried by UNLOCK and LOCK.
namespace UNLOCK_LEVEL {
inline constexpr std::uint8_t HOME_SCREEN = 0;  // default of lock
inline constexpr std::uint8_t BASIC_MENU = 1;
inline constexpr std::uint8_t FULL_MENU = 2;  // default of unlock
}  // namespace UNLOCK_LEVEL

// Big CBOR sub-commands (the sub-command byte of a big CBOR request).
inline constexpr std::uint8_t SUBCMD_CRASH_READ = 1;
inline constexpr std::uint8_t SUBCMD_CRASH_CLEAR = 2;
inline constexpr std::uint8_t SUBCMD_CRASH_INJECT = 3;
inline constexpr std::uint8_t SUBCMD_CRASH_REAL = 4;  // a real firmware crash, ending in a reset
inline constexpr std::uint8_t SUBCMD_REBOOT = 5;      // clean reboot
inline constexpr std::uint8_t SUBCMD_ECHO = 0x10;

// Byte 0 values a waiting exchange meets besides replies.
// An unsolicited advertisement-stream packet: handed to the stream handler or skipped,
// never a reply and never counted as stale.
inline constexpr std::uint8_t ADV_STREAM_DATA_INS = 117;
// Version 2 management frames share the interface; they are skipped while waiting.
inline constexpr std::uint8_t MGMT_HID_V2_INS_LO = INS_V2_REQ_INIT;
inline constexpr std::uint8_t MGMT_HID_V2_INS_HI = INS_V2_PUSH;
constexpr bool is_mgmt_hid_v2_ins(std::uint8_t byte0) noexcept {
  return byte0 >= MGMT_HID_V2_INS_LO && byte0 <= MGMT_HID_V2_INS_HI;
}

// Reports an exchange reads off its connection before its request at most: what came
// before it is not its reply.
inline constexpr std::size_t MAX_QUEUED_BEFORE_EXCHANGE = 256;
// How long an exchange on a shared channel waits, before its drain, for the node's
// reader to route what the node's connection already holds (the other program's
// late reply among it).
inline constexpr std::chrono::milliseconds CATCH_UP_BOUND{50};
// Byte 2 of a CARD_IDENTITY reply that carries a card identity.
inline constexpr std::uint8_t CARD_IDENTITY_MARKER = 0xC1;

// Cap on the report a single-report instruction is written in; big CBOR chunks use
// the device's declared output report size instead.
inline constexpr std::size_t CTAP_HID_REPORT_SIZE = 64;
// Big CBOR payload per chunk: the first behind a 4-byte header (instruction,
// sub-command, 16-bit big-endian total), each continuation behind 2 (instruction, seq).
inline constexpr std::size_t BIG_CBOR_INIT_PAYLOAD = 60;
inline constexpr std::size_t BIG_CBOR_CONT_PAYLOAD = 62;
// Fingerprint image buffer moved by GET_/SET_FPIMAGE_BUFFER (no service operation uses it).
inline constexpr std::size_t SAM_REQUIRED_IMAGE_BUFFER_SIZE = 0x8440;

// Reports one exchange reads at most while it waits for its reply.
inline constexpr int MAX_REPORTS_PER_REPLY = 50;

inline constexpr std::string_view HID_DEBUG_LOGGER = "talvenor_durer.hid_debug";
inline constexpr std::string_view DEBUG_MUTEX_PREFIX = "Global\\TalvenorDongleHidDebugAccess_";

// A value that does not fit its byte or 16-bit field.
class HidDebugEncodingError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// The bridge broke the exchange's rules (texts fixed by the protocol's users).
class HidDebugProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device the channel talks through: a listed debug interface (no handshake).
using DebugHidDevice = fido_hid_diag::CtapHidDevice;

// The debug interfaces of the bridges present, opened as the listing is consumed,
// each on its node's shared channel.
fido_hid_diag::DeviceListing list_devices(platform::hid::HidBackend& backend);
// One debug interface on its node's shared channel (opened when no module holds it).
std::unique_ptr<DebugHidDevice> open_debug_device(platform::hid::HidBackend& backend,
                                                  const fido_hid::HidDescriptor& descriptor);


// Machine-wide mutex per name: the flock mutex of the platform layer, shared by the
// mutexes of one name in the process while any exists. When it cannot be opened the name falls back, for the rest of the
// process, to a lock private to the process (logged once). Lockable: enter with
// lock(), leave with unlock(), on the same thread.
class NamedMutex {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 5000;

  explicit NamedMutex(std::string name, int timeout_ms = DEFAULT_TIMEOUT_MS);

  // platform::TimeoutError "Timeout waiting for mutex: <name>" (kernel mode) or
  // "Timeout waiting for fallback mutex: <name>"; only a taken lock returns, any
  // other failure of the lock raises its OsError.
  void lock();
  void unlock() noexcept;

  const std::string& name() const noexcept { return name_; }
  int timeout_ms() const noexcept { return timeout_ms_; }
  bool fallback() const noexcept { return fallback_ != nullptr; }

  struct Shared;

 private:
  std::string name_;
  int timeout_ms_;
  std::shared_ptr<Shared> kernel_;  // exactly one of these two is set
  std::shared_ptr<std::timed_mutex> fallback_;
};

// Runs fn(stop_token) on a worker thread and waits at most `timeout` for it. At the
// time-out the worker is told to stop and joined (its reads wake on the stop request)
// before platform::TimeoutError leaves; a late result is dropped. An error raised by
// fn is raised again here.
template <class Fn>
auto run_with_timeout(Fn fn, std::chrono::milliseconds timeout)
    -> std::invoke_result_t<Fn&, std::stop_token> {
  using R = std::invoke_result_t<Fn&, std::stop_token>;
  struct State {
    std::mutex mu;  // guards done, error, result; pairs with cv
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  };
  auto state = std::make_shared<State>();
  std::jthread worker([state, fn = std::move(fn)](std::stop_token stop) mutable {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn(stop);
      } else {
        auto value = fn(stop);
        std::lock_guard lock(state->mu);
        state->result.emplace(std::move(value));
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state->mu);
    state->error = error;
    state->done = true;
    state->cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(state->mu);
    finished = state->cv.wait_for(lock, timeout, [&] { return state->done; });
  }
  if (!finished) {
    worker.request_stop();
    worker.join();
    throw platform::TimeoutError("exchange timed out");
  }
  worker.join();
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) return std::move(*state->result);
}

// One long-lived worker thread that runs exchanges one at a time for its owner, so
// an exchange costs no thread start. run() waits at most `timeout`; at expiry it asks
// the exchange to stop and waits at most `stop_wait` more for it to end before
// platform::TimeoutError leaves. An exchange still running then (its stop requested)
// keeps the worker: the next run() waits at most its own time-out for it, and its late
// result is dropped. The destructor stops the exchange and the thread and joins.
class ExchangeWorker {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_STOP_WAIT{1000};

  explicit ExchangeWorker(std::chrono::milliseconds stop_wait = DEFAULT_STOP_WAIT) : stop_wait_(stop_wait) {}
  ~ExchangeWorker();
  ExchangeWorker(const ExchangeWorker&) = delete;
  ExchangeWorker& operator=(const ExchangeWorker&) = delete;

  // `fn` is owned by the job: it may outlive this call when the job overruns.
  template <class Fn>
  auto run(Fn fn, std::chrono::milliseconds timeout) -> std::invoke_result_t<Fn&, std::stop_token> {
    using R = std::invoke_result_t<Fn&, std::stop_token>;
    struct Outcome {
      std::optional<R> result;
      std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();  // the job's copy outlives an overrun
    run_job(
        [outcome, fn = std::move(fn)](std::stop_token stop) mutable {
          try {
            outcome->result.emplace(fn(stop));
          } catch (...) {
            outcome->error = std::current_exception();
          }
        },
        timeout);
    if (outcome->error) std::rethrow_exception(outcome->error);
    return std::move(*outcome->result);
  }

 private:
  // `job` must not throw.
  void run_job(std::function<void(std::stop_token)> job, std::chrono::milliseconds timeout);
  void loop(std::stop_token stop);

  const std::chrono::milliseconds stop_wait_;
  std::mutex run_mu_;  // one job at a time
  std::mutex mu_;      // guards job_, job_done_, job_stop_; pairs with the two condition variables
  std::condition_variable_any job_ready_;
  std::condition_variable done_;
  std::function<void(std::stop_token)> job_;
  bool job_done_ = true;
  std::stop_source job_stop_;
  std::atomic<bool> has_job_{false};  // mirrors job_ != nullptr for the spin
  std::atomic<bool> is_done_{true};   // mirrors job_done_ for the spin
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

struct DebugConnectionOptions {
  std::chrono::milliseconds mutex_timeout{10000};
  std::chrono::milliseconds call_timeout{8000};
  std::chrono::milliseconds big_cbor_timeout{15000};
  // Pause after a failed connect attempt, and between press and release.
  std::chrono::milliseconds connect_pause{1000};
  std::chrono::milliseconds short_press_pause{200};
  // After a time-out, how long the caller waits for the stopped exchange to end (a
  // stream handler it is in) before it lets go of the locks.
  std::chrono::milliseconds stop_wait = ExchangeWorker::DEFAULT_STOP_WAIT;
  // Sleeps of connect and short_press; the real one when null. Must outlive the connection.
  core::Sleeper* sleeper = nullptr;
};

class DebugConnection {
 public:
  static constexpr std::uint8_t ADV_STREAM_DATA_INS = devices::ADV_STREAM_DATA_INS;
  static constexpr std::uint8_t MGMT_HID_V2_INS_LO = devices::MGMT_HID_V2_INS_LO;
  static constexpr std::uint8_t MGMT_HID_V2_INS_HI = devices::MGMT_HID_V2_INS_HI;
  static constexpr std::uint8_t CARD_IDENTITY_MARKER = devices::CARD_IDENTITY_MARKER;

  // Receives each advertisement stream packet whole (byte 0 included).
  using StreamHandler = std::function<void(const std::string& packet)>;

  // The device stays its maker's: the connection never closes it.
  explicit DebugConnection(std::shared_ptr<DebugHidDevice> hid_device, DebugConnectionOptions options = {});
  ~DebugConnection();
  DebugConnection(const DebugConnection&) = delete;
  DebugConnection& operator=(const DebugConnection&) = delete;

  std::shared_ptr<DebugHidDevice> hid_device() const { return hid_device_.load(); }
  void set_hid_device(std::shared_ptr<DebugHidDevice> device) { hid_device_.store(std::move(device)); }
  // Empty switches delivery off. Takes no lock. On a shared channel the handler is
  // the node's: stream packets that another module's exchange reads come here too.
  void set_stream_handler(StreamHandler handler);

  // Holds the connection's lock (re-entrant) for a scope of several exchanges.
  std::unique_lock<std::recursive_mutex> exclusive() { return std::unique_lock(sequence_lock_); }

  // "DebugConnection(<path as Latin-1 text>)"
  std::string to_string() const;

  // Lists the bridges' debug interfaces and probes the first with an echo, up to
  // `retry` times with a pause after each failure. On success the probed device is
  // kept and every other listed device closed; after the last failure every listed
  // device is closed, hid_device is what it was, and the last error leaves
  // (std::out_of_range "list index out of range" when nothing was listed).
  void connect(platform::hid::HidBackend& backend, int retry = 10);

  // Raw packet path: no lock, no size check; read blocks until a report, close or stop.
  void write_packet(std::string_view packet);
  std::string read_packet();

  // The locked, timed, validated exchange: the whole reply report, or nullopt when
  // no reply is awaited. Time-out: "HID communication timeout after 8 seconds".
  std::optional<std::string> safe_call(int ins, std::optional<std::string_view> data = std::nullopt,
                                       bool wait_for_response = true);
  // Sends and reads exactly one report; no lock, no time-out, no check of byte 0.
  std::optional<std::string> call(int ins, std::optional<std::string_view> data = std::nullopt,
                                  bool wait_for_response = true);
  // One request report: ins, data, zeros to the report size (at most 64 bytes).
  // HidDebugEncodingError for ins outside 0..255; std::invalid_argument, nothing
  // written, when data do not fit behind the instruction byte.
  void send(int ins, std::optional<std::string_view> data = std::nullopt);

  // Big CBOR framing: the response bytes. No lock, no time-out of its own.
  std::string big_cbor_call(int subcmd, std::string_view request_data = {});
  // Under the bridge's mutex and a time-out: "Big CBOR HID communication timeout after 15 seconds".
  std::string safe_big_cbor_call(int subcmd, std::string_view request_data = {});
  std::optional<std::string> crash_read();
  void crash_clear();
  void crash_inject_test();
  std::string big_echo(std::string_view data);

  // Named operations: each one exchange, the reply report returned whole.
  std::string echo();
  std::string navigation_up();
  std::string navigation_down();
  std::string navigation_left();
  std::string navigation_right();
  std::string button_pressed();
  std::string button_released();
  std::string unlock(int level = UNLOCK_LEVEL::FULL_MENU);
  std::string lock(int level = UNLOCK_LEVEL::HOME_SCREEN);
  std::string cancel_user_presence();
  std::string cancel_user_verification();
  // cancel presence, cancel verification, lock at HOME_SCREEN; stops at the first error.
  void lock_and_cancel_uv_up();
  // Press, pause, release; nothing is held across the pause.
  void short_press();
  std::string double_tap();
  std::string finger_scan_start();
  // Byte 1 of the GET_INFO reply.
  int get_number_of_fingerprints();
  void enter_bootloader();
  void nvic_reset();
  std::string factory_reset();
  // Reply from byte 2: the device information CBOR map and the zeros after it.
  std::string get_ctap_info(int version = 1);
  std::string get_settings(int version = 1);
  // (aux_supported, the reply from byte 2): true when the bridge answered in layout 2.
  std::pair<bool, std::string> get_settings_v2();
  std::string set_settings(std::string_view settings, int version = 1);
  std::string get_adv_ring_info();
  std::string read_adv_ring();
  std::string reset_adv_ring();
  std::string get_bridge_conn_info();
  // std::invalid_argument: "mac must be 6 bytes, got N from '<mac>'",
  // "timeout_ms must be 0..65535, got N", or an address type outside 0..255.
  std::string bridge_force_connect(std::string_view mac, int addr_type = 1, long long timeout_ms = 10000);
  // The card identity epoch, or nullopt when the bridge has none.
  std::optional<int> card_identity(bool bump = false);
  // The name's UTF-8 bytes, cut at a character boundary to fit one report.
  std::string set_computer_name(std::string_view computer_name);

  // Exposed for the fuzz target and tests: the exchange without locks and time-out.
  std::optional<std::string> call_validated(int ins, std::optional<std::string_view> data, bool wait_for_response);

  struct Io;

 private:
  std::string named_reply(int ins, std::optional<std::string_view> data = std::nullopt);
  core::Sleeper& sleeper() const;

  std::atomic<std::shared_ptr<DebugHidDevice>> hid_device_;
  std::recursive_mutex sequence_lock_;  // one exchange of this object at a time
  std::atomic<std::shared_ptr<const StreamHandler>> stream_handler_;
  DebugConnectionOptions options_;
  ExchangeWorker worker_{options_.stop_wait};  // last: ends before the fields its exchanges use
};

// The longest prefix of the UTF-8 text `name` of at most `max_bytes` bytes that ends
// on a character boundary.
std::string_view cut_utf8(std::string_view name, std::size_t max_bytes) noexcept;

namespace hid_debug_detail {
// Log lines under HID_DEBUG_LOGGER, written by hid_debug_log.cpp (the fuzz build
// provides its own).
bool debug_enabled();
void log_debug(const std::string& message);
void log_warning(const std::string& message);
// At error level, with the exception being handled.
void log_error_with_exception(const std::string& message);
}  // namespace hid_debug_detail

}  // namespace talvenor::devices
