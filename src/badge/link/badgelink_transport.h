#pragma once

// Badge link transport: carries badge link frames to one badge, through a bridge's
// tunnel on one of its routes (or a silent link) or over the badge's own management
// HID interface on USB. Codes, errors and badge addressing; the two tunnel paths with
// their busy back-off; the badge tunnel with its receipt wait and relink; the bridge's
// relay-key information and installation.
//
// Paths, tunnels and relays take no lock: a tunnel serves one thread at a time, and
// every management request opens and closes its own session on the shared client.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/wire.h"
#include "core/clock.h"
#include "devices/protocol/mgmt_hid_frame.h"

namespace talvenor::devices {
class MgmtHidClient;
namespace fido_hid {
class CtapHidDeviceBase;
}
}  // namespace talvenor::devices
namespace talvenor::platform::hid {
class HidBackend;
}
namespace talvenor::bridge {
class BridgeService;
class MgmtChannel;
}  // namespace talvenor::bridge
namespace talvenor::badge {
class BadgeUsbMonitor;
struct DirectBadgeRecord;
}  // namespace talvenor::badge

namespace talvenor::badge::badgelink_transport {

using Bytes = badgelink::wire::Bytes;
using ByteView = badgelink::wire::ByteView;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.badgelink_transport";

// ---------------------------------------------------------------- codes
inline constexpr std::uint8_t OP_TUNNEL_SUB = 0x50;
inline constexpr std::uint8_t OP_BADGELINK_KEY_INSTALL = 0x51;
inline constexpr std::uint8_t OP_BADGELINK_BRIDGE_INFO = 0x52;

inline constexpr std::uint8_t TUNNEL_OP_BADGELINK = 0x20;
inline constexpr std::uint8_t TUNNEL_OP_BADGELINK_POLL = 0x21;

inline constexpr std::int64_t TUNNEL_CAP_BADGELINK = 0x200;
inline constexpr std::int64_t TUNNEL_CAP_RELAY_ENFORCE = 0x400;

inline constexpr std::uint8_t ST_OK = 0;
inline constexpr std::uint8_t ST_UNKNOWN_OP = 1;
inline constexpr std::uint8_t ST_BAD_PAYLOAD = 2;
inline constexpr std::uint8_t ST_BUSY = 3;
inline constexpr std::uint8_t ST_INTERNAL = 4;
inline constexpr std::uint8_t ST_PROCESSING = 5;
inline constexpr std::uint8_t TUNNEL_BUSY = 7;
inline constexpr std::uint8_t MGMT_STATUS_UNKNOWN_OP = 1;
inline constexpr std::uint8_t MGMT_STATUS_BUSY = 6;

// The transport compares these with bytes the management client passes on unchanged.
static_assert(ST_OK == devices::TUNNEL_SUB_STATUS_OK);
static_assert(ST_UNKNOWN_OP == devices::TUNNEL_SUB_STATUS_UNKNOWN_OP);
static_assert(ST_BAD_PAYLOAD == devices::TUNNEL_SUB_STATUS_BAD_PAYLOAD);
static_assert(ST_BUSY == devices::TUNNEL_SUB_STATUS_BUSY);
static_assert(ST_INTERNAL == devices::TUNNEL_SUB_STATUS_INTERNAL);
static_assert(ST_PROCESSING == devices::TUNNEL_SUB_STATUS_PROCESSING);
static_assert(TUNNEL_BUSY == devices::TUNNEL_BUSY);
static_assert(MGMT_STATUS_UNKNOWN_OP == devices::STATUS_UNKNOWN_OP);
static_assert(MGMT_STATUS_BUSY == devices::STATUS_BUSY);

inline constexpr int INSTALL_ACCEPTED = 0;
inline constexpr int INSTALL_REFUSED = 1;
inline constexpr int INSTALL_NO_ROUTE = 2;
inline constexpr int INSTALL_BUSY = 3;
extern const std::map<int, std::string> INSTALL_RESULTS;

inline constexpr int RELAY_NO_KEY = 0;
inline constexpr int RELAY_CONFIRMING = 1;
inline constexpr int RELAY_READY = 2;
extern const std::map<int, std::string> FAILURES;

inline constexpr std::int64_t TAG_IDENTITY = 1;
inline constexpr std::int64_t TAG_STATE = 2;
inline constexpr std::int64_t TAG_ROUTE = 3;
inline constexpr std::int64_t TAG_SESSION_PREFIX = 4;
inline constexpr std::int64_t TAG_LAST_FAILURE = 5;
inline constexpr std::int64_t TAG_DEVICE_CRED = 6;
inline constexpr std::size_t SESSION_PREFIX_LEN = 8;

inline constexpr double CLAIM_LIFETIME_SEC = 300.0;
inline constexpr double FRAME_TIMEOUT_SEC = 10.0;
inline constexpr double BUSY_WAIT_SEC = 2.0;
inline constexpr double SILENT_BUSY_WAIT_SEC = 10.0;
inline constexpr double BUSY_BACKOFF_SEC = 0.05;
inline constexpr double BUSY_BACKOFF_MAX_SEC = 0.25;
inline constexpr double CLAIM_POLL_SEC = 1.0;
inline constexpr int RELINK_AFTER_FAILURES = 2;
inline constexpr double INSTALL_CONFIRM_SEC = 2.0;
inline constexpr double INSTALL_POLL_SEC = 0.05;

// ---------------------------------------------------------------- errors
#define TALVENOR_TRANSPORT_ERROR(Name, Base)                                   \
  class Name : public Base {                                                   \
   public:                                                                     \
    static constexpr std::string_view NAME = #Name;                            \
    explicit Name(std::string message = {}, std::string detail = {})           \
        : Base(NAME, std::move(message), std::move(detail)) {}                 \
    std::string_view class_name() const noexcept override { return NAME; }     \
                                                                               \
   protected:                                                                  \
    Name(std::string_view own_name, std::string message, std::string detail)   \
        : Base(own_name, std::move(message), std::move(detail)) {}             \
  }

TALVENOR_TRANSPORT_ERROR(BadgeTransportError, badgelink::BadgeLinkError);
TALVENOR_TRANSPORT_ERROR(BadgeNotCapable, BadgeTransportError);
TALVENOR_TRANSPORT_ERROR(BridgeNotCapable, BadgeTransportError);
TALVENOR_TRANSPORT_ERROR(BadgeBusy, BadgeTransportError);

#undef TALVENOR_TRANSPORT_ERROR

// The error a badge's refusal with `bl_status` stands for; returned, not thrown.
std::exception_ptr refusal(int bl_status);

// ---------------------------------------------------------------- addressing
// A MAC as text (separators ":" and "-" anywhere) or as raw bytes; an absent one is
// the "expected a MAC" case.
using MacArg = std::variant<std::monostate, std::string, Bytes>;

// The 6 address bytes in the order given; std::invalid_argument "expected a MAC",
// "a MAC is 6 bytes" or the hexadecimal reader's error.
Bytes mac_bytes(const MacArg& mac);
// The smaller of the address and its reversal: one key whichever order a source uses.
Bytes mac_key(const MacArg& mac);
// mac_key of raw address bytes into `out`, reusing its storage; false (out untouched)
// where mac_key would refuse them.
bool mac_key_into(ByteView raw, Bytes& out);
// The same for MAC text.
bool mac_text_key_into(std::string_view text, Bytes& out);
// Never throws for a malformed address: it matches nothing.
bool same_badge(const MacArg& a, const MacArg& b);
// The first connected record naming the badge, in either byte order.
const devices::RouteInfo* find_route(const std::vector<devices::RouteInfo>* routes, const MacArg& mac);
const devices::SlotInfo* find_route(const std::vector<devices::SlotInfo>* slots, const MacArg& mac);
// First 16 hexadecimal digits of the SHA-256 of `identity`.
std::string fingerprint(ByteView identity);
// Lower-case hexadecimal of bytes.
std::string hex_of(ByteView b);
Bytes bytes_of(std::string_view s);

// ---------------------------------------------------------------- paths
struct SubAnswer {
  int status = 0;
  Bytes body;
};

// The byte path over which one tunnel reaches one badge.
class TunnelPath {
 public:
  virtual ~TunnelPath() = default;
  virtual SubAnswer sub_call(int op, const Bytes& payload, double timeout) = 0;
  virtual void close() {}
  virtual std::string label() const { return "?"; }
  virtual double busy_wait() const { return BUSY_WAIT_SEC; }
  // An exchange under way ends, as out of time, once `cancelled` answers true
  // (where the path can wake its wait).
  virtual void set_cancel(std::function<bool()> /*cancelled*/) {}
};

// The busy state of one sub-call: sleeps 0.05, 0.075, ... up to 0.25 s within a window
// that never outlasts the call's deadline (seconds on `clock`'s monotonic time).
class BusyWait {
 public:
  BusyWait(double wait, double deadline, const core::Clock& clock, core::Sleeper& sleeper);
  // Records a busy answer; true after a pause when the window still has time.
  bool again();
  bool seen() const noexcept { return seen_; }

