#pragma once

// FIDO HID transport, badge-aware variant: the HID vocabulary both CTAP HID
// transports share (usage pairs, HidDescriptor, the report-connection
// contract, the report-descriptor scanner), the CTAPHID framing engine, and
// CtapHidDevice with one re-entrant lock per device.
//
//   platform::hid::LinuxHidBackend hid;
//   auto keys = fido_hid::list_devices(hid);            // FIDO authenticators
//   while (auto dev = keys.next()) dev->ping();
//
// Security keys speak CTAPHID; the maker's debug and badge debug interfaces
// (vendor page 0xF1DC) are listed as devices too, but nothing is sent to them.
// Packets are logged with channel, command and length only: CTAP messages may
// carry secrets.

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/protocol/ctap2_client.h"
#include "platform/hid.h"

namespace talvenor::core::logging {
class Logger;
}

namespace talvenor::devices::fido_hid {

// ---------------------------------------------------------------- HID vocabulary

inline constexpr std::uint16_t FIDO_USAGE_PAGE = 0xF1D0;
inline constexpr std::uint16_t FIDO_USAGE = 0x01;
inline constexpr std::uint16_t FIDO_TALVENOR_USAGE_PAGE = 0xF1DC;
inline constexpr std::uint16_t FIDO_TALVENOR_USAGE = 0x01;
inline constexpr std::uint16_t FIDO_TALVENOR_USAGE_BADGE = 0x02;

// Short-item prefix: tag and type in the key bits, the size code in the rest.
inline constexpr std::uint8_t REPORT_DESCRIPTOR_KEY_MASK = 0xFC;
inline constexpr std::uint8_t SIZE_MASK = 0x03;
inline constexpr std::uint8_t INPUT_ITEM = 0x80;
inline constexpr std::uint8_t OUTPUT_ITEM = 0x90;
inline constexpr std::uint8_t COLLECTION_ITEM = 0xA0;
inline constexpr std::uint8_t REPORT_COUNT = 0x94;
inline constexpr std::uint8_t REPORT_SIZE = 0x74;
inline constexpr std::uint8_t USAGE_PAGE = 0x04;
inline constexpr std::uint8_t USAGE = 0x08;

// Identity of the two maker interfaces.
inline constexpr std::string_view DEBUG_PRODUCT_NAME = "Talvenor Debug HID Device";
inline constexpr std::string_view DEBUG_SERIAL_NUMBER = "TALVENOR_DEBUG";
inline constexpr std::string_view BADGE_PRODUCT_NAME = "Talvenor Badge Debug HID";
inline constexpr std::string_view BADGE_SERIAL_NUMBER = "TALVENOR_BADGE";

// One HID interface. Report sizes exclude the report-ID byte.
struct HidDescriptor {
  std::string path;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::size_t report_size_in = 0;
  std::size_t report_size_out = 0;
  std::optional<std::string> product_name;
  std::optional<std::string> serial_number;
  auto operator<=>(const HidDescriptor&) const = default;
};

// An interface this transport refuses, or filters that cannot go together.
class HidRefusal : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Report sizes in bytes; absent when the scan did not reach the item.
struct ReportSizes {
  std::optional<std::uint64_t> max_input_size;
  std::optional<std::uint64_t> max_output_size;
  bool operator==(const ReportSizes&) const = default;
};

// Scans a raw report descriptor for the usage pair and the first input and
// output report sizes; HidRefusal "Not a FIDO device" unless it finds all four
// and the pair is the FIDO one. Cut-off items are completed with zero bytes.
ReportSizes parse_report_descriptor(std::string_view data);

// An open HID interface that moves single reports (no report-ID byte).
class CtapHidConnection {
 public:
  virtual ~CtapHidConnection() = default;
  // The next input report: report_size_in bytes. TimeoutError at `deadline`;
  // OsError(ECANCELED) on close or a stop request.
  virtual std::string read_packet(const platform::hid::Deadline& deadline = std::nullopt,
                                  std::stop_token stop = {}) = 0;
  // One output report, already padded by the caller. TimeoutError at `deadline`;
  // OsError(ECANCELED) on close or a stop request.
  virtual void write_packet(std::string_view data, const platform::hid::Deadline& deadline = std::nullopt,
                            std::stop_token stop = {}) = 0;
  // Idempotent; wakes a read in flight.
  virtual void close() = 0;
};

// The HID layer's report connection under this contract. Short transfers fail
// with the transport's own texts.
class FileCtapHidConnection : public CtapHidConnection {
 public:
  FileCtapHidConnection(std::unique_ptr<platform::hid::ReportConnection> connection,
                        HidDescriptor descriptor);
  std::string read_packet(const platform::hid::Deadline& deadline = std::nullopt,
                          std::stop_token stop = {}) override;
  void write_packet(std::string_view data, const platform::hid::Deadline& deadline = std::nullopt,
                    std::stop_token stop = {}) override;
  void close() override;
  const HidDescriptor& descriptor() const noexcept { return descriptor_; }

