// Badge link transport: codes, errors, addressing and the two tunnel paths.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "badge/link/badgelink_transport.h"
#include "core/crypto.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::badge::badgelink_transport {

namespace logging = core::logging;
namespace bl = badgelink;

namespace {

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

// make_exception_ptr stores the concrete type E, so a caller that later rethrows the pointer can
// still catch the specific class chosen in refusal().
template <class E>
std::exception_ptr make_refusal(const std::string& text) {
  return std::make_exception_ptr(E(text));
}

// Masking to the low byte keeps the result at two digits for a wider or negative value: 0x152
// prints as "52".
std::string hex2(int v) { return core::pytext::format("%02x", v & 0xFF); }

// This pair of overloads lets find_in and mac_of read the address from either record type with one
// spelling.
const std::string& route_mac(const devices::RouteInfo& r) { return r.mac; }
const std::string& route_mac(const devices::SlotInfo& s) { return s.mac; }

}  // namespace

// BridgeRelay::install looks up a rejected frame's answer here; a code with no entry is logged as
// "result N" instead.
const std::map<int, std::string> INSTALL_RESULTS = {
    {INSTALL_REFUSED, "refused (does not unwrap)"},
    {INSTALL_NO_ROUTE, "no connected badge with the install's route"},
    {INSTALL_BUSY, "busy"},
};

// Code 0 is also what parse_bridge_info stores when the bridge sends no failure field, so an
// absent field reads as "none".
const std::map<int, std::string> FAILURES = {
    {0, "none"},
    {1, "refused"},
    {2, "not confirmed by the badge"},
    {3, "link lost"},
    {4, "badge refused a record"},
};

// Deadlines in this transport are absolute values on this scale, so a deadline must come from the
// same clock it is later compared with.
double mono_s(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

void pause_s(core::Sleeper& sleeper, double seconds) {
  if (seconds <= 0) return;
  // Rounding up to whole nanoseconds keeps a tiny positive wait from becoming zero, which could
  // turn a polling loop into a spin.
  sleeper.sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9))));
}

// Returns the exception instead of throwing it, leaving the moment of the throw to the caller.
// Statuses 1 and 10 share one class, and an unlisted status falls back to BadgeLinkError; the
// number stays in the text in each case.
std::exception_ptr refusal(int bl_status) {
  const std::string text = "the badge refused the frame (bl_status " + std::to_string(bl_status) + ")";
  switch (bl_status) {
    case 1:
    case 10:
      return make_refusal<bl::WireFormatError>(text);
    case 2:
      return make_refusal<bl::UnsupportedVersion>(text);
    case 3:
      return make_refusal<bl::CryptoError>(text);
    case 4:
      return make_refusal<bl::CredentialError>(text);
    case 5:
      return make_refusal<bl::CredentialExpired>(text);
    case 6:
      return make_refusal<bl::ScopeDenied>(text);
    case 7:
      return make_refusal<bl::StateError>(text);
    case 8:
      return make_refusal<bl::ReplayError>(text);
    case 9:
      return make_refusal<bl::KeyStoreError>(text);
    default:
      return make_refusal<bl::BadgeLinkError>(text);
  }
}

// ---------------------------------------------------------------- addressing

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex_of(ByteView b) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 0x0F]);
  }
  return out;
}

namespace {

using Mac6 = std::array<std::uint8_t, 6>;

// Hexadecimal digit values by byte; -1 for every other byte.
constexpr std::array<std::int8_t, 256> HEX_DIGITS = [] {
  std::array<std::int8_t, 256> t{};
  // The counter is an int because a byte-wide one would wrap after 255 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(v);
  }
  return t;
}();

// Plain char may be signed; without the cast a byte of 0x80 or more would become a negative index.
int hex_digit(char c) noexcept { return HEX_DIGITS[static_cast<unsigned char>(c)]; }

// Text of exactly 12 hexadecimal digits among ":" and "-", read without a copy. False
// for anything else, which takes the full reader.
bool quick_text(std::string_view text, Mac6& out) noexcept {
  std::size_t n = 0;
  // hi holds the first digit of a pair until its partner arrives, and -1 means no digit is
  // waiting. Separators are skipped wherever they stand, so "aabb-ccdd:eeff" reads the same as
  // "aa:bb:cc:dd:ee:ff".
  int hi = -1;
  for (char c : text) {
    if (c == ':' || c == '-') continue;
    const int d = hex_digit(c);
    if (d < 0) return false;
    if (hi < 0) {
      hi = d;
      continue;
    }
    // Stops a 14th digit from writing past the array. A 13th digit gets no further than hi and is
    // rejected by the final return. On false, out may be partly filled, so its content must not be
    // used.
    if (n == out.size()) return false;
    out[n++] = static_cast<std::uint8_t>(hi << 4 | d);
    hi = -1;
  }
  return hi < 0 && n == out.size();
}

