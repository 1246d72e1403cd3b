// Any bytes through the frame, TLV and record decoders: what is accepted re-encodes to
// exactly its bytes, every refusal is a WireFormatError with one of the
// codec's own texts, and the in-place frame reader agrees with the decoder.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/wire.h"

using namespace talvenor::badgelink;

namespace {

bool known_refusal(const std::string& text) {
  static const char* const kPrefixes[] = {"frame too short", "bad profile byte 0x", "truncated TLV header",
                                          "truncated value for tag ", "duplicate tag ",
                                          "non-canonical tag order at ", "empty record",
                                          "status word must be 2 bytes", "CTAP record without a command byte"};
  for (const char* p : kPrefixes) {
    if (text.rfind(p, 0) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wire::ByteView input(data, size);
  // The in-place reader accepts exactly what decode accepts, refuses with the
  // same text, and sees the same fields.
  std::string decoded = "accepted", viewed = "accepted";
  std::optional<wire::Frame> frame;
  std::optional<wire::FrameView> view;
  try {
    frame = wire::Frame::decode(input);
  } catch (const WireFormatError& e) {
    if (!known_refusal(e.what())) std::abort();
    decoded = e.what();
  }
  try {
    view = wire::FrameView::decode(input);
  } catch (const WireFormatError& e) {
    viewed = e.what();
  }
  if (viewed != decoded) std::abort();
  if (frame) {
    if (frame->encode() != wire::Bytes(input.begin(), input.end())) std::abort();
    if (view->msg_type() != frame->msg_type()) std::abort();
    for (std::int64_t tag = 0; tag <= 255; ++tag) {
      const auto it = frame->fields().find(tag);
      const auto got = view->find(tag);
      if (got.has_value() != (it != frame->fields().end())) std::abort();
      if (got && wire::Bytes(got->begin(), got->end()) != it->second) std::abort();
    }
  }
  try {
    const wire::TlvFields fields = wire::decode_tlv(input);
    if (wire::encode_tlv(fields) != wire::Bytes(input.begin(), input.end())) std::abort();
  } catch (const WireFormatError& e) {
    if (!known_refusal(e.what())) std::abort();
  }
  // A record and the fixed-shape bodies read from it.
  try {
    const auto [kind, body] = records::decode(input);
    if (records::encode(static_cast<std::uint8_t>(kind), body) != wire::Bytes(input.begin(), input.end())) std::abort();
    try {
      const std::uint16_t sw = records::read_sw(body);
      if (records::error(static_cast<std::uint8_t>(kind), sw) != wire::Bytes(input.begin(), input.end())) std::abort();
    } catch (const WireFormatError& e) {
      if (!known_refusal(e.what())) std::abort();
    }
    const auto [cmd, payload] = records::split_ctap(body);
    if (cmd < 0 || cmd > 255 || payload.size() + 1 != body.size()) std::abort();
  } catch (const WireFormatError& e) {
    if (!known_refusal(e.what())) std::abort();
  }
  return 0;
}
