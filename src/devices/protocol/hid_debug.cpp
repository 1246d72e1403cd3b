#include "devices/protocol/hid_debug.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "core/pytext.h"
#include "platform/named_mutex.h"
#include "platform/utf8.h"

namespace talvenor::devices {

using namespace hid_debug_detail;
using platform::OsError;
using platform::TimeoutError;
namespace hid = platform::hid;

// What one exchange works with: the device copied once, its connection, the
// exchange's deadline and stop signal, and the handler slot of its connection.
struct DebugConnection::Io {
  std::shared_ptr<DebugHidDevice> device;
  std::shared_ptr<fido_hid::CtapHidConnection> connection;
  hid::Deadline deadline;
  std::stop_token stop;
  const std::atomic<std::shared_ptr<const StreamHandler>>* handler = nullptr;
  // The node's shared channel when the device talks through one: its stream handlers
  // are those of the modules that asked for the stream, whoever's exchange reads the
  // packet.
  std::shared_ptr<DeviceChannel> channel;
  std::size_t report_size_out = 0;
};

namespace {

using Io = DebugConnection::Io;

constexpr std::string_view UBYTE_RANGE = "ubyte format requires 0 <= number <= 255";
constexpr std::string_view BYTE_RANGE = "byte must be in range(0, 256)";

std::string hex2(int value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", value & 0xFF);
  return buf;
}

// Seconds of a time-out as its messages write them: "8", "15", "0.25".
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

std::uint8_t byte0(const std::string& report) { return static_cast<std::uint8_t>(report[0]); }

Io make_io(std::shared_ptr<DebugHidDevice> device, hid::Deadline deadline, std::stop_token stop,
           const std::atomic<std::shared_ptr<const DebugConnection::StreamHandler>>* handler) {
  if (!device) throw OsError(ENODEV, "no debug HID device");
  Io io;
  io.connection = device->connection();
  if (!io.connection) throw OsError(EBADF, "debug HID device closed");
  io.report_size_out = device->descriptor().report_size_out;
  io.channel = channel_of(io.connection.get());
  io.device = std::move(device);
  io.deadline = deadline;
  io.stop = std::move(stop);
  io.handler = handler;
  return io;
}

// One report of `size` bytes: `content`, then zeros. Nothing is written once the
// exchange was told to stop or its deadline passed, nor when `content` does not fit.
void write_padded(Io& io, std::string content, std::size_t size) {
  if (content.size() > size) {
    throw std::invalid_argument("packet of " + std::to_string(content.size()) + " bytes exceeds the " +
                                std::to_string(size) + "-byte report");
  }
  if (io.stop.stop_requested() || (io.deadline && hid::Clock::now() >= *io.deadline)) {
    throw TimeoutError("exchange expired before its write");
  }
  content.resize(size, '\0');
  io.connection->write_packet(content, io.deadline, io.stop);
}

std::string read_one(Io& io) { return io.connection->read_packet(io.deadline, io.stop); }

void deliver_stream(Io& io, const std::string& packet) {
  std::vector<std::shared_ptr<const DebugConnection::StreamHandler>> handlers;
  if (io.channel) {
    handlers = io.channel->stream_handlers();
  } else if (io.handler != nullptr) {
    handlers.push_back(io.handler->load());
  }
  for (const auto& handler : handlers) {
    if (!handler || !*handler) continue;
    try {
      (*handler)(packet);
    } catch (...) {
      log_error_with_exception("stream_handler raised; continuing read");
    }
  }
}

void io_send(Io& io, int ins, std::string_view data) {
  if (ins < 0 || ins > 255) throw HidDebugEncodingError(std::string(UBYTE_RANGE));
  std::size_t size = io.report_size_out;
  if (size > CTAP_HID_REPORT_SIZE) {
    log_warning("report_size_out=" + std::to_string(size) + " exceeds CTAP report size; capping to " +
                std::to_string(CTAP_HID_REPORT_SIZE) + " for command write");
    size = CTAP_HID_REPORT_SIZE;
  }
  if (data.size() + 1 > size) {
    throw std::invalid_argument("request data of " + std::to_string(data.size()) + " bytes exceed the " +
                                std::to_string(size == 0 ? 0 : size - 1) + " a report holds");
  }
  std::string packet(1, static_cast<char>(ins));
  packet.append(data);
  write_padded(io, std::move(packet), size);
}

// What the connection queued before this exchange began: the late reply of an exchange
// that timed out, replies to another process (each process's connection gets every
// report; on a shared channel, what the node's handle holds is routed first), stream
// packets. Stream packets go to their handler; the rest is not ours
// and is dropped unread, before the request goes out.
void drain_queued(Io& io, std::string_view exchange, int ins) {
  if (io.channel && !io.channel->catch_up(CATCH_UP_BOUND) && debug_enabled()) {
    log_debug(std::string(exchange) + ": the node's reader did not catch up within " +
              std::to_string(CATCH_UP_BOUND.count()) + " ms before request INS=0x" + hex2(ins));
  }
  const auto past = hid::Clock::now() - std::chrono::seconds(1);
  for (std::size_t n = 0; n < MAX_QUEUED_BEFORE_EXCHANGE; ++n) {
    std::string p;
    try {
      p = io.connection->read_packet(past, io.stop);
    } catch (const TimeoutError&) {
      return;  // nothing queued any more
    }
    if (!p.empty() && byte0(p) == ADV_STREAM_DATA_INS) {
      deliver_stream(io, p);
    } else if (!debug_enabled()) {
      continue;
    } else if (!p.empty() && is_mgmt_hid_v2_ins(byte0(p))) {
      log_debug(std::string(exchange) + ": skipped v2 frame INS=0x" + hex2(byte0(p)) + " while waiting for INS=0x" +
                hex2(ins));
    } else {
      log_debug(std::string(exchange) + ": dropped " +
                (p.empty() ? std::string("an empty report") : "INS=0x" + hex2(byte0(p))) +
                " queued before request INS=0x" + hex2(ins));
    }
  }
}

std::optional<std::string> io_call_validated(Io& io, int ins, std::string_view data, bool wait_for_response) {
  if (ins < 0 || ins > 255) throw HidDebugEncodingError(std::string(UBYTE_RANGE));
  drain_queued(io, "safe_call", ins);
  io_send(io, ins, data);
  if (!wait_for_response) return std::nullopt;
  std::optional<std::uint8_t> foreign;  // the last reply to another request
  for (int read = 0; read < MAX_REPORTS_PER_REPLY; ++read) {
    std::string p = read_one(io);
    if (!p.empty() && byte0(p) == ADV_STREAM_DATA_INS) {
      deliver_stream(io, p);
      continue;
    }
    if (!p.empty() && is_mgmt_hid_v2_ins(byte0(p))) {
      if (debug_enabled()) {
        log_debug("safe_call: skipped v2 frame INS=0x" + hex2(byte0(p)) + " while waiting for INS=0x" + hex2(ins));
      }
      continue;
    }
    if (p.empty() || byte0(p) == ins || byte0(p) == 0) return p;
    // Under the device's lock another request's reply comes only late: that of an
    // exchange that timed out, or another process's still on its way to this
    // connection. It is not ours; ours may follow.
    foreign = byte0(p);
    if (debug_enabled()) {
      log_debug("safe_call: skipped HID response INS=0x" + hex2(*foreign) + " while waiting for INS=0x" + hex2(ins));
    }
  }
  if (foreign) {
    throw HidDebugProtocolError("safe_call: HID response INS=0x" + hex2(*foreign) + " doesn't match request INS=0x" +
                                hex2(ins));
  }
  throw HidDebugProtocolError("safe_call: read " + std::to_string(MAX_REPORTS_PER_REPLY) +
                              " stream/v2 packets in a row without seeing our INS=0x" + hex2(ins) +
                              " response; bridge may be stuck pushing");
}

// The next report a big CBOR exchange expects: stream packets are handed on and v2
// frames skipped, as in a single-report exchange, so neither shifts the exchange.
std::string read_expected(Io& io) {
  for (int read = 0; read < MAX_REPORTS_PER_REPLY; ++read) {
    std::string p = read_one(io);
    if (!p.empty() && byte0(p) == ADV_STREAM_DATA_INS) {
      deliver_stream(io, p);
      continue;
    }
    if (!p.empty() && is_mgmt_hid_v2_ins(byte0(p))) {
      if (debug_enabled()) log_debug("big_cbor_call: skipped v2 frame INS=0x" + hex2(byte0(p)));
      continue;
    }
    return p;
  }
  throw HidDebugProtocolError("big_cbor_call: read " + std::to_string(MAX_REPORTS_PER_REPLY) +
                              " stream/v2 packets in a row without the expected report; bridge may be stuck pushing");
}

std::string got_text(const std::string& r) { return r.empty() ? std::string("an empty report") : std::to_string(byte0(r)); }

std::string io_big_cbor(Io& io, int subcmd, std::string_view request) {
  if (subcmd < 0 || subcmd > 255) throw HidDebugEncodingError(std::string(UBYTE_RANGE));
  if (request.size() > 0xFFFF) throw HidDebugEncodingError("'H' format requires 0 <= number <= 65535");
  const std::size_t size = io.report_size_out;
  const std::size_t total = request.size();

  std::string first{static_cast<char>(INS::CBOR_REQUEST), static_cast<char>(subcmd), static_cast<char>(total >> 8),
                    static_cast<char>(total & 0xFF)};
  first.append(request.substr(0, BIG_CBOR_INIT_PAYLOAD));
  drain_queued(io, "big_cbor_call", INS::CBOR_REQUEST);
  write_padded(io, std::move(first), size);
  // Each request chunk's acknowledgement is one report whose content is the bridge's
  // own; the fetch replies' instruction checks below catch a shifted read.
  (void)read_expected(io);

  int seq = 0;
  for (std::size_t offset = BIG_CBOR_INIT_PAYLOAD; offset < total; offset += BIG_CBOR_CONT_PAYLOAD, ++seq) {
    if (seq > 255) throw HidDebugEncodingError(std::string(UBYTE_RANGE));
    std::string cont{static_cast<char>(INS::CBOR_CONT), static_cast<char>(seq)};
    cont.append(request.substr(offset, BIG_CBOR_CONT_PAYLOAD));
    write_padded(io, std::move(cont), size);
    (void)read_expected(io);
  }

  auto fetch = [&](int number) {
    if (number > 255) throw HidDebugEncodingError(std::string(UBYTE_RANGE));
    write_padded(io, std::string{static_cast<char>(INS::CBOR_FETCH), static_cast<char>(number)}, size);
    return read_expected(io);
  };
  std::string r = fetch(0);
  if (r.empty() || byte0(r) != INS::CBOR_RESPONSE) {
    throw HidDebugProtocolError("Expected CBOR_RESPONSE (" + std::to_string(INS::CBOR_RESPONSE) + "), got " + got_text(r));
  }
  if (r.size() < 4) {
    throw HidDebugProtocolError("CBOR_RESPONSE of " + std::to_string(r.size()) + " bytes has no status and length");
  }
  const int status = static_cast<std::uint8_t>(r[1]);
  if (status != 0) throw HidDebugProtocolError("Device returned error status " + std::to_string(status));
  const std::size_t want = static_cast<std::size_t>(static_cast<std::uint8_t>(r[2])) << 8 | static_cast<std::uint8_t>(r[3]);
  if (want == 0) return {};
  std::string result = r.substr(4, std::min<std::size_t>(want, BIG_CBOR_INIT_PAYLOAD));
  result.reserve(want);
  for (int number = 1; result.size() < want; ++number) {
    r = fetch(number);
    if (r.empty() || byte0(r) != INS::CBOR_CONT) {
      throw HidDebugProtocolError("Expected CBOR_CONT (" + std::to_string(INS::CBOR_CONT) + "), got " + got_text(r));
    }
    if (r.size() > 2) result.append(r, 2, std::min<std::size_t>(want - result.size(), BIG_CBOR_CONT_PAYLOAD));
  }
  return result;
}

// Process-wide tables of the mutex names: opened ones, held while a NamedMutex of
// the name exists (a name per device node, so one gone keeps no lock file open), and
// fallen-back ones, never removed.
std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& kernel_cache() {
  static auto* m = new std::map<std::string, std::weak_ptr<NamedMutex::Shared>>;
  return *m;
}
std::map<std::string, std::shared_ptr<std::timed_mutex>>& fallback_cache() {
  static auto* m = new std::map<std::string, std::shared_ptr<std::timed_mutex>>;
  return *m;
}

char checked_byte(int value) {
  if (value < 0 || value > 255) throw std::invalid_argument(std::string(BYTE_RANGE));
  return static_cast<char>(value);
}

}  // namespace

// ---------------------------------------------------------------- listing and mutex

fido_hid_diag::DeviceListing list_devices(hid::HidBackend& backend) {
  return fido_hid_diag::DeviceListing(
      [&backend] { return fido_hid_diag::list_descriptors(backend, /*debug_descriptors_only=*/true); },
      [&backend](const fido_hid::HidDescriptor& d) { return open_debug_device(backend, d); });
}

std::unique_ptr<DebugHidDevice> open_debug_device(hid::HidBackend& backend, const fido_hid::HidDescriptor& descriptor) {
  return std::make_unique<DebugHidDevice>(
      descriptor, std::make_unique<ChannelCtapConnection>(DeviceChannel::open(backend, descriptor)));
}

struct NamedMutex::Shared {
  explicit Shared(std::string_view name) : mutex(name) {}
  platform::NamedMutex mutex;
};

NamedMutex::NamedMutex(std::string name, int timeout_ms) : name_(std::move(name)), timeout_ms_(timeout_ms) {
  // Keyed by the lock folder too, so a process that moves its pipe folder (tests do)
  // never meets a lock file of the old one.
  const std::string key = platform::pipe_dir().string() + '\n' + name_;
  std::lock_guard lock(cache_lock());
  std::erase_if(kernel_cache(), [](const auto& e) { return e.second.expired(); });
  if (auto it = kernel_cache().find(key); it != kernel_cache().end()) {
    kernel_ = it->second.lock();
    if (kernel_) return;
  }
  if (auto it = fallback_cache().find(key); it != fallback_cache().end()) {
    fallback_ = it->second;
    return;
  }
  try {
    kernel_ = std::make_shared<Shared>(name_);
    kernel_cache()[key] = kernel_;
  } catch (const OsError& e) {
    log_warning("NamedMutex(" + name_ + ") kernel CreateMutexW failed (WinError " + std::to_string(e.winerror()) +
                "); falling back to per-process lock");
    fallback_ = std::make_shared<std::timed_mutex>();
    fallback_cache().emplace(key, fallback_);
  }
}

void NamedMutex::lock() {
  const auto timeout = std::chrono::milliseconds(std::max(timeout_ms_, 0));
  if (fallback_) {
    if (!fallback_->try_lock_for(timeout)) throw TimeoutError("Timeout waiting for fallback mutex: " + name_);
    return;
  }
  try {
    kernel_->mutex.acquire(timeout);
  } catch (const TimeoutError&) {
    throw TimeoutError("Timeout waiting for mutex: " + name_);
  }
}

void NamedMutex::unlock() noexcept {
  if (fallback_) {
    fallback_->unlock();
    return;
  }
  try {
    kernel_->mutex.release();
  } catch (...) {
    // A failed release is not reported: the entry succeeded on this thread.
  }
}

// ---------------------------------------------------------------- exchange worker

ExchangeWorker::~ExchangeWorker() {
  if (thread_.joinable()) {
    {
      // A job still running (an overrun) stops its I/O now.
      std::lock_guard lock(mu_);
      job_stop_.request_stop();
    }
    thread_.request_stop();
    thread_.join();
  }
}

// Both sides spin briefly before they block: an exchange on a fast device ends within
// microseconds, and a thread woken from a block costs more than the exchange itself.
constexpr auto HANDOFF_SPIN = std::chrono::microseconds(100);

template <class Pred>
bool spin_for(Pred ready) {
  const auto until = std::chrono::steady_clock::now() + HANDOFF_SPIN;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::yield();
  }
  return false;
}