 private:
  std::unique_ptr<platform::hid::ReportConnection> connection_;
  HidDescriptor descriptor_;
};

// ---------------------------------------------------------------- CTAPHID

namespace CTAPHID {
inline constexpr std::uint8_t PING = 0x01;
inline constexpr std::uint8_t MSG = 0x03;
inline constexpr std::uint8_t LOCK = 0x04;
inline constexpr std::uint8_t INIT = 0x06;
inline constexpr std::uint8_t WINK = 0x08;
inline constexpr std::uint8_t CBOR = 0x10;
inline constexpr std::uint8_t CANCEL = 0x11;
inline constexpr std::uint8_t ERROR = 0x3F;
inline constexpr std::uint8_t KEEPALIVE = 0x3B;
inline constexpr std::uint8_t VENDOR_FIRST = 0x40;
}  // namespace CTAPHID

struct Capability {
  std::uint8_t value;
  constexpr bool supported(std::uint8_t flags) const noexcept { return (flags & value) != 0; }
  constexpr operator std::uint8_t() const noexcept { return value; }
};
namespace CAPABILITY {
inline constexpr Capability WINK{0x01};
inline constexpr Capability LOCK{0x02};
inline constexpr Capability CBOR{0x04};
inline constexpr Capability NMSG{0x08};
}  // namespace CAPABILITY

inline constexpr std::uint8_t TYPE_INIT = 0x80;
inline constexpr int INIT_ATTEMPTS = 3;
inline constexpr int MAX_FOREIGN_PACKETS = 64;
inline constexpr std::uint32_t BROADCAST_CHANNEL = 0xFFFFFFFF;
inline constexpr std::size_t MAX_PAYLOAD = 0xFFFF;
inline constexpr std::size_t INIT_NONCE_SIZE = 8;
// A read that sees no report for this long fails, unless the call has a deadline.
inline constexpr std::chrono::milliseconds DEFAULT_READ_TIMEOUT{30000};

// The answer did not come among the packets an exchange may skip.
class CtapHidNoAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A reply that breaks the framing ("Wrong sequence number"), a wrong INIT
// nonce, or an INIT answer too short to unpack.
class CtapHidProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lower-case hexadecimal, two digits per byte.
std::string b2a_hex(std::string_view data);

namespace detail {
// Log lines go through these (fido_hid_log.cpp): the logger of that name.
core::logging::Logger* transport_logger(const char* name);
bool debug_enabled(core::logging::Logger* log);
void log_debug(core::logging::Logger* log, const std::string& message);
void log_warning(core::logging::Logger* log, const std::string& message);
}  // namespace detail

using Nonce = std::array<std::uint8_t, INIT_NONCE_SIZE>;
// Source of INIT nonces; the kernel's random source unless a test sets one.
using NonceSource = std::function<Nonce()>;
Nonce random_nonce();

struct DeviceOptions {
  NonceSource nonce = random_nonce;
  std::chrono::milliseconds read_timeout = DEFAULT_READ_TIMEOUT;
};

// One CTAPHID exchange on an open connection: frames the request, gathers the
// answer. Shared by both transports; the caller holds its lock.
struct Exchange {
  CtapHidConnection& connection;
  std::size_t packet_size;  // report_size_out
  std::uint32_t channel;
  std::uint8_t cmd;
  std::string_view data;
  const CancelEvent* event = nullptr;
  const OnKeepalive* on_keepalive = nullptr;
  const CallLimits* limits = nullptr;
  std::chrono::milliseconds read_timeout = DEFAULT_READ_TIMEOUT;
  core::logging::Logger* log = nullptr;
  // Set once the first packet of the request went out.
  bool request_written = false;

