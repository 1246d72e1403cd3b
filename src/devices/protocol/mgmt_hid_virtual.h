#pragma once

// Virtual bridge and badge: an in-process bridge that answers the management HID
// protocol, version 2, one OUT report at a time, with simulated badges behind its
// connection slots; and a report connection over it, so that code written against the
// management client runs without hardware.
//
// VirtualBadge answers the badge tunnel sub-protocol (ping, information, fill, sleep
// with keepalives, custom commands) with busy, latency and injected-failure behaviour.
//
// VirtualBridge keeps six protocol sessions, one shared big buffer for long requests
// and responses, the slot tables (two legacy slots and a bank of extended slots), one
// tunnel exchange in flight, and the advertisement ring (ADV_INFO, ADV_READ,
// ADV_PAYLOAD, ADV_RESET) whose every change is announced with a push frame. Every OUT report is handled in the writer's thread
// under the bridge's lock; tunnelled badge requests run on one worker thread per slot
// number ("vbridge-slot<N>"), outside that lock.
//
// Byte strings travel in std::string, as in the frame codec. Misuse by the owner raises
// std::invalid_argument with a fixed text; a field that does not fit its wire width
// raises std::out_of_range (nothing wraps); protocol errors are answered with status
// codes in the reply.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/threads.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "platform/hid.h"