 private:
  const core::Clock& clock_;
  core::Sleeper& sleeper_;
  double until_;
  double backoff_ = BUSY_BACKOFF_SEC;
  bool seen_ = false;
};

struct PathTiming {
  const core::Clock* clock = nullptr;  // the system clock when null
  core::Sleeper* sleeper = nullptr;    // the system sleeper when null
};

using BridgeRoute = std::variant<devices::RouteInfo, devices::SlotInfo>;
using ClientPtr = std::shared_ptr<devices::MgmtHidClient>;

// Through a bridge to a badge on one of its routes, or on a silent link (a slot record
// of an extended slot). The bridge's client is shared and never closed here.
class BridgeTunnelPath final : public TunnelPath {
 public:
  BridgeTunnelPath(ClientPtr client, const BridgeRoute& route, double busy_wait = BUSY_WAIT_SEC,
                   PathTiming timing = {});

  SubAnswer sub_call(int op, const Bytes& payload, double timeout) override;
  std::string label() const override { return label_; }
  double busy_wait() const override { return busy_wait_; }
  void set_cancel(std::function<bool()> cancelled) override { cancelled_ = std::move(cancelled); }
  const std::optional<BridgeRoute>& route() const noexcept { return route_; }
  bool extended() const noexcept { return extended_; }

