#pragma once

// Management HID protocol, version 2: the packet layer (8-byte header, packet kinds,
// flags, op and status codes, request splitting, decoding) and the payload records of
// the single operations (advertisement ring, bandwidth test, badge tunnel, routes,
// slots, session status).
//
// Pure functions: no I/O, no state, safe on any thread. Byte strings travel in
// std::string / std::string_view. Integer arguments are wide: a value that does not
// fit its wire field raises std::out_of_range (nothing wraps) unless the field is
// documented as taking the low bits. Malformed replies raise std::invalid_argument
// with a fixed text; the decoder and the two list readers instead return nothing, or
// what they read, for bytes that do not fit.
//
// The hot-path encoders have `_to` forms that write into a caller's report buffer, and
// V2Frame keeps a response-sized payload inline, so a request/response round trip needs
// no heap allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::devices {

// ---------------------------------------------------------------------------
// Packet layer
// ---------------------------------------------------------------------------

inline constexpr std::size_t HDR_SIZE = 8;
inline constexpr std::size_t OUT_REPORT_SIZE = 64;
inline constexpr std::size_t IN_REPORT_SIZE = 240;
inline constexpr std::size_t REQ_PAYLOAD_MAX = OUT_REPORT_SIZE - HDR_SIZE;
inline constexpr std::size_t RESP_PAYLOAD_MAX = IN_REPORT_SIZE - HDR_SIZE;
inline constexpr int MAX_SESSIONS = 6;

// Packet kinds (header byte 0).
inline constexpr std::uint8_t INS_V2_REQ_INIT = 0x82;
inline constexpr std::uint8_t INS_V2_REQ_CONT = 0x83;
inline constexpr std::uint8_t INS_V2_RESP_INIT = 0x84;
inline constexpr std::uint8_t INS_V2_RESP_CONT = 0x85;
inline constexpr std::uint8_t INS_V2_FETCH = 0x86;
inline constexpr std::uint8_t INS_V2_ABORT = 0x87;
inline constexpr std::uint8_t INS_V2_STATUS = 0x88;
inline constexpr std::uint8_t INS_V2_PUSH = 0x89;

// Header flag bits.
inline constexpr std::uint8_t FLAG_FIRST = 0x01;
inline constexpr std::uint8_t FLAG_LAST = 0x02;
inline constexpr std::uint8_t FLAG_ROUTED = 0x04;
inline constexpr std::uint8_t FLAG_PUSH = 0x08;

// Operation codes.
inline constexpr std::uint8_t OP_ECHO = 0x01;
inline constexpr std::uint8_t OP_BW_FILL = 0x02;
inline constexpr std::uint8_t OP_ADV_INFO = 0x10;
inline constexpr std::uint8_t OP_ADV_READ = 0x11;
inline constexpr std::uint8_t OP_ADV_RESET = 0x12;
inline constexpr std::uint8_t OP_ADV_PAYLOAD = 0x13;
inline constexpr std::uint8_t OP_TUNNEL_FORWARD = 0x20;
inline constexpr std::uint8_t OP_ROUTE_LIST = 0x21;
inline constexpr std::uint8_t OP_TUNNEL_POLL = 0x22;
inline constexpr std::uint8_t OP_FORCE_CONNECT = 0x23;
inline constexpr std::uint8_t OP_DISCONNECT = 0x24;
inline constexpr std::uint8_t OP_SLOTS = 0x25;
inline constexpr std::uint8_t OP_SLOT_LIST = 0x26;
inline constexpr std::uint8_t OP_DEVICE_INFO = 0x30;
inline constexpr std::uint8_t OP_GET_SETTINGS = 0x31;
inline constexpr std::uint8_t OP_SET_SETTINGS = 0x32;
inline constexpr std::uint8_t OP_STATUS = 0x40;

