/*
 * Simulates wireless badges and the bridge that relays packets to them, all inside one process and
 * behind an ordinary report transport. A written report is decoded, handled by one of the bridge's
 * sessions and answered at once, and the reply reports go into the queue the transport reads from.
 * A tunnelled request is instead queued to the target slot's worker thread, which runs the badge
 * and stores the outcome for the requesting session to poll. Bridge state sits behind one mutex,
 * which is released before badge requests, push sinks and disconnect listeners run, because these
 * may block or take locks.
 */
#include "devices/protocol/mgmt_hid_virtual.h"

#include <cerrno>
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace talvenor::devices {

namespace {

// The cast to an unsigned byte stops values from 0x80 up from being sign-extended when callers
// shift and OR them into wider numbers. The index is not checked, so callers test the length
// first.
std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Builds the four-byte header with req_id low byte first: req_id 0x1234 gives op, 0x34, 0x12,
// status.
std::string sub_header(std::uint8_t op, std::uint16_t req_id, std::uint8_t status) {
  return std::string{static_cast<char>(op), static_cast<char>(req_id & 0xFF),
                     static_cast<char>(req_id >> 8), static_cast<char>(status)};
}

// OK reply of the sub-protocol: the header, then the payload unchanged.
std::string sub_reply(std::uint8_t op, std::uint16_t req_id, std::string_view payload) {
  std::string out = sub_header(op, req_id, TUNNEL_SUB_STATUS_OK);
  out.append(payload);
  return out;
}

// Error reply to a request that may be too short to name its op or req_id.
std::string sub_error(std::string_view blob, std::uint8_t status) {
  // Uses whatever the blob still holds: an empty one gives TUNNEL_OP_ERROR and id 0, while a
  // two-byte one keeps its op but still gets id 0, because half an id is not used.
  const std::uint8_t op = blob.empty() ? TUNNEL_OP_ERROR : byte_at(blob, 0);
  const std::uint16_t req_id =
      blob.size() >= 3 ? static_cast<std::uint16_t>(byte_at(blob, 1) | (byte_at(blob, 2) << 8))
                       : 0;
  return sub_header(op, req_id, status);
}

// Addresses are six raw bytes, not printable text, so a form with colons is rejected here.
void check_mac(std::string_view mac) {
  if (mac.size() != 6)
    throw std::invalid_argument("mac must be 6 bytes, got " + std::to_string(mac.size()));
}

// Clears the badge's busy flag however handle() ends.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy) {}
  ~BusyGuard() { busy_.store(false); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  // A reference, so the guard must not outlive the badge that owns the flag.
  std::atomic<bool>& busy_;
};

// Throws instead of truncating, so that a bad configuration value cannot turn into a different
// valid byte on the wire.
std::uint8_t checked_u8(std::int64_t v, const char* what) {
  if (v < 0 || v > 0xFF)
    throw std::out_of_range(std::string(what) + " " + std::to_string(v) + " out of range 0..255");
  return static_cast<std::uint8_t>(v);
}

// Appends `v` in `width` bytes, low byte first: 0x1234 with width 2 adds 0x34, 0x12. The range
// test runs before the first push_back, so a throw leaves `out` as it was. `max` has to fit in
// `width` bytes, or high bits would be lost without an error.
void put_le(std::string& out, std::int64_t v, int width, std::int64_t max, const char* what) {
  if (v < 0 || v > max)
    throw std::out_of_range(std::string(what) + " " + std::to_string(v) + " out of range 0.." +
                            std::to_string(max));
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The first `n` characters of UTF-8 text: a character starts at every byte that is not
// a continuation byte.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the bit form 10xxxxxx. With n = 1 and the bytes C3 A9 61, the
    // character at 0 is counted, A9 is passed over, and 61 starts a second character, so the cut
    // falls at 2 and the two-byte character stays whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace

// Milliseconds of the monotonic clock. They have no relation to the time of day, so use them for
// differences against values from the same clock.
std::int64_t now_ms(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock.monotonic().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// VirtualBadge
// ---------------------------------------------------------------------------

VirtualBadge::VirtualBadge(VirtualBadgeFields f, const core::Clock& clock, core::Sleeper& sleeper)
    : clock_(clock),
      sleeper_(sleeper),
      mac_(std::move(f.mac)),
      name_(std::move(f.name)),
      custom_cmd_handler_(std::move(f.custom_cmd_handler)),
      talvenor_info_(std::move(f.talvenor_info)),
      badgelink_handler_(std::move(f.badgelink_handler)),
      caps_(f.caps),
      proto_version_(f.proto_version),
      max_blob_(f.max_blob),
      addr_type_(f.addr_type),
      family_(f.family),
      rssi_dbm_(f.rssi_dbm),
      latency_ms_(f.latency_ms),
      connected_(f.connected),
      fill_response_cap_(f.fill_response_cap),
      drop_keepalives_(f.drop_keepalives),
      fail_next_with_internal_(f.fail_next_with_internal),
      advertising_(f.advertising) {
  // Tests the member and not `f.mac`, which the initialiser list has already moved from. A throw
  // here means the badge never comes into being.
  check_mac(mac_);
  adv_payload_ = std::move(f.adv_payload);
}

// Returns the payload that was set, or one built from the current name when that is empty. A later
// set_name() therefore shows up in the built form but not in one that was set explicitly.
std::string VirtualBadge::adv_payload() const {
  std::lock_guard lock(mu_);
  if (!adv_payload_.empty()) return adv_payload_;
  // Flags, then the complete local name in what a legacy advertisement leaves.
  const std::string name = name_.substr(0, 31 - 3 - 2);
  // The flags structure: length 2, type 0x01, value 0x06. Together with the two bytes ahead of the
  // name this takes 5 of the 31 bytes, which leaves 26 for the name.
  std::string out{2, 0x01, 0x06};
  // The length byte of an advertising structure counts its type byte as well as its data, so a
  // five-byte name is announced with length 6.
  out.push_back(static_cast<char>(name.size() + 1));
  out.push_back(0x09);
  return out + name;
}

// Setting an empty string brings back the payload built from the name.
void VirtualBadge::set_adv_payload(std::string ad_structures) {
  std::lock_guard lock(mu_);
  adv_payload_ = std::move(ad_structures);
}

std::string VirtualBadge::mac() const {
  std::lock_guard lock(mu_);
  return mac_;
}

void VirtualBadge::set_mac(std::string_view mac) {
  // Checked before the lock and before the assignment, so a wrong length leaves the old address in
  // place.
  check_mac(mac);
  std::lock_guard lock(mu_);
  mac_.assign(mac);
}

std::string VirtualBadge::name() const {
  std::lock_guard lock(mu_);
  return name_;
}

void VirtualBadge::set_name(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

// Returns a copy, so the caller can run the handler after `mu_` is released, even if another
// thread replaces it meanwhile.
CustomCmdHandler VirtualBadge::custom_cmd_handler() const {
  std::lock_guard lock(mu_);
  return custom_cmd_handler_;
}

// Uses up one withheld report and returns false while any are left. With the counter at 2, two
// calls return false and the third returns true; the counter does not go below zero.
bool VirtualBadge::take_caps_report() {
  // A failed compare_exchange_weak reloads `left` with the current value, so the loop tests it
  // again and concurrent callers cannot use up the same report twice.
  std::int64_t left = caps_withheld_.load();
  while (left > 0)
    if (caps_withheld_.compare_exchange_weak(left, left - 1)) return false;
  return true;
}

BadgeLinkHandler VirtualBadge::badgelink_handler() const {
  std::lock_guard lock(mu_);
  return badgelink_handler_;
}

void VirtualBadge::set_badgelink_handler(BadgeLinkHandler handler) {
  std::lock_guard lock(mu_);
  badgelink_handler_ = std::move(handler);
}

void VirtualBadge::set_custom_cmd_handler(CustomCmdHandler handler) {
  std::lock_guard lock(mu_);
  custom_cmd_handler_ = std::move(handler);
}

std::string VirtualBadge::talvenor_info() const {
  std::lock_guard lock(mu_);
  return talvenor_info_;
}

void VirtualBadge::set_talvenor_info(std::string cbor) {
  std::lock_guard lock(mu_);
  talvenor_info_ = std::move(cbor);
}

// Answers one sub-protocol request in the calling thread, sleeping there for the configured
// latency and for sleep requests. Malformed and unknown requests get a status reply, while an
// exception from an installed handler passes through to the caller.
std::string VirtualBadge::handle(std::string_view blob, const KeepaliveCallback& emit_keepalive_cb) {
  // The injected failure comes first: no length check, no busy check, no latency.
  if (fail_next_with_internal_.exchange(false)) return sub_error(blob, TUNNEL_SUB_STATUS_INTERNAL);
  // Without a full header there is no request id to echo, so the reply carries the error op and id
  // 0.
  if (blob.size() < TUNNEL_SUB_HDR_SIZE)
    return sub_header(TUNNEL_OP_ERROR, 0, TUNNEL_SUB_STATUS_BAD_PAYLOAD);
  const std::uint8_t op = byte_at(blob, 0);
  const auto req_id = static_cast<std::uint16_t>(byte_at(blob, 1) | (byte_at(blob, 2) << 8));
  const std::string payload(blob.substr(TUNNEL_SUB_HDR_SIZE));

  // A second request that arrives while one is running is refused with its own op and id; it does
  // not wait.
  if (busy_.exchange(true)) return sub_header(op, req_id, TUNNEL_SUB_STATUS_BUSY);
  // Must come after the exchange has succeeded. Built any earlier, a refused call would clear the
  // flag that belongs to the call still running.
  BusyGuard guard(busy_);

  // The delay is spent with the busy flag already set, so a request arriving during it is answered
  // with BUSY.
  const std::int64_t latency = latency_ms_.load();
  if (latency > 0) sleeper_.sleep_for(std::chrono::milliseconds(latency));

  switch (op) {
    case TUNNEL_OP_PING:
      return sub_reply(op, req_id, {});
    case TUNNEL_OP_GET_INFO: {
      // A fixed pattern, 0x00 up to 0x1F, that a caller can compare byte for byte.
      std::string info(32, '\0');
      for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<char>(i);
      return sub_reply(op, req_id, info);
    }
    case TUNNEL_OP_GET_TALVENOR_INFO:
      return sub_reply(op, req_id, talvenor_info());
    case TUNNEL_OP_FILL:
      return handle_fill(req_id, payload);
    case TUNNEL_OP_SLEEP:
      return handle_sleep(op, req_id, payload, emit_keepalive_cb);
    case TUNNEL_OP_CUSTOM_CMD: {
      // The getter takes `mu_` just for the copy, so the handler runs without it and may call the
      // badge's getters and setters. A badge with no handler still accepts the command and answers
      // OK with an empty payload.
      const CustomCmdHandler handler = custom_cmd_handler();
      if (!handler) return sub_reply(op, req_id, {});
      return sub_reply(op, req_id, handler(payload));
    }
    case TUNNEL_OP_BADGELINK_FRAME:
    case TUNNEL_OP_BADGELINK_RECEIPT_POLL: {
      // Both operations go to one handler, which receives the op to tell them apart and chooses
      // the status byte of the reply itself. Without a handler they count as unknown, unlike a
      // custom command.
      const BadgeLinkHandler handler = badgelink_handler();
      if (!handler) return sub_header(op, req_id, TUNNEL_SUB_STATUS_UNKNOWN_OP);
      const BadgeLinkAnswer answer = handler(op, payload);
      std::string out = sub_header(op, req_id, answer.status);
      out += answer.body;
      return out;
    }
    default:
      return sub_header(op, req_id, TUNNEL_SUB_STATUS_UNKNOWN_OP);
  }
}

// Takes a seed byte and a two-byte length, and answers with that many bytes of the pattern for the
// seed.
std::string VirtualBadge::handle_fill(std::uint16_t req_id, std::string_view payload) const {
  if (payload.size() < 3) return sub_header(TUNNEL_OP_FILL, req_id, TUNNEL_SUB_STATUS_BAD_PAYLOAD);
  const std::uint8_t seed = byte_at(payload, 0);
  // This length is high byte first, the reverse of the request id in the header: payload 07 01 00
  // means seed 7 and 256 bytes.
  std::int64_t length = (std::int64_t{byte_at(payload, 1)} << 8) | byte_at(payload, 2);
  // The cap lets the badge return fewer bytes than asked while the status stays OK, so the
  // requester sees the shortfall only in the length.
  length = std::min(length, fill_response_cap_.load());
  return sub_reply(TUNNEL_OP_FILL, req_id, bw_fill_expected(seed, length));
}

// Holds the reply back for the requested time. With keepalives on, it sends one at the start and
// another after each slice that ends before the deadline, so the bridge does not time the exchange
// out.
std::string VirtualBadge::handle_sleep(std::uint8_t op, std::uint16_t req_id,
                                       std::string_view payload,
                                       const KeepaliveCallback& emit_keepalive_cb) {
  if (payload.size() < 3) return sub_header(op, req_id, TUNNEL_SUB_STATUS_BAD_PAYLOAD);
  // The duration is low byte first, unlike the fill length: E8 03 01 asks for 1000 ms with
  // keepalives. Anything above SLEEP_MAX_MS is shortened to it, and the reply does not say so.
  std::int64_t ms = byte_at(payload, 0) | (std::int64_t{byte_at(payload, 1)} << 8);
  const bool keepalive_wanted = byte_at(payload, 2) != 0;
  ms = std::min(ms, SLEEP_MAX_MS);
  const std::chrono::milliseconds duration(ms);

  // Without a callback, without the request's flag, or with keepalives being dropped, the whole
  // time passes in a single silent sleep.
  if (!emit_keepalive_cb || !keepalive_wanted || drop_keepalives_.load()) {
    sleeper_.sleep_for(duration);
    return sub_reply(op, req_id, {});
  }
  // A fixed deadline keeps the time spent inside the callbacks from lengthening the sleep as a
  // whole.
  const core::Clock::MonoTime deadline = clock_.monotonic() + duration;
  std::string kpa = sub_header(op, req_id, TUNNEL_SUB_STATUS_PROCESSING);
  kpa.push_back(static_cast<char>(TUNNEL_KEEPALIVE_STAGE_PROCESSING));
  emit_keepalive_cb(kpa);
  for (;;) {
    const core::Clock::Duration remaining = deadline - clock_.monotonic();
    if (remaining <= core::Clock::Duration::zero()) return sub_reply(op, req_id, {});
    // The last slice is cut to what remains. If the interval were 400 ms, a 1000 ms sleep would
    // run as 400, 400 and 200.
    const core::Clock::Duration slice =
        std::min<core::Clock::Duration>(std::chrono::milliseconds(KEEPALIVE_INTERVAL_MS), remaining);
    // A sleeper told to stop no longer passes time: answer now instead of spinning.
    if (sleeper_.sleep_for(slice)) return sub_reply(op, req_id, {});
    // Once the deadline has passed the final reply follows at once, so no further keepalive goes
    // out ahead of it.
    if (clock_.monotonic() < deadline) emit_keepalive_cb(kpa);
  }
}

// ---------------------------------------------------------------------------
// VirtualBridge state
// ---------------------------------------------------------------------------

namespace {

// One protocol session: the request being assembled and the response being sent.
struct Session {
  // Sessions are numbered from 1, which leaves 0 free to mean "nobody" in `big_owner_sid` and
  // `busy_sid`.
  explicit Session(int id) : sid(id) {}
  int sid;
  bool in_use = false;
  // The session's own buffer, or the big buffer itself while the session holds it.
  std::shared_ptr<std::string> req_buf = std::make_shared<std::string>();
  std::int64_t req_total = 0;
  std::uint8_t req_op = 0;
  // The sequence number the next continuation frame has to carry.
  std::int64_t req_seq = 0;
  // Filled just for a response longer than one report; shorter ones are sent without being stored.
  std::string resp_buf;
  std::uint8_t resp_op = 0;
  // How much of `resp_buf` has already been sent, and so where the next fetch begins.
  std::size_t resp_offset = 0;
  // Set while this session uses the bridge's single big buffer. It belongs together with
  // `big_owner_sid`; release_big() clears both.
  bool uses_big_slot = false;
  std::uint8_t last_op = 0;
  std::int64_t req_count = 0;
};

// The one tunnel exchange of the bridge.
struct TunnelState {
  int busy_sid = 0;  // 0: nothing in flight
  // When the exchange began or last showed a sign of life: a keepalive moves it forward, and the
  // timeout is measured from here.
  std::int64_t start_ms = 0;
  std::int64_t expected_req_id = 0;  // 0: responses are not compared
  // The slot the request went to. An answer from any other slot is dropped.
  std::int64_t target_slot = 0;
  std::string response;
  // Set for a failed exchange too, in which case `ble_err` tells the poll not to look at
  // `response`.
  bool response_ready = false;
  bool ble_err = false;  // the stored outcome is TUNNEL_BLE_ERR, not a response
};

struct WorkItem {
  std::string blob;
  std::int64_t req_id = 0;
};

// A slot worker's queue: unbounded, FIFO; an empty item is the stop mark.
class WorkQueue {
 public:
  // Never waits for space, so it can be called with the bridge's `mu` held.
  void put(std::optional<WorkItem> item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  // Blocks until an item is there. The predicate is tested before the first wait, so an item put
  // earlier is not missed.
  std::optional<WorkItem> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    std::optional<WorkItem> item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;  // guards items_; pairs with cv_
  std::condition_variable cv_;
  std::deque<std::optional<WorkItem>> items_;
};

struct SlotEntry {
  std::int64_t slot;
  std::shared_ptr<VirtualBadge> badge;
};

// An extended slot reserved for an address until complete_pending_connect() puts the badge there.
struct PendingConnect {
  std::string mac;
  std::int64_t kind;
  std::int64_t slot;
};

// What a worker reports back: an answer, no badge in the slot, or a badge that threw.
enum class Delivery { response, absent, ble_err };

struct RingEntry {
  std::int64_t seq = 0;
  std::string summary;  // ADV_SUMMARY_SIZE bytes, its time field filled at read
  // Monotonic milliseconds at which the entry was added; reads turn it into an offset from the
  // first entry they return.
  std::int64_t at_ms = 0;
  std::string payload;
};

// The bridge's advertisement ring as the device has it: a fixed store of
// `capacity` entries, made whole with the bridge, the newest replacing the
// oldest. (Filled as heard, a ring of a badge in range grew for ten minutes
// and more inside the host that simulates it.)
class AdvRing {
 public:
  // At least one slot is made, because the index arithmetic takes a remainder by the store's size.
  explicit AdvRing(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // Requires a non-empty ring; after clear() it would refer to a stale entry.
  const RingEntry& front() const { return slots_[first_]; }
  // The i-th entry from the oldest.
  const RingEntry& at(std::size_t i) const { return slots_[(first_ + i) % slots_.size()]; }
  // True when the oldest entry made room for it. Copied into the slot, whose texts keep
  // their blocks, so that a ring going round takes no new ones.
  bool push_back(const RingEntry& e) {
    const bool full = count_ == slots_.size();
    // When the ring is full this position is the oldest entry. With three slots, first_ = 0 and
    // count_ = 3, the write lands in slot 0, then first_ moves to 1 and the count stays at 3.
    slots_[(first_ + count_) % slots_.size()] = e;
    if (full) {
      first_ = (first_ + 1) % slots_.size();
    } else {
      ++count_;
    }
    return full;
  }
  // Forgets the entries but leaves the store and its strings allocated. The sequence numbers are
  // kept outside the ring and run on.
  void clear() {
    first_ = 0;
    count_ = 0;
  }

 private:
  std::vector<RingEntry> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

// Everything the packet path and the slot workers share. The workers hold it by
// shared pointer, so it lives as long as the last of them.
struct VirtualBridge::State {
  State(const VirtualBridgeOptions& o)
      : extended_slots(o.extended_slots),
        log(o.log_frames),
        clock(o.clock ? *o.clock : core::system_clock()),
        adv_capacity(static_cast<std::size_t>(o.adv_capacity)),
        adv_ring(o.adv_ring),
        ring(adv_capacity) {
    // Session `sid` ends up at index sid - 1, which handle() relies on. The vector does not change
    // size afterwards, so references to its elements stay valid.
    for (int sid = 1; sid <= MAX_SESSIONS; ++sid) sessions.emplace_back(sid);
  }

  const std::int64_t extended_slots;
  const bool log;
  // Held by reference, so a clock passed in the options must outlive this state and the threads
  // that share it.
  const core::Clock& clock;
  const std::size_t adv_capacity;
  const bool adv_ring;

  std::mutex mu;  // guards every field below
  std::int64_t enabled_total = LEGACY_SLOTS;
  std::vector<PendingConnect> pending_connects;
  std::map<std::int64_t, std::int64_t> slot_kind;
  std::vector<Session> sessions;
  std::vector<SlotEntry> slots;  // in attach order; a replaced badge keeps its place
  TunnelState tunnel;
  // The session that holds the one big buffer, or 0 when it is free.
  int big_owner_sid = 0;
  std::shared_ptr<std::string> big_req_buf = std::make_shared<std::string>();
  // Queues stay here when a badge is detached, as does the worker reading them, so a later attach
  // to the same slot uses them again.
  std::map<std::int64_t, std::shared_ptr<WorkQueue>> slot_work_q;
  // Atomic because a worker reads it without taking `mu`.
  std::atomic<bool> stop{false};
  // Slots dropped by OP_DISCONNECT during the request in hand, for the listener.
  std::vector<std::int64_t> dropped;
  std::function<void(std::int64_t)> on_disconnect;
  VirtualRelayHandler relay;
  VirtualRecordHandler records;
  // The advertisement ring: numbered from 0 without end, the oldest dropped first.
  AdvRing ring;
  std::int64_t next_adv_seq = 0;
  std::int64_t adv_dropped = 0;
  std::function<void(const std::string&)> push_listener;
  // Weak, so the bridge does not keep a transport's queue alive; expired ones are removed at the
  // next announcement.
  std::vector<std::weak_ptr<VirtualReplyQueue>> push_queues;
  std::size_t announcements = 0;
  std::condition_variable stop_cv;  // pairs with mu; wakes the advertiser at stop
  bool reset_pending = false;  // the request in hand emptied the ring: announce it

  // --- advertisement ring
  std::int64_t ring_tail() const { return ring.empty() ? next_adv_seq : ring.front().seq; }
  // The newest number given out. It is 0 both before the first entry and after entry 0, so readers
  // need the count to tell the two apart.
  std::int64_t ring_head() const { return next_adv_seq == 0 ? 0 : next_adv_seq - 1; }

  // Adds one entry and returns its number. Call it with `mu` held. Every check comes before the
  // counter moves, so a rejected advertisement uses up no number and leaves the ring unchanged.
  std::int64_t append_adv(const VirtualAdvertisement& a) {
    if (a.mac.size() != 6)
      throw std::invalid_argument("mac must be 6 bytes, got " + std::to_string(a.mac.size()));
    if (a.payload.size() > 0xFF)
      throw std::invalid_argument("advertisement payload of " + std::to_string(a.payload.size()) +
                                  " bytes does not fit 255");
    if (a.rssi_dbm < -128 || a.rssi_dbm > 127)
      throw std::out_of_range("rssi_dbm " + std::to_string(a.rssi_dbm) + " out of range -128..127");
    RingEntry e;
    e.seq = next_adv_seq;
    e.summary = a.mac;
    e.summary.push_back(static_cast<char>(checked_u8(a.addr_type, "addr_type")));
    e.summary.push_back(static_cast<char>(checked_u8(a.adv_type, "adv_type")));
    // A negative strength is stored as its two's complement byte: -60 becomes 0xC4.
    e.summary.push_back(static_cast<char>(a.rssi_dbm & 0xFF));
    e.summary.push_back(static_cast<char>(checked_u8(a.ch_index, "ch_index")));
    // Room for the three-byte time field at offsets 10 to 12, which adv_read_payload() fills in a
    // copy.
    e.summary.append(3, '\0');
    e.at_ms = now_ms(clock);
    e.payload = a.payload;
    ++next_adv_seq;
    if (ring.push_back(e)) ++adv_dropped;
    return next_adv_seq - 1;
  }

  std::string adv_info_payload() const {
    std::string out;
    // The counters are 64 bits wide inside and are cut to their low 32 bits for the wire. The mask
    // also keeps put_le() from throwing once a counter outgrows four bytes.
    put_le(out, ring_head() & 0xFFFFFFFF, 4, 0xFFFFFFFFLL, "head_seq");
    put_le(out, ring_tail() & 0xFFFFFFFF, 4, 0xFFFFFFFFLL, "tail_seq");
    put_le(out, static_cast<std::int64_t>(adv_capacity), 2, 0xFFFF, "capacity");
    put_le(out, adv_dropped & 0xFFFFFFFF, 4, 0xFFFFFFFFLL, "dropped_total");
    put_le(out, static_cast<std::int64_t>(ring.size()), 4, 0xFFFFFFFFLL, "count");
    return out;
  }

  // From the cursor on, as many summaries as the request allows and one report holds;
  // a cursor behind the oldest entry starts there with the missed flag.
  std::string adv_read_payload(std::string_view body) const {
    if (body.size() < 4) return {};
    std::int64_t cursor = 0;
    for (int i = 0; i < 4; ++i) cursor |= std::int64_t{byte_at(body, i)} << (8 * i);
    // The fixed part of a read reply: 12 bytes ahead of the summaries (two numbers of four bytes,
    // then four single bytes) and the four-byte base time behind them.
    constexpr std::size_t FRAME = 12 + 4;
    constexpr std::size_t FITS = (RESP_PAYLOAD_MAX - FRAME) / ADV_SUMMARY_SIZE;
    // A limit of 0, a missing limit and one too large all mean "as many as fit", so the reply does
    // not outgrow one report.
    std::size_t max = body.size() >= 5 ? byte_at(body, 4) : 0;
    if (max == 0 || max > FITS) max = FITS;
    std::uint8_t flags = 0;
    const std::int64_t tail = ring_tail();
    // With cursor 3 and the oldest entry numbered 5, reading starts at 5 and the flag tells the
    // reader that entries 3 and 4 are gone.
    if (cursor < tail) {
      flags = 1;
      cursor = tail;
    }
    std::string summaries;
    std::size_t n = 0;
    std::int64_t base = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const RingEntry& e = ring.at(i);
      if (e.seq < cursor) continue;
      if (n == max) break;
      // Times are sent relative to the first entry returned, so that one has offset 0. The full
      // time goes once, at the end of the reply.
      if (n == 0) base = e.at_ms;
      std::string s = e.summary;
      // The offset has three bytes and stops at 0xFFFFFF ms, roughly 4.6 hours, instead of
      // wrapping to a small value.
      const std::int64_t delta = std::clamp<std::int64_t>(e.at_ms - base, 0, 0xFFFFFF);
      for (int i = 0; i < 3; ++i) s[10 + i] = static_cast<char>((delta >> (8 * i)) & 0xFF);
      summaries += s;
      ++n;
    }
    std::string out;
    // The cursor to send next. Starting at 5 with three summaries gives 8; if nothing was
    // returned, the cursor comes back unchanged and can be used again.
    put_le(out, (cursor + static_cast<std::int64_t>(n)) & 0xFFFFFFFF, 4, 0xFFFFFFFFLL, "next_cursor");
    put_le(out, ring_head() & 0xFFFFFFFF, 4, 0xFFFFFFFFLL, "head_seq");
    out.push_back(static_cast<char>(n));
    out.push_back(static_cast<char>(ADV_SUMMARY_SIZE));
    out.push_back(static_cast<char>(flags));
    out.push_back('\0');
    out += summaries;
    put_le(out, base & 0xFFFFFFFF, 4, 0xFFFFFFFFLL, "base_ts");
    return out;
  }

  // The sequence number, the payload's length and the payload; length 0 for an entry
  // the ring no longer (or never) held.
  std::string adv_payload_payload(std::string_view body) const {
    if (body.size() < 4) return {};
    std::int64_t seq = 0;
    for (int i = 0; i < 4; ++i) seq |= std::int64_t{byte_at(body, i)} << (8 * i);
    // The number is echoed exactly as it came, so the reply can be matched to its request even
    // when no entry is found.
    std::string out(body.substr(0, 4));
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const RingEntry& e = ring.at(i);
      if (e.seq != seq) continue;
      out.push_back(static_cast<char>(e.payload.size()));
      return out + e.payload;
    }
    out.push_back('\0');
    return out;
  }

  // Sinks for one push frame; under `mu`.
  std::pair<std::function<void(const std::string&)>, std::vector<std::shared_ptr<VirtualReplyQueue>>>
  take_push_sinks() {
    ++announcements;
    // Collects strong pointers, so a queue cannot disappear between leaving the lock and the push
    // in send_push().
    std::vector<std::shared_ptr<VirtualReplyQueue>> queues;
    std::erase_if(push_queues, [](const std::weak_ptr<VirtualReplyQueue>& w) { return w.expired(); });
    for (const auto& w : push_queues)
      if (auto q = w.lock()) queues.push_back(std::move(q));
    return {push_listener, std::move(queues)};
  }

  // The frame a bridge sends unasked when its ring changed.
  static std::string push_frame() {
    // Carries no entries, just the op a host should use to fetch them. Session and sequence bytes
    // stay zero, as no request asked for it.
    std::string r(IN_REPORT_SIZE, '\0');
    r[0] = static_cast<char>(INS_V2_PUSH);
    r[3] = static_cast<char>(FLAG_FIRST | FLAG_LAST | FLAG_PUSH);
    r[7] = static_cast<char>(OP_ADV_READ);
    return r;
  }

  // Outside `mu`: a sink may take locks of its own.
  static void send_push(const std::function<void(const std::string&)>& listener,
                        const std::vector<std::shared_ptr<VirtualReplyQueue>>& queues) {
    const std::string frame = push_frame();
    if (listener) listener(frame);
    for (const auto& q : queues) q->push(frame);
  }

  // Adds one entry for each advertising badge and returns how many there were. All of them share a
  // single push frame, and with none advertising no frame is sent.
  std::size_t advertise_badges() {
    std::function<void(const std::string&)> listener;
    std::vector<std::shared_ptr<VirtualReplyQueue>> queues;
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      // `slots` is in attach order; sorting by slot number makes the ring order independent of
      // when the badges were attached.
      std::vector<const SlotEntry*> order;
      for (const SlotEntry& e : slots) order.push_back(&e);
      std::sort(order.begin(), order.end(), [](const SlotEntry* a, const SlotEntry* b) { return a->slot < b->slot; });
      for (const SlotEntry* e : order) {
        const VirtualBadge& b = *e->badge;
        if (!b.advertising()) continue;
        const std::string mac = b.mac();
        // The ring takes the address in the reverse byte order of the one the badge stores.
        append_adv({.mac = std::string(mac.rbegin(), mac.rend()), .addr_type = b.addr_type(), .rssi_dbm = b.rssi_dbm(), .payload = b.adv_payload()});
        ++n;
      }
      if (n == 0) return 0;
      std::tie(listener, queues) = take_push_sinks();
    }
    send_push(listener, queues);
    return n;
  }

  void advertiser_loop(std::chrono::milliseconds every) {
    for (;;) {
      {
        // The wait returns true once stop is set and false when the interval has run out. The lock
        // ends with this block because advertise_badges() takes `mu` itself.
        std::unique_lock lock(mu);
        if (stop_cv.wait_for(lock, every, [&] { return stop.load(); })) return;
      }
      // An exception leaving a thread's function would end the process, so a badge with unusable
      // values costs one round and a log entry.
      try {
        advertise_badges();
      } catch (...) {
        detail::vbridge_log_error_with_exception("vbridge advertiser: a badge cannot advertise");
      }
    }
  }

  // --- slot table
  std::shared_ptr<VirtualBadge> badge_in(std::int64_t slot) const {
    for (const SlotEntry& e : slots)
      if (e.slot == slot) return e.badge;
    return nullptr;
  }
  // Needs `mu`. The slot's queue and worker stay behind, and requests still queued find no badge
  // when their turn comes.
  void detach_locked(std::int64_t slot) {
    std::erase_if(slots, [&](const SlotEntry& e) { return e.slot == slot; });
    slot_kind.erase(slot);
  }
  // The two fixed slots are valid at all times, those above LEGACY_SLOTS just up to the total that
  // is currently enabled.
  bool slot_valid(std::int64_t slot) const {
    return slot == 1 || slot == 2 || (slot > LEGACY_SLOTS && slot <= enabled_total);
  }

  // --- reports
  static std::string mk_resp(int sid, std::uint8_t op, std::uint8_t status, std::string_view payload,
                             bool first, bool last, std::uint8_t seq = 0) {
    // Reports have a fixed size, so whatever follows the payload is zero and the receiver has to
    // go by the length field.
    std::string r(IN_REPORT_SIZE, '\0');
    r[0] = static_cast<char>(first ? INS_V2_RESP_INIT : INS_V2_RESP_CONT);
    r[1] = static_cast<char>(sid);
    r[2] = static_cast<char>(seq);
    r[3] = static_cast<char>((first ? FLAG_FIRST : 0) | (last ? FLAG_LAST : 0));
    // The length covers this report's payload, not the whole response, and is high byte first: 300
    // bytes give 0x01, 0x2C. Callers pass at most RESP_PAYLOAD_MAX bytes, which keeps it equal to
    // what is copied below.
    r[4] = static_cast<char>(payload.size() >> 8);
    r[5] = static_cast<char>(payload.size() & 0xFF);
    r[6] = static_cast<char>(status);
    r[7] = static_cast<char>(op);
    payload.copy(r.data() + HDR_SIZE, std::min(payload.size(), RESP_PAYLOAD_MAX));
    return r;
  }

  void release_big(Session& s) {
    if (!s.uses_big_slot) return;
    if (big_owner_sid == s.sid) {
      big_owner_sid = 0;
      // A new string instead of a cleared one, because the session's `req_buf` may still point to
      // the old one.
      big_req_buf = std::make_shared<std::string>();
    }
    s.uses_big_slot = false;
  }

  // Leaves the big buffer's ownership alone, so a session that may hold it goes through
  // release_big() as well. `req_op` also survives, which lets an error reply sent after the reset
  // still name the operation.
  static void reset_session(Session& s) {
    s.in_use = false;
    s.req_buf = std::make_shared<std::string>();
    s.req_total = 0;
    s.req_seq = 0;
    s.resp_buf.clear();
    s.resp_offset = 0;
  }

  // Ends the request with a bare status and returns the session to idle, giving back the big
  // buffer if it was held.
  std::vector<std::string> status_reply(Session& s, std::uint8_t op, std::uint8_t status) {
    release_big(s);
    reset_session(s);
    return {mk_resp(s.sid, op, status, {}, true, true)};
  }

  // Sends a body whole if it fits in one report. Otherwise it sends the first part and keeps the
  // rest for on_fetch(), which requires that the session already owns the big buffer, either from
  // a long request or claimed by the operation beforehand.
  std::vector<std::string> emit_response(Session& s, std::uint8_t op, std::string body) {
    if (body.size() <= RESP_PAYLOAD_MAX) {
      std::vector<std::string> out{mk_resp(s.sid, op, STATUS_OK, body, true, true)};
      s.resp_op = op;
      release_big(s);
      return out;
    }
    if (big_owner_sid != s.sid) return {mk_resp(s.sid, op, STATUS_INTERNAL, {}, true, true)};
    s.uses_big_slot = true;
    s.resp_op = op;
    s.resp_buf = std::move(body);
    // The first report takes RESP_PAYLOAD_MAX bytes, so a body one byte longer leaves a single
    // byte for one fetch.
    s.resp_offset = RESP_PAYLOAD_MAX;
    return {mk_resp(s.sid, op, STATUS_OK, std::string_view(s.resp_buf).substr(0, RESP_PAYLOAD_MAX),
                    true, false)};
  }

  std::vector<std::string> on_req_init(Session& s, const V2Frame& f) {
    // Tested before anything is changed, so a badly flagged frame does not disturb the exchange
    // the session has open.
    if (!f.is_first()) return {mk_resp(s.sid, f.op, STATUS_BAD_FLAGS, {}, true, true)};
    s.resp_buf.clear();
    s.resp_offset = 0;
    // A new request abandons the previous one, including a long response not yet fetched.
    // Releasing first also lets the same session claim the buffer again below.
    release_big(s);
    s.in_use = true;
    s.req_op = f.op;
    s.last_op = f.op;
    s.req_total = f.total_len;
    s.req_seq = 1;
    s.req_count += 1;
    // The announced length, not the size of this first frame, decides which buffer is used, so the
    // claim is settled before any continuation arrives.
    if (f.total_len <= INLINE_BUF_SIZE) {
      s.req_buf = std::make_shared<std::string>(f.payload.view());
      s.uses_big_slot = false;
    } else {
      // There is a single big buffer. If session 2 holds it, a long request from session 3 is
      // answered BUSY and must be started again later, while short requests go on as usual.
      if (big_owner_sid != 0 && big_owner_sid != s.sid) {
        reset_session(s);
        return {mk_resp(s.sid, f.op, STATUS_BUSY, {}, true, true)};
      }
      big_owner_sid = s.sid;
      s.uses_big_slot = true;
      big_req_buf = std::make_shared<std::string>(f.payload.view());
      s.req_buf = big_req_buf;
    }
    if (f.is_last()) return dispatch(s, s.req_op, *s.req_buf);
    return {mk_resp(s.sid, s.req_op, STATUS_OK, {}, true, false)};
  }

  std::vector<std::string> on_req_cont(Session& s, const V2Frame& f) {
    // A lost, repeated or stray continuation discards the whole request, because the gap cannot be
    // filled; the host has to begin again with a first frame.
    if (!s.in_use || f.seq != s.req_seq) {
      release_big(s);
      reset_session(s);
      return {mk_resp(s.sid, s.req_op, STATUS_SEQ_MISMATCH, {}, true, true)};
    }
    s.req_seq += 1;
    if (s.uses_big_slot) {
      big_req_buf->append(f.payload.view());
      s.req_buf = big_req_buf;
    } else {
      s.req_buf->append(f.payload.view());
    }
    if (f.is_last()) return dispatch(s, s.req_op, *s.req_buf);
    return {mk_resp(s.sid, s.req_op, STATUS_OK, {}, true, false)};
  }

  std::vector<std::string> on_fetch(Session& s, const V2Frame& f) {
    // A fetch with nothing left to send gets an empty final report, so a host that asks once too
    // often sees an end and not an error.
    if (s.resp_buf.empty() || s.resp_offset >= s.resp_buf.size())
      return {mk_resp(s.sid, s.resp_op, STATUS_OK, {}, false, true)};
    const std::string_view chunk =
        std::string_view(s.resp_buf).substr(s.resp_offset, RESP_PAYLOAD_MAX);
    s.resp_offset += chunk.size();
    const bool last = s.resp_offset >= s.resp_buf.size();
    // The fetch frame's sequence number is echoed and not compared; the position in the response
    // comes from `resp_offset` alone.
    std::vector<std::string> out{mk_resp(s.sid, s.resp_op, STATUS_OK, chunk, false, last, f.seq)};
    if (last) {
      // The big buffer is held until the last part has gone out, which is why a half-fetched
      // response keeps other sessions from using it.
      release_big(s);
      s.resp_buf.clear();
    }
    return out;
  }

  // Runs a complete request under `mu`. The body arrives as a copy, so moving it into a response
  // leaves the session's request buffer untouched. Operations whose feature is switched off fall
  // through to other_op(), which answers them as unknown.
  std::vector<std::string> dispatch(Session& s, std::uint8_t op, std::string body) {
    switch (op) {
      case OP_ECHO:
        return emit_response(s, op, std::move(body));
      case OP_ROUTE_LIST:
        return emit_response(s, op, route_list_payload());
      case OP_TUNNEL_FORWARD:
        return emit_response(s, op, do_tunnel_forward(s, body));
      case OP_TUNNEL_POLL:
        return emit_response(s, op, do_tunnel_poll(s));
      case OP_STATUS:
        return emit_response(s, op, status_payload());
      case OP_SLOTS:
        if (extended_slots != 0) return slots_op(s, body);
        break;
      case OP_SLOT_LIST:
        if (extended_slots != 0) return emit_response(s, op, slot_list_payload(body));
        break;
      case OP_FORCE_CONNECT:
        if (extended_slots != 0 && body.size() >= 8 && (byte_at(body, 7) & FORCE_FLAG_EXTENDED) != 0)
          return extended_connect(s, body);
        break;
      case OP_DISCONNECT:
        return disconnect_op(s, body);
      case OP_ADV_INFO:
      case OP_ADV_READ:
      case OP_ADV_PAYLOAD:
      case OP_ADV_RESET:
        if (!adv_ring) break;
        return adv_op(s, op, std::move(body));
      default:
        break;
    }
    return other_op(s, op, std::move(body));
  }

  std::vector<std::string> adv_op(Session& s, std::uint8_t op, std::string body) {
    switch (op) {
      case OP_ADV_INFO:
        return emit_response(s, op, adv_info_payload());
      case OP_ADV_READ:
        if (body.size() < 4) return status_reply(s, op, STATUS_BAD_FLAGS);
        return emit_response(s, op, adv_read_payload(body));
      case OP_ADV_PAYLOAD: {
        if (body.size() < 4) return status_reply(s, op, STATUS_BAD_FLAGS);
        std::string reply = adv_payload_payload(body);
        // A long advertisement takes the big buffer when it is free.
        if (reply.size() > RESP_PAYLOAD_MAX && big_owner_sid == 0) {
          big_owner_sid = s.sid;
          s.uses_big_slot = true;
        }
        return emit_response(s, op, std::move(reply));
      }
      case OP_ADV_RESET: {
        const std::uint8_t what = body.empty() ? 0 : byte_at(body, 0);
        // The two parts are independent, and entries removed here are not added to the dropped
        // count.
        if ((what & ADV_RESET_RING) != 0) ring.clear();
        if ((what & ADV_RESET_DROPPED) != 0) adv_dropped = 0;
        // Just noted here, since announcing takes `mu`, which is held now; handle_out_packet()
        // does it after unlocking.
        reset_pending = (what & ADV_RESET_RING) != 0;
        return emit_response(s, op, {});
      }
      default:
        return status_reply(s, op, STATUS_UNKNOWN_OP);
    }
  }

  // Operations served by handlers installed from outside; one without its handler is answered as
  // unknown. The handlers run with `mu` held, so they must not call bridge methods that lock it.
  std::vector<std::string> other_op(Session& s, std::uint8_t op, std::string body) {
    switch (op) {
      case OP_DEVICE_INFO:
        if (records.device_info) return emit_response(s, op, records.device_info());
        break;
      case OP_GET_SETTINGS:
        if (records.get_settings) return emit_response(s, op, records.get_settings());
        break;
      case OP_SET_SETTINGS:
        if (records.set_settings) {
          records.set_settings(body);
          return emit_response(s, op, {});
        }
        break;
      case OP_RELAY_KEY_INSTALL:
        if (relay.install) {
          // An installer that returns no value gives an OK reply with an empty body; a value is
          // sent as a single byte.
          const std::optional<std::uint8_t> result = relay.install(body);
          return emit_response(s, op, result ? std::string(1, static_cast<char>(*result)) : std::string());
        }
        break;
      case OP_RELAY_BRIDGE_INFO:
        if (relay.info) {
          std::optional<std::string> info = relay.info();
          if (info) {
            // A record longer than one report takes the big buffer when it is free.
            if (info->size() > RESP_PAYLOAD_MAX && big_owner_sid == 0) {
              big_owner_sid = s.sid;
              s.uses_big_slot = true;
            }
            return emit_response(s, op, std::move(*info));
          }
        }
        break;
      default:
        break;
    }
    return status_reply(s, op, STATUS_UNKNOWN_OP);
  }

  std::vector<std::string> handle(const V2Frame& f) {
    // The session number must lie in 1..MAX_SESSIONS, which handle_out_packet() has checked.
    Session& s = sessions[f.sid - 1];
    switch (f.ins) {
      case INS_V2_REQ_INIT:
        return on_req_init(s, f);
      case INS_V2_REQ_CONT:
        return on_req_cont(s, f);
      case INS_V2_FETCH:
        return on_fetch(s, f);
      case INS_V2_STATUS:
        // Runs the operation with an empty body and without opening a request, so the session's
        // request count and last op stay as they are.
        return dispatch(s, f.op, {});
      default:
        return {mk_resp(s.sid, f.op, STATUS_UNKNOWN_OP, {}, true, true)};
    }
  }

  // --- slots
  // Route id (little-endian) of a slot, or ROUTE_BY_MAC and the six address bytes.
  std::vector<std::string> disconnect_op(Session& s, std::string_view body) {
    if (body.size() < 2) return status_reply(s, OP_DISCONNECT, STATUS_BAD_FLAGS);
    // Route ids are low byte first, and slot numbers follow from ROUTE_SLOT_PRIMARY as slot 1:
    // ROUTE_SLOT_PRIMARY + 3 names slot 4.
    const std::int64_t route = byte_at(body, 0) | (std::int64_t{byte_at(body, 1)} << 8);
    std::int64_t slot = 0;
    if (route == ROUTE_BY_MAC) {
      if (body.size() < 8) return status_reply(s, OP_DISCONNECT, STATUS_BAD_FLAGS);
      const std::string mac(body.substr(2, 6));
      for (const SlotEntry& e : slots)
        if (e.badge->mac() == mac) slot = e.slot;
    } else if (route >= ROUTE_SLOT_PRIMARY && route < ROUTE_SLOT_PRIMARY + LEGACY_SLOTS + extended_slots) {
      slot = route - ROUTE_SLOT_PRIMARY + 1;
    }
    if (slot == 0 || !badge_in(slot)) return status_reply(s, OP_DISCONNECT, STATUS_NOT_AVAILABLE);
    detach_locked(slot);
    // The listener hears of it after `mu` is released. The badge object itself is not changed, it
    // just no longer occupies the slot.
    dropped.push_back(slot);
    return emit_response(s, OP_DISCONNECT, {});
  }

  std::vector<std::string> slots_op(Session& s, std::string_view body) {
    if (body.empty()) return status_reply(s, OP_SLOTS, STATUS_BAD_FLAGS);
    const std::uint8_t sub = byte_at(body, 0);
    if (sub != SLOTS_QUERY && sub != SLOTS_ENABLE && sub != SLOTS_DISABLE)
      return status_reply(s, OP_SLOTS, STATUS_BAD_FLAGS);
    const std::int64_t max_total = LEGACY_SLOTS + extended_slots;
    if (sub == SLOTS_ENABLE) {
      if (body.size() < 2 || byte_at(body, 1) == 0) return status_reply(s, OP_SLOTS, STATUS_BAD_FLAGS);
      // The requested number is a total that includes the legacy slots, and is brought into range
      // instead of refused. With extended_slots at 6, a request for 200 enables LEGACY_SLOTS + 6;
      // the reply carries the value in force.
      enabled_total = std::max<std::int64_t>(LEGACY_SLOTS, std::min<std::int64_t>(byte_at(body, 1), max_total));
    } else if (sub == SLOTS_DISABLE) {
      // Gathered first because detach_locked() erases from `slots`, which would invalidate the
      // loop running over it.
      std::vector<std::int64_t> extended;
      for (const SlotEntry& e : slots)
        if (e.slot > LEGACY_SLOTS) extended.push_back(e.slot);
      for (std::int64_t slot : extended) detach_locked(slot);
      pending_connects.clear();
      enabled_total = LEGACY_SLOTS;
    }
    std::string payload{1, static_cast<char>(checked_u8(max_total, "max_total")),
                        static_cast<char>(checked_u8(enabled_total, "enabled_total")), 1, 0};
    return emit_response(s, OP_SLOTS, std::move(payload));
  }

  // Reserves the lowest free extended slot for an address. The badge arrives later through
  // complete_pending_connect(). dispatch() has made sure that the body has at least eight bytes.
  std::vector<std::string> extended_connect(Session& s, std::string_view body) {
    if (enabled_total <= LEGACY_SLOTS) return status_reply(s, OP_FORCE_CONNECT, STATUS_NOT_AVAILABLE);
    const std::string mac(body.substr(0, 6));
    // A two-bit field holding the kind less one, so a field of 2 means kind 3 and the result lies
    // in 1..4.
    const std::int64_t kind = ((byte_at(body, 7) >> FORCE_KIND_SHIFT) & 3) + 1;
    const bool known =
        std::any_of(pending_connects.begin(), pending_connects.end(),
                    [&](const PendingConnect& p) { return p.mac == mac; }) ||
        std::any_of(slots.begin(), slots.end(), [&](const SlotEntry& e) { return e.badge->mac() == mac; });
    // Repeating a connect for an address already pending or attached succeeds without taking a
    // second slot.
    if (known) return emit_response(s, OP_FORCE_CONNECT, {});
    for (std::int64_t slot = LEGACY_SLOTS + 1; slot <= enabled_total; ++slot) {
      const bool reserved = std::any_of(pending_connects.begin(), pending_connects.end(),
                                        [&](const PendingConnect& p) { return p.slot == slot; });
      if (reserved || badge_in(slot)) continue;
      pending_connects.push_back({mac, kind, slot});
      return emit_response(s, OP_FORCE_CONNECT, {});
    }
    return status_reply(s, OP_FORCE_CONNECT, STATUS_BUSY);
  }

  // --- information payloads
  SlotInfo slot_info(std::int64_t slot) const {
    SlotInfo info;
    info.index = slot - 1;
    if (const std::shared_ptr<VirtualBadge> badge = badge_in(slot)) {
      const auto kind = slot_kind.find(slot);
      info.kind = kind != slot_kind.end() ? kind->second : SLOT_KIND_BADGE;
      info.state = badge->connected() ? SLOT_STATE_UP : SLOT_STATE_FREE;
      info.mac = badge->mac();
      info.addr_type = badge->addr_type();
      info.family = badge->family();
      info.rssi_dbm = badge->rssi_dbm();
      info.caps = badge->caps();
      info.max_blob = badge->max_blob();
      info.proto = badge->proto_version();
      info.caps_received = true;
      // Cut by characters and not by bytes, so that a multi-byte character is not split.
      info.name = first_chars(badge->name(), 16);
      return info;
    }
    const auto pending = std::find_if(pending_connects.begin(), pending_connects.end(),
                                      [&](const PendingConnect& p) { return p.slot == slot; });
    if (pending != pending_connects.end()) {
      info.kind = pending->kind;
      info.state = SLOT_STATE_CONNECTING;
      info.mac = pending->mac;
    } else {
      info.kind = SLOT_KIND_NONE;
      info.state = SLOT_STATE_FREE;
      info.mac = std::string(6, '\0');
    }
    return info;
  }

  // Returns as many whole records as fit, beginning at a slot index counted from 0. The host
  // continues from first + count while the last header byte is 1.
  std::string slot_list_payload(std::string_view body) const {
    const std::uint8_t first = body.empty() ? 0 : byte_at(body, 0);
    const std::uint8_t max_count = body.size() < 2 ? 0 : byte_at(body, 1);
    const std::int64_t total = enabled_total;
    std::string records;
    // Starts at 4 for the header in front of the records.
    std::size_t size = 4;
    std::int64_t cursor = first;
    std::int64_t count = 0;
    while (cursor < total && (max_count == 0 || count < max_count)) {
      const std::string record = encode_slot_record(slot_info(cursor + 1));
      if (size + record.size() > RESP_PAYLOAD_MAX) break;
      records += record;
      size += record.size();
      ++cursor;
      ++count;
    }
    // With six slots enabled and first = 4, two records that fit give count 2 and a final 0. A
    // start at or past the total gives count 0 and also a final 0.
    std::string out{static_cast<char>(checked_u8(total, "enabled_total")), static_cast<char>(first),
                    static_cast<char>(count), static_cast<char>(cursor < total ? 1 : 0)};
    return out + records;
  }

  std::string route_list_payload() const {
    std::vector<const SlotEntry*> legacy;
    for (const SlotEntry& e : slots)
      if (e.slot <= LEGACY_SLOTS) legacy.push_back(&e);
    std::sort(legacy.begin(), legacy.end(),
              [](const SlotEntry* a, const SlotEntry* b) { return a->slot < b->slot; });
    std::string out(1, static_cast<char>(legacy.size()));
    for (const SlotEntry* e : legacy) {
      // Not const, because take_caps_report() below uses up a withheld report: listing the routes
      // changes what the next listing shows.
      VirtualBadge& b = *e->badge;
      out.push_back(static_cast<char>(checked_u8(e->slot, "slot_id")));
      out += b.mac();
      out.push_back(static_cast<char>(checked_u8(b.addr_type(), "addr_type")));
      out.push_back(static_cast<char>(checked_u8(b.family(), "family")));
      out.push_back(static_cast<char>(b.connected() ? 1 : 0));
      out.push_back(static_cast<char>(b.rssi_dbm() & 0xFF));
      const std::string name = b.name().substr(0, 16);
      out.push_back(static_cast<char>(name.size()));
      out += name;
      put_le(out, b.caps(), 4, 0xFFFFFFFFLL, "caps");
      put_le(out, b.max_blob(), 2, 0xFFFF, "max_blob");
      out.push_back(static_cast<char>(checked_u8(b.proto_version(), "proto_version")));
      out.push_back(b.take_caps_report() ? 1 : 0);
    }
    return out;
  }

  // One byte for the number of sessions, then seven for each, with the request count high byte
  // first.
  std::string status_payload() const {
    std::string out(1, static_cast<char>(sessions.size()));
    for (const Session& s : sessions) {
      if (s.req_count < 0 || s.req_count > 0xFFFFFFFFLL)
        throw std::out_of_range("req_count " + std::to_string(s.req_count) + " out of range 0..4294967295");
      const auto count = static_cast<std::uint32_t>(s.req_count);
      out += std::string{static_cast<char>(s.sid), static_cast<char>(s.in_use ? 1 : 0),
                         static_cast<char>(s.last_op), static_cast<char>(count >> 24),
                         static_cast<char>((count >> 16) & 0xFF), static_cast<char>((count >> 8) & 0xFF),
                         static_cast<char>(count & 0xFF)};
    }
    return out;
  }

  // --- tunnel
  static std::string tunnel_reply(std::uint8_t result) {
    // The two zero bytes are the length of an absent response, so replies with and without one
    // start the same way.
    return std::string{static_cast<char>(result), 0, 0};
  }

  std::optional<std::int64_t> resolve_route(std::int64_t route_id, std::string_view mac) const {
    const auto connected_in = [&](std::int64_t slot) -> std::optional<std::int64_t> {
      const std::shared_ptr<VirtualBadge> badge = badge_in(slot);
      if (badge && badge->connected()) return slot;
      return std::nullopt;
    };
    if (route_id == ROUTE_SLOT_PRIMARY) return connected_in(1);
    if (route_id == ROUTE_SLOT_SECONDARY) return connected_in(2);
    if (route_id == ROUTE_BY_MAC) {
      for (const SlotEntry& e : slots) {
        // Lowering the enabled total does not detach badges in higher slots, so the test against
        // `enabled_total` keeps those from being reached by address.
        if (e.badge->connected() && e.badge->mac() == mac &&
            (e.slot <= LEGACY_SLOTS || e.slot <= enabled_total))
          return e.slot;
      }
      return std::nullopt;
    }
    // Extended routes continue from the primary one: ROUTE_SLOT_PRIMARY + LEGACY_SLOTS has index
    // LEGACY_SLOTS and leads to slot LEGACY_SLOTS + 1.
    const std::int64_t index = route_id - ROUTE_SLOT_PRIMARY;
    if (index >= LEGACY_SLOTS && index < enabled_total) return connected_in(index + 1);
    return std::nullopt;
  }

  // Starts the bridge's one tunnel exchange and returns without waiting for the badge. The body
  // holds a route id (2 bytes), an address (6), a length (2) and the request itself; the result is
  // collected with do_tunnel_poll().
  std::string do_tunnel_forward(Session& s, std::string_view body) {
    if (body.size() < 10) return tunnel_reply(TUNNEL_NO_SUCH_ROUTE);
    const std::int64_t route_id = byte_at(body, 0) | (byte_at(body, 1) << 8);
    const std::string_view mac = body.substr(2, 6);
    const std::size_t n = byte_at(body, 8) | (byte_at(body, 9) << 8);
    // The length must be covered by what arrived: 2C 01 means 300, so the body needs at least 310
    // bytes. Extra bytes after the request are ignored.
    if (10 + n > body.size()) return tunnel_reply(TUNNEL_NO_SUCH_ROUTE);
    const std::string_view blob = body.substr(10, n);
    const std::optional<std::int64_t> slot = resolve_route(route_id, mac);
    if (!slot) {
      // A fixed route or a route by address exists even without a connected badge, so it is
      // reported as disconnected. An extended route that does not resolve is reported as no route
      // at all.
      const bool fixed = route_id == ROUTE_SLOT_PRIMARY || route_id == ROUTE_SLOT_SECONDARY ||
                         route_id == ROUTE_BY_MAC;
      return tunnel_reply(fixed ? TUNNEL_DISCONNECTED : TUNNEL_NO_SUCH_ROUTE);
    }
    const std::int64_t now = now_ms(clock);
    // An exchange whose session never came back to poll is given up here, so it cannot block the
    // other sessions for good.
    if (tunnel.busy_sid != 0 && now - tunnel.start_ms > TUNNEL_TIMEOUT_MS) {
      tunnel.busy_sid = 0;
      tunnel.response_ready = false;
      tunnel.ble_err = false;
    }
    if (tunnel.busy_sid != 0) return tunnel_reply(TUNNEL_BUSY);
    // A request of fewer than three bytes has no id, and 0 switches off the comparison when the
    // answer arrives.
    const std::int64_t req_id = n >= 3 ? byte_at(blob, 1) | (byte_at(blob, 2) << 8) : 0;
    tunnel.busy_sid = s.sid;
    tunnel.start_ms = now;
    tunnel.expected_req_id = req_id;
    tunnel.target_slot = *slot;
    // Everything left from the previous exchange is cleared before the item is queued. The worker
    // cannot store an answer in between, because delivering one takes `mu`.
    tunnel.response.clear();
    tunnel.response_ready = false;
    tunnel.ble_err = false;
    const auto q = slot_work_q.find(*slot);
    if (q != slot_work_q.end()) q->second->put(WorkItem{std::string(blob), req_id});
    return tunnel_reply(TUNNEL_PENDING);
  }

  std::string do_tunnel_poll(Session& s) {
    // Results are handed out once: after the poll that returned an outcome, another finds nothing
    // in flight and gets this answer.
    if (tunnel.busy_sid == 0) return tunnel_reply(TUNNEL_NO_SUCH_ROUTE);
    if (tunnel.busy_sid != s.sid) return tunnel_reply(TUNNEL_BUSY);
    if (tunnel.response_ready && tunnel.ble_err) {
      tunnel.busy_sid = 0;
      tunnel.response_ready = false;
      tunnel.ble_err = false;
      return tunnel_reply(TUNNEL_BLE_ERR);
    }
    // Checked ahead of the timeout, so an answer that arrived is still delivered to a host that
    // polls late.
    if (tunnel.response_ready) {
      const std::size_t n = tunnel.response.size();
      if (n > 0xFFFF)
        throw std::out_of_range("tunnel response of " + std::to_string(n) +
                                " bytes does not fit its 16-bit length");
      if (3 + n > RESP_PAYLOAD_MAX) {
        // The response does not fit one report and another session has the big buffer. It stays
        // stored and the host is told to keep polling, so a later poll can still fetch it.
        if (big_owner_sid != 0 && big_owner_sid != s.sid) return tunnel_reply(TUNNEL_PENDING);
        big_owner_sid = s.sid;
        s.uses_big_slot = true;
      }
      std::string reply{static_cast<char>(TUNNEL_OK), static_cast<char>(n & 0xFF),
                        static_cast<char>(n >> 8)};
      reply += tunnel.response;
      tunnel.busy_sid = 0;
      tunnel.response_ready = false;
      tunnel.response.clear();
      return reply;
    }
    if (now_ms(clock) - tunnel.start_ms > TUNNEL_TIMEOUT_MS) {
      tunnel.busy_sid = 0;
      // The exchange is closed here, so an answer that arrives afterwards is dropped by
      // deliver_tunnel_response().
      return tunnel_reply(TUNNEL_TIMEOUT);
    }
    return tunnel_reply(TUNNEL_PENDING);
  }

  // Called by a slot worker without `mu` held. It stores the outcome if it belongs to the exchange
  // in flight and drops it otherwise.
  void deliver_tunnel_response(std::int64_t slot, Delivery kind, std::string resp) {
    std::lock_guard lock(mu);
    if (tunnel.busy_sid == 0) {
      if (log) detail::vbridge_log_info("vbridge: drop late tunnel response (no in-flight)");
      return;
    }
    if (tunnel.target_slot != slot) {
      if (log)
        detail::vbridge_log_info("vbridge: drop tunnel response from slot=" + std::to_string(slot) +
                                 " (in-flight target=" + std::to_string(tunnel.target_slot) + ")");
      return;
    }
    // With no badge in the slot nothing is stored, so the host sees PENDING until the exchange
    // times out, as with a badge that does not answer.
    if (kind == Delivery::absent) return;
    if (kind == Delivery::ble_err) {
      tunnel.response.clear();
      tunnel.ble_err = true;
      tunnel.response_ready = true;
      return;
    }
    if (resp.size() >= 3) {
      const std::int64_t got = byte_at(resp, 1) | (byte_at(resp, 2) << 8);
      // Catches the late answer to an earlier request on the same slot. If request 7 timed out and
      // request 8 is in flight, an answer carrying 7 is dropped and the exchange goes on waiting
      // for 8.
      if (tunnel.expected_req_id != 0 && got != tunnel.expected_req_id) {
        if (log)
          detail::vbridge_log_info("vbridge: drop tunnel response req_id mismatch (got=" +
                                   std::to_string(got) + " expected=" +
                                   std::to_string(tunnel.expected_req_id) + ")");
        return;
      }
    }
    tunnel.response = std::move(resp);
    tunnel.ble_err = false;
    tunnel.response_ready = true;
  }

  // Restarts the timeout, so a badge may take longer than TUNNEL_TIMEOUT_MS in all as long as its
  // keepalives come closer together than that.
  void deliver_tunnel_keepalive(std::int64_t slot, const std::string& kpa_blob) {
    std::lock_guard lock(mu);
    if (tunnel.busy_sid == 0 || tunnel.target_slot != slot) return;
    if (kpa_blob.size() >= TUNNEL_SUB_HDR_SIZE && byte_at(kpa_blob, 3) == TUNNEL_SUB_STATUS_PROCESSING)
      tunnel.start_ms = now_ms(clock);
  }

  // Serves one slot until stop, one request at a time. It returns at the stop mark, or before
  // taking the next item once `stop` is set, so requests still queued are then left undone.
  void slot_worker_loop(std::int64_t slot, const std::shared_ptr<WorkQueue>& queue) {
    for (;;) {
      if (stop.load()) return;
      std::optional<WorkItem> item = queue->take();
      if (!item) return;
      // Looked up anew for each item, so a replaced badge gets the requests that were queued
      // before it came. The shared pointer keeps the badge alive if it is detached while it works.
      std::shared_ptr<VirtualBadge> badge;
      {
        std::lock_guard lock(mu);
        badge = badge_in(slot);
      }
      if (!badge) {
        deliver_tunnel_response(slot, Delivery::absent, {});
        continue;
      }
      // Takes `mu` when called, one reason why handle() must run without it; the other is that a
      // sleeping badge would hold up the whole bridge.
      const KeepaliveCallback kpa = [this, slot](const std::string& kpa_blob) {
        deliver_tunnel_keepalive(slot, kpa_blob);
      };
      std::string resp;
      Delivery kind = Delivery::response;
      // A throwing badge turns into a radio error for the host. Letting the exception leave the
      // thread would end the process.
      try {
        resp = badge->handle(item->blob, kpa);
      } catch (...) {
        detail::vbridge_log_error_with_exception("vbridge slot=" + std::to_string(slot) +
                                                 " badge raised \xE2\x80\x94 synthesising BLE_ERR");
        kind = Delivery::ble_err;
      }
      deliver_tunnel_response(slot, kind, std::move(resp));
    }
  }
};

// ---------------------------------------------------------------------------
// VirtualBridge
// ---------------------------------------------------------------------------

VirtualBridge::VirtualBridge(VirtualBridgeOptions options) {
  // The slot totals travel as single bytes in the replies, so the sum is limited before any state
  // or thread exists.
  const std::int64_t max_total = LEGACY_SLOTS + options.extended_slots;
  if (options.extended_slots < -LEGACY_SLOTS || max_total > 0xFF)
    throw std::out_of_range("extended_slots " + std::to_string(options.extended_slots) +
                            " out of range: LEGACY_SLOTS + extended_slots must lie in 0..255");
  if (options.adv_capacity < 1 || options.adv_capacity > 0xFFFF)
    throw std::out_of_range("adv_capacity " + std::to_string(options.adv_capacity) + " out of range 1..65535");
  state_ = std::make_shared<State>(options);
  if (options.advertise_every_ms > 0) {
    const std::chrono::milliseconds every(options.advertise_every_ms);
    // The thread shares ownership of the state, so the state outlasts the bridge object if the
    // thread is still finishing.
    advertiser_ = core::NamedThread("vbridge-adv", [state = state_, every] { state->advertiser_loop(every); });
  }
}

VirtualBridge::~VirtualBridge() {
  // stop() waits a limited time for each worker; the joins below have no limit, so destruction
  // lasts until a badge call in progress has returned.
  stop();
  std::lock_guard lock(workers_mu_);
  for (auto& [slot, worker] : workers_) worker.join();
}

// Handles one report under `mu` and returns the replies in sending order. Undecodable packets and
// session numbers out of range get no reply at all.
std::vector<std::string> VirtualBridge::handle_out_packet(std::string_view pkt) {
  const std::optional<V2Frame> frame = decode(pkt);
  if (!frame || frame->sid < 1 || frame->sid > MAX_SESSIONS) {
    if (state_->log) detail::vbridge_log_info("vbridge: dropping non-v2 / bad-SID OUT packet");
    return {};
  }
  std::vector<std::string> out;
  std::vector<std::int64_t> dropped;
  std::function<void(std::int64_t)> listener;
  bool ring_reset = false;
  {
    std::lock_guard lock(state_->mu);
    out = state_->handle(*frame);
    // Swapped out under the lock, so slots dropped by this packet are reported once and not again
    // with the next one.
    dropped.swap(state_->dropped);
    listener = state_->on_disconnect;
    ring_reset = std::exchange(state_->reset_pending, false);
  }
  // Outside the lock: the listener may take locks of its own.
  if (listener)
    for (std::int64_t slot : dropped) listener(slot);
  // The push frame reaches registered queues before the caller gets the reply to the reset, so a
  // reader can see it first.
  if (ring_reset) announce();
  return out;
}

std::int64_t VirtualBridge::advertise(VirtualAdvertisement advertisement) {
  std::function<void(const std::string&)> listener;
  std::vector<std::shared_ptr<VirtualReplyQueue>> queues;
  std::int64_t seq = 0;
  {
    std::lock_guard lock(state_->mu);
    seq = state_->append_adv(advertisement);
    std::tie(listener, queues) = state_->take_push_sinks();
  }
  State::send_push(listener, queues);
  return seq;
}

std::size_t VirtualBridge::advertise_badges() { return state_->advertise_badges(); }

// Sends the "ring changed" frame without adding an entry. It takes `mu` itself, so it must not be
// called with that lock held.
void VirtualBridge::announce() {
  std::function<void(const std::string&)> listener;
  std::vector<std::shared_ptr<VirtualReplyQueue>> queues;
  {
    std::lock_guard lock(state_->mu);
    std::tie(listener, queues) = state_->take_push_sinks();
  }
  State::send_push(listener, queues);
}

void VirtualBridge::set_push_listener(std::function<void(const std::string& report)> listener) {
  std::lock_guard lock(state_->mu);
  state_->push_listener = std::move(listener);
}

void VirtualBridge::add_push_queue(const std::shared_ptr<VirtualReplyQueue>& queue) {
  if (!queue) return;
  std::lock_guard lock(state_->mu);
  // Two pointers of which neither is ordered before the other by owner share one control block.
  // This works on weak pointers without locking them, and keeps a shared queue from getting each
  // push twice.
  for (const auto& w : state_->push_queues)
    if (!w.owner_before(queue) && !queue.owner_before(w)) return;  // the writer and reader share one
  state_->push_queues.push_back(queue);
}

std::size_t VirtualBridge::announcements() const {
  std::lock_guard lock(state_->mu);
  return state_->announcements;
}

void VirtualBridge::set_on_disconnect(std::function<void(std::int64_t slot)> listener) {
  std::lock_guard lock(state_->mu);
  state_->on_disconnect = std::move(listener);
}

void VirtualBridge::set_relay_handler(VirtualRelayHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->relay = std::move(handler);
}

void VirtualBridge::set_record_handler(VirtualRecordHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->records = std::move(handler);
}

void VirtualBridge::attach_badge(std::shared_ptr<VirtualBadge> badge, std::int64_t slot,
                                 std::int64_t kind) {
  std::lock_guard lock(state_->mu);
  attach_locked(std::move(badge), slot, kind);
}

// Requires `state_->mu`, and takes `workers_mu_` inside it. That order has to hold everywhere:
// code holding `workers_mu_` must not go on to take `mu`.
void VirtualBridge::attach_locked(std::shared_ptr<VirtualBadge> badge, std::int64_t slot,
                                  std::int64_t kind) {
  State& st = *state_;
  // Both checks come before the first change, so a rejected attach leaves the slot as it was.
  if (!badge) throw std::invalid_argument("badge must not be null");
  if (!st.slot_valid(slot))
    throw std::invalid_argument("slot " + std::to_string(slot) + " is not a slot this bridge holds now");
  st.slot_kind[slot] = kind;
  const auto it = std::find_if(st.slots.begin(), st.slots.end(),
                               [&](const SlotEntry& e) { return e.slot == slot; });
  if (it != st.slots.end()) {
    it->badge = std::move(badge);
  } else {
    st.slots.push_back({slot, std::move(badge)});
  }
  // A slot gets one queue and one worker, made at its first attach. A replacement or a new attach
  // after a detach goes on with them.
  if (st.slot_work_q.contains(slot)) return;
  auto queue = std::make_shared<WorkQueue>();
  st.slot_work_q.emplace(slot, queue);
  std::lock_guard workers_lock(workers_mu_);
  workers_.insert_or_assign(
      slot, core::NamedThread("vbridge-slot" + std::to_string(slot),
                              [state = state_, slot, queue] { state->slot_worker_loop(slot, queue); }));
}

// Does not call the disconnect listener, which is told just about drops a host requested.
// Detaching an empty slot does nothing.
void VirtualBridge::detach_badge(std::int64_t slot) {
  std::lock_guard lock(state_->mu);
  state_->detach_locked(slot);
}

std::int64_t VirtualBridge::complete_pending_connect(std::shared_ptr<VirtualBadge> badge) {
  if (!badge) throw std::invalid_argument("badge must not be null");
  std::lock_guard lock(state_->mu);
  auto& pending = state_->pending_connects;
  const std::string mac = badge->mac();
  const auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const PendingConnect& p) { return p.mac == mac; });
  if (it == pending.end()) throw std::invalid_argument("no extended connect pending for this badge");
  // Copied because the erase below invalidates the iterator.
  const PendingConnect entry = *it;
  pending.erase(it);
  // attach_badge() would lock `mu` a second time and block, hence the variant that expects it to
  // be held.
  attach_locked(std::move(badge), entry.slot, entry.kind);
  return entry.slot;
}

void VirtualBridge::set_badge_connected(std::int64_t slot, bool connected) {
  std::lock_guard lock(state_->mu);
  if (const std::shared_ptr<VirtualBadge> badge = state_->badge_in(slot)) badge->set_connected(connected);
}

void VirtualBridge::stop() {
  {
    std::lock_guard lock(state_->mu);
    // Set under `mu`, the advertiser's mutex. Otherwise the flag could change between its test and
    // its wait, and the notification would be lost for a whole interval.
    state_->stop.store(true);
    // A worker blocked in take() does not see the flag, so each queue gets an empty item to wake
    // it.
    for (auto& [slot, queue] : state_->slot_work_q) queue->put(std::nullopt);
  }
  state_->stop_cv.notify_all();
  advertiser_.join_for(std::chrono::seconds(2));
  // `mu` has been released by now. A worker needs it to deliver its last answer, so waiting with
  // it held would use up the whole two seconds.
  std::lock_guard lock(workers_mu_);
  for (auto& [slot, worker] : workers_) worker.join_for(std::chrono::seconds(2));
}

// ---------------------------------------------------------------------------
// VirtualTransport
// ---------------------------------------------------------------------------

namespace {

[[noreturn]] void throw_closed() { throw platform::OsError(0, "virtual transport closed"); }

}  // namespace

void VirtualReplyQueue::push(std::string report) {
  {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(report));
  }
  // Wakes all waiters, because several transports can read from one queue and a single wake-up
  // could go to one that is about to give up.
  cv_.notify_all();
}

std::size_t VirtualReplyQueue::size() const {
  std::lock_guard lock(mu_);
  return reports_.size();
}

VirtualTransport::VirtualTransport(std::shared_ptr<VirtualBridge> bridge,
                                   std::shared_ptr<VirtualReplyQueue> in_queue, std::string role)
    : bridge_(std::move(bridge)), in_queue_(std::move(in_queue)), role_(std::move(role)) {
  if (!bridge_ || !in_queue_) throw std::invalid_argument("virtual transport needs a bridge and a queue");
  // From here on push frames arrive in the same queue as replies, so a reader has to tell them
  // apart by the report's first byte.
  bridge_->add_push_queue(in_queue_);
}

void VirtualTransport::write_report(std::span<const std::uint8_t> data, platform::hid::Deadline,
                                    std::stop_token cancel) {
  // Handled at once by the bridge: there is nothing to wait for.
  if (closed_.load()) throw_closed();
  if (cancel.stop_requested()) throw platform::OsError(ECANCELED);
  // Replies are in the queue before this returns, so a write followed by a read finds its answer
  // without waiting.
  std::vector<std::string> replies = bridge_->handle_out_packet(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  for (std::string& r : replies) in_queue_->push(std::move(r));
}

// Returns the oldest report. Closing takes precedence over everything, then a queued report, then
// cancellation, then the deadline. A deadline already past therefore still returns a report that
// is waiting.
std::vector<std::uint8_t> VirtualTransport::read_report(platform::hid::Deadline deadline,
                                                        std::stop_token cancel) {
  if (closed_.load()) throw_closed();
  VirtualReplyQueue& q = *in_queue_;
  // Built before the queue lock is taken: it may run at once in this thread.
  std::stop_callback wake(cancel, [&q] {
    // The empty-looking lock matters: it cannot be taken between a reader's test of the token and
    // its wait, so the wake-up is not lost.
    std::lock_guard lock(q.mu_);
    q.cv_.notify_all();
  });
  // Declared after the callback and therefore released before it is destroyed. That destructor
  // waits for a callback running in another thread, which may itself be waiting for this mutex.
  std::unique_lock lock(q.mu_);
  for (;;) {
    if (closed_.load()) throw_closed();
    if (!q.reports_.empty()) {
      const std::string report = std::move(q.reports_.front());
      q.reports_.pop_front();
      return std::vector<std::uint8_t>(report.begin(), report.end());
    }
    if (cancel.stop_requested()) throw platform::OsError(ECANCELED);
    if (deadline) {
      if (platform::hid::Clock::now() >= *deadline)
        throw platform::TimeoutError("timed out waiting for a report");
      // Spurious wake-ups and wake-ups meant for another reader are harmless, as the loop tests
      // every condition again.
      q.cv_.wait_until(lock, *deadline);
    } else {
      q.cv_.wait(lock);
    }
  }
}

// Repeated calls do nothing. Other transports on the same queue wake up too, find themselves still
// open and go back to waiting.
void VirtualTransport::close() {
  if (closed_.exchange(true)) return;
  // Taken after the flag is set, so a reader has either seen the flag or is already waiting when
  // the notification goes out.
  std::lock_guard lock(in_queue_->mu_);
  in_queue_->cv_.notify_all();
}

}  // namespace talvenor::devices