 private:
  BridgeRoute current_route(double timeout);

  ClientPtr client_;
  Bytes mac_;
  std::optional<BridgeRoute> route_;
  double busy_wait_;
  bool extended_;
  std::string label_;
  const core::Clock& clock_;
  core::Sleeper& sleeper_;
  std::function<bool()> cancelled_;
};

// Over the badge's own management interface: operation 0x50 carrying
// op, request id (LE16), 0, payload; answered op, request id, sub-status, body.
class UsbTunnelPath final : public TunnelPath {
 public:
  static constexpr std::string_view LABEL = "USB";

  explicit UsbTunnelPath(ClientPtr client, bool owns_client = true, PathTiming timing = {});
  ~UsbTunnelPath() override;

  SubAnswer sub_call(int op, const Bytes& payload, double timeout) override;
  // Closes an owned client once; a failing close is logged, not raised.
  void close() override;
  std::string label() const override { return std::string(LABEL); }
  std::uint16_t req_id() const noexcept { return req_id_; }

 private:
  ClientPtr client_;
  bool owns_;
  std::uint16_t req_id_ = 0;
  const core::Clock& clock_;
  core::Sleeper& sleeper_;
};

// ---------------------------------------------------------------- tunnel
class BadgeTunnel;
using Relink = std::function<std::unique_ptr<BadgeTunnel>()>;

struct TunnelOptions {
  std::optional<double> claim_deadline;  // seconds on the tunnel's clock
  std::optional<double> deadline;        // overall deadline of every operation
  double frame_timeout = FRAME_TIMEOUT_SEC;
  std::optional<double> poll_interval;  // CLAIM_POLL_SEC when absent
  core::Sleeper* sleeper = nullptr;     // the system sleeper when null
  const core::Clock* clock = nullptr;   // the system clock when null
};

// The badge link transport handed to the badge link layers: one frame in, the badge's
// answer out, with the receipt wait and relink. One thread at a time.
class BadgeTunnel {
 public:
  explicit BadgeTunnel(std::unique_ptr<TunnelPath> path, TunnelOptions options = {});
  BadgeTunnel(const BadgeTunnel&) = delete;
  BadgeTunnel& operator=(const BadgeTunnel&) = delete;

