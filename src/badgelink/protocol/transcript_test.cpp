/*
 * Compares the transcript's hash with a SHA-256 computed directly over bytes joined by hand. It
 * also checks that hashing leaves the record open for more frames, and that a transcript rebuilt
 * from saved chunks shares no storage with its source.
 */
#include "badgelink/protocol/transcript.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/crypto.h"

namespace talvenor::badgelink::transcript {
namespace {

using wire::bytes_of;

TEST(HandshakeTranscript, HashIsOverThePlainConcatenation) {
  // With no label and no frames the hash is that of empty input, not an error.
  EXPECT_EQ(Transcript().hash(), core::crypto::sha256({}));
  EXPECT_TRUE(Transcript(Bytes{}).chunks().empty());
  const Bytes label = bytes_of(messages::SESSION_TRANSCRIPT);
  const Bytes f1 = {1, 2, 3}, f2 = {4, 5};
  Bytes all = label;
  all.insert(all.end(), f1.begin(), f1.end());
  all.insert(all.end(), f2.begin(), f2.end());
  EXPECT_EQ(Transcript(label).append(f1).append(f2).hash(), core::crypto::sha256(all));
  // Only the bytes and their order matter, not the chunk boundaries.
  EXPECT_EQ(Transcript().append(Bytes{1, 2, 3}).hash(), Transcript().append(Bytes{1}).append(Bytes{2, 3}).hash());
}

TEST(HandshakeTranscript, HashingDoesNotStopTheRecord) {
  Transcript t(bytes_of("L"));
  const Bytes first = t.hash();
  // Hashing again without an append must give the same value.
  EXPECT_EQ(t.hash(), first);
  t.append(Bytes{9});
  EXPECT_NE(t.hash(), first);
}

TEST(HandshakeTranscript, SavedChunksRebuildAnIndependentCopy) {
  Transcript t(bytes_of("label"));
  t.append(Bytes{1}).append(Bytes{});
  auto chunks = t.chunks();
  // The label, the one-byte frame and the empty frame: append keeps an empty chunk, unlike the
  // constructor.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], bytes_of("label"));
  Transcript rebuilt = Transcript::from_chunks(chunks);
  EXPECT_EQ(rebuilt.hash(), t.hash());
  const Bytes before = t.hash();
  rebuilt.append(Bytes{2});
  chunks.push_back(Bytes{3});
  chunks[0].clear();
  EXPECT_EQ(t.hash(), before);
  EXPECT_EQ(t.chunks().size(), 3u);
  EXPECT_EQ(Transcript::from_chunks({}).hash(), core::crypto::sha256({}));
}

}  // namespace
}  // namespace talvenor::badgelink::transcript