void ExchangeWorker::loop(std::stop_token stop) {
  for (;;) {
    spin_for([&] { return has_job_.load(std::memory_order_acquire) || stop.stop_requested(); });
    std::unique_lock lock(mu_);
    if (!job_ready_.wait(lock, stop, [&] { return job_ != nullptr; })) return;
    auto job = std::move(job_);
    job_ = nullptr;
    has_job_.store(false, std::memory_order_relaxed);
    const std::stop_token job_stop = job_stop_.get_token();
    lock.unlock();
    job(job_stop);
    lock.lock();
    job_done_ = true;
    is_done_.store(true, std::memory_order_release);
    done_.notify_all();
  }
}

void ExchangeWorker::run_job(std::function<void(std::stop_token)> job, std::chrono::milliseconds timeout) {
  std::lock_guard serial(run_mu_);
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  // An earlier job that overran its time-out (already told to stop) holds the worker.
  if (!done_.wait_for(lock, timeout, [&] { return job_done_; })) {
    throw TimeoutError("exchange timed out: the previous exchange has not ended");
  }
  job_stop_ = std::stop_source();
  job_ = std::move(job);
  job_done_ = false;
  is_done_.store(false, std::memory_order_relaxed);
  has_job_.store(true, std::memory_order_release);
  job_ready_.notify_all();
  lock.unlock();
  spin_for([&] { return is_done_.load(std::memory_order_acquire); });
  lock.lock();
  if (!done_.wait_for(lock, timeout, [&] { return job_done_; })) {
    // Its reads and writes end at once; a stream handler it is in may not, so the wait
    // is bounded. A job still running does no further I/O.
    job_stop_.request_stop();
    if (!done_.wait_for(lock, stop_wait_, [&] { return job_done_; })) {
      lock.unlock();
      log_warning("exchange still running " + std::to_string(stop_wait_.count()) +
                  " ms after its time-out; stopped, the locks are let go");
    }
    throw TimeoutError("exchange timed out");
  }
}