  // None: the badge took the frame without answering (no claim deadline), or no
  // receipt came before the claim deadline (claim_timed_out() then true).
  std::optional<Bytes> operator()(ByteView frame);
  // A pending answer (a release receipt); empty when nothing is pending.
  Bytes poll();
  void close();
  std::string label() const;
  bool claim_timed_out() const noexcept { return claim_timed_out_; }

  // Keeps a receipt a probe took from the badge, for the next poll.
  void keep_receipt(Bytes receipt);
  bool has_kept_receipt() const noexcept { return kept_receipt_.has_value(); }
  // Moves the path out; the tunnel is then empty and closes nothing.
  std::unique_ptr<TunnelPath> release_path() noexcept { return std::move(path_); }
  TunnelPath* path() const noexcept { return path_.get(); }

  // Continues over `fresh`'s path and closes the old one.
  void _take_link(std::unique_ptr<BadgeTunnel> fresh) { take_link(std::move(fresh)); }

  Relink relink;
  // The receipt wait ends, as at its deadline, once this answers true; so does
  // an exchange under way on a path that can wake its wait.
  std::function<bool()> cancelled;
  std::optional<std::string> bridge_id;

 private:
  double timeout() const;
  Bytes op(int op, const Bytes& payload);
  std::optional<Bytes> await_receipt();
  void take_link(std::unique_ptr<BadgeTunnel> fresh);

  std::unique_ptr<TunnelPath> path_;
  TunnelOptions options_;
  core::Sleeper& sleeper_;
  const core::Clock& clock_;
  bool claim_timed_out_ = false;
  std::optional<Bytes> kept_receipt_;
};

// The badge link layers' transport over a tunnel its owner keeps alive.
std::function<std::optional<Bytes>(const Bytes&)> as_transport(BadgeTunnel& tunnel);

// ---------------------------------------------------------------- relay
struct BridgeInfo {
  Bytes identity;
  int state = 0;
  std::optional<Bytes> route;
  std::optional<Bytes> session_prefix;
  int last_failure = 0;
  std::optional<Bytes> device_cred;

  // The text of last_failure, or "code N".
  std::string failure() const;
  friend bool operator==(const BridgeInfo&, const BridgeInfo&) = default;
};

// WireFormatError or CryptoError for a malformed record.
BridgeInfo parse_bridge_info(ByteView payload);

// One bridge's relay-key operations over its shared client (never closed here).
class BridgeRelay {
 public:
  BridgeRelay(ClientPtr client, std::optional<std::string> bridge_id, PathTiming timing = {});

  // None when the bridge does not know the information operation.
  std::optional<BridgeInfo> info(double timeout = 1.0);
  // The key the relay key is sealed to: the identity's 65 bytes, checked.
  static Bytes wrap_key(const BridgeInfo& info);
  // True once the bridge reports the key confirmed by the badge; false after one
  // warning on refusal, drop or time-out.
  bool install(ByteView frame, std::optional<double> deadline = std::nullopt);

  const std::optional<std::string>& bridge_id() const noexcept { return bridge_id_; }

 private:
  Bytes call(int op, ByteView payload, double timeout);

