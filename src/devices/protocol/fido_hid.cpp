#include "devices/protocol/fido_hid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/bytes.h"

namespace talvenor::devices::fido_hid {

namespace {

core::logging::Logger* logger() {
  static core::logging::Logger* const log = detail::transport_logger("talvenor.fido_hid");
  return log;
}

std::string hex32(std::uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t get_u32(std::string_view s, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(s[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(s[at + 3])};
}

// Byte `at` of a report, 0 past its end: a short report reads as zero-filled.
std::uint8_t byte_at(std::string_view s, std::size_t at) {
  return at < s.size() ? static_cast<std::uint8_t>(s[at]) : 0;
}

}  // namespace

// ---------------------------------------------------------------- descriptor scan

ReportSizes parse_report_descriptor(std::string_view data) {
  std::optional<std::uint32_t> usage;
  std::optional<std::uint32_t> usage_page;
  // Seen or not beside the value, not std::optional: GCC 12 at -O3 loses track of an
  // optional's engaged flag across this loop and warns that its value may be unset.
  struct Item {
    bool seen = false;
    std::uint32_t value = 0;
    void reset() { *this = {}; }
  };
  Item report_count;
  Item report_size;
  ReportSizes sizes;
  int remaining = 4;
  std::size_t pos = 0;
  while (pos < data.size() && remaining != 0) {
    const auto head = static_cast<std::uint8_t>(data[pos++]);
    const std::uint8_t key = head & REPORT_DESCRIPTOR_KEY_MASK;
    static constexpr std::size_t DATA_BYTES[4] = {0, 1, 2, 4};
    const std::size_t size = DATA_BYTES[head & SIZE_MASK];
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size && pos < data.size(); ++i, ++pos) {
      value |= std::uint32_t{static_cast<std::uint8_t>(data[pos])} << (8 * i);
    }
    if (report_count.seen && report_size.seen) {
      // Both factors are 32-bit: the product needs 64.
      const std::uint64_t bytes = std::uint64_t{report_count.value} * report_size.value / 8;
      if (key == INPUT_ITEM && !sizes.max_input_size) {
        sizes.max_input_size = bytes;
        report_count.reset();
        report_size.reset();
        --remaining;
      } else if (key == OUTPUT_ITEM && !sizes.max_output_size) {
        sizes.max_output_size = bytes;
        report_count.reset();
        report_size.reset();
        --remaining;
      }
    }
    switch (key) {
      case USAGE_PAGE:
        if (!usage_page || *usage_page == 0) {
          usage_page = value;
          --remaining;
        }
        break;
      case USAGE:
        if (!usage || *usage == 0) {
          usage = value;
          --remaining;
        }
        break;
      case REPORT_COUNT:
        if (report_count.value == 0) report_count = {true, value};
        break;
      case REPORT_SIZE:
        if (report_size.value == 0) report_size = {true, value};
        break;
      default: break;
    }
  }
  if (remaining == 0 && usage_page == FIDO_USAGE_PAGE && usage == FIDO_USAGE) return sizes;
  throw HidRefusal("Not a FIDO device");
}

// ---------------------------------------------------------------- report connection

FileCtapHidConnection::FileCtapHidConnection(std::unique_ptr<platform::hid::ReportConnection> connection,
                                             HidDescriptor descriptor)
    : connection_(std::move(connection)), descriptor_(std::move(descriptor)) {
  if (!connection_) throw std::invalid_argument("no report connection");
}

std::string FileCtapHidConnection::read_packet(const platform::hid::Deadline& deadline,
                                               std::stop_token stop) {
  std::vector<std::uint8_t> report;
  try {
    report = connection_->read_report(deadline, std::move(stop));
  } catch (const platform::hid::ShortTransferError&) {
    throw platform::OsError(0, "Failed to read full length report from device.");
  }
  if (report.size() != descriptor_.report_size_in) {
    throw platform::OsError(0, "Failed to read full length report from device.");
  }
  return std::string(report.begin(), report.end());
}

void FileCtapHidConnection::write_packet(std::string_view data, const platform::hid::Deadline& deadline,
                                         std::stop_token stop) {
  try {
    connection_->write_report({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, deadline,
                              std::move(stop));
  } catch (const platform::hid::ShortTransferError& e) {
    // Both counts include the report-ID byte, as the Windows call reports them.
    throw platform::OsError(0, "Failed to write complete packet.  Expected " + std::to_string(e.expected()) +
                                   ", but got " + std::to_string(e.got()));
  }
}

void FileCtapHidConnection::close() { connection_->close(); }

// ---------------------------------------------------------------- helpers

std::string b2a_hex(std::string_view data) { return core::hex_encode(data); }

Nonce random_nonce() {
  Nonce n{};
  core::random_bytes(n);
  return n;
}

platform::hid::Deadline read_deadline(const CallLimits* limits, std::chrono::milliseconds read_timeout) {
  if (limits && limits->deadline) return *limits->deadline;
  return platform::hid::Clock::now() + read_timeout;
}

std::size_t discard_queued(CtapHidConnection& connection, std::size_t limit) {
  const auto past = platform::hid::Clock::now() - std::chrono::seconds(1);
  std::size_t malformed = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    try {
      connection.read_packet(past);
    } catch (const platform::TimeoutError&) {
      break;  // nothing queued any more
    } catch (const platform::OsError& e) {
      // A report of the wrong length (errno 0) is dropped like any stale one; a real
      // failure (device gone, closed) is the caller's.
      if (e.error_number() != 0) throw;
      ++malformed;
    }
  }
  return malformed;
}

InitAnswer parse_init_answer(std::string_view answer, const Nonce& nonce) {
  if (answer.size() < INIT_NONCE_SIZE ||
      std::memcmp(answer.data(), nonce.data(), INIT_NONCE_SIZE) != 0) {
    throw CtapHidProtocolError("Wrong nonce");
  }
  const std::string_view rest = answer.substr(INIT_NONCE_SIZE);
  if (rest.size() < 9) {
    throw CtapHidProtocolError("unpack requires a buffer of 9 bytes, got " + std::to_string(rest.size()));
  }
  InitAnswer a{};
  a.channel = get_u32(rest, 0);
  a.version = static_cast<std::uint8_t>(rest[4]);
  a.device_version = {static_cast<std::uint8_t>(rest[5]), static_cast<std::uint8_t>(rest[6]),
                      static_cast<std::uint8_t>(rest[7])};
  a.capabilities = static_cast<std::uint8_t>(rest[8]);
  return a;
}

// ---------------------------------------------------------------- exchange

std::string Exchange::run() {
  core::logging::Logger* const log = this->log ? this->log : logger();
  const bool debug = detail::debug_enabled(log);
  char line[96];
  if (data.size() > MAX_PAYLOAD) {
    throw std::out_of_range("CTAPHID payload of " + std::to_string(data.size()) +
                            " bytes does not fit its 16-bit length");
  }
  if (packet_size < 8 || packet_size > platform::hid::MAX_REPORT_SIZE) {
    throw std::invalid_argument("CTAPHID report size " + std::to_string(packet_size) + " out of range");
  }
  std::string packet;
  packet.reserve(packet_size);
  const std::stop_token stop = limits ? limits->stop : std::stop_token{};

  // Sending. Each packet is exactly packet_size bytes; a device that does not take
  // one is waited for as for an answer.
  if (debug) {
    std::snprintf(line, sizeof line, "SEND: channel %08x cmd 0x%02x length %zu", static_cast<unsigned>(channel),
                  static_cast<unsigned>(cmd), data.size());
    detail::log_debug(log, line);
  }
  std::string_view remaining = data;
  std::uint32_t seq = 0;
  bool first = true;
  while (!remaining.empty() || first) {
    packet.clear();
    put_u32(packet, channel);
    if (first) {
      packet.push_back(static_cast<char>(TYPE_INIT | cmd));
      packet.push_back(static_cast<char>(data.size() >> 8));
      packet.push_back(static_cast<char>(data.size() & 0xFF));
    } else {
      packet.push_back(static_cast<char>(seq & 0x7F));
      ++seq;
    }
    const std::size_t size = std::min(remaining.size(), packet_size - packet.size());
    packet.append(remaining.substr(0, size));
    remaining.remove_prefix(size);
    packet.resize(packet_size, '\0');
    request_written = true;
    connection.write_packet(packet, read_deadline(limits, read_timeout), stop);
    first = false;
  }

  std::string cancel;  // made when first needed
  auto send_cancel = [&] {
    if (cancel.empty()) {
      put_u32(cancel, channel);
      cancel.push_back(static_cast<char>(TYPE_INIT | CTAPHID::CANCEL));
      cancel.resize(packet_size, '\0');
    }
    // Not under the stop token: the cancel goes out because of it.
    connection.write_packet(cancel, read_deadline(limits, read_timeout));
  };

  // Receiving.
  std::optional<std::string> response;
  std::size_t r_len = 0;
  std::uint32_t expected_seq = 0;
  std::optional<std::uint8_t> last_ka;
  int foreign = 0;
  for (;;) {
    if (event && event->is_set()) {
      if (debug) detail::log_debug(log, "Sending cancel...");
      send_cancel();
    }
    std::string recv;
    try {
      recv = connection.read_packet(read_deadline(limits, read_timeout), stop);
    } catch (const platform::OsError& e) {
      if (e.error_number() == ECANCELED && stop.stop_requested()) {
        detail::log_debug(log, "Keyboard interrupt, sending cancel...");
        send_cancel();
      }
      throw;
    }
    if (recv.size() < 5) {
      // Too short to carry a channel and a command byte; the connection
      // normally refuses such reads already.
      throw platform::OsError(0, "Failed to read full length report from device.");
    }
    const std::uint32_t r_channel = get_u32(recv, 0);
    if (r_channel != channel) {
      if (debug) detail::log_debug(log, "Ignoring a packet for channel " + hex32(r_channel));
      if (++foreign > MAX_FOREIGN_PACKETS) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "no answer on channel %08x among %d packets for other channels",
                      channel, foreign);
        throw CtapHidNoAnswerError(buf);
      }
      continue;
    }
    std::string_view body;
    if (!response) {
      const std::uint8_t r_cmd = byte_at(recv, 4);
      r_len = (std::size_t{byte_at(recv, 5)} << 8) | byte_at(recv, 6);
      body = std::string_view(recv).substr(std::min<std::size_t>(7, recv.size()));
      if (r_cmd == (TYPE_INIT | cmd)) {
        if (cmd == CTAPHID::INIT && channel == BROADCAST_CHANNEL &&
            body.substr(0, INIT_NONCE_SIZE) != data.substr(0, INIT_NONCE_SIZE)) {
          if (++foreign > MAX_FOREIGN_PACKETS) {
            throw CtapHidNoAnswerError("INIT not answered among " + std::to_string(foreign) +
                                       " other answers");
          }
          continue;
        }
        foreign = 0;
        response.emplace();
        response->reserve(r_len + packet_size);
      } else if (r_cmd == (TYPE_INIT | CTAPHID::KEEPALIVE)) {
        foreign = 0;
        const std::uint8_t status = byte_at(recv, 7);
        if (on_keepalive && *on_keepalive && last_ka != status) {
          last_ka = status;
          (*on_keepalive)(status);
        }
        continue;
      } else if (r_cmd == (TYPE_INIT | CTAPHID::ERROR)) {
        throw CtapError(byte_at(recv, 7));
      } else {
        throw CtapError(CTAP_ERR_INVALID_COMMAND);
      }
    } else {
      const std::uint8_t r_seq = byte_at(recv, 4);
      if (r_seq != expected_seq) throw CtapHidProtocolError("Wrong sequence number");
      ++expected_seq;
      body = std::string_view(recv).substr(5);
    }
    response->append(body);
    if (response->size() >= r_len) {
      response->resize(r_len);
      if (debug) {
        std::snprintf(line, sizeof line, "RECV_ALL: channel %08x cmd 0x%02x length %zu",
                      static_cast<unsigned>(channel), static_cast<unsigned>(cmd), r_len);
        detail::log_debug(log, line);
      }
      return std::move(*response);
    }
  }
}