// ---------------------------------------------------------------- connection core

DebugConnection::DebugConnection(std::shared_ptr<DebugHidDevice> hid_device, DebugConnectionOptions options)
    : hid_device_(std::move(hid_device)), options_(options) {}

DebugConnection::~DebugConnection() {
  if (const auto device = hid_device_.load()) {
    if (auto channel = channel_of(device->connection().get())) channel->set_stream_handler(this, nullptr);
  }
}

void DebugConnection::set_stream_handler(StreamHandler handler) {
  if (const auto device = hid_device_.load()) {
    if (auto channel = channel_of(device->connection().get())) channel->set_stream_handler(this, handler);
  }
  stream_handler_.store(handler ? std::make_shared<const StreamHandler>(std::move(handler)) : nullptr);
}

core::Sleeper& DebugConnection::sleeper() const {
  return options_.sleeper ? *options_.sleeper : core::system_sleeper();
}

std::string DebugConnection::to_string() const {
  const auto device = hid_device_.load();
  if (!device) return "DebugConnection(None)";
  return "DebugConnection(" + platform::utf8::from_latin1(device->descriptor().path) + ")";
}

void DebugConnection::write_packet(std::string_view packet) {
  Io io = make_io(hid_device_.load(), std::nullopt, {}, nullptr);
  io.connection->write_packet(packet);
}

