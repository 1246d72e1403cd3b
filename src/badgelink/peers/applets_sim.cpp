// Firmware authorisation, notifier, simulated secure element and applets.
#include "badgelink/peers/applets.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/clock.h"

namespace talvenor::badgelink::applets {
namespace {

// A 32-byte digest followed by a four-byte lifetime.
constexpr std::size_t AUTHORIZE_DATA_LEN = 36;
constexpr std::size_t PIN_LEN = 8;

// `now + d` for d >= 0, held at the top of the range rather than wrapping.
std::int64_t later(std::int64_t now, std::int64_t d) {
  // Compares against max - d because now + d could itself overflow; with d >= 0 the subtraction
  // cannot.
  if (now > std::numeric_limits<std::int64_t>::max() - d) return std::numeric_limits<std::int64_t>::max();
  return now + d;
}

Bytes with_sw(std::initializer_list<std::uint8_t> data, std::uint16_t word) {
  Bytes out;
  out.reserve(data.size() + 2);
  out.insert(out.end(), data.begin(), data.end());
  append_sw(out, word);
  return out;
}

Bytes only_sw(std::uint16_t word) { return with_sw({}, word); }

// 63 Cx: x is the tries left, held within the counter nibble.
Bytes tries_left(std::int64_t tries) {
  // Without the clamp, 16 tries would give 63 D0, and 256 would give 63 C0, which reads as none
  // left.
  return only_sw(static_cast<std::uint16_t>(0x63C0 | std::clamp<std::int64_t>(tries, 0, 15)));
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::int64_t system_seconds() {
  const auto since_epoch = core::system_clock().now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// Pads with FF to eight bytes: "473915" becomes 34 37 33 39 31 35 FF FF. An empty PIN becomes
// eight FF, the very pattern `_is_empty_pin` looks for.
Bytes padded_pin(std::string_view pin) {
  for (char c : pin) {
    if (static_cast<unsigned char>(c) > 0x7F) throw std::invalid_argument("PIN holds a character outside ASCII");
  }
  if (pin.size() > PIN_LEN) throw std::invalid_argument("a PIN is at most 8 characters");
  Bytes out = ascii(pin);
  out.resize(PIN_LEN, 0xFF);
  return out;
}

}  // namespace

// --- FirmwareAuthorization ---

std::uint16_t FirmwareAuthorization::authorize(bool claimed, ByteView data, std::int64_t now) {
  // Each refusal returns before `sha256` or `until` is written, so an earlier authorisation
  // survives a bad request.
  if (!claimed) return SW_CONDITIONS_NOT_SATISFIED;
  if (data.size() != AUTHORIZE_DATA_LEN) return SW_WRONG_LENGTH;
  // Big-endian seconds. Each byte is widened to 64 bits before its shift, so a top byte of 80 or
  // more cannot turn the lifetime negative.
  const std::int64_t lifetime = (std::int64_t{data[32]} << 24) | (std::int64_t{data[33]} << 16) |
                                (std::int64_t{data[34]} << 8) | std::int64_t{data[35]};
  if (lifetime == 0 || lifetime > FW_AUTHORIZE_MAX) return SW_WRONG_DATA;
  sha256 = Bytes(data.begin(), data.begin() + 32);
  until = later(now, lifetime);
  return 0;
}

bool FirmwareAuthorization::armed(std::int64_t now) const { return sha256.has_value() && now < until; }

std::uint16_t FirmwareAuthorization::gate(bool locked, std::int64_t subcmd, std::optional<ByteView> staged,
                                          std::int64_t now) {
  // Status and authorise pass even when locked; otherwise a locked device could not be armed.
  // Subcommands outside the push set are not judged here.
  if (!locked || subcmd == FW_STATUS || subcmd == FW_AUTHORIZE || !FW_PUSH_SUBCMDS.contains(subcmd)) return 0;
  if (!armed(now)) return SW_SECURITY_NOT_SATISFIED;
  if (subcmd == FW_APPLY) {
    // The four-iterator form compares lengths too, so a matching but shorter digest is refused.
    // `armed` has already shown that `sha256` holds a value.
    if (!staged || !std::equal(staged->begin(), staged->end(), sha256->begin(), sha256->end())) {
      return SW_SECURITY_NOT_SATISFIED;
    }
    // One authorisation covers one apply. A mismatch returns above this line, so the authorisation
    // stays usable for the right image.
    clear();
  }
  return 0;
}

void FirmwareAuthorization::clear() {
  sha256.reset();
  until = 0;
}

// --- SimulatedNotifier ---

bool SimulatedNotifier::find(std::int64_t seconds, std::int64_t flags) {
  if (fail.load()) return false;
  finds.emplace_back(seconds, flags);
  return true;
}

bool SimulatedNotifier::show_message(std::int64_t msg_id, std::int64_t flags, ByteView text) {
  if (fail.load()) return false;
  messages.push_back(Message{msg_id, flags, Bytes(text.begin(), text.end())});
  return true;
}

// --- SimSecureElement ---

bool _is_empty_pin(ByteView data) {
  return data.size() == PIN_LEN && std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0xFF; });
}

SimSecureElement::SimSecureElement(Bytes reference_pin, std::int64_t retry_limit)
    : pin(std::move(reference_pin)), max_tries(retry_limit), tries(retry_limit) {}

// `tries` is left alone: a blocked PIN stays blocked across a power cycle.
void SimSecureElement::power_cycle() {
  selected = false;
  verified = false;
}

Bytes SimSecureElement::apdu(ByteView command) {
  const Apdu a = parse_apdu(command);
  // The identifier is not looked at here; `check_apdu` does that on the relay path. Until a SELECT
  // arrives, other well-formed commands get 69 85.
  if (a.ins == 0xA4) {
    selected = true;
    return with_sw({0x61, 0x05, 0x4F, 0x03, 0x00, 0x01, 0x00}, SW_OK);
  }
  if (!selected) return only_sw(SW_CONDITIONS_NOT_SATISFIED);
  if (a.ins == 0x20 && a.p2 == 0x80) return _verify(a.data);
  if (a.ins == 0x87) {
    if (!verified) return only_sw(SW_SECURITY_NOT_SATISFIED);
    return with_sw({0x7C, 0x04, 0x82, 0x02, 0xAB, 0xCD}, SW_OK);
  }
  if (a.ins == 0xCA || a.ins == 0xCB) return with_sw({0x53, 0x04, 0x73, 0x69, 0x6D, 0x63}, SW_OK);
  return only_sw(SW_INS_NOT_SUPPORTED);
}

Bytes SimSecureElement::_verify(ByteView data) {
  if (data.empty()) return verified ? only_sw(SW_OK) : tries_left(tries);
  // Stands before the comparison, so even the right PIN cannot reopen a blocked element.
  if (tries == 0) return only_sw(SW_AUTH_BLOCKED);
  if (std::equal(data.begin(), data.end(), pin.begin(), pin.end())) {
    tries = max_tries;
    verified = true;
    return only_sw(SW_OK);
  }
  // A negative retry limit is never equal to 0 and so does not block; the guard stops the
  // countdown from overflowing at the bottom of the range.
  if (tries > std::numeric_limits<std::int64_t>::min()) --tries;
  verified = false;
  return tries_left(tries);
}

// --- SimulatedApplets ---

SimulatedApplets::SimulatedApplets(std::string_view pin, Options options)
    : se(padded_pin(pin), options.max_tries),
      _clock(options.clock ? std::move(options.clock) : Clock(system_seconds)),
      _uv_timeout(std::max<std::int64_t>(10, options.uv_timeout)),
      session_bound_pin(options.session_bound_pin) {}

CtapReply SimulatedApplets::on_ctap(std::int64_t cmd, ByteView payload) {
  if (cmd == CTAPBLE_PING) return {CTAPBLE_PING, Bytes(payload.begin(), payload.end())};
  if (cmd == CTAPBLE_MSG && !payload.empty() && payload[0] == 0x04) {
    Bytes info{0x00};
    const Bytes text = ascii("simulated-getInfo");
    info.insert(info.end(), text.begin(), text.end());
    return {CTAPBLE_MSG, std::move(info)};
  }
  return {CTAPBLE_MSG, Bytes{CTAP1_ERR_INVALID_COMMAND}};
}

Bytes SimulatedApplets::on_apdu(ByteView apdu) {
  const Apdu a = parse_apdu(apdu);
  const bool pin_verify = a.ins == 0x20 && a.p2 == 0x80;
  const bool had_data = !a.data.empty();
  Bytes response;
  // Eight FF bytes mean "use the stored PIN". Without a fresh user verification the command stops
  // here, because the element would take them for a wrong PIN and could count off a try.
  if (pin_verify && _is_empty_pin(a.data)) {
    if (!uv_cached()) {
      needs_user_verification = true;
      return only_sw(SW_SECURITY_NOT_SATISFIED);
    }
    // The stored PIN in place of the empty one; whatever followed it is dropped.
    Bytes substituted(apdu.begin(), apdu.begin() + 5);
    // The first five bytes are the header and Lc. Lc is already 8, and the stored PIN was padded
    // to that length, so the command stays well formed.
    substituted.insert(substituted.end(), se.pin.begin(), se.pin.end());
    response = se.apdu(substituted);
  } else {
    response = se.apdu(apdu);
  }
  const bool ok = response.size() >= 2 && response[response.size() - 2] == 0x90 && response.back() == 0x00;
  // A status query also answers 90 00 once verified; `had_data` keeps it from extending the
  // window.
  if (pin_verify && had_data && ok) piv_unlocked_until = later(_clock(), UNLOCK_TIME);
  return response;
}

void SimulatedApplets::reset() {
  if (!session_bound_pin) return;
  _uv_at.reset();
  needs_user_verification = false;
  piv_unlocked_until = 0;
  // Clearing `piv_unlocked_until` as well matters: otherwise the next `se_wake_reset` would
  // restore the selection and verification dropped here.
  se.power_cycle();
}

// Unlike `on_apdu`, turns a parse failure into a 67 00 answer instead of letting ApduError out.
Bytes SimulatedApplets::on_ext_apdu(ByteView apdu) {
  Apdu a;
  try {
    a = parse_apdu(apdu);
  } catch (const ApduError&) {
    return only_sw(SW_WRONG_LENGTH);
  }
  if (a.ins == EXT_LOAD_SETTINGS) {
    Bytes out = settings;
    append_sw(out, SW_OK);
    return out;
  }
  if (a.ins == EXT_STORE_SETTINGS && (a.p1 == 0 || a.p1 == 1)) {
    (a.p1 == 0 ? settings : security_policy).assign(a.data.begin(), a.data.end());
    return only_sw(SW_OK);
  }
  if (a.ins == EXT_KEY_VALUE_READ) {
    Bytes out = ascii("simulated-value");
    append_sw(out, SW_OK);
    return out;
  }
  if (a.ins == EXT_FW_UPDATE && a.p1 == FW_AUTHORIZE) {
    const std::uint16_t status = fw_auth.authorize(true, a.data, _clock());
    return only_sw(status == 0 ? SW_OK : status);
  }
  return only_sw(SW_INS_NOT_SUPPORTED);
}

CtapReply SimulatedApplets::on_vendor(std::int64_t cmd, ByteView payload) {
  if (cmd == VENDOR_INFO) return {VENDOR_INFO, ascii("simulated-talvenor-info")};
  if (cmd == VENDOR_GET_PUK) return {VENDOR_GET_PUK, ascii("mocked-unlock")};
  if (cmd == VENDOR_CRASH) {
    // An empty payload becomes -1, which no payload byte can equal, so it falls through to reading
    // the record.
    const int sub = payload.empty() ? -1 : payload[0];
    if (sub == CTAP_CRASH_P1_CLEAR) {
      crash_record = Bytes{0x00};
      return {VENDOR_CRASH, Bytes{0x00}};
    }
    if (sub == CTAP_CRASH_P1_INJECT) {
      crash_record = Bytes{0x01, 't', 'e', 's', 't'};
      return {VENDOR_CRASH, Bytes{0x00}};
    }
    return {VENDOR_CRASH, crash_record};
  }
  return {CTAPBLE_ERROR, Bytes{CTAP1_ERR_INVALID_COMMAND}};
}

void SimulatedApplets::user_verify() {
  _uv_at = _clock();
  needs_user_verification = false;
}

bool SimulatedApplets::uv_cached() const {
  if (!_uv_at) return false;
  // Wide enough that no pair of 64-bit times overflows; a time before the
  // verification (a clock gone back) counts as fresh.
  const __int128 age = static_cast<__int128>(_clock()) - *_uv_at;
  // The limit is inclusive: with a timeout of 30, a verification at 100 still counts at 130 and no
  // longer at 131.
  return age <= _uv_timeout;
}

void SimulatedApplets::se_wake_reset() {
  se.power_cycle();
  // The element loses its state on every wake; an open window puts selection and verification back
  // without a PIN. At the exact end second the window is already closed.
  if (_clock() < piv_unlocked_until) {
    se.selected = true;
    se.verified = true;
  }
}

}  // namespace talvenor::badgelink::applets
