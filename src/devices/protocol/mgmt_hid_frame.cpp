#include "devices/protocol/mgmt_hid_frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/pytext.h"

namespace talvenor::devices {

namespace {

const std::uint8_t* bytes_of(std::string_view s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The value as a field of `bits` width; std::out_of_range when it does not fit.
std::uint32_t checked_field(std::int64_t value, int bits, const char* what) {
  const std::int64_t max = (std::int64_t{1} << bits) - 1;
  if (value < 0 || value > max) {
    throw std::out_of_range(std::string(what) + " " + std::to_string(value) + " does not fit " +
                            std::to_string(bits) + " bits");
  }
  return static_cast<std::uint32_t>(value);
}

// The same check for record fields the slot-record writer refuses as bad values.
std::uint32_t value_field(std::int64_t value, int bits, const char* what) {
  const std::int64_t max = (std::int64_t{1} << bits) - 1;
  if (value < 0 || value > max) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(value) +
                                " out of range 0.." + std::to_string(max));
  }
  return static_cast<std::uint32_t>(value);
}

void check_sid(std::int64_t sid, bool with_bound) {
  if (sid < 1 || sid > MAX_SESSIONS) {
    std::string msg = "sid " + std::to_string(sid) + " out of range";
    if (with_bound) msg += " 1.." + std::to_string(MAX_SESSIONS);
    throw std::invalid_argument(msg);
  }
}

// Chunk limit of a report size; a report of HDR_SIZE bytes or less carries no payload.
std::size_t chunk_limit(std::int64_t out_report_size) {
  if (out_report_size <= static_cast<std::int64_t>(HDR_SIZE)) {
    throw std::invalid_argument("out_report_size " + std::to_string(out_report_size) +
                                " must exceed the " + std::to_string(HDR_SIZE) +
                                "-byte header");
  }
  return static_cast<std::size_t>(out_report_size) - HDR_SIZE;
}

void check_payload(std::size_t len, std::size_t limit, const char* prefix) {
  if (len > limit) {
    throw std::invalid_argument(std::string(prefix) + std::to_string(len) + " > " +
                                std::to_string(limit));
  }
}

void write_packet(std::span<std::uint8_t> report, std::uint8_t ins, std::uint8_t sid,
                  std::uint8_t seq, std::uint8_t flags, std::uint16_t total_len,
                  std::uint8_t op, std::string_view payload) noexcept {
  std::uint8_t* p = report.data();
  p[0] = ins;
  p[1] = sid;
  p[2] = seq;
  p[3] = flags;
  p[4] = static_cast<std::uint8_t>(total_len >> 8);
  p[5] = static_cast<std::uint8_t>(total_len);
  p[6] = 0;
  p[7] = op;
  if (!payload.empty()) std::memcpy(p + HDR_SIZE, payload.data(), payload.size());
  const std::size_t used = HDR_SIZE + payload.size();
  std::memset(p + used, 0, report.size() - used);
}

std::int64_t report_size_of(std::span<std::uint8_t> report) {
  return static_cast<std::int64_t>(report.size());
}

std::uint16_t le16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
void put_le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

template <std::size_t N>
std::string name_or_unknown(const std::array<std::pair<std::uint8_t, std::string_view>, N>& names,
                            std::uint8_t code) {
  for (const auto& [c, name] : names) {
    if (c == code) return std::string(name);
  }
  return "?(" + std::to_string(code) + ")";
}

}  // namespace

// ---------------------------------------------------------------------------
// Packet layer
// ---------------------------------------------------------------------------

std::optional<std::string_view> status_name(std::int64_t code) noexcept {
  for (const auto& [c, name] : STATUS_NAMES) {
    if (c == code) return name;
  }
  return std::nullopt;
}

void FramePayload::assign(std::string_view bytes) {
  if (bytes.size() <= INLINE_CAPACITY) {
    heap_.reset();
    if (!bytes.empty()) std::memcpy(inline_.data(), bytes.data(), bytes.size());
  } else {
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    heap_ = std::move(buf);
  }
  size_ = bytes.size();
}

void FramePayload::take(FramePayload& other) noexcept {
  if (other.heap_) {
    heap_ = std::move(other.heap_);
  } else {
    heap_.reset();
    if (other.size_ != 0) std::memcpy(inline_.data(), other.inline_.data(), other.size_);
  }
  size_ = other.size_;
  other.size_ = 0;
}