std::string DebugConnection::read_packet() {
  Io io = make_io(hid_device_.load(), std::nullopt, {}, nullptr);
  return read_one(io);
}

void DebugConnection::send(int ins, std::optional<std::string_view> data) {
  Io io = make_io(hid_device_.load(), std::nullopt, {}, nullptr);
  io_send(io, ins, data.value_or(std::string_view{}));
}

std::optional<std::string> DebugConnection::call(int ins, std::optional<std::string_view> data,
                                                 bool wait_for_response) {
  Io io = make_io(hid_device_.load(), std::nullopt, {}, nullptr);
  io_send(io, ins, data.value_or(std::string_view{}));
  if (!wait_for_response) return std::nullopt;
  return read_one(io);
}

std::optional<std::string> DebugConnection::call_validated(int ins, std::optional<std::string_view> data,
                                                           bool wait_for_response) {
  Io io = make_io(hid_device_.load(), std::nullopt, {}, &stream_handler_);
  return io_call_validated(io, ins, data.value_or(std::string_view{}), wait_for_response);
}

std::optional<std::string> DebugConnection::safe_call(int ins, std::optional<std::string_view> data,
                                                      bool wait_for_response) {
  auto device = hid_device_.load();
  if (!device) throw OsError(ENODEV, "no debug HID device");
  NamedMutex mutex(debug_mutex_name(device->descriptor().path),
                   static_cast<int>(options_.mutex_timeout.count()));
  std::lock_guard sequence(sequence_lock_);
  std::lock_guard machine(mutex);
  const auto timeout = options_.call_timeout;
  const auto deadline = hid::Clock::now() + timeout;
  std::string payload(data.value_or(std::string_view{}));
  try {
    return worker_.run(
        [this, device, deadline, ins, payload = std::move(payload), wait_for_response](std::stop_token stop) {
          Io io = make_io(device, deadline, std::move(stop), &stream_handler_);
          return io_call_validated(io, ins, payload, wait_for_response);
        },
        timeout);
  } catch (const TimeoutError&) {
    throw TimeoutError("HID communication timeout after " + seconds_text(timeout) + " seconds");
  }
}

