#pragma once

// The PC's guard and tally for the enrollment traffic it carries between a
// badge and the console: an enrollment frame may show no cleartext field
// beyond the hello's ephemeral key and nonce; everything else stays sealed end
// to end. Frames of other types pass untouched.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvenor::badgelink::durer_relay {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A refused enrollment frame. Deliberately not a BadgeLinkError: it is the
// PC's own verdict on what a peer tried to pass through it, and it is a real
// exception so that the check survives NDEBUG builds.
class AssertionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Relay {
 public:
  Relay() = default;

  // Counts and notes the frame; returns it unchanged.
  Bytes forward_to_badge(ByteView frame);
  Bytes forward_to_qdm(ByteView frame);
  // Appends the frame's message type to `seen`, -1 when it does not decode. Never throws.
  void _note(ByteView frame) noexcept;

  // Returns when the frame may pass. WireFormatError for a frame that does not
  // decode; AssertionError "HELLO carries unexpected fields", or "frame 0x21
  // exposes cleartext fields {1, 3}" (tags ascending, "set()" for none).
  static void assert_opaque(ByteView frame);

  // Plain members: a caller that forwards from several threads brings its own lock.
  std::int64_t to_badge_count = 0;
  std::int64_t to_qdm_count = 0;
  std::vector<std::int64_t> seen;
};

}  // namespace talvenor::badgelink::durer_relay