namespace talvenor::devices {

class MgmtHidClient;
class VirtualReplyQueue;
struct MgmtHidClientOptions;

// A badge's tunnel response buffer; max_blob and fill_response_cap default to this
// minus the sub-protocol header.
inline constexpr std::int64_t TUNNEL_RESPONSE_BUF_SIZE = 1024;
// Longest sleep slice between two keepalives of one SLEEP.
inline constexpr std::int64_t KEEPALIVE_INTERVAL_MS = 200;
// Cap on the duration of one SLEEP.
inline constexpr std::int64_t SLEEP_MAX_MS = 10000;
inline constexpr std::int64_t DEFAULT_BADGE_CAPS =
    TUNNEL_CAP_V1 | TUNNEL_CAP_PING | TUNNEL_CAP_GET_INFO | TUNNEL_CAP_GET_TALVENOR_INFO |
    TUNNEL_CAP_CUSTOM_CMD | TUNNEL_CAP_FILL | TUNNEL_CAP_KEEPALIVE | TUNNEL_CAP_SLEEP;

// Largest declared request length assembled in a session's own buffer.
inline constexpr std::size_t INLINE_BUF_SIZE = 64;
// Size of the big buffer of a hardware bridge; no length is compared with it here.
inline constexpr std::size_t BIG_BUF_SIZE = 7000;
// A tunnel request without response or keepalive for longer than this times out.
inline constexpr std::int64_t TUNNEL_TIMEOUT_MS = 3000;

inline constexpr std::string_view VIRTUAL_LOGGER_NAME = "talvenor.mgmt_hid_virtual";

// The clock's monotonic time in whole milliseconds.
std::int64_t now_ms(const core::Clock& clock = core::system_clock());

// Takes one keepalive blob; its result is ignored.
using KeepaliveCallback = std::function<void(const std::string& blob)>;
// Takes the CUSTOM_CMD request payload and returns the reply payload.
using CustomCmdHandler = std::function<std::string(const std::string& payload)>;

// Badge link tunnel sub-operations the badge answers through its handler.
inline constexpr std::uint8_t TUNNEL_OP_BADGELINK_FRAME = 0x20;
inline constexpr std::uint8_t TUNNEL_OP_BADGELINK_RECEIPT_POLL = 0x21;

// A badge link handler's answer: a sub-status and the answer body (for BAD_PAYLOAD,
// the body's first byte is the badge link status).
struct BadgeLinkAnswer {
  std::uint8_t status = TUNNEL_SUB_STATUS_OK;
  std::string body;
  static BadgeLinkAnswer reply(std::string body) { return {TUNNEL_SUB_STATUS_OK, std::move(body)}; }
  static BadgeLinkAnswer refused(std::uint8_t bl_status) {
    return {TUNNEL_SUB_STATUS_BAD_PAYLOAD, std::string(1, static_cast<char>(bl_status))};
  }
  static BadgeLinkAnswer with_status(std::uint8_t status) { return {status, {}}; }
};
// Takes the sub-operation (frame or receipt poll) and its payload.
using BadgeLinkHandler = std::function<BadgeLinkAnswer(std::uint8_t op, const std::string& payload)>;

// The public fields of a badge, in order. Build with designated initializers:
//   VirtualBadge badge({.mac = mac, .latency_ms = 0});
struct VirtualBadgeFields {
  std::string mac;  // exactly 6 bytes
  std::string name = "VirtualBadge";
  std::int64_t caps = DEFAULT_BADGE_CAPS;
  std::int64_t proto_version = 2;
  std::int64_t max_blob = TUNNEL_RESPONSE_BUF_SIZE - TUNNEL_SUB_HDR_SIZE;
  std::int64_t addr_type = 1;
  std::int64_t family = 2;
  std::int64_t rssi_dbm = -45;
  std::int64_t latency_ms = 5;  // slept before every accepted request; 0 or less: none
  bool connected = true;
  std::int64_t fill_response_cap = TUNNEL_RESPONSE_BUF_SIZE - TUNNEL_SUB_HDR_SIZE;
  CustomCmdHandler custom_cmd_handler;  // empty: CUSTOM_CMD answers an empty payload
  BadgeLinkHandler badgelink_handler;   // empty: the badge link ops answer UNKNOWN_OP
  bool drop_keepalives = false;
  bool fail_next_with_internal = false;  // one shot: the next request answers INTERNAL
  // The device-information map GET_TALVENOR_INFO answers (CBOR); the empty map by default.
  std::string talvenor_info = std::string(1, '\xA0');
  // Whether advertise_badges() puts this badge in its bridge's ring, and the AD
  // structures it advertises (empty: its name as the complete local name).
  bool advertising = true;
  std::string adv_payload;
};

// One simulated badge behind a bridge's tunnel. It takes one request blob and returns
// one reply blob; it knows nothing of the bridge and never logs. Every setting may be
// changed from any thread at any time and applies from the next read.
class VirtualBadge {
 public:
  // std::invalid_argument "mac must be 6 bytes, got N" for another length. The clock
  // and the sleeper time the latency and SLEEP; both must outlive the badge.
  explicit VirtualBadge(VirtualBadgeFields fields,
                        const core::Clock& clock = core::system_clock(),
                        core::Sleeper& sleeper = core::system_sleeper());
  VirtualBadge(const VirtualBadge&) = delete;
  VirtualBadge& operator=(const VirtualBadge&) = delete;

  // Answers one request blob; never returns an empty reply. A request arriving while
  // another runs is answered BUSY at once. Errors of the custom handler or of the
  // callback leave here after the busy flag is cleared.
  std::string handle(std::string_view blob, const KeepaliveCallback& emit_keepalive_cb = {});

