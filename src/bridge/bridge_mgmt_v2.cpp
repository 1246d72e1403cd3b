// Pure pieces of the bridge management channel: the keepalive request and reply, the
// classification of tunnelled extension answers, the settings-read rule and the
// decoding of a badge's device information. Free of threads and logging, so that the
// fuzz build takes this file alone.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bridge/bridge_mgmt_v2.h"
#include "core/bytes.h"
#include "core/cbor.h"

namespace talvenor::bridge {

namespace {

// Writes the lowest byte first and drops bits beyond the width: 300 gives 2C 01 at width 2, but
// just 2C at width 1.
void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Does no bounds check, so the caller must ensure that offset + width fits in the input. It starts
// at the highest byte and shifts down: 2C 01 gives 1 * 256 + 44 = 300. The cast to unsigned char
// keeps bytes of 0x80 and above from sign-extending, and widths below 8 never give a negative
// result.
std::int64_t get_le(std::string_view in, std::size_t offset, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(in[offset + static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string keepalive_arm_payload(const KeepaliveArm& arm) {
  // Negative values go out as their two's complement in the field width.
  std::string out(1, static_cast<char>(KEEPALIVE_FLAG_ARM));
  put_le(out, static_cast<std::uint64_t>(arm.timeout_s), 4);
  put_le(out, static_cast<std::uint64_t>(arm.max_attempts), 1);
  put_le(out, static_cast<std::uint64_t>(arm.fast_interval_s), 2);
  // Presence decides, not value: a slow retry of 0 is still sent and makes the request 12 bytes
  // long.
  if (arm.slow_retry_s) put_le(out, static_cast<std::uint64_t>(*arm.slow_retry_s), 4);
  return out;
}

KeepaliveStatus parse_keepalive(std::string_view resp) {
  // This one check covers every fixed offset read below, the last being 29. Longer replies pass
  // and their extra bytes are ignored.
  if (resp.size() < KEEPALIVE_REPLY_SIZE)
    throw devices::MgmtHidError("short keepalive response: " + core::hex_encode(resp));
  KeepaliveStatus s;
  s.armed = resp[0] != 0;
  s.attempts = get_le(resp, 1, 1);
  s.timeout_s = get_le(resp, 2, 4);
  s.max_attempts = get_le(resp, 6, 1);
  s.fast_interval_s = get_le(resp, 7, 2);
  s.slow_retry_s = get_le(resp, 9, 4);
  s.reinit = get_le(resp, 13, 4);
  s.reset = get_le(resp, 17, 4);
  s.max_gap_ms = get_le(resp, 21, 4);
  s.uptime_ms = get_le(resp, 25, 4);
  s.vbus = resp[29] != 0;
  return s;
}

ApduOutcome classify_apdu_response(std::string_view body) {
  if (body.size() < 2)
    return {"error", std::nullopt, std::nullopt,
            "extension response too short: " + core::hex_encode(body)};
  // The status word is the last two bytes, high byte first: 69 82 gives 105 * 256 + 130 = 0x6982.
  const int sw = static_cast<unsigned char>(body[body.size() - 2]) * 256 +
                 static_cast<unsigned char>(body[body.size() - 1]);
  if (sw != devices::SW_SUCCESS) {
    char text[16];
    std::snprintf(text, sizeof text, "SW=0x%04x", static_cast<unsigned>(sw));
    // Any data ahead of a failing status word is discarded.
    return {"rejected", std::nullopt, sw, std::string(text)};
  }
  // A response of just the status word gives an empty body, not an absent one.
  return {"ok", std::string(body.substr(0, body.size() - 2)), sw, std::nullopt};
}

// Works from the outside in, reading the inner result only once the tunnel itself succeeded. Busy
// is tested before ok() at both layers so that it keeps its own kind instead of becoming a general
// error.
ApduOutcome classify_extension_response(const devices::TunnelResult& outer,
                                        const std::optional<devices::TunnelSubResult>& inner) {
  if (outer.status == devices::TUNNEL_BUSY)
    return {"busy", std::nullopt, std::nullopt, "tunnel busy"};
  if (!outer.ok())
    return {"error", std::nullopt, std::nullopt, "tunnel transport failed: " + outer.status_name()};
  if (!inner)
    return {"error", std::nullopt, std::nullopt, "tunnel custom-cmd failed: no-sub-result"};
  if (inner->status == devices::TUNNEL_SUB_STATUS_BUSY)
    return {"busy", std::nullopt, std::nullopt, "badge busy"};
  if (!inner->ok())
    return {"error", std::nullopt, std::nullopt,
            "tunnel custom-cmd failed: " + inner->status_name()};
  return classify_apdu_response(inner->payload);
}

BadgeSettingsRead settings_read(const ApduOutcome& outcome, std::int64_t p1) {
  const std::string page = std::to_string(p1);
  // An absent status word compares unequal to both constants, so it cannot match here or in the
  // next test.
  if (outcome.kind == "rejected" && outcome.sw == SW_INS_INVALID)
    return {"unsupported", std::nullopt, std::nullopt, outcome.sw, std::nullopt};
  if (outcome.kind == "rejected" && outcome.sw == SW_SECURITY_STATUS)
    return {"locked", std::nullopt, std::nullopt, outcome.sw, std::nullopt};
  // Busy outcomes and all other rejections end here as errors, keeping the status word if there is
  // one.
  if (outcome.kind != "ok")
    return {"error", std::nullopt, std::nullopt, outcome.sw,
            "LOAD_SETTINGS P1=" + page + ": " + outcome.error.value_or("")};
  devices::DecodedSettings decoded;
  try {
    decoded = devices::decode_settings_body(outcome.body.value_or(""), p1);
  } catch (const std::invalid_argument& e) {
    return {"error", std::nullopt, std::nullopt, outcome.sw,
            "undecodable settings P1=" + page + ": " + e.what()};
  }
  // An incomplete body counts as truncated only when no unknown ids were met. With unknown ids
  // present, the part that was decoded is returned as ok.
  if (!decoded.complete && decoded.unknown_ids.empty())
    return {"error", std::nullopt, std::nullopt, outcome.sw, "truncated settings body P1=" + page};
  return {"ok", std::move(decoded), std::nullopt, outcome.sw, std::nullopt};
}

BadgeInfoDecode decode_badge_info(std::string_view cbor) {
  BadgeInfoDecode out;
  if (cbor.empty()) return out;
  core::cbor::Value value;
  // The try block covers the CBOR decoding alone, so errors from decode_talvenor_info further down
  // are not mistaken for bad CBOR.
  try {
    value = core::cbor::decode(cbor);
  } catch (const core::cbor::DecodeError&) {
    out.kind = BadgeInfoDecode::Kind::not_cbor;
    // Must be captured inside the handler, as current_exception() is null once it has been left.
    out.error = std::current_exception();
    return out;
  }
  if (value.type() != core::cbor::Type::Map) {
    out.kind = BadgeInfoDecode::Kind::not_map;
    return out;
  }
  out.info = devices::decode_talvenor_info(value);
  out.kind = BadgeInfoDecode::Kind::record;
  return out;
}

bool same_mac(std::string_view a, std::string_view b) noexcept {
  // Also bounds the reversed comparison, which takes no end for b. With equal lengths, 01 02 03
  // matches 03 02 01, and two empty values match.
  if (a.size() != b.size()) return false;
  return a == b || std::equal(a.begin(), a.end(), b.rbegin());
}

bool unknown_op(const std::exception& e) noexcept {
  // The pointer form of the cast gives null for other error types instead of throwing, which this
  // noexcept function depends on.
  const auto* status = dynamic_cast<const devices::MgmtHidStatusError*>(&e);
  return status && status->status() == devices::STATUS_UNKNOWN_OP;
}

}  // namespace talvenor::bridge
