// APDU helpers, relay filters and management command rules.
#include "badgelink/peers/applets.h"

#include <algorithm>
#include <cstring>

namespace talvenor::badgelink::applets {

// Takes a wide integer so that an out-of-range word is refused instead of cut to 16 bits. For
// example, 0x6A82 becomes 6A 82.
std::array<std::uint8_t, 2> sw(std::int64_t word) {
  if (word < 0 || word > 0xFFFF) throw std::overflow_error("status word out of range: " + std::to_string(word));
  return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
}

void append_sw(Bytes& out, std::uint16_t word) {
  out.push_back(static_cast<std::uint8_t>(word >> 8));
  out.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

namespace {

// The split, or the text of what is wrong; shared by the raising parser and
// the filter, which answers instead of raising.
inline const char* split_apdu(ByteView apdu, Apdu& out) {
  if (apdu.size() < 4) return "APDU shorter than its header";
  out = Apdu{apdu[0], apdu[1], apdu[2], apdu[3], {}};
  // A fifth byte alone is Le.
  if (apdu.size() <= 5) return nullptr;
  // At least six bytes are present here, so the subtraction below cannot wrap. In 00 20 00 80 02
  // 31 32, Lc is 2 and the data is 31 32; bytes after the data, such as an Le, are ignored.
  const std::size_t lc = apdu[4];
  if (lc == 0) return "extended-length APDUs are not supported";
  if (apdu.size() - 5 < lc) return "APDU Lc larger than its data";
  out.data = apdu.subspan(5, lc);
  return nullptr;
}

}  // namespace

// The result's data points into the caller's buffer, which must outlive it.
Apdu parse_apdu(ByteView apdu) {
  Apdu out;
  if (const char* error = split_apdu(apdu, out)) throw ApduError(error);
  return out;
}

std::optional<std::uint16_t> check_apdu(ByteView apdu) {
  // Exactly the APDUs parse_apdu refuses with ApduError answer 67 00.
  Apdu a;
  if (split_apdu(apdu, a)) return SW_WRONG_LENGTH;
  // 0x10 is the class byte of a chained command, whose data continues in the next APDU.
  if (a.cla != 0x00 && a.cla != 0x10) return SW_INS_NOT_SUPPORTED;
  if (!PIV_ALLOWED_INS.contains(a.ins)) return SW_INS_NOT_SUPPORTED;
  if (a.ins == 0xA4) {
    // The size test must come first, or memcmp could read past the data. Only the prefix is
    // compared, so longer AIDs pass.
    const bool aid = a.data.size() >= PIV_AID.size() && std::memcmp(a.data.data(), PIV_AID.data(), PIV_AID.size()) == 0;
    if (a.p1 != 0x04 || !aid) return SW_FILE_NOT_FOUND;
  }
  return std::nullopt;
}

// A refused kind or an empty message is answered with the error kind. A refused command inside a
// message is answered as a message, in the form its protocol expects.
std::optional<CtapReply> check_ctap(std::int64_t cmd, ByteView payload) {
  // Built only when refused: a message let through costs no allocation.
  const auto invalid_kind = [] { return CtapReply{CTAPBLE_ERROR, Bytes{CTAP1_ERR_INVALID_COMMAND}}; };
  if (!RELAY_CTAPBLE_ALLOWED.contains(cmd)) return invalid_kind();
  if (cmd != CTAPBLE_MSG) return std::nullopt;
  if (payload.empty()) return invalid_kind();
  // A leading zero is the class byte of a U2F APDU, with the instruction next; otherwise the first
  // byte is the CTAP2 command.
  if (payload[0] == 0x00) {
    if (payload.size() < 2 || !U2F_ALLOWED_INS.contains(payload[1])) {
      const auto word = sw(SW_INS_NOT_SUPPORTED);
      return CtapReply{CTAPBLE_MSG, Bytes(word.begin(), word.end())};
    }
    return std::nullopt;
  }
  if (!CTAP2_ALLOWED.contains(payload[0])) return CtapReply{CTAPBLE_MSG, Bytes{CTAP1_ERR_INVALID_COMMAND}};
  return std::nullopt;
}

// An empty result means refusal here, the opposite of plain_management, where it lets the command
// pass. Unknown kinds and codes end in refusal.
std::optional<Scope> management_rule(std::string_view kind, std::int64_t op, std::int64_t p1) {
  if (kind == "ext") {
    switch (op) {
      case EXT_LOAD_SETTINGS:
        return Scope::OBSERVE;
      case EXT_STORE_SETTINGS:
        if (p1 == 0) return Scope::OPS;
        return std::nullopt;
      case EXT_SET_TIME:
        return Scope::OPS;
      case EXT_CRASH:
        if (p1 == CTAP_CRASH_P1_READ || p1 == CTAP_CRASH_P1_CLEAR) return Scope::OBSERVE;
        if (p1 == CTAP_CRASH_P1_INJECT) return Scope::OPS;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
  if (kind == "vendor") {
    if (op == VENDOR_INFO) return Scope::OBSERVE;
    if (op == VENDOR_CRASH) return p1 <= CTAP_CRASH_P1_READ ? Scope::OBSERVE : Scope::OPS;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> plain_management(std::string_view kind, std::int64_t op, std::int64_t p1,
                                              ByteView data) {
  const bool crash_read_or_clear = p1 == CTAP_CRASH_P1_READ || p1 == CTAP_CRASH_P1_CLEAR;
  if (kind == "vendor") {
    if (op == VENDOR_SC1 || op == VENDOR_INFO) return std::nullopt;
    // FW_AUTHORIZE is not in this set, so it is refused in plain.
    if (op == VENDOR_FW_UPDATE && FW_PUSH_SUBCMDS.contains(p1)) return std::nullopt;
    if (op == VENDOR_CRASH && crash_read_or_clear) return std::nullopt;
    return SW_SECURITY_NOT_SATISFIED;
  }
  // Every kind but "vendor" follows the extension rules.
  if (op == EXT_FW_UPDATE && FW_PUSH_SUBCMDS.contains(p1)) return std::nullopt;
  if (op == EXT_STORE_SETTINGS && p1 == 0 && _time_only(data)) return std::nullopt;
  if (OWNER_CONFIRMED_EXT.contains(op)) return std::nullopt;
  if (op == EXT_SET_TIME) return std::nullopt;
  if (op == EXT_CRASH && crash_read_or_clear) return std::nullopt;
  // The range runs from 0xE3 to 0xEA, with 0xE8 cut out.
  if (op >= EXT_AUDIO_FIRST && op <= EXT_AUDIO_LAST && op != EXT_AUDIO_REWRAP) return std::nullopt;
  return SW_SECURITY_NOT_SATISFIED;
}

// Walks tag and value pairs after the version byte. For 01 00 and five value bytes, the tag at 1
// has width 5, so pos goes to 2, then 7, the end. A bare version byte is refused.
bool _time_only(ByteView data) {
  if (data.size() < 2 || data[0] != 1) return false;
  std::size_t pos = 1;
  while (pos < data.size()) {
    std::size_t width = 0;
    for (const auto& [tag, size] : SETTINGS_TV_SIZES_TIME) {
      if (tag == data[pos]) width = size;
    }
    ++pos;
    // Width 0 marks a tag missing from the table. Checking the bytes left before advancing keeps
    // pos within the data.
    if (width == 0 || data.size() - pos < width) return false;
    pos += width;
  }
  return true;
}

}  // namespace talvenor::badgelink::applets