  std::string mac() const;
  void set_mac(std::string_view mac);  // same check as construction
  std::string name() const;
  void set_name(std::string name);
  std::int64_t caps() const { return caps_.load(); }
  void set_caps(std::int64_t v) { caps_.store(v); }
  std::int64_t proto_version() const { return proto_version_.load(); }
  void set_proto_version(std::int64_t v) { proto_version_.store(v); }
  std::int64_t max_blob() const { return max_blob_.load(); }
  void set_max_blob(std::int64_t v) { max_blob_.store(v); }
  std::int64_t addr_type() const { return addr_type_.load(); }
  void set_addr_type(std::int64_t v) { addr_type_.store(v); }
  std::int64_t family() const { return family_.load(); }
  void set_family(std::int64_t v) { family_.store(v); }
  std::int64_t rssi_dbm() const { return rssi_dbm_.load(); }
  void set_rssi_dbm(std::int64_t v) { rssi_dbm_.store(v); }
  std::int64_t latency_ms() const { return latency_ms_.load(); }
  void set_latency_ms(std::int64_t v) { latency_ms_.store(v); }
  bool connected() const { return connected_.load(); }
  void set_connected(bool v) { connected_.store(v); }
  std::int64_t fill_response_cap() const { return fill_response_cap_.load(); }
  void set_fill_response_cap(std::int64_t v) { fill_response_cap_.store(v); }
  CustomCmdHandler custom_cmd_handler() const;
  void set_custom_cmd_handler(CustomCmdHandler handler);
  std::string talvenor_info() const;
  void set_talvenor_info(std::string cbor);
  BadgeLinkHandler badgelink_handler() const;
  void set_badgelink_handler(BadgeLinkHandler handler);
  bool drop_keepalives() const { return drop_keepalives_.load(); }
  void set_drop_keepalives(bool v) { drop_keepalives_.store(v); }
  bool fail_next_with_internal() const { return fail_next_with_internal_.load(); }
  // The next `n` route lists report this badge's capabilities as not yet received.
  void withhold_caps_reports(std::int64_t n) { caps_withheld_.store(n); }
  // One route list's flag: false while reports are withheld (and counts one down).
  bool take_caps_report();
  void set_fail_next_with_internal(bool v) { fail_next_with_internal_.store(v); }
  bool advertising() const { return advertising_.load(); }
  void set_advertising(bool v) { advertising_.store(v); }
  // The AD structures of one advertisement: the set payload, else the name as a
  // complete local name (cut to the 29 bytes a legacy advertisement leaves it).
  std::string adv_payload() const;
  void set_adv_payload(std::string ad_structures);

 private:
  std::string handle_fill(std::uint16_t req_id, std::string_view payload) const;
  std::string handle_sleep(std::uint8_t op, std::uint16_t req_id, std::string_view payload,
                           const KeepaliveCallback& emit_keepalive_cb);

