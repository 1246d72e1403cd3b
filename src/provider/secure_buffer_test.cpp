/*
 * Checks what the secret holders do with memory they have finished with. Raw-byte searches show
 * that a short wide secret does not sit inside its object before or after a move, reads of a
 * retained block show that a wipe also clears bytes past the current size, and a live-allocation
 * count shows when task memory is freed. Steps within a test build on the state left by earlier
 * ones.
 */
#include "provider/secure_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/com.h"
#include "provider/cp_json.h"

namespace talvenor::provider {
namespace {

// Whether the bytes of `object` hold the UTF-16 units of `text`.
template <class T>
bool HoldsText(const T& object, std::u16string_view text) {
  const auto* raw = reinterpret_cast<const unsigned char*>(&object);
  const auto* units = reinterpret_cast<const unsigned char*>(text.data());
  // Covers the object's own bytes and not memory it points to, so text held on the heap is not
  // found.
  return std::search(raw, raw + sizeof(T), units, units + text.size() * sizeof(char16_t)) != raw + sizeof(T);
}

TEST(SecretWideTest, DecodesUtf8AsUtf8ToWideDoes) {
  // The last case is malformed: C3 is followed by a space, FF cannot occur in UTF-8, and E2 82
  // lacks its third byte. Such input must decode exactly as Utf8ToWide decodes it.
  const std::string cases[] = {"", "2468", "p\xC3\xA4ss\xE2\x82\xAC", "\xF0\x9F\x94\x91 key", "bad \xC3 \xFF\xE2\x82 end"};
  for (const std::string& utf8 : cases) {
    const SecretWide secret = SecretWide::FromUtf8(utf8);
    EXPECT_EQ(secret.view(), Utf8ToWide(utf8)) << utf8;
    EXPECT_EQ(secret.size(), Utf8ToWide(utf8).size());
    EXPECT_EQ(secret.c_str()[secret.size()], u'\0');
  }
  EXPECT_TRUE(SecretWide::FromUtf8("").empty());
  EXPECT_EQ(SecretWide().c_str(), std::u16string_view(u""));
}

// A short secret is kept off the object, so neither a move nor a temporary
// leaves its characters in memory nobody wipes.
TEST(SecretWideTest, AShortSecretLeavesNothingInTheObjectItMovedFrom) {
  alignas(SecretWide) unsigned char storage[sizeof(SecretWide)];
  auto* from = new (storage) SecretWide(u"pw12");
  EXPECT_FALSE(HoldsText(*from, u"w12"));
  SecretWide to(std::move(*from));
  EXPECT_EQ(to.view(), u"pw12");
  EXPECT_TRUE(from->empty());  // NOLINT(bugprone-use-after-move)
  // The search leaves out the p, because a moved-from string with inline storage may overwrite
  // just its first unit and leave w12 behind.
  EXPECT_FALSE(HoldsText(*from, u"w12"));
  SecretWide assigned;
  assigned = std::move(to);
  EXPECT_EQ(assigned.view(), u"pw12");
  EXPECT_TRUE(to.empty());  // NOLINT(bugprone-use-after-move)
  assigned.wipe();
  EXPECT_TRUE(assigned.empty());
  from->~SecretWide();
}

TEST(SecureBufferTest, WipeZeroesTheWholeBlockAndKeepsItForReuse) {
  SecureBuffer<std::uint8_t> buffer(64);
  std::fill(buffer.span().begin(), buffer.span().end(), 0xA5);
  buffer.resize(8);  // the bytes past the size stay in the block
  const std::uint8_t* block = buffer.data();
  buffer.wipe();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(std::count(block, block + 64, 0), 64) << "past the size too";
  buffer.resize(64);
  EXPECT_EQ(buffer.data(), block) << "the block is reused";

  SecureBuffer<std::uint8_t> moved(std::move(buffer));
  EXPECT_EQ(moved.size(), 64u);
  EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(SecretTaskMemTest, ABlockNotHandedOnIsFreedOnEveryPathAndAHandedOnOneIsNot) {
  // Later counts are relative to this one, so blocks that were live before the test do not matter.
  const long live = platform::co_task_mem_live_count();
  auto pack = [](SecretTaskMem& into) {
    *into.out() = static_cast<std::uint8_t*>(platform::CoTaskMemAlloc(32));
    *into.size_out() = 32;
  };
  EXPECT_THROW(
      {
        SecretTaskMem packed;
        pack(packed);
        EXPECT_EQ(platform::co_task_mem_live_count(), live + 1);
        throw std::runtime_error("a step after the packing failed");
      },
      std::runtime_error);
  EXPECT_EQ(platform::co_task_mem_live_count(), live);

  std::uint8_t* handed = nullptr;
  {
    SecretTaskMem packed;
    pack(packed);
    pack(packed);  // a second packing lets the first block go
    EXPECT_EQ(platform::co_task_mem_live_count(), live + 1);
    // After release the block outlives the scope, so it has to be freed by hand below.
    handed = packed.release();
    EXPECT_EQ(packed.get(), nullptr);
  }
  EXPECT_EQ(platform::co_task_mem_live_count(), live + 1);
  platform::CoTaskMemFree(handed);
  EXPECT_EQ(platform::co_task_mem_live_count(), live);
}

}  // namespace
}  // namespace talvenor::provider