  ClientPtr client_;
  std::optional<std::string> bridge_id_;
  const core::Clock& clock_;
  core::Sleeper& sleeper_;
};

// ---------------------------------------------------------------- bindings and USB

using HidDevicePtr = std::shared_ptr<devices::fido_hid::CtapHidDeviceBase>;

// The module's state: the bound services (weak: a gone object reads as unbound) and
// the USB busy memory. Readers take one atomic load; attach writes under the lock.
struct TransportState {
  std::mutex registry_lock;  // serialises attach; never held with usb_busy_lock
  std::atomic<std::weak_ptr<bridge::BridgeService>> bridge_service;
  std::atomic<std::weak_ptr<BadgeUsbMonitor>> usb_monitor;
  std::mutex usb_busy_lock;  // guards usb_busy_at only
  std::map<Bytes, double> usb_busy_at;  // mac_key -> monotonic seconds
  // Injected collaborators; the process's defaults when null.
  platform::hid::HidBackend* backend = nullptr;  // hidraw
  bridge::MgmtChannel* mgmt = nullptr;           // the process's management channel
  const core::Clock* clock = nullptr;
  core::Sleeper* sleeper = nullptr;
};

TransportState& state();

// Puts `replacement` in place of the module's state for its lifetime.
class ScopedTransportState {
 public:
  explicit ScopedTransportState(TransportState& replacement);
  ~ScopedTransportState();
  ScopedTransportState(const ScopedTransportState&) = delete;
  ScopedTransportState& operator=(const ScopedTransportState&) = delete;

 private:
  TransportState* previous_;
};

// A null argument leaves that binding as it was.
void attach(std::shared_ptr<bridge::BridgeService> bridge_service = nullptr,
            std::shared_ptr<BadgeUsbMonitor> usb_monitor = nullptr);

struct BridgePair {
  HidDevicePtr hid;
  std::optional<std::string> bridge_id;
};

// The bound bridge service's bridges that have a HID device, in order.
std::vector<BridgePair> connected_bridges();
// The bridge's shared management client; the channel's errors pass unchanged.
ClientPtr mgmt_client(const devices::fido_hid::CtapHidDeviceBase& hid_device);
// The path of the bridge's HID interface.
Bytes bridge_key(const devices::fido_hid::CtapHidDeviceBase& hid_device);
Bytes bridge_key(const Bytes& path);

// A new client on the badge interface at `path`, barrier-drained; none when no badge
// interface has that path. Every enumerated device is closed on every path.
ClientPtr open_usb_client(const std::string& path);
std::vector<DirectBadgeRecord> usb_records();
std::vector<Bytes> usb_badges();
bool on_usb(const MacArg& mac);
// A tunnel over the badge's USB interface; with `probe`, a receipt poll first (a
// receipt it takes is kept for the tunnel's first poll). None on every failure.
std::unique_ptr<BadgeTunnel> usb_tunnel(const Bytes& mac, std::optional<double> claim_deadline, bool probe = true,
                                        double frame_timeout = FRAME_TIMEOUT_SEC);
bool usb_was_busy(const MacArg& mac, double within = 10.0);
bool badge_on_a_bridge(const MacArg& mac);
std::unique_ptr<BadgeTunnel> usb_transport_for(const MacArg& mac, double frame_timeout = FRAME_TIMEOUT_SEC);

// ---------------------------------------------------------------- selection

// USB when the badge is plugged in and answers the probe, else the first bridge that
// has it connected (provided it advertises badge link); none otherwise.
std::unique_ptr<BadgeTunnel> badge_transport_for(const MacArg& mac,
                                                 std::optional<double> claim_deadline = std::nullopt);
// Badges the bridges hold on silent links that advertise badge link, once per bridge.
std::vector<Bytes> silent_holds();
std::unique_ptr<BadgeTunnel> silent_transport_for(const MacArg& mac, double busy_wait = SILENT_BUSY_WAIT_SEC);

// Monotonic seconds of a clock.
double mono_s(const core::Clock& clock);
// Sleeps `seconds`, rounded up to whole nanoseconds so that a sliver of time left
// still moves the clock on.
void pause_s(core::Sleeper& sleeper, double seconds);

}  // namespace talvenor::badge::badgelink_transport
