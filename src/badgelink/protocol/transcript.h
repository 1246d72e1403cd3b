#pragma once

// The running record of a handshake: a context label, then each exchanged
// frame as sent, and a SHA-256 over their plain concatenation. Chunk
// boundaries do not enter the hash.

#include <cstdint>
#include <span>
#include <vector>

namespace talvenor::badgelink::transcript {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class Transcript {
 public:
  // An empty label adds no chunk.
  explicit Transcript(ByteView label = {});

  Transcript& append(ByteView frame_bytes);
  Bytes hash() const;
  std::vector<Bytes> chunks() const { return chunks_; }
  // Rebuilds a saved transcript; checks nothing.
  static Transcript from_chunks(std::vector<Bytes> chunks);

 private:
  std::vector<Bytes> chunks_;
};

}  // namespace talvenor::badgelink::transcript