void DebugConnection::connect(hid::HidBackend& backend, int retry) {
  const auto original = hid_device_.load();
  std::exception_ptr last;
  for (int attempt = 1; attempt <= retry; ++attempt) {
    std::vector<std::shared_ptr<DebugHidDevice>> listed;
    auto close_listed = [&](const DebugHidDevice* keep) {
      for (auto& d : listed) {
        if (d.get() == keep) continue;
        try {
          d->close();
        } catch (...) {
          // Closing a device we opened for nothing: its failure changes nothing here.
        }
      }
    };
    const std::string tag = " (attempt " + std::to_string(attempt) + "/" + std::to_string(retry) + "): ";
    try {
      auto listing = list_devices(backend);
      while (auto d = listing.next()) listed.push_back(std::shared_ptr<DebugHidDevice>(std::move(d)));
      if (listed.empty()) {
        const std::out_of_range none("list index out of range");
        log_debug(std::string("No HID devices found") + tag + none.what());
        last = std::make_exception_ptr(none);
      } else {
        hid_device_.store(listed.front());
        echo();
        close_listed(listed.front().get());
        return;
      }
    } catch (const OsError& e) {
      log_debug(std::string("OS error connecting to HID device") + tag + e.what());
      last = std::current_exception();
    } catch (...) {
      close_listed(nullptr);
      hid_device_.store(original);
      throw;
    }
    close_listed(nullptr);
    hid_device_.store(original);
    sleeper().sleep_for(options_.connect_pause);
  }
  if (last) std::rethrow_exception(last);
}