// The common shapes without a copy: 6 raw bytes, or text as quick_text reads it.
bool quick_mac(const MacArg& mac, Mac6& out) noexcept {
  if (const Bytes* b = std::get_if<Bytes>(&mac)) {
    // A wrong length is only declined here; mac_bytes then meets the same value and throws for it.
    if (b->size() != out.size()) return false;
    std::copy(b->begin(), b->end(), out.begin());
    return true;
  }
  const std::string* text = std::get_if<std::string>(&mac);
  return text != nullptr && quick_text(*text, out);
}

// The input must not exceed six bytes, since the copy has no bound of its own. Callers pass the
// result of mac_bytes, which throws for other lengths.
Mac6 to_mac6(const Bytes& raw) {
  Mac6 out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

// The smaller of the address and its reversal: the reversal is the smaller where the
// first byte that differs from its mirror is larger.
Mac6 key_of(const Mac6& raw) noexcept {
  // Three mirrored pairs settle the comparison. For 66 55 44 33 22 11 the first pair is 66 and 11,
  // so the reversal 11 22 33 44 55 66 is returned; given that reversal, the function returns it
  // unchanged. An address equal to its own reversal ends with i at 3, which the next test must
  // exclude before indexing.
  std::size_t i = 0;
  while (i < 3 && raw[i] == raw[5 - i]) ++i;
  if (i < 3 && raw[5 - i] < raw[i]) return {raw[5], raw[4], raw[3], raw[2], raw[1], raw[0]};
  return raw;
}

Mac6 key6(const MacArg& mac) {
  Mac6 raw{};
  if (!quick_mac(mac, raw)) raw = to_mac6(mac_bytes(mac));
  return key_of(raw);
}

}  // namespace

// Keeps the byte order it was given, unlike mac_key, which folds both orders into one. Throws
// std::invalid_argument when the value holds neither bytes nor text, or does not come to six
// bytes.
Bytes mac_bytes(const MacArg& mac) {
  if (Mac6 quick{}; quick_mac(mac, quick)) return Bytes(quick.begin(), quick.end());
  Bytes raw;
  if (const Bytes* b = std::get_if<Bytes>(&mac)) {
    raw = *b;
  } else if (const std::string* text = std::get_if<std::string>(&mac)) {
    std::string cleaned;
    cleaned.reserve(text->size());
    for (char c : *text)
      if (c != ':' && c != '-') cleaned.push_back(c);
    // Text with blanks around it lands here, because quick_text rejects a blank as a non-digit.
    // Separators go first, then the outer blanks, then the digits are decoded.
    raw = bytes_of(core::pytext::bytes_fromhex(core::pytext::strip(cleaned)));
  } else {
    throw std::invalid_argument("expected a MAC");
  }
  if (raw.size() != 6) throw std::invalid_argument("a MAC is 6 bytes");
  return raw;
}

// Gives an address and its byte-reversed form the same key, so the result suits lookups but does
// not tell which order the caller supplied.
Bytes mac_key(const MacArg& mac) {
  const Mac6 key = key6(mac);
  return Bytes(key.begin(), key.end());
}

// Leaves out untouched when the length is wrong. On success it assigns into the existing buffer,
// which can reuse its storage across many records.
bool mac_key_into(ByteView raw, Bytes& out) {
  Mac6 mac{};
  if (raw.size() != mac.size()) return false;
  std::copy(raw.begin(), raw.end(), mac.begin());
  const Mac6 key = key_of(mac);
  out.assign(key.begin(), key.end());
  return true;
}