  std::string run();
};

// Reads and drops every report already queued on `connection` (at most
// `limit`), so an answer left over by a failed exchange, or a report of the wrong
// length, cannot answer or fail the next. Returns how many of the dropped reports
// were of the wrong length; other read failures propagate.
std::size_t discard_queued(CtapHidConnection& connection, std::size_t limit = 4096);

// The deadline of the next read: the call's own, else now plus `read_timeout`.
platform::hid::Deadline read_deadline(const CallLimits* limits, std::chrono::milliseconds read_timeout);

// The 17-byte INIT answer after its nonce check.
struct InitAnswer {
  std::uint32_t channel;
  std::uint8_t version;
  std::array<std::uint8_t, 3> device_version;
  std::uint8_t capabilities;
};
// Checks the nonce ("Wrong nonce") and unpacks the 9 bytes after it.
InitAnswer parse_init_answer(std::string_view answer, const Nonce& nonce);

// ---------------------------------------------------------------- device

// What both transports' devices share: the handshake, the exchange with its
// flush of stale and malformed reports before each request, and the plain commands. The lock and the closed
// device's error are the transport's.
class CtapHidDeviceBase : public CtapDevice {
 public:
  ~CtapHidDeviceBase() override;

  std::string call(std::uint8_t cmd, std::string_view data = {}, const CancelEvent* event = nullptr,
                   const OnKeepalive& on_keepalive = {}, const CallLimits& limits = {}) override;
  // Closes the connection once; takes no lock and wakes an exchange in flight.
  void close() override;
  const HidDescriptor& descriptor() const override { return descriptor_; }
  std::optional<std::uint8_t> capability_flags() const noexcept override { return capabilities_; }

  void wink(const CallLimits& limits = {});
  std::string ping(std::string_view msg = "Hello FIDO", const CallLimits& limits = {});
  // lock_time 0..255 seconds; std::out_of_range otherwise, before anything else.
  void lock(int lock_time = 10, const CallLimits& limits = {});

  // std::logic_error on an interface that made no handshake.
  std::uint8_t version() const;
  std::uint8_t capabilities() const;
  std::array<std::uint8_t, 3> device_version() const noexcept { return device_version_; }
  const std::optional<std::string>& product_name() const noexcept { return descriptor_.product_name; }
  const std::optional<std::string>& serial_number() const noexcept { return descriptor_.serial_number; }
  std::uint32_t channel_id() const noexcept { return channel_id_; }
  // "CtapHidDevice(<path>)"
  std::string to_string() const;

 protected:
  CtapHidDeviceBase(HidDescriptor descriptor, std::unique_ptr<CtapHidConnection> connection,
                    DeviceOptions options);
  // Run by the transport's constructor: the INIT handshake, up to three
  // attempts under the transport's lock, unless `speaks_ctaphid` is false.
  // A failure closes the connection and propagates.
  void start(bool speaks_ctaphid);
  // The transport's lock for one exchange, waited for until the deadline.
  virtual std::unique_lock<std::recursive_timed_mutex> acquire(const CallLimits& limits) = 0;
  // The error of a call on a closed device.
  [[noreturn]] virtual void closed(std::uint8_t cmd) const = 0;
  // The open connection, or nullptr once closed. It stays alive until the
  // device goes: an exchange racing close() meets a closed connection.
  CtapHidConnection* current_connection() const noexcept;
  std::shared_ptr<CtapHidConnection> shared_connection() const;
  core::logging::Logger* log_ = nullptr;

 private:
  HidDescriptor descriptor_;
  std::shared_ptr<CtapHidConnection> connection_;  // set at construction, never replaced
  std::atomic<bool> closed_{false};
  DeviceOptions options_;
  std::uint32_t channel_id_ = BROADCAST_CHANNEL;
  std::optional<std::uint8_t> u2fhid_version_;
  std::optional<std::uint8_t> capabilities_;
  std::array<std::uint8_t, 3> device_version_{0, 0, 0};
};

// Locks the transport's mutex until `deadline`, or for as long as it takes;
// TimeoutError when the deadline passes first.
std::unique_lock<std::recursive_timed_mutex> lock_until(std::recursive_timed_mutex& mutex, const CallLimits& limits,
                                                        std::string_view what);

class CtapHidDevice final : public CtapHidDeviceBase {
 public:
  CtapHidDevice(HidDescriptor descriptor, std::unique_ptr<CtapHidConnection> connection,
                DeviceOptions options = {});