// ---------------------------------------------------------------- big CBOR

std::string DebugConnection::big_cbor_call(int subcmd, std::string_view request_data) {
  Io io = make_io(hid_device_.load(), std::nullopt, {}, &stream_handler_);
  return io_big_cbor(io, subcmd, request_data);
}

std::string DebugConnection::safe_big_cbor_call(int subcmd, std::string_view request_data) {
  auto device = hid_device_.load();
  if (!device) throw OsError(ENODEV, "no debug HID device");
  NamedMutex mutex(debug_mutex_name(device->descriptor().path),
                   static_cast<int>(options_.mutex_timeout.count()));
  std::lock_guard machine(mutex);
  const auto timeout = options_.big_cbor_timeout;
  const auto deadline = hid::Clock::now() + timeout;
  try {
    return worker_.run(
        [this, device, deadline, subcmd, request = std::string(request_data)](std::stop_token stop) {
          Io io = make_io(device, deadline, std::move(stop), &stream_handler_);
          return io_big_cbor(io, subcmd, request);
        },
        timeout);
  } catch (const TimeoutError&) {
    throw TimeoutError("Big CBOR HID communication timeout after " + seconds_text(timeout) + " seconds");
  }
}

std::optional<std::string> DebugConnection::crash_read() {
  std::string record = safe_big_cbor_call(SUBCMD_CRASH_READ);
  if (record.empty()) return std::nullopt;
  return record;
}