bool mac_text_key_into(std::string_view text, Bytes& out) {
  if (Mac6 raw{}; quick_text(text, raw)) {
    const Mac6 key = key_of(raw);
    out.assign(key.begin(), key.end());
    return true;
  }
  // The slower reader needs an owned string, so the copy is made only for text quick_text
  // declined. The assignment follows a successful conversion, so out keeps its old value when
  // false is returned.
  try {
    out = mac_key(MacArg(std::string(text)));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// A malformed address on either side gives false, so two identical malformed strings do not count
// as the same badge.
bool same_badge(const MacArg& a, const MacArg& b) {
  try {
    return key6(a) == key6(b);
  } catch (const std::invalid_argument&) {
    return false;
  }
}

namespace {
// A record's raw address bytes against the caller's address in either order (equal
// keys mean exactly that); a record whose address is not 6 bytes names no badge.
bool names_mac(const std::string& record_mac, const Mac6& fwd, const Mac6& rev) noexcept {
  // The length test has to come first, because memcmp reads six bytes from the record.
  if (record_mac.size() != fwd.size()) return false;
  return std::memcmp(record_mac.data(), fwd.data(), fwd.size()) == 0 ||
         std::memcmp(record_mac.data(), rev.data(), rev.size()) == 0;
}

template <class Record>
const Record* find_in(const std::vector<Record>* records, const MacArg& mac) {
  // A null list is treated like an empty one. The returned pointer refers into the caller's vector
  // and is valid only while that vector lives unchanged, which is why callers copy the record
  // before the list goes away.
  if (records == nullptr) return nullptr;
  Mac6 fwd{};
  try {
    if (!quick_mac(mac, fwd)) fwd = to_mac6(mac_bytes(mac));
  } catch (const std::invalid_argument&) {
    return nullptr;  // a malformed address matches nothing
  }
  // Both orders are prepared once, so the loop compares bytes without computing a key for each
  // record.
  const Mac6 rev = {fwd[5], fwd[4], fwd[3], fwd[2], fwd[1], fwd[0]};
  for (const Record& r : *records) {
    bool connected = false;
    // Record types differ in whether connected is a method or a data member. The requires test
    // picks the form that exists, and if constexpr discards the other, which would not compile.
    if constexpr (requires { r.connected(); })
      connected = r.connected();
    else
      connected = r.connected;
    if (!connected) continue;
    // The first connected match in list order wins; a disconnected record with the same address
    // has already been passed over.
    if (names_mac(route_mac(r), fwd, rev)) return &r;
  }
  return nullptr;
}
}  // namespace

const devices::RouteInfo* find_route(const std::vector<devices::RouteInfo>* routes, const MacArg& mac) {
  return find_in(routes, mac);
}

const devices::SlotInfo* find_route(const std::vector<devices::SlotInfo>* slots, const MacArg& mac) {
  return find_in(slots, mac);
}

// Keeps the first 16 hex digits, that is the first 8 bytes of the SHA-256 digest: a short label
// for an identity rather than a full digest.
std::string fingerprint(ByteView identity) {
  const core::crypto::Bytes digest = core::crypto::sha256(identity);
  return hex_of(digest).substr(0, 16);
}

// ---------------------------------------------------------------- busy back-off

BusyWait::BusyWait(double wait, double deadline, const core::Clock& clock, core::Sleeper& sleeper)
    : clock_(clock), sleeper_(sleeper), until_(std::min(deadline, mono_s(clock) + wait)) {}

bool BusyWait::again() {
  // Set even when no time remains, so that sub_call can tell a peer that was busy from a plain
  // timeout once the deadline passes.
  seen_ = true;
  const double left = until_ - mono_s(clock_);
  if (left <= 0) return false;
  // The sleep is cut to the time left, and true is still returned afterwards, so the caller gets
  // one more attempt near the end of the window. The window closes at the earlier of the deadline
  // and the busy allowance: with 5 s to the deadline and an allowance of 2 s, it lasts 2 s.
  pause_s(sleeper_, std::min(backoff_, left));
  // Each wait is half as long again as the one before, until the cap; 0.2 s would be followed by
  // 0.3 s if the cap allows it.
  backoff_ = std::min(backoff_ * 1.5, BUSY_BACKOFF_MAX_SEC);
  return true;
}

// ---------------------------------------------------------------- bridge path

namespace {
std::string label_for(const BridgeRoute& route) {
  if (const auto* r = std::get_if<devices::RouteInfo>(&route))
    return "bridge slot " + std::to_string(r->slot_id);
  const auto& s = std::get<devices::SlotInfo>(route);
  std::string label = "bridge slot " + std::to_string(s.index);
  if (s.extended()) label += " (silent link)";
  return label;
}

std::int64_t route_id_of(const BridgeRoute& route) {
  return std::visit([](const auto& r) { return r.route_id(); }, route);
}

std::string mac_of(const BridgeRoute& route) {
  return std::visit([](const auto& r) { return route_mac(r); }, route);
}
}  // namespace

// The given route is stored, so the first sub_call needs no lookup. The address and the extended
// flag are kept apart from it because they are what current_route uses to find the badge again
// after the route is dropped.
BridgeTunnelPath::BridgeTunnelPath(ClientPtr client, const BridgeRoute& route, double busy_wait,
                                   PathTiming timing)
    : client_(std::move(client)),
      mac_(bytes_of(mac_of(route))),
      route_(route),
      busy_wait_(busy_wait),
      extended_(std::holds_alternative<devices::SlotInfo>(route) &&
                std::get<devices::SlotInfo>(route).extended()),
      label_(label_for(route)),
      clock_(timing.clock ? *timing.clock : core::system_clock()),
      sleeper_(timing.sleeper ? *timing.sleeper : core::system_sleeper()) {}

// Answers from the stored route until sub_call clears it after a failure, then searches the bridge
// again by address. Failures of the search come out as BadgeTransportError.
BridgeRoute BridgeTunnelPath::current_route(double timeout) {
  if (route_) return *route_;
  // Bounds the lookup between 0.05 and 2 s: a caller with 10 s left spends at most 2 s per request
  // here, and one with 0.01 s left still asks with 0.05 s.
  const double t = std::max(0.05, std::min(timeout, 2.0));
  std::optional<BridgeRoute> found;
  try {
    if (!client_) throw std::runtime_error("no management client");
    if (extended_) {
      // The list is declared outside the session scope so that it outlives the session; the search
      // then runs with the session already released.
      std::vector<devices::SlotInfo> slots;
      {
        devices::SessionScope session = client_->session();
        // Ordinary slots are dropped, so a path opened on a silent link cannot move to a regular
        // slot with the same address.
        for (devices::SlotInfo& s : session->list_slots(t))
          if (s.extended()) slots.push_back(std::move(s));
      }
      if (const devices::SlotInfo* s = find_route(&slots, MacArg(mac_))) found = *s;
    } else {
      devices::RouteCacheOptions opts;
      opts.max_age = 0.25;
      opts.timeout = t;
      const devices::RouteList routes = client_->cached_routes(opts);
      if (const devices::RouteInfo* r = find_route(routes.get(), MacArg(mac_))) found = *r;
    }
  } catch (const std::exception& e) {
    throw BadgeTransportError(std::string("bridge route list: ") + e.what());
  }
  // route_ stays empty here, so a later call searches again instead of failing for good.
  if (!found) throw BadgeTransportError("the badge is no longer on the bridge");
  route_ = found;
  return *found;
}

// One deadline covers the route lookup, the tunnel call and the busy waits together. Only a busy
// answer leads to another attempt; other failures throw at once. A badge status other than busy or
// processing is returned for the caller to judge, not thrown.
SubAnswer BridgeTunnelPath::sub_call(int op, const Bytes& payload, double timeout) {
  const double deadline = mono_s(clock_) + timeout;
  BusyWait busy(busy_wait_, deadline, clock_, sleeper_);
  devices::TunnelCallResult result;
  for (;;) {
    const double left = deadline - mono_s(clock_);
    if (left <= 0) {
      if (busy.seen()) throw BadgeBusy("tunnel stayed busy");
      throw BadgeTransportError("tunnel: out of time");
    }
    // Checked before each attempt and also handed to the tunnel call, so cancellation can be
    // noticed between attempts as well as during one.
    if (cancelled_ && cancelled_()) throw BadgeTransportError("tunnel: cancelled");
    // Called outside the try block so that its own error text is not wrapped a second time as a
    // tunnel error.
    const BridgeRoute route = current_route(left);
    try {
      devices::SessionScope session = client_->session();
      devices::TunnelOptions opts;
      opts.mac = mac_of(route);
      opts.timeout = left;
      opts.cancelled = cancelled_;
      result = session->tunnel_sub_call(route_id_of(route), op,
                                        std::string_view(reinterpret_cast<const char*>(payload.data()),
                                                         payload.size()),
                                        opts);
    } catch (const std::exception& e) {
      // The route may be stale after a failure. Dropping it makes the next sub_call look the badge
      // up again; the current request is not repeated.
      route_.reset();
      throw BadgeTransportError(std::string("tunnel: ") + e.what());
    }
    // Busy can be reported at two levels, by the tunnel call itself or by the status inside its
    // answer. Both keep the route and share one back-off.
    const bool busy_answer =
        result.outer.status == TUNNEL_BUSY || (result.inner && result.inner->status == ST_BUSY);
    if (!busy_answer) break;
    if (!busy.again()) throw BadgeBusy("tunnel stayed busy");
  }
  // An outer success without an inner answer is still a failure, and this test must precede the
  // dereference below.
  if (!result.outer.ok() || !result.inner) {
    route_.reset();
    throw BadgeTransportError("tunnel transport failed: " + result.outer.status_name());
  }
  const devices::TunnelSubResult& inner = *result.inner;
  // A keepalive is not a result; returning it would let the caller take an unfinished operation
  // for a completed one.
  if (inner.status == ST_PROCESSING)
    throw BadgeTransportError("the bridge passed a badge keepalive on as the answer");
  if (inner.op != (op & 0xFF))
    throw BadgeTransportError("tunnel answer for op 0x" + hex2(inner.op) + ", sent 0x" + hex2(op));
  return {inner.status, bytes_of(inner.payload)};
}

// ---------------------------------------------------------------- USB path

UsbTunnelPath::UsbTunnelPath(ClientPtr client, bool owns_client, PathTiming timing)
    : client_(std::move(client)),
      owns_(owns_client),
      clock_(timing.clock ? *timing.clock : core::system_clock()),
      sleeper_(timing.sleeper ? *timing.sleeper : core::system_sleeper()) {}

UsbTunnelPath::~UsbTunnelPath() { close(); }

// Works like the bridge version but builds the frame and checks the answer's header itself, and
// has no route to look up. Each retry after a busy answer sends a new frame with a new request id.
SubAnswer UsbTunnelPath::sub_call(int op, const Bytes& payload, double timeout) {
  const double deadline = mono_s(clock_) + timeout;
  BusyWait busy(busy_wait(), deadline, clock_, sleeper_);
  for (;;) {
    const double left = deadline - mono_s(clock_);
    if (left <= 0) {
      if (busy.seen()) throw BadgeBusy("the badge stayed busy");
      throw BadgeTransportError("USB tunnel: out of time");
    }
    // Ids run from 1 to 65535 and skip 0: 65534 gives 65535, and 65535 % 65535 + 1 gives 1. A
    // fresh id per attempt keeps a late answer to an earlier attempt from being accepted.
    req_id_ = static_cast<std::uint16_t>((req_id_ % 65535) + 1);
    std::string frame;
    frame.reserve(4 + payload.size());
    // The header is the op, the id with its low byte first, and a zero byte where the answer
    // carries its status. Op 0x10 with id 0x0102 gives 10 02 01 00, followed by the payload.
    frame.push_back(static_cast<char>(op & 0xFF));
    frame.push_back(static_cast<char>(req_id_ & 0xFF));
    frame.push_back(static_cast<char>(req_id_ >> 8));
    frame.push_back('\0');
    frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::string answer;
    bool mgmt_busy = false;
    try {
      if (!client_) throw devices::MgmtHidError("management client is closed");
      devices::SessionScope session = client_->session();
      answer = session->call(OP_TUNNEL_SUB, frame, left);
    } catch (const devices::MgmtHidStatusError& e) {
      // This busy status comes from the management layer, before there is a badge answer to read;
      // the status byte checked further down is the second source of busy.
      if (e.status() != MGMT_STATUS_BUSY) throw BadgeTransportError(std::string("USB tunnel: ") + e.what());
      mgmt_busy = true;
    } catch (const std::exception& e) {
      throw BadgeTransportError(std::string("USB tunnel: ") + e.what());
    }
    if (mgmt_busy) {
      if (!busy.again()) throw BadgeBusy("the badge stayed busy");
      continue;
    }
    if (answer.size() < 4)
      throw BadgeTransportError("USB tunnel answer too short (" + std::to_string(answer.size()) + " B)");
    const auto a_op = static_cast<std::uint8_t>(answer[0]);
    // The casts to unsigned bytes prevent sign extension, which would corrupt ids with a byte of
    // 0x80 or more. Bytes 34 12 give 0x1234.
    const auto a_id = static_cast<std::uint16_t>(static_cast<std::uint8_t>(answer[1]) |
                                                 (static_cast<std::uint8_t>(answer[2]) << 8));
    const auto status = static_cast<std::uint8_t>(answer[3]);
    if (a_op != (op & 0xFF) || a_id != req_id_)
      throw BadgeTransportError("USB tunnel answer for another request");
    if (status == ST_BUSY) {
      if (!busy.again()) throw BadgeBusy("the badge stayed busy");
      continue;
    }
    // An answer of exactly four bytes is valid and yields an empty payload.
    return {status, bytes_of(std::string_view(answer).substr(4))};
  }
}

void UsbTunnelPath::close() {
  // A borrowed client is left open and stays usable through this path; only an owned one is
  // closed.
  if (!owns_ || !client_) return;
  // The member is emptied before closing, so a repeated call or the destructor finds nothing to
  // do, and a later sub_call reports a closed client.
  ClientPtr client = std::move(client_);
  client_.reset();
  try {
    client->close();
  } catch (const std::exception&) {
    // Logged rather than passed on, because the destructor also runs this code and an exception
    // leaving it would end the program.
    log().log_exception(logging::DEBUG, "badgelink: closing the USB badge client failed");
  }
}

}  // namespace talvenor::badge::badgelink_transport