// Status codes (header byte 6 of a response).
inline constexpr std::uint8_t STATUS_OK = 0;
inline constexpr std::uint8_t STATUS_UNKNOWN_OP = 1;
inline constexpr std::uint8_t STATUS_PAYLOAD_TOO_BIG = 2;
inline constexpr std::uint8_t STATUS_BAD_SID = 3;
inline constexpr std::uint8_t STATUS_BAD_FLAGS = 4;
inline constexpr std::uint8_t STATUS_NOT_AVAILABLE = 5;
inline constexpr std::uint8_t STATUS_BUSY = 6;
inline constexpr std::uint8_t STATUS_SEQ_MISMATCH = 7;
inline constexpr std::uint8_t STATUS_INTERNAL = 0xFF;

inline constexpr std::array<std::pair<std::uint8_t, std::string_view>, 9> STATUS_NAMES{{
    {STATUS_OK, "OK"},
    {STATUS_UNKNOWN_OP, "UNKNOWN_OP"},
    {STATUS_PAYLOAD_TOO_BIG, "PAYLOAD_TOO_BIG"},
    {STATUS_BAD_SID, "BAD_SID"},
    {STATUS_BAD_FLAGS, "BAD_FLAGS"},
    {STATUS_NOT_AVAILABLE, "NOT_AVAILABLE"},
    {STATUS_BUSY, "BUSY"},
    {STATUS_SEQ_MISMATCH, "SEQ_MISMATCH"},
    {STATUS_INTERNAL, "INTERNAL"},
}};

// Name of a packet status code, or nullopt for a code outside the table.
std::optional<std::string_view> status_name(std::int64_t code) noexcept;

// Payload bytes of one packet. Up to RESP_PAYLOAD_MAX bytes are kept inline, so the
// frames of 64- and 240-byte reports are copied and queued without heap allocation;
// larger payloads (only from oversized reports) go to the heap.
class FramePayload {
 public:
  static constexpr std::size_t INLINE_CAPACITY = RESP_PAYLOAD_MAX;

  FramePayload() noexcept = default;
  explicit FramePayload(std::string_view bytes) { assign(bytes); }
  FramePayload(const FramePayload& other) { assign(other.view()); }
  FramePayload(FramePayload&& other) noexcept { take(other); }
  FramePayload& operator=(const FramePayload& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  FramePayload& operator=(FramePayload&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  ~FramePayload() = default;

  void assign(std::string_view bytes);

  const std::uint8_t* data() const noexcept { return heap_ ? heap_.get() : inline_.data(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size_};
  }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
  std::string str() const { return std::string(view()); }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }

  friend bool operator==(const FramePayload& a, const FramePayload& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const FramePayload& a, std::string_view b) noexcept {
    return a.view() == b;
  }

 private:
  void take(FramePayload& other) noexcept;

  std::size_t size_ = 0;
  std::unique_ptr<std::uint8_t[]> heap_;
  std::array<std::uint8_t, INLINE_CAPACITY> inline_;
};

// One decoded packet: the header fields and the payload bytes actually present.
struct V2Frame {
  std::uint8_t ins = 0;
  std::uint8_t sid = 0;
  std::uint8_t seq = 0;
  std::uint8_t flags = 0;
  std::uint16_t total_len = 0;  // as in the header, even when fewer bytes were present
  std::uint8_t status = 0;
  std::uint8_t op = 0;
  FramePayload payload;