void encode_req_init_to(std::span<std::uint8_t> report, std::int64_t sid, std::int64_t op,
                        std::string_view payload) {
  check_sid(sid, true);
  const std::size_t limit = chunk_limit(report_size_of(report));
  if (payload.size() > limit) {
    throw std::invalid_argument("payload " + std::to_string(payload.size()) + " > " +
                                std::to_string(limit) + " (out_report_size=" +
                                std::to_string(report.size()) + ")");
  }
  const auto op8 = checked_field(op, 8, "op");
  const auto len = checked_field(static_cast<std::int64_t>(payload.size()), 16, "total_len");
  write_packet(report, INS_V2_REQ_INIT, static_cast<std::uint8_t>(sid), 0, FLAG_FIRST | FLAG_LAST,
               static_cast<std::uint16_t>(len), static_cast<std::uint8_t>(op8), payload);
}

void encode_req_init_multichunk_to(std::span<std::uint8_t> report, std::int64_t sid,
                                   std::int64_t op, std::int64_t total_len,
                                   std::string_view first_chunk, bool is_last) {
  check_sid(sid, false);
  check_payload(first_chunk.size(), chunk_limit(report_size_of(report)), "first chunk ");
  const auto op8 = checked_field(op, 8, "op");
  const auto len = checked_field(total_len, 16, "total_len");
  const std::uint8_t flags = is_last ? (FLAG_FIRST | FLAG_LAST) : FLAG_FIRST;
  write_packet(report, INS_V2_REQ_INIT, static_cast<std::uint8_t>(sid), 0, flags,
               static_cast<std::uint16_t>(len), static_cast<std::uint8_t>(op8), first_chunk);
}

void encode_req_cont_to(std::span<std::uint8_t> report, std::int64_t sid, std::int64_t seq,
                        std::string_view chunk, bool is_last) {
  check_sid(sid, false);
  check_payload(chunk.size(), chunk_limit(report_size_of(report)), "chunk ");
  const auto seq8 = checked_field(seq, 8, "seq");
  const auto len = checked_field(static_cast<std::int64_t>(chunk.size()), 16, "total_len");
  write_packet(report, INS_V2_REQ_CONT, static_cast<std::uint8_t>(sid),
               static_cast<std::uint8_t>(seq8), is_last ? FLAG_LAST : 0,
               static_cast<std::uint16_t>(len), 0, chunk);
}

void encode_fetch_to(std::span<std::uint8_t> report, std::int64_t sid, std::int64_t seq) {
  check_sid(sid, false);
  chunk_limit(report_size_of(report));
  const auto seq8 = checked_field(seq, 8, "seq");
  write_packet(report, INS_V2_FETCH, static_cast<std::uint8_t>(sid),
               static_cast<std::uint8_t>(seq8), 0, 0, 0, {});
}