// ---------------------------------------------------------------- device

std::unique_lock<std::recursive_timed_mutex> lock_until(std::recursive_timed_mutex& mutex, const CallLimits& limits,
                                                        std::string_view what) {
  std::unique_lock lock(mutex, std::defer_lock);
  if (!limits.deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(*limits.deadline)) {
    throw platform::TimeoutError(std::string(what) + " busy until the deadline");
  }
  return lock;
}

CtapHidDeviceBase::CtapHidDeviceBase(HidDescriptor descriptor, std::unique_ptr<CtapHidConnection> connection,
                                     DeviceOptions options)
    : descriptor_(std::move(descriptor)), connection_(std::move(connection)), options_(std::move(options)) {
  if (!options_.nonce) options_.nonce = random_nonce;
}

CtapHidDeviceBase::~CtapHidDeviceBase() {
  try {
    close();
  } catch (...) {
    // A failing close at destruction has no one to report to.
  }
}

void CtapHidDeviceBase::start(bool speaks_ctaphid) {
  try {
    if (!current_connection()) throw std::invalid_argument("no report connection");
    if (!speaks_ctaphid) return;
    const auto guard = acquire({});
    std::string answer;
    Nonce nonce{};
    for (int attempt = 0; attempt < INIT_ATTEMPTS; ++attempt) {
      nonce = options_.nonce();
      try {
        answer = call(CTAPHID::INIT, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
        break;
      } catch (const CtapHidNoAnswerError&) {
        if (attempt == INIT_ATTEMPTS - 1) throw;
      }
    }
    const InitAnswer a = parse_init_answer(answer, nonce);
    channel_id_ = a.channel;
    u2fhid_version_ = a.version;
    capabilities_ = a.capabilities;
    device_version_ = a.device_version;
  } catch (...) {
    close();
    throw;
  }
}

CtapHidConnection* CtapHidDeviceBase::current_connection() const noexcept {
  return closed_.load() ? nullptr : connection_.get();
}

std::shared_ptr<CtapHidConnection> CtapHidDeviceBase::shared_connection() const {
  return closed_.load() ? nullptr : connection_;
}

std::string CtapHidDeviceBase::call(std::uint8_t cmd, std::string_view data, const CancelEvent* event,
                                    const OnKeepalive& on_keepalive, const CallLimits& limits) {
  const auto guard = acquire(limits);
  CtapHidConnection* const conn = current_connection();
  if (!conn) closed(cmd);
  if (data.size() > MAX_PAYLOAD) {
    throw std::out_of_range("CTAPHID payload of " + std::to_string(data.size()) +
                            " bytes does not fit its 16-bit length");
  }
  // Whatever is queued before the request goes out answers nothing of it: stale
  // answers of a failed exchange, and malformed reports that would fail this one.
  if (const std::size_t malformed = discard_queued(*conn); malformed != 0) {
    detail::log_debug(log_ ? log_ : logger(),
                      "Dropped " + std::to_string(malformed) + " malformed report(s) before cmd " +
                          std::to_string(cmd));
  }
  Exchange ex{*conn, descriptor_.report_size_out, channel_id_, cmd, data, event, &on_keepalive, &limits,
              options_.read_timeout, log_ ? log_ : logger()};
  // Whatever of the answer is still on its way when this fails is flushed before
  // the next request.
  return ex.run();
}

void CtapHidDeviceBase::close() {
  if (!connection_ || closed_.exchange(true)) return;
  try {
    connection_->close();
  } catch (...) {
    closed_ = false;  // still open: a later close tries again
    throw;
  }
}

void CtapHidDeviceBase::wink(const CallLimits& limits) { call(CTAPHID::WINK, {}, nullptr, {}, limits); }

std::string CtapHidDeviceBase::ping(std::string_view msg, const CallLimits& limits) {
  return call(CTAPHID::PING, msg, nullptr, {}, limits);
}

void CtapHidDeviceBase::lock(int lock_time, const CallLimits& limits) {
  if (lock_time < 0 || lock_time > 255) {
    throw std::out_of_range("lock_time " + std::to_string(lock_time) + " outside 0..255");
  }
  const char payload = static_cast<char>(lock_time);
  call(CTAPHID::LOCK, std::string_view(&payload, 1), nullptr, {}, limits);
}

std::uint8_t CtapHidDeviceBase::version() const {
  if (!u2fhid_version_) throw std::logic_error("no CTAPHID version: the interface made no handshake");
  return *u2fhid_version_;
}

std::uint8_t CtapHidDeviceBase::capabilities() const {
  if (!capabilities_) throw std::logic_error("no CTAPHID capabilities: the interface made no handshake");
  return *capabilities_;
}

std::string CtapHidDeviceBase::to_string() const { return "CtapHidDevice(" + descriptor_.path + ")"; }

bool CtapHidDevice::is_non_ctaphid_product(const std::optional<std::string>& product_name) {
  return product_name && (*product_name == DEBUG_PRODUCT_NAME || *product_name == BADGE_PRODUCT_NAME);
}

CtapHidDevice::CtapHidDevice(HidDescriptor descriptor, std::unique_ptr<CtapHidConnection> connection,
                             DeviceOptions options)
    : CtapHidDeviceBase(std::move(descriptor), std::move(connection), std::move(options)) {
  start(!is_non_ctaphid_product(this->descriptor().product_name));
}

std::unique_lock<std::recursive_timed_mutex> CtapHidDevice::acquire(const CallLimits& limits) {
  return lock_until(io_lock_, limits, "CTAPHID device " + descriptor().path);
}

void CtapHidDevice::closed(std::uint8_t) const {
  throw platform::OsError(EBADF, "CTAPHID device " + descriptor().path + " is closed");
}

// ---------------------------------------------------------------- listing

HidDescriptor describe(const platform::hid::HidDeviceInfo& info, bool debug_descriptors_only,
                       bool badge_descriptors_only) {
  if (debug_descriptors_only && badge_descriptors_only) {
    throw HidRefusal("debug_descriptors_only and badge_descriptors_only are mutually exclusive");
  }
  if (info.error != 0) throw platform::OsError(info.error, info.error_message);
  HidDescriptor d{info.path, info.vid, info.pid, info.report_size_in, info.report_size_out, {}, {}};
  if (!debug_descriptors_only && !badge_descriptors_only && info.usage_page == FIDO_USAGE_PAGE &&
      info.usage == FIDO_USAGE) {
    d.product_name = info.product_name;
    d.serial_number = info.serial_number;
    return d;
  }
  if (debug_descriptors_only && info.usage_page == FIDO_TALVENOR_USAGE_PAGE && info.usage == FIDO_TALVENOR_USAGE) {
    d.product_name = std::string(DEBUG_PRODUCT_NAME);
    d.serial_number = std::string(DEBUG_SERIAL_NUMBER);
    return d;
  }
  if (badge_descriptors_only && info.usage_page == FIDO_TALVENOR_USAGE_PAGE &&
      info.usage == FIDO_TALVENOR_USAGE_BADGE) {
    d.product_name = std::string(BADGE_PRODUCT_NAME);
    d.serial_number = std::string(BADGE_SERIAL_NUMBER);
    return d;
  }
  throw HidRefusal("Not a CTAP device");
}

HidDescriptor get_descriptor(platform::hid::HidBackend& backend, const std::string& path,
                             bool debug_descriptors_only, bool badge_descriptors_only) {
  if (debug_descriptors_only && badge_descriptors_only) {
    throw HidRefusal("debug_descriptors_only and badge_descriptors_only are mutually exclusive");
  }
  for (const auto& info : backend.enumerate()) {
    if (info.path == path) return describe(info, debug_descriptors_only, badge_descriptors_only);
  }
  throw platform::OsError(ENOENT, "No HID interface at " + path);
}

std::vector<HidDescriptor> list_descriptors(platform::hid::HidBackend& backend, bool debug_descriptors_only,
                                            bool badge_descriptors_only) {
  std::vector<HidDescriptor> out;
  for (const auto& info : backend.enumerate()) {
    try {
      out.push_back(describe(info, debug_descriptors_only, badge_descriptors_only));
      detail::log_debug(logger(), "Found CTAP device: " + info.path);
    } catch (const HidRefusal&) {
      // Not an interface of the requested kind: skipped without a word.
    } catch (const std::exception& e) {
      detail::log_debug(logger(), std::string("Failed reading HID descriptor: ") + e.what());
    }
  }
  return out;
}

std::unique_ptr<CtapHidConnection> open_connection(platform::hid::HidBackend& backend,
                                                   const HidDescriptor& descriptor) {
  return std::make_unique<FileCtapHidConnection>(backend.open(descriptor.path, descriptor.report_size_in),
                                                 descriptor);
}

DeviceListing list_devices(platform::hid::HidBackend& backend, bool debug_descriptors_only,
                           bool badge_descriptors_only, DeviceOptions options) {
  return DeviceListing(
      [&backend, debug_descriptors_only, badge_descriptors_only] {
        return list_descriptors(backend, debug_descriptors_only, badge_descriptors_only);
      },
      [&backend, options = std::move(options)](const HidDescriptor& d) {
        return open_on<CtapHidDevice>(backend, d, options);
      });
}

std::unique_ptr<CtapHidDevice> open_device(platform::hid::HidBackend& backend, const std::string& path,
                                           DeviceOptions options) {
  return open_on<CtapHidDevice>(backend, get_descriptor(backend, path), options);
}

}  // namespace talvenor::devices::fido_hid
