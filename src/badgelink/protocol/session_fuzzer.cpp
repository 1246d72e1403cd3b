// Any bytes through peek_channel, peek and open on a fixed badge/durer pair,
// either as a raw frame or as a frame the badge sealed and the input damaged:
// a refused frame never moves a receive mark, peek never does, an accepted
// frame is never accepted twice, and only the session's own classes and
// texts come out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/session.h"

using namespace talvenor::badgelink;
using session::Bytes;
using session::SecureSession;

namespace {

bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool known(const BadgeLinkError& e) {
  const std::string_view t = e.what();
  if (dynamic_cast<const ReplayError*>(&e)) return starts(t, "stale seq ");
  if (dynamic_cast<const StateError*>(&e)) return t == "not a session data frame" || starts(t, "unknown channel ");
  if (dynamic_cast<const CryptoError*>(&e)) return t == "AES-CCM tag mismatch";
  if (dynamic_cast<const WireFormatError*>(&e)) {
    for (const char* p : {"frame too short", "bad profile byte 0x", "truncated TLV header", "truncated value for tag ",
                          "duplicate tag ", "non-canonical tag order at ", "missing required tag ", "u8 width",
                          "u32 width"}) {
      if (starts(t, p)) return true;
    }
  }
  return false;
}

template <class F>
bool accepted(F&& f) {
  try {
    f();
    return true;
  } catch (const BadgeLinkError& e) {
    if (!known(e)) std::abort();
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > 60000) return 0;
  SecureSession badge(session::SecretBytes(16, 0x11), session::SecretBytes(16, 0x22), "badge");
  SecureSession durer(session::SecretBytes(16, 0x11), session::SecretBytes(16, 0x22), "durer");
  Bytes frame(data + 4, data + size);
  if (data[0] & 1) {
    // A genuine frame after a few others, then at most one byte damaged.
    const std::int64_t channel = data[0] & 2 ? session::CH_MGMT : session::CH_RELAY;
    for (int i = 0; i < (data[0] >> 2) % 4; ++i) badge.seal({}, channel);
    frame = badge.seal(frame, channel);
    if (data[3] != 0) frame[data[2] % frame.size()] ^= data[3];
  }
  accepted([&] { session::peek_channel(frame); });

  const auto marks = durer.recv_seq();
  std::pair<std::int64_t, Bytes> peeked;
  const bool peek_ok = accepted([&] { peeked = durer.peek(frame); });
  if (durer.recv_seq() != marks) std::abort();

  std::pair<std::int64_t, Bytes> opened;
  const bool open_ok = accepted([&] { opened = durer.open(frame); });
  if (open_ok != peek_ok) std::abort();
  if (!open_ok) {
    if (durer.recv_seq() != marks) std::abort();
    return 0;
  }
  if (opened != peeked || durer.recv_seq() == marks) std::abort();
  try {
    durer.open(frame);
    std::abort();
  } catch (const ReplayError&) {
  }
  return 0;
}