  bool is_first() const noexcept { return (flags & FLAG_FIRST) != 0; }
  bool is_last() const noexcept { return (flags & FLAG_LAST) != 0; }
  bool is_push() const noexcept { return (flags & FLAG_PUSH) != 0; }
};

// Encoders. Each returns exactly `out_report_size` bytes: header, payload, zero padding.
// Checks, in order: the session number (1..MAX_SESSIONS), the report size (more than
// HDR_SIZE), the payload length (at most out_report_size - HDR_SIZE); these raise
// std::invalid_argument. Then op/seq (0..255) and total_len (0..65535), which raise
// std::out_of_range.
std::string encode_req_init(std::int64_t sid, std::int64_t op, std::string_view payload = {},
                            std::int64_t out_report_size = OUT_REPORT_SIZE);
std::string encode_req_init_multichunk(std::int64_t sid, std::int64_t op,
                                       std::int64_t total_len, std::string_view first_chunk,
                                       bool is_last,
                                       std::int64_t out_report_size = OUT_REPORT_SIZE);
std::string encode_req_cont(std::int64_t sid, std::int64_t seq, std::string_view chunk,
                            bool is_last, std::int64_t out_report_size = OUT_REPORT_SIZE);
std::string encode_fetch(std::int64_t sid, std::int64_t seq,
                         std::int64_t out_report_size = OUT_REPORT_SIZE);

// The same encoders writing into `report`, whose size is the OUT report size; nothing
// is written when a check fails.
void encode_req_init_to(std::span<std::uint8_t> report, std::int64_t sid, std::int64_t op,
                        std::string_view payload = {});
void encode_req_init_multichunk_to(std::span<std::uint8_t> report, std::int64_t sid,
                                   std::int64_t op, std::int64_t total_len,
                                   std::string_view first_chunk, bool is_last);
void encode_req_cont_to(std::span<std::uint8_t> report, std::int64_t sid, std::int64_t seq,
                        std::string_view chunk, bool is_last);
void encode_fetch_to(std::span<std::uint8_t> report, std::int64_t sid, std::int64_t seq);

// One chunk of a split request payload; `chunk` views the caller's payload.
struct Fragment {
  std::string_view chunk;
  bool is_last = false;

  friend bool operator==(const Fragment&, const Fragment&) = default;
};

// The chunks of a request payload, produced on demand: full chunks of
// out_report_size - HDR_SIZE bytes and a last one with the rest; an empty payload gives
// one empty chunk marked last. The payload must outlive the range.
class FragmentRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Fragment;
    using difference_type = std::ptrdiff_t;
    using pointer = const Fragment*;
    using reference = Fragment;

    iterator() = default;
    Fragment operator*() const noexcept;
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.range_ == b.range_ && a.off_ == b.off_ && a.done_ == b.done_;
    }

   private:
    friend class FragmentRange;
    iterator(const FragmentRange* range, std::size_t off, bool done) noexcept
        : range_(range), off_(off), done_(done) {}
    const FragmentRange* range_ = nullptr;
    std::size_t off_ = 0;
    bool done_ = true;
  };

  iterator begin() const noexcept { return iterator(this, 0, false); }
  iterator end() const noexcept { return iterator(this, payload_.size(), true); }
  std::vector<Fragment> to_vector() const { return std::vector<Fragment>(begin(), end()); }

 private:
  friend FragmentRange fragment_payload(std::string_view, std::int64_t);
  FragmentRange(std::string_view payload, std::size_t max_chunk) noexcept
      : payload_(payload), max_chunk_(max_chunk) {}
  std::string_view payload_;
  std::size_t max_chunk_;
};

// Raises std::invalid_argument for a report size of HDR_SIZE or less.
FragmentRange fragment_payload(std::string_view payload,
                               std::int64_t out_report_size = OUT_REPORT_SIZE);