  // Holds the device's lock for a sequence of exchanges; re-entrant.
  class Exclusive {
   public:
    CtapHidDevice& device() noexcept { return device_; }
    CtapHidDevice* operator->() noexcept { return &device_; }

   private:
    friend class CtapHidDevice;
    explicit Exclusive(CtapHidDevice& device) : device_(device), lock_(device.io_lock_) {}
    CtapHidDevice& device_;
    std::unique_lock<std::recursive_timed_mutex> lock_;
  };
  Exclusive exclusive() { return Exclusive(*this); }

  // The two maker interfaces by product name; nothing is exchanged with them.
  static bool is_non_ctaphid_product(const std::optional<std::string>& product_name);

 private:
  std::unique_lock<std::recursive_timed_mutex> acquire(const CallLimits& limits) override;
  [[noreturn]] void closed(std::uint8_t cmd) const override;

  std::recursive_timed_mutex io_lock_;  // one exchange at a time on this device
};

// ---------------------------------------------------------------- listing

// Classifies one enumerated node: the FIDO pair with both filters off, the
// maker debug pair with `debug_descriptors_only`, the badge pair with
// `badge_descriptors_only`. HidRefusal otherwise ("Not a CTAP device", or the
// two filters together); OsError when the node could not be read.
HidDescriptor describe(const platform::hid::HidDeviceInfo& info, bool debug_descriptors_only,
                       bool badge_descriptors_only);

// The descriptor of one path; OsError(ENOENT) when no node has it.
HidDescriptor get_descriptor(platform::hid::HidBackend& backend, const std::string& path,
                             bool debug_descriptors_only = false, bool badge_descriptors_only = false);
// Every admitted interface, in enumeration order; refusals are skipped silently,
// nodes that could not be read with a debug line.
std::vector<HidDescriptor> list_descriptors(platform::hid::HidBackend& backend,
                                            bool debug_descriptors_only = false,
                                            bool badge_descriptors_only = false);
std::unique_ptr<CtapHidConnection> open_connection(platform::hid::HidBackend& backend,
                                                   const HidDescriptor& descriptor);

// Devices of a listing, opened one at a time as next() asks; descriptors are
// read at the first next(). A failure ends the listing at the request that
// met it; devices handed out before belong to the caller.
template <class Device>
class LazyListing {
 public:
  using Lister = std::function<std::vector<HidDescriptor>()>;
  using Opener = std::function<std::unique_ptr<Device>(const HidDescriptor&)>;
  LazyListing(Lister lister, Opener opener) : lister_(std::move(lister)), opener_(std::move(opener)) {}

  // nullptr once every descriptor was visited, or after a failure.
  std::unique_ptr<Device> next() {
    if (failed_) return nullptr;
    try {
      if (!descriptors_) descriptors_ = lister_();
      if (position_ >= descriptors_->size()) return nullptr;
      return opener_((*descriptors_)[position_++]);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

 private:
  Lister lister_;
  Opener opener_;
  std::optional<std::vector<HidDescriptor>> descriptors_;
  std::size_t position_ = 0;
  bool failed_ = false;
};
using DeviceListing = LazyListing<CtapHidDevice>;

// A device of either transport on a descriptor's interface, over a new connection.
template <class Device>
std::unique_ptr<Device> open_on(platform::hid::HidBackend& backend, const HidDescriptor& descriptor,
                                const DeviceOptions& options) {
  return std::make_unique<Device>(descriptor, open_connection(backend, descriptor), options);
}

DeviceListing list_devices(platform::hid::HidBackend& backend, bool debug_descriptors_only = false,
                           bool badge_descriptors_only = false, DeviceOptions options = {});
// The FIDO authenticator at `path`, opened and initialised.
std::unique_ptr<CtapHidDevice> open_device(platform::hid::HidBackend& backend, const std::string& path,
                                           DeviceOptions options = {});

}  // namespace talvenor::devices::fido_hid
