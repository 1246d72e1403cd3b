// The logon pipe frame codec: header packing, payload encoding and the checks
// of a received message. Pure: no I/O, no logging, no server state.
#include "logon/pipe/cp_bridge_server.h"

#include <exception>

#include "core/json.h"
#include "core/pytext.h"

namespace talvenor::logon {

// Scans the name table from the front. A value that is not listed gives no name, and the caller
// has to handle that; error_name works the same way.
std::optional<std::string_view> connect_state_name(std::int64_t state) {
  for (const auto& [value, name] : _CONNECT_STATE_NAMES) {
    if (value == state) return name;
  }
  return std::nullopt;
}

std::optional<std::string_view> error_name(std::int64_t code) {
  for (const auto& [value, name] : _ERROR_NAMES) {
    if (value == code) return name;
  }
  return std::nullopt;
}

// Writes ten bytes, low byte first: type at 0, sequence at 2, length at 6. Shifting keeps the
// layout independent of the host's byte order; a length of 300 becomes 2C 01 00 00. The caller
// provides the room.
void pack_header(const FrameHeader& header, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(header.msg_type);
  out[1] = static_cast<std::uint8_t>(header.msg_type >> 8);
  for (int i = 0; i < 4; ++i) {
    out[2 + i] = static_cast<std::uint8_t>(header.seq >> (8 * i));
    out[6 + i] = static_cast<std::uint8_t>(header.length >> (8 * i));
  }
}

FrameHeader unpack_header(const std::uint8_t* in) {
  FrameHeader h;
  h.msg_type = static_cast<std::uint16_t>(in[0] | (in[1] << 8));
  for (int i = 0; i < 4; ++i) {
    // The cast comes before the shift because a byte promotes to signed int, where a high byte
    // moved up by 24 bits could reach the sign bit. The OR relies on both fields starting at zero.
    h.seq |= static_cast<std::uint32_t>(in[2 + i]) << (8 * i);
    h.length |= static_cast<std::uint32_t>(in[6 + i]) << (8 * i);
  }
  return h;
}

std::string encode_payload(const Json& payload) { return core::pytext::dumps_compact(payload); }

// Reserves the header, appends the payload behind it and packs the header last, when the length is
// known. On either error the buffer is emptied, so no half-built frame remains in it.
Encoded encode_frame(std::uint16_t msg_type, const Json& payload, std::uint32_t seq, std::string& out) {
  Encoded result;
  out.assign(HEADER_SIZE, '\0');  // keeps the capacity the buffer has
  try {
    core::pytext::dumps_append(out, payload, core::pytext::DumpOptions::compact());
  } catch (const std::exception& e) {
    out.clear();
    result.error = EncodeError::Unserialisable;
    result.what = e.what();
    return result;
  }
  result.payload_size = out.size() - HEADER_SIZE;
  if (result.payload_size > MAX_PAYLOAD) {
    out.clear();
    result.error = EncodeError::TooLarge;
    return result;
  }
  pack_header({msg_type, seq, static_cast<std::uint32_t>(result.payload_size)},
              reinterpret_cast<std::uint8_t*>(out.data()));
  return result;
}

// The order of the checks matters: the size comes before the header is read, and the cap before
// the length is used in a sum or for parsing.
CheckedFrame check_frame(std::span<const std::uint8_t> message) {
  CheckedFrame out;
  out.size = message.size();
  if (message.size() < HEADER_SIZE) {
    out.check = FrameCheck::Runt;
    return out;
  }
  out.header = unpack_header(message.data());
  if (out.header.length > MAX_PAYLOAD) {
    out.check = FrameCheck::OverCap;
    return out;
  }
  if (HEADER_SIZE + out.header.length != message.size()) {
    out.check = FrameCheck::Mismatch;
    return out;
  }
  // A bare header is a valid frame. It skips the parser, which would reject empty text, and leaves
  // the payload unset.
  if (out.header.length == 0) {
    out.check = FrameCheck::Frame;
    return out;
  }
  core::json::ParseOptions options;
  options.max_depth = FRAME_JSON_MAX_DEPTH;
  options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  auto parsed = core::json::parse(
      std::string_view(reinterpret_cast<const char*>(message.data()) + HEADER_SIZE, out.header.length), options);
  if (!parsed) {
    out.check = FrameCheck::BadJson;
    out.error = std::move(parsed.error);
    return out;
  }
  // Valid JSON such as [1] is still refused here, and the parsed value is not handed out.
  if (!parsed.value->is_object()) {
    out.check = FrameCheck::NotObject;
    return out;
  }
  out.check = FrameCheck::Frame;
  out.payload = std::move(parsed.value);
  return out;
}

// Compares by value, so a version sent as a float with the same value matches; a missing field, a
// string or a boolean does not.
bool protocol_matches(const Json* protocol) {
  if (!protocol) return false;
  if (protocol->is_number_integer()) return protocol->get<std::int64_t>() == DURER_PROTOCOL_VERSION;
  if (protocol->is_number_unsigned()) return protocol->get<std::uint64_t>() == DURER_PROTOCOL_VERSION;
  if (protocol->is_number_float()) return protocol->get<double>() == DURER_PROTOCOL_VERSION;
  return false;
}

}  // namespace talvenor::logon