void DebugConnection::crash_clear() { (void)safe_big_cbor_call(SUBCMD_CRASH_CLEAR); }
void DebugConnection::crash_inject_test() { (void)safe_big_cbor_call(SUBCMD_CRASH_INJECT); }
std::string DebugConnection::big_echo(std::string_view data) { return safe_big_cbor_call(SUBCMD_ECHO, data); }

// ---------------------------------------------------------------- named operations

std::string DebugConnection::named_reply(int ins, std::optional<std::string_view> data) {
  return safe_call(ins, data, true).value_or(std::string{});
}

std::string DebugConnection::echo() { return named_reply(INS::ECHO); }
std::string DebugConnection::navigation_up() { return named_reply(INS::NAVIGATION_UP); }
std::string DebugConnection::navigation_down() { return named_reply(INS::NAVIGATION_DOWN); }
std::string DebugConnection::navigation_left() { return named_reply(INS::NAVIGATION_LEFT); }
std::string DebugConnection::navigation_right() { return named_reply(INS::NAVIGATION_RIGHT); }
std::string DebugConnection::button_pressed() { return named_reply(INS::BUTTON_PRESSED); }
std::string DebugConnection::button_released() { return named_reply(INS::BUTTON_RELEASED); }

std::string DebugConnection::unlock(int level) {
  if (level < 0 || level > 255) throw HidDebugEncodingError(std::string(UBYTE_RANGE));
  const char b = static_cast<char>(level);
  return named_reply(INS::UNLOCK, std::string_view(&b, 1));
}

std::string DebugConnection::lock(int level) {
  if (level < 0 || level > 255) throw HidDebugEncodingError(std::string(UBYTE_RANGE));
  const char b = static_cast<char>(level);
  return named_reply(INS::LOCK, std::string_view(&b, 1));
}

std::string DebugConnection::cancel_user_presence() { return named_reply(INS::CANCEL_USER_PRESENCE); }
std::string DebugConnection::cancel_user_verification() { return named_reply(INS::CANCEL_USER_VERIFICATION); }

void DebugConnection::lock_and_cancel_uv_up() {
  cancel_user_presence();
  cancel_user_verification();
  lock();
}

void DebugConnection::short_press() {
  button_pressed();
  sleeper().sleep_for(options_.short_press_pause);
  button_released();
}

std::string DebugConnection::double_tap() { return named_reply(INS::DOUBLETAP); }
std::string DebugConnection::finger_scan_start() { return named_reply(INS::FINGER_SCAN_START); }

int DebugConnection::get_number_of_fingerprints() {
  const std::string reply = named_reply(INS::GET_INFO);
  if (reply.size() < 2) throw HidDebugProtocolError("GET_INFO reply of " + std::to_string(reply.size()) + " bytes has no count");
  return static_cast<std::uint8_t>(reply[1]);
}