namespace {

// Runs an encoder into a new report of `out_report_size` bytes. The sid is checked
// before the report is allocated so that its error comes first for any size.
template <typename Encode>
std::string encode_new(std::int64_t sid, bool with_bound, std::int64_t out_report_size,
                       Encode&& encode) {
  check_sid(sid, with_bound);
  chunk_limit(out_report_size);
  std::string out(static_cast<std::size_t>(out_report_size), '\0');
  encode(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

}  // namespace

std::string encode_req_init(std::int64_t sid, std::int64_t op, std::string_view payload,
                            std::int64_t out_report_size) {
  return encode_new(sid, true, out_report_size, [&](std::span<std::uint8_t> r) {
    encode_req_init_to(r, sid, op, payload);
  });
}

std::string encode_req_init_multichunk(std::int64_t sid, std::int64_t op,
                                       std::int64_t total_len, std::string_view first_chunk,
                                       bool is_last, std::int64_t out_report_size) {
  return encode_new(sid, false, out_report_size, [&](std::span<std::uint8_t> r) {
    encode_req_init_multichunk_to(r, sid, op, total_len, first_chunk, is_last);
  });
}

std::string encode_req_cont(std::int64_t sid, std::int64_t seq, std::string_view chunk,
                            bool is_last, std::int64_t out_report_size) {
  return encode_new(sid, false, out_report_size, [&](std::span<std::uint8_t> r) {
    encode_req_cont_to(r, sid, seq, chunk, is_last);
  });
}

std::string encode_fetch(std::int64_t sid, std::int64_t seq, std::int64_t out_report_size) {
  return encode_new(sid, false, out_report_size,
                    [&](std::span<std::uint8_t> r) { encode_fetch_to(r, sid, seq); });
}

Fragment FragmentRange::iterator::operator*() const noexcept {
  const std::string_view p = range_->payload_;
  const std::size_t end = std::min(off_ + range_->max_chunk_, p.size());
  return Fragment{p.substr(off_, end - off_), end == p.size()};
}

FragmentRange::iterator& FragmentRange::iterator::operator++() noexcept {
  const std::size_t n = range_->payload_.size();
  const std::size_t end = std::min(off_ + range_->max_chunk_, n);
  off_ = end;
  done_ = end == n;
  return *this;
}

FragmentRange fragment_payload(std::string_view payload, std::int64_t out_report_size) {
  return FragmentRange(payload, chunk_limit(out_report_size));
}

std::optional<V2Frame> decode(std::string_view packet) {
  if (packet.size() < HDR_SIZE) return std::nullopt;
  const std::uint8_t* p = bytes_of(packet);
  if (p[0] < INS_V2_REQ_INIT || p[0] > INS_V2_PUSH) return std::nullopt;
  std::optional<V2Frame> f(std::in_place);
  f->ins = p[0];
  f->sid = p[1];
  f->seq = p[2];
  f->flags = p[3];
  f->total_len = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
  f->status = p[6];
  f->op = p[7];
  const std::size_t end = std::min(HDR_SIZE + f->total_len, packet.size());
  f->payload.assign(packet.substr(HDR_SIZE, end - HDR_SIZE));
  return f;
}

// ---------------------------------------------------------------------------
// Advertisement ring and bandwidth test
// ---------------------------------------------------------------------------

AdvInfoResult parse_adv_info(std::string_view payload) {
  if (payload.size() < 18) {
    throw std::invalid_argument("ADV_INFO response too short: " + std::to_string(payload.size()));
  }
  const std::uint8_t* p = bytes_of(payload);
  return AdvInfoResult{le32(p), le32(p + 4), le16(p + 8), le32(p + 10), le32(p + 14)};
}

std::string encode_adv_read_request(std::int64_t cursor, std::int64_t max_entries) {
  const std::uint32_t c = checked_field(cursor, 32, "cursor");
  std::string out;
  out.reserve(5);
  put_le32(out, c);
  out.push_back(static_cast<char>(static_cast<std::uint64_t>(max_entries) & 0xFF));
  return out;
}

AdvSummary AdvSummary::decode(std::string_view raw) {
  if (raw.size() != ADV_SUMMARY_SIZE) {
    throw std::invalid_argument("adv summary must be " + std::to_string(ADV_SUMMARY_SIZE) +
                                " bytes, got " + std::to_string(raw.size()));
  }
  const std::uint8_t* p = bytes_of(raw);
  AdvSummary s;
  s.addr.assign(raw.substr(0, 6));
  s.addr_type = p[6];
  s.adv_type = p[7];
  s.rssi = static_cast<std::int8_t>(p[8]);
  s.ch_index = p[9];
  s.ts_delta_ms = std::uint32_t{p[10]} | (std::uint32_t{p[11]} << 8) | (std::uint32_t{p[12]} << 16);
  return s;
}

AdvReadResult parse_adv_read(std::string_view payload) {
  if (payload.size() < 12) {
    throw std::invalid_argument("ADV_READ response too short: " + std::to_string(payload.size()));
  }
  const std::uint8_t* p = bytes_of(payload);
  AdvReadResult r;
  r.next_cursor = le32(p);
  r.head_seq = le32(p + 4);
  r.n_entries = p[8];
  r.summary_size = p[9];
  r.flags = p[10];
  if (r.summary_size != ADV_SUMMARY_SIZE) {
    throw std::invalid_argument("unexpected summary_size " + std::to_string(r.summary_size));
  }
  const std::size_t t = 12 + std::size_t{r.n_entries} * ADV_SUMMARY_SIZE;
  if (t + 4 > payload.size()) {
    throw std::invalid_argument("ADV_READ payload truncated: n=" + std::to_string(r.n_entries) +
                                " bytes=" + std::to_string(payload.size()));
  }
  r.summaries.reserve(r.n_entries);
  for (std::size_t i = 0; i < r.n_entries; ++i) {
    r.summaries.push_back(AdvSummary::decode(payload.substr(12 + i * ADV_SUMMARY_SIZE,
                                                            ADV_SUMMARY_SIZE)));
  }
  r.base_ts = le32(p + t);
  return r;
}

std::string encode_bw_fill_request(std::int64_t seed, std::int64_t resp_len) {
  const auto s = static_cast<std::uint64_t>(seed);
  const auto n = static_cast<std::uint64_t>(resp_len);
  return std::string{static_cast<char>(s & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>(n & 0xFF)};
}

std::string bw_fill_expected(std::int64_t seed, std::int64_t length) {
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  // Two's-complement low bits equal Python's non-negative modulo for a negative seed.
  const auto s = static_cast<std::uint8_t>(static_cast<std::uint64_t>(seed) & 0xFF);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(s + i) ^ 0xA5);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Badge tunnel
// ---------------------------------------------------------------------------

std::string TunnelResult::status_name() const {
  return name_or_unknown(TUNNEL_STATUS_NAMES, status);
}

std::string TunnelSubResult::status_name() const {
  return name_or_unknown(TUNNEL_SUB_STATUS_NAMES, status);
}

std::string encode_tunnel_forward_request(std::int64_t route_id, std::string_view blob,
                                          std::optional<std::string_view> mac) {
  static constexpr char kNoMac[6] = {0, 0, 0, 0, 0, 0};
  const std::string_view m = mac ? *mac : std::string_view(kNoMac, 6);
  if (m.size() != 6) {
    throw std::invalid_argument("mac must be 6 bytes, got " + std::to_string(m.size()));
  }
  const std::uint32_t route = checked_field(route_id, 16, "route id");
  const std::uint32_t len =
      checked_field(static_cast<std::int64_t>(blob.size()), 16, "blob length");
  std::string out;
  out.reserve(10 + blob.size());
  put_le16(out, route);
  out.append(m);
  put_le16(out, len);
  out.append(blob);
  return out;
}

TunnelResult parse_tunnel_forward_response(std::string_view payload) {
  if (payload.size() < 3) {
    throw std::invalid_argument("TUNNEL_FORWARD response too short: " +
                                std::to_string(payload.size()));
  }
  const std::uint8_t* p = bytes_of(payload);
  const std::size_t n = le16(p + 1);
  if (3 + n > payload.size()) {
    throw std::invalid_argument("TUNNEL_FORWARD blob truncated: " + std::to_string(n));
  }
  return TunnelResult{p[0], std::string(payload.substr(3, n))};
}

std::string encode_tunnel_sub_request(std::int64_t op, std::int64_t req_id,
                                      std::string_view payload) {
  const std::uint32_t op8 = checked_field(op, 8, "op");
  // Request ids keep their low 16 bits by design.
  const auto rid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(req_id) & 0xFFFF);
  std::string out;
  out.reserve(TUNNEL_SUB_HDR_SIZE + payload.size());
  out.push_back(static_cast<char>(op8));
  put_le16(out, rid);
  out.push_back('\0');
  out.append(payload);
  return out;
}

TunnelSubResult parse_tunnel_sub_response(std::string_view blob) {
  if (blob.size() < TUNNEL_SUB_HDR_SIZE) {
    throw std::invalid_argument("tunnel sub-response too short: " + std::to_string(blob.size()));
  }
  const std::uint8_t* p = bytes_of(blob);
  return TunnelSubResult{p[0], le16(p + 1), p[3], std::string(blob.substr(TUNNEL_SUB_HDR_SIZE))};
}

// ---------------------------------------------------------------------------
// Routes, slots and session status
// ---------------------------------------------------------------------------

std::vector<RouteInfo> parse_route_list(std::string_view payload) {
  std::vector<RouteInfo> routes;
  if (payload.empty()) return routes;
  const std::uint8_t* p = bytes_of(payload);
  const std::size_t size = payload.size();
  const std::size_t n = p[0];
  std::size_t pos = 1;
  for (std::size_t k = 0; k < n; ++k) {
    if (size - pos < 12) break;
    RouteInfo r;
    r.slot_id = p[pos];
    r.mac.assign(payload.substr(pos + 1, 6));
    r.addr_type = p[pos + 7];
    r.family = p[pos + 8];
    r.connected = p[pos + 9] != 0;
    r.rssi_dbm = static_cast<std::int8_t>(p[pos + 10]);
    const std::size_t name_len = p[pos + 11];
    pos += 12;
    if (size - pos < name_len) break;
    r.name = core::pytext::replace_invalid_utf8(payload.substr(pos, name_len));
    pos += name_len;
    if (size - pos >= 8) {
      r.badge_tunnel_caps = le32(p + pos);
      r.badge_tunnel_max_blob = le16(p + pos + 4);
      r.badge_protocol_version = p[pos + 6];
      r.badge_caps_received = p[pos + 7] != 0;
      pos += 8;
    }
    routes.push_back(std::move(r));
  }
  return routes;
}

SlotsStatus parse_slots_status(std::string_view payload) {
  if (payload.size() < 4) {
    throw std::invalid_argument("OP_SLOTS reply too short: " + std::to_string(payload.size()));
  }
  const std::uint8_t* p = bytes_of(payload);
  return SlotsStatus{p[0], p[1], p[2], p[3]};
}

std::string encode_slot_list_request(std::int64_t first, std::int64_t max_count) {
  return std::string{static_cast<char>(static_cast<std::uint64_t>(first) & 0xFF),
                     static_cast<char>(static_cast<std::uint64_t>(max_count) & 0xFF)};
}

SlotList parse_slot_list(std::string_view payload) {
  if (payload.size() < 4) {
    throw std::invalid_argument("OP_SLOT_LIST reply too short: " +
                                std::to_string(payload.size()));
  }
  const std::uint8_t* p = bytes_of(payload);
  const std::size_t size = payload.size();
  SlotList list;
  list.total = p[0];
  list.first = p[1];
  const std::size_t count = p[2];
  list.more = p[3] != 0;
  list.slots.reserve(count);
  std::size_t pos = 4;
  for (std::size_t k = 0; k < count; ++k) {
    if (size - pos < SLOT_RECORD_FIXED) {
      throw std::invalid_argument("OP_SLOT_LIST record truncated");
    }
    const std::uint8_t* r = p + pos;
    SlotInfo s;
    s.index = r[0];
    s.kind = r[1];
    s.state = r[2];
    s.mac.assign(payload.substr(pos + 3, 6));
    s.addr_type = r[9];
    s.family = r[10];
    s.rssi_dbm = static_cast<std::int8_t>(r[11]);
    s.caps = le32(r + 12);
    s.max_blob = le16(r + 16);
    s.proto = r[18];
    s.caps_received = r[19] != 0;
    const std::size_t name_len = r[20];
    pos += SLOT_RECORD_FIXED;
    if (size - pos < name_len) throw std::invalid_argument("OP_SLOT_LIST name truncated");
    s.name = core::pytext::replace_invalid_utf8(payload.substr(pos, name_len));
    pos += name_len;
    list.slots.push_back(std::move(s));
  }
  return list;
}

void append_slot_record(std::string& out, const SlotInfo& info) {
  // Every field is checked before the first byte is written.
  const std::uint32_t index = value_field(info.index, 8, "index");
  const std::uint32_t kind = value_field(info.kind, 8, "kind");
  const std::uint32_t state = value_field(info.state, 8, "state");
  const std::uint32_t addr_type = value_field(info.addr_type, 8, "addr_type");
  const std::uint32_t family = value_field(info.family, 8, "family");
  const std::uint32_t caps = value_field(info.caps, 32, "caps");
  const std::uint32_t max_blob = value_field(info.max_blob, 16, "max_blob");
  const std::uint32_t proto = value_field(info.proto, 8, "proto");
  const std::string_view name = std::string_view(info.name).substr(0, 255);

  char mac[6] = {0, 0, 0, 0, 0, 0};
  std::memcpy(mac, info.mac.data(), std::min<std::size_t>(info.mac.size(), 6));

  out.reserve(out.size() + SLOT_RECORD_FIXED + name.size());
  out.push_back(static_cast<char>(index));
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(state));
  out.append(mac, 6);
  out.push_back(static_cast<char>(addr_type));
  out.push_back(static_cast<char>(family));
  out.push_back(static_cast<char>(static_cast<std::uint64_t>(info.rssi_dbm) & 0xFF));
  put_le32(out, caps);
  put_le16(out, max_blob);
  out.push_back(static_cast<char>(proto));
  out.push_back(info.caps_received ? '\1' : '\0');
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
}

std::string encode_slot_record(const SlotInfo& info) {
  std::string out;
  append_slot_record(out, info);
  return out;
}

std::vector<SessionStatusRow> parse_status_payload(std::string_view payload) {
  std::vector<SessionStatusRow> rows;
  if (payload.empty()) return rows;
  const std::uint8_t* p = bytes_of(payload);
  const std::size_t n = p[0];
  std::size_t pos = 1;
  for (std::size_t k = 0; k < n && payload.size() - pos >= 7; ++k, pos += 7) {
    rows.push_back(SessionStatusRow{p[pos], p[pos + 1] != 0, p[pos + 2], be32(p + pos + 3)});
  }
  return rows;
}

}  // namespace talvenor::devices