  const core::Clock& clock_;
  core::Sleeper& sleeper_;
  mutable std::mutex mu_;  // guards mac_, name_, custom_cmd_handler_, talvenor_info_, badgelink_handler_, adv_payload_
  std::string mac_;
  std::string name_;
  CustomCmdHandler custom_cmd_handler_;
  std::string talvenor_info_;
  BadgeLinkHandler badgelink_handler_;
  std::string adv_payload_;
  std::atomic<std::int64_t> caps_;
  std::atomic<std::int64_t> proto_version_;
  std::atomic<std::int64_t> max_blob_;
  std::atomic<std::int64_t> addr_type_;
  std::atomic<std::int64_t> family_;
  std::atomic<std::int64_t> rssi_dbm_;
  std::atomic<std::int64_t> latency_ms_;
  std::atomic<bool> connected_;
  std::atomic<std::int64_t> fill_response_cap_;
  std::atomic<bool> drop_keepalives_;
  std::atomic<bool> fail_next_with_internal_;
  std::atomic<bool> advertising_;
  std::atomic<bool> busy_{false};  // a request is being answered
  std::atomic<std::int64_t> caps_withheld_{0};
};

// Relay-key operations of a bridge: 0x51 (install) and 0x52 (badge link information).
inline constexpr std::uint8_t OP_RELAY_KEY_INSTALL = 0x51;
inline constexpr std::uint8_t OP_RELAY_BRIDGE_INFO = 0x52;
// Run under the bridge's lock: neither may call back into the bridge. An empty
// function, or an absent answer of `info`, is answered STATUS_UNKNOWN_OP; an absent
// answer of `install` is an empty reply.
struct VirtualRelayHandler {
  std::function<std::optional<std::uint8_t>(const std::string& frame)> install;
  std::function<std::optional<std::string>()> info;
};

// The bridge's own records over the management channel: device information
// (OP_DEVICE_INFO), settings read (OP_GET_SETTINGS) and written (OP_SET_SETTINGS,
// answered empty). An absent function is answered STATUS_UNKNOWN_OP. Called with
// the bridge's lock held: the functions never call back into the bridge.
struct VirtualRecordHandler {
  std::function<std::string()> device_info;
  std::function<std::string()> get_settings;
  std::function<void(const std::string& settings)> set_settings;
};

struct VirtualBridgeOptions {
  bool log_frames = false;  // info logs of dropped reports and tunnel responses
  // Slots beyond the two legacy ones that OP_SLOTS may enable; 0 switches the slot
  // operations off. LEGACY_SLOTS + extended_slots must lie in 0..255.
  std::int64_t extended_slots = 5;
  // Times tunnel requests and advertisements; the system clock when null. Must
  // outlive the bridge.
  const core::Clock* clock = nullptr;
  // Entries the advertisement ring keeps (1..65535); the oldest go first.
  std::int64_t adv_capacity = 1024;
  // False: the advertisement operations answer UNKNOWN_OP, as a bridge without the ring.
  bool adv_ring = true;
  // Above 0: a thread of the bridge calls advertise_badges() at this interval (real
  // time) until stop(), as badges in range advertise on their own.
  std::int64_t advertise_every_ms = 0;
};

// One advertisement as the bridge heard it: the address (six bytes, least significant
// first, as the ring carries it), its kind and strength, and its AD structures.
struct VirtualAdvertisement {
  std::string mac;
  std::int64_t addr_type = 1;
  std::int64_t adv_type = 0;
  std::int64_t rssi_dbm = -45;
  std::int64_t ch_index = 37;
  std::string payload;  // at most 255 bytes
};

// The in-process bridge. Its owner attaches badges to slots; reports written by any
// number of threads are handled one at a time. The destructor stops and joins the
// slot workers.
class VirtualBridge {
 public:
  // std::out_of_range when LEGACY_SLOTS + extended_slots leaves 0..255.
  explicit VirtualBridge(VirtualBridgeOptions options = {});
  ~VirtualBridge();
  VirtualBridge(const VirtualBridge&) = delete;
  VirtualBridge& operator=(const VirtualBridge&) = delete;

  // Handles one OUT report; returns no report (dropped) or exactly one 240-byte IN
  // report. Errors of a payload builder (a badge field too wide for its record) leave
  // here with the state as the request start left it.
  std::vector<std::string> handle_out_packet(std::string_view pkt);

  // Puts `badge` into `slot` (1, 2, or an enabled extended slot), replacing any badge
  // there, and starts the slot's worker on the slot number's first attach.
  // std::invalid_argument "slot N is not a slot this bridge holds now" otherwise.
  void attach_badge(std::shared_ptr<VirtualBadge> badge, std::int64_t slot,
                    std::int64_t kind = SLOT_KIND_BADGE);
  void detach_badge(std::int64_t slot);
  // Called with the slot number after each slot that OP_DISCONNECT dropped (by
  // route id or by address), outside the bridge's lock.
  void set_on_disconnect(std::function<void(std::int64_t slot)> listener);
  // Answers 0x51 and 0x52 from now on.
  void set_relay_handler(VirtualRelayHandler handler);
  // Answers 0x30, 0x31 and 0x32 from now on.
  void set_record_handler(VirtualRecordHandler handler);