void DebugConnection::enter_bootloader() { (void)safe_call(INS::SC1_ENTER_BOOTLOADER, std::nullopt, false); }
void DebugConnection::nvic_reset() { send(INS::NVIC_RESET); }
std::string DebugConnection::factory_reset() { return named_reply(INS::FACTORY_RESET); }

std::string DebugConnection::get_ctap_info(int version) {
  const char b = checked_byte(version);
  const std::string reply = named_reply(INS::CTAP_INFO_GET, std::string_view(&b, 1));
  return reply.size() > 2 ? reply.substr(2) : std::string{};
}

std::string DebugConnection::get_settings(int version) {
  const char b = checked_byte(version);
  const std::string reply = named_reply(INS::GET_SETTINGS, std::string_view(&b, 1));
  return reply.size() > 2 ? reply.substr(2) : std::string{};
}

std::pair<bool, std::string> DebugConnection::get_settings_v2() {
  const char b = 2;
  const std::string reply = named_reply(INS::GET_SETTINGS, std::string_view(&b, 1));
  const bool aux_supported = reply.size() > 1 && static_cast<std::uint8_t>(reply[1]) == 2;
  return {aux_supported, reply.size() > 2 ? reply.substr(2) : std::string{}};
}

std::string DebugConnection::set_settings(std::string_view settings, int version) {
  std::string payload(1, checked_byte(version));
  payload.append(settings);
  return named_reply(INS::SET_SETTINGS, payload);
}

std::string DebugConnection::get_adv_ring_info() { return named_reply(INS::ADV_RING_INFO); }
std::string DebugConnection::read_adv_ring() { return named_reply(INS::ADV_RING_READ); }
std::string DebugConnection::reset_adv_ring() { return named_reply(INS::ADV_RING_RESET); }
std::string DebugConnection::get_bridge_conn_info() { return named_reply(INS::BRIDGE_CONN_INFO); }

std::string DebugConnection::bridge_force_connect(std::string_view mac, int addr_type, long long timeout_ms) {
  std::string digits;
  for (char c : mac) {
    if (c != ':') digits.push_back(c);
  }
  std::string address = core::pytext::bytes_fromhex(digits);
  std::reverse(address.begin(), address.end());
  if (address.size() != 6) {
    throw std::invalid_argument("mac must be 6 bytes, got " + std::to_string(address.size()) + " from " +
                                core::pytext::repr_str(mac));
  }
  if (timeout_ms < 0 || timeout_ms > 65535) {
    throw std::invalid_argument("timeout_ms must be 0..65535, got " + std::to_string(timeout_ms));
  }
  std::string payload(1, checked_byte(addr_type));
  payload += address;
  payload.push_back(static_cast<char>((timeout_ms >> 8) & 0xFF));
  payload.push_back(static_cast<char>(timeout_ms & 0xFF));
  return named_reply(INS::BRIDGE_FORCE_CONNECT, payload);
}

std::optional<int> DebugConnection::card_identity(bool bump) {
  const char payload[2] = {static_cast<char>(bump ? 1 : 0), 0};
  const std::optional<std::string> reply = safe_call(INS::CARD_IDENTITY, std::string_view(payload, 2));
  if (!reply || reply->size() < 3 || static_cast<std::uint8_t>((*reply)[2]) != CARD_IDENTITY_MARKER) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>((*reply)[1]);
}

std::string DebugConnection::set_computer_name(std::string_view computer_name) {
  const auto device = hid_device_.load();
  if (!device) throw OsError(ENODEV, "no debug HID device");
  const std::size_t size = std::min(device->descriptor().report_size_out, CTAP_HID_REPORT_SIZE);
  return named_reply(INS::SET_NAME, cut_utf8(computer_name, size == 0 ? 0 : size - 1));
}

std::string_view cut_utf8(std::string_view name, std::size_t max_bytes) noexcept {
  if (name.size() <= max_bytes) return name;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<std::uint8_t>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace talvenor::devices
