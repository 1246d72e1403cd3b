/*
 * Keeps the label and frames as separate chunks, and joins them only when a hash is asked for, so
 * a transcript can be hashed midway and still grow.
 */
#include "badgelink/protocol/transcript.h"

#include "core/crypto.h"

namespace talvenor::badgelink::transcript {

Transcript::Transcript(ByteView label) {
  if (!label.empty()) chunks_.emplace_back(label.begin(), label.end());
}

Transcript& Transcript::append(ByteView frame_bytes) {
  chunks_.emplace_back(frame_bytes.begin(), frame_bytes.end());
  return *this;
}

Bytes Transcript::hash() const {
  std::size_t total = 0;
  for (const auto& c : chunks_) total += c.size();
  Bytes all;
  all.reserve(total);
  for (const auto& c : chunks_) all.insert(all.end(), c.begin(), c.end());
  return core::crypto::sha256(all);
}

Transcript Transcript::from_chunks(std::vector<Bytes> chunks) {
  // The label, if any, must already be the first chunk given.
  Transcript t;
  t.chunks_ = std::move(chunks);
  return t;
}

}  // namespace talvenor::badgelink::transcript