// A version 2 packet, or nullopt for fewer than HDR_SIZE bytes or a first byte outside
// 0x82..0x89. Never throws (beyond allocation for payloads above RESP_PAYLOAD_MAX).
std::optional<V2Frame> decode(std::string_view packet);
inline std::optional<V2Frame> decode(std::span<const std::uint8_t> packet) {
  return decode(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
}

// ---------------------------------------------------------------------------
// Advertisement ring and bandwidth test
// ---------------------------------------------------------------------------

inline constexpr std::size_t ADV_SUMMARY_SIZE = 13;
inline constexpr std::uint8_t ADV_RESET_RING = 1;
inline constexpr std::uint8_t ADV_RESET_DROPPED = 2;

struct AdvInfoResult {
  std::uint32_t head_seq = 0;
  std::uint32_t tail_seq = 0;
  std::uint16_t capacity = 0;
  std::uint32_t dropped_total = 0;
  std::uint32_t count = 0;

  friend bool operator==(const AdvInfoResult&, const AdvInfoResult&) = default;
};

struct AdvSummary {
  std::string addr;  // 6 bytes, least significant first, as the bridge sends them
  std::uint8_t addr_type = 0;
  std::uint8_t adv_type = 0;
  std::int8_t rssi = 0;
  std::uint8_t ch_index = 0;
  std::uint32_t ts_delta_ms = 0;  // 24 bits on the wire

  // Exactly ADV_SUMMARY_SIZE bytes, else std::invalid_argument.
  static AdvSummary decode(std::string_view raw);

  friend bool operator==(const AdvSummary&, const AdvSummary&) = default;
};

struct AdvReadResult {
  std::uint32_t next_cursor = 0;
  std::uint32_t head_seq = 0;
  std::uint8_t n_entries = 0;
  std::uint8_t summary_size = 0;
  std::uint8_t flags = 0;
  std::uint32_t base_ts = 0;
  std::vector<AdvSummary> summaries;

  bool missed() const noexcept { return (flags & 0x01) != 0; }

  friend bool operator==(const AdvReadResult&, const AdvReadResult&) = default;
};

AdvInfoResult parse_adv_info(std::string_view payload);
// Cursor 0..2^32-1 (std::out_of_range otherwise); the low 8 bits of max_entries.
std::string encode_adv_read_request(std::int64_t cursor, std::int64_t max_entries = 0);
AdvReadResult parse_adv_read(std::string_view payload);

// Seed and length each contribute their low bits (8 and 16); never fails.
std::string encode_bw_fill_request(std::int64_t seed = 0, std::int64_t resp_len = 0);
// Byte i is ((seed + i) mod 256) XOR 0xA5; empty for a length of 0 or less.
std::string bw_fill_expected(std::int64_t seed, std::int64_t length);

// ---------------------------------------------------------------------------
// Badge tunnel
// ---------------------------------------------------------------------------

inline constexpr std::uint8_t TUNNEL_OK = 0;
inline constexpr std::uint8_t TUNNEL_NO_SUCH_ROUTE = 1;
inline constexpr std::uint8_t TUNNEL_DISCONNECTED = 2;
inline constexpr std::uint8_t TUNNEL_TIMEOUT = 3;
inline constexpr std::uint8_t TUNNEL_BLE_ERR = 4;
inline constexpr std::uint8_t TUNNEL_TOO_BIG = 5;
inline constexpr std::uint8_t TUNNEL_PENDING = 6;
inline constexpr std::uint8_t TUNNEL_BUSY = 7;

inline constexpr std::array<std::pair<std::uint8_t, std::string_view>, 8> TUNNEL_STATUS_NAMES{{
    {TUNNEL_OK, "OK"},
    {TUNNEL_NO_SUCH_ROUTE, "NO_SUCH_ROUTE"},
    {TUNNEL_DISCONNECTED, "DISCONNECTED"},
    {TUNNEL_TIMEOUT, "TIMEOUT"},
    {TUNNEL_BLE_ERR, "BLE_ERR"},
    {TUNNEL_TOO_BIG, "TOO_BIG"},
    {TUNNEL_PENDING, "PENDING"},
    {TUNNEL_BUSY, "BUSY"},
}};

inline constexpr std::size_t TUNNEL_SUB_HDR_SIZE = 4;

inline constexpr std::uint8_t TUNNEL_OP_PING = 0;
inline constexpr std::uint8_t TUNNEL_OP_GET_INFO = 1;
inline constexpr std::uint8_t TUNNEL_OP_GET_TALVENOR_INFO = 2;
inline constexpr std::uint8_t TUNNEL_OP_FILL = 3;
inline constexpr std::uint8_t TUNNEL_OP_SLEEP = 4;
inline constexpr std::uint8_t TUNNEL_OP_CUSTOM_CMD = 0x10;
inline constexpr std::uint8_t TUNNEL_OP_ERROR = 0xFF;

inline constexpr std::uint8_t TUNNEL_SUB_STATUS_OK = 0;
inline constexpr std::uint8_t TUNNEL_SUB_STATUS_UNKNOWN_OP = 1;
inline constexpr std::uint8_t TUNNEL_SUB_STATUS_BAD_PAYLOAD = 2;
inline constexpr std::uint8_t TUNNEL_SUB_STATUS_BUSY = 3;
inline constexpr std::uint8_t TUNNEL_SUB_STATUS_INTERNAL = 4;
inline constexpr std::uint8_t TUNNEL_SUB_STATUS_PROCESSING = 5;

inline constexpr std::array<std::pair<std::uint8_t, std::string_view>, 6>
    TUNNEL_SUB_STATUS_NAMES{{
        {TUNNEL_SUB_STATUS_OK, "OK"},
        {TUNNEL_SUB_STATUS_UNKNOWN_OP, "UNKNOWN_OP"},
        {TUNNEL_SUB_STATUS_BAD_PAYLOAD, "BAD_PAYLOAD"},
        {TUNNEL_SUB_STATUS_BUSY, "BUSY"},
        {TUNNEL_SUB_STATUS_INTERNAL, "INTERNAL"},
        {TUNNEL_SUB_STATUS_PROCESSING, "PROCESSING"},
    }};

inline constexpr std::uint8_t TUNNEL_KEEPALIVE_STAGE_PROCESSING = 1;
inline constexpr std::uint8_t TUNNEL_KEEPALIVE_STAGE_UP_NEEDED = 2;

inline constexpr std::uint32_t TUNNEL_CAP_V1 = 0x01;
inline constexpr std::uint32_t TUNNEL_CAP_PING = 0x02;
inline constexpr std::uint32_t TUNNEL_CAP_GET_INFO = 0x04;
inline constexpr std::uint32_t TUNNEL_CAP_GET_TALVENOR_INFO = 0x08;
inline constexpr std::uint32_t TUNNEL_CAP_CUSTOM_CMD = 0x10;
inline constexpr std::uint32_t TUNNEL_CAP_FILL = 0x20;
inline constexpr std::uint32_t TUNNEL_CAP_KEEPALIVE = 0x40;
inline constexpr std::uint32_t TUNNEL_CAP_SLEEP = 0x80;

struct TunnelResult {
  std::uint8_t status = 0;
  std::string blob;

  bool ok() const noexcept { return status == TUNNEL_OK; }
  // The name from TUNNEL_STATUS_NAMES, or "?(<code>)".
  std::string status_name() const;

  friend bool operator==(const TunnelResult&, const TunnelResult&) = default;
};

struct TunnelSubResult {
  std::uint8_t op = 0;
  std::uint16_t req_id = 0;
  std::uint8_t status = 0;
  std::string payload;

  bool ok() const noexcept { return status == TUNNEL_SUB_STATUS_OK; }
  // The name from TUNNEL_SUB_STATUS_NAMES, or "?(<code>)".
  std::string status_name() const;

  friend bool operator==(const TunnelSubResult&, const TunnelSubResult&) = default;
};

// Route id and blob length 0..65535 (std::out_of_range otherwise); `mac` absent means
// six zero bytes, a given mac must be 6 bytes (std::invalid_argument) and goes out in
// the order passed.
std::string encode_tunnel_forward_request(std::int64_t route_id, std::string_view blob,
                                          std::optional<std::string_view> mac = std::nullopt);
TunnelResult parse_tunnel_forward_response(std::string_view payload);
// Op 0..255 (std::out_of_range otherwise); the low 16 bits of req_id.
std::string encode_tunnel_sub_request(std::int64_t op, std::int64_t req_id,
                                      std::string_view payload = {});
TunnelSubResult parse_tunnel_sub_response(std::string_view blob);

// ---------------------------------------------------------------------------
// Routes, slots and session status
// ---------------------------------------------------------------------------

inline constexpr std::int64_t ROUTE_SLOT_PRIMARY = 0x100;
inline constexpr std::int64_t ROUTE_SLOT_SECONDARY = 0x101;
inline constexpr std::int64_t ROUTE_BY_MAC = 0x300;
inline constexpr int LEGACY_SLOTS = 2;

inline constexpr std::uint8_t SLOTS_QUERY = 0;
inline constexpr std::uint8_t SLOTS_ENABLE = 1;
inline constexpr std::uint8_t SLOTS_DISABLE = 2;

inline constexpr std::uint8_t SLOT_KIND_NONE = 0;
inline constexpr std::uint8_t SLOT_KIND_BADGE = 1;
inline constexpr std::uint8_t SLOT_KIND_BRIDGE = 2;

inline constexpr std::uint8_t SLOT_STATE_FREE = 0;
inline constexpr std::uint8_t SLOT_STATE_CONNECTING = 1;
inline constexpr std::uint8_t SLOT_STATE_UP = 2;

inline constexpr std::uint8_t FORCE_FLAG_KICK = 1;
inline constexpr std::uint8_t FORCE_FLAG_EXTENDED = 2;
inline constexpr int FORCE_KIND_SHIFT = 4;

inline constexpr std::size_t SLOT_RECORD_FIXED = 21;

// Route id of a slot index counted from 0; no range check.
constexpr std::int64_t route_for_slot(std::int64_t index) noexcept {
  return ROUTE_SLOT_PRIMARY + index;
}

struct RouteInfo {
  std::uint8_t slot_id = 0;  // counted from 1
  std::string mac;           // 6 bytes as the bridge sends them
  std::uint8_t addr_type = 0;
  std::uint8_t family = 0;
  bool connected = false;
  std::int8_t rssi_dbm = 0;
  std::string name;
  std::uint32_t badge_tunnel_caps = 0;
  std::uint16_t badge_tunnel_max_blob = 0;
  std::uint8_t badge_protocol_version = 0;
  bool badge_caps_received = false;

  std::int64_t route_id() const noexcept { return route_for_slot(std::int64_t{slot_id} - 1); }
  // True when the capabilities were received and any bit of `cap_bit` is set in them.
  bool supports(std::int64_t cap_bit) const noexcept {
    return badge_caps_received && (std::int64_t{badge_tunnel_caps} & cap_bit) != 0;
  }

  friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};

struct SlotsStatus {
  std::uint8_t version = 0;
  std::uint8_t max_total = 0;
  std::uint8_t enabled_total = 0;
  std::uint8_t kinds = 0;

  bool extended() const noexcept { return enabled_total > LEGACY_SLOTS; }
  static SlotsStatus legacy() noexcept {
    return SlotsStatus{0, LEGACY_SLOTS, LEGACY_SLOTS, 0};
  }

  friend bool operator==(const SlotsStatus&, const SlotsStatus&) = default;
};

// One slot record. The integer fields are wide so that encode_slot_record can refuse a
// value that does not fit instead of wrapping it.
struct SlotInfo {
  std::int64_t index = 0;  // counted from 0
  std::int64_t kind = 0;
  std::int64_t state = 0;
  std::string mac;
  std::int64_t addr_type = 0;
  std::int64_t family = 0;
  std::int64_t rssi_dbm = 0;
  std::int64_t caps = 0;
  std::int64_t max_blob = 0;
  std::int64_t proto = 0;
  bool caps_received = false;
  std::string name;

  std::int64_t route_id() const noexcept { return route_for_slot(index); }
  bool connected() const noexcept { return state == SLOT_STATE_UP; }
  bool extended() const noexcept { return index >= LEGACY_SLOTS; }

  friend bool operator==(const SlotInfo&, const SlotInfo&) = default;
};

struct SlotList {
  std::uint8_t total = 0;
  std::uint8_t first = 0;
  bool more = false;
  std::vector<SlotInfo> slots;

  friend bool operator==(const SlotList&, const SlotList&) = default;
};

struct SessionStatusRow {
  std::uint8_t sid = 0;
  bool in_use = false;
  std::uint8_t last_op = 0;
  std::uint32_t req_count = 0;

  friend bool operator==(const SessionStatusRow&, const SessionStatusRow&) = default;
};

// Never fails: stops at the first record that does not fit.
std::vector<RouteInfo> parse_route_list(std::string_view payload);
SlotsStatus parse_slots_status(std::string_view payload);
// The low 8 bits of each argument.
std::string encode_slot_list_request(std::int64_t first, std::int64_t max_count = 0);
SlotList parse_slot_list(std::string_view payload);
// Masks only rssi_dbm; other fields out of their width raise std::invalid_argument. The
// mac is zero-padded or cut to 6 bytes, the name cut to 255 bytes.
std::string encode_slot_record(const SlotInfo& info);
void append_slot_record(std::string& out, const SlotInfo& info);
// Never fails: stops at the first row that does not fit.
std::vector<SessionStatusRow> parse_status_payload(std::string_view payload);

}  // namespace talvenor::devices