  // Appends one advertisement to the ring and announces it; returns its sequence
  // number. std::invalid_argument for a MAC that is not 6 bytes or a payload over 255
  // bytes; std::out_of_range for a field too wide for the summary.
  std::int64_t advertise(VirtualAdvertisement advertisement);
  // One advertisement of every attached badge that advertises, in slot order, announced
  // once; returns how many. Slot records carry a badge's address as it is written, the
  // ring least significant byte first: the summary has the badge's address reversed.
  std::size_t advertise_badges();
  // Unasked reports (the ring's push frames) go to `listener` (a device node pushing
  // them to its readers) and to the reply queue of every open virtual transport. Called
  // outside the bridge's lock.
  void set_push_listener(std::function<void(const std::string& report)> listener);
  // Reply queues to which push frames go besides the listener; expired ones are dropped.
  void add_push_queue(const std::shared_ptr<VirtualReplyQueue>& queue);
  // Push frames sent so far.
  std::size_t announcements() const;
  // Attaches `badge` to the slot reserved by the oldest extended connect for its MAC and
  // returns the slot number; std::invalid_argument "no extended connect pending for
  // this badge" when there is none.
  std::int64_t complete_pending_connect(std::shared_ptr<VirtualBadge> badge);
  void set_badge_connected(std::int64_t slot, bool connected);

  // Ends the advertiser and the slot workers: each takes a stop mark after its current
  // request; waits at most 2 s per worker. A later forward is accepted and ends by
  // time-out.
  void stop();

  // A management client talking to `bridge` (MgmtHidClient::open_virtual); each call
  // builds a new client with its own reply queue. Defined with the client.
  static std::unique_ptr<MgmtHidClient> open_client(std::shared_ptr<VirtualBridge> bridge);
  static std::unique_ptr<MgmtHidClient> open_client(std::shared_ptr<VirtualBridge> bridge,
                                                    MgmtHidClientOptions options);

  struct State;

 private:
  void attach_locked(std::shared_ptr<VirtualBadge> badge, std::int64_t slot,
                     std::int64_t kind);
  // Sends one push frame for the ring to every sink.
  void announce();

  std::shared_ptr<State> state_;
  std::mutex workers_mu_;  // guards workers_; taken after the state lock, never before
  std::map<std::int64_t, core::NamedThread> workers_;
  core::NamedThread advertiser_;  // with advertise_every_ms only
};

// Reply reports waiting for a reader; shared by the transports of one client.
class VirtualReplyQueue {
 public:
  void push(std::string report);
  std::size_t size() const;

 private:
  friend class VirtualTransport;
  mutable std::mutex mu_;  // guards reports_; pairs with cv_
  std::condition_variable cv_;
  std::deque<std::string> reports_;
};

// A report connection to a VirtualBridge: a written report is handled by the bridge in
// the writer's thread and its replies are queued for read_report; the bridge's push
// frames are queued there too. After close, both
// fail with the OsError "virtual transport closed", which carries no errno and is never
// taken for a vanished device; reports still queued are not returned.
class VirtualTransport final : public platform::hid::ReportConnection {
 public:
  VirtualTransport(std::shared_ptr<VirtualBridge> bridge,
                   std::shared_ptr<VirtualReplyQueue> in_queue, std::string role);

  // Errors of the bridge's packet handling pass unchanged; nothing is queued then.
  // OsError(ECANCELED) when `cancel` is already requested.
  void write_report(std::span<const std::uint8_t> data, platform::hid::Deadline deadline = std::nullopt,
                    std::stop_token cancel = {}) override;
  // TimeoutError at the deadline; OsError(ECANCELED) on cancellation.
  std::vector<std::uint8_t> read_report(platform::hid::Deadline deadline = std::nullopt,
                                        std::stop_token cancel = {}) override;
  void close() override;

  const std::string& role() const noexcept { return role_; }
  bool closed() const noexcept { return closed_.load(); }

 private:
  std::shared_ptr<VirtualBridge> bridge_;
  std::shared_ptr<VirtualReplyQueue> in_queue_;
  std::string role_;  // "write" or "read": identification only
  std::atomic<bool> closed_{false};
};

namespace detail {
// The module's log lines under VIRTUAL_LOGGER_NAME, written by mgmt_hid_virtual_log.cpp:
// the packet path stays free of the logging facility, so the fuzz build (whose
// compiler lacks std::source_location) can take it alone.
void vbridge_log_info(const std::string& message);
// At error level, with the exception being handled.
void vbridge_log_error_with_exception(const std::string& message);
}  // namespace detail

}  // namespace talvenor::devices
