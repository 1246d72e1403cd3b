/*
 * Pins the find and message bodies, the text rule and the status decoders to exact bytes and exact
 * refusal texts. Valid input is compared with literal bytes, and refused input goes through a
 * helper that turns the exception into its text, so a case fails when the wrong check answers as
 * well as when none does. Ids out of range are caught separately as WireFormatError.
 */
#include "badgelink/protocol/notify.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::notify {
namespace {

// Spelled out again instead of shared with the code under test, so that a changed wording there
// fails here.
constexpr const char* kBounds = "a find is at most a minute, with known flags";
constexpr const char* kFlagRule = "a find runs with a flag, a stop has none";
constexpr const char* kText = "a message is at most 600 bytes of UTF-8 a screen can show";

// The invalid-value text of what `f` raised; "ok" when nothing was.
template <class F>
std::string refusal(F&& f) {
  try {
    // Only std::invalid_argument becomes a text; an exception outside that type leaves the helper
    // and fails the test.
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "ok";
}

ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(FindBody, BuildsAndParsesTheTwoBytes) {
  // 30 is 0x1E, and the default flags are 1 | 2 | 4 = 7.
  EXPECT_EQ(find_body(30), (Bytes{0x1E, 0x07}));
  EXPECT_EQ(find_body(60, FIND_BEEP), (Bytes{0x3C, 0x01}));
  EXPECT_EQ(find_body(0, 0), (Bytes{0x00, 0x00}));
  EXPECT_EQ(parse_find(Bytes{0, 0}), (Find{0, 0}));
  EXPECT_EQ(parse_find(Bytes{1, FIND_SCREEN | FIND_LED}), (Find{1, 6}));
}

TEST(FindBody, RefusalsAndTheirTexts) {
  // Values too wide for a byte must be refused before they are narrowed. {30, 256} shows it: 256
  // would wrap to 0 and bring the flag rule's text instead of the bounds text.
  const struct {
    std::int64_t seconds, flags;
    const char* want;
  } built[] = {{0, FIND_FLAGS, kFlagRule}, {30, 0, kFlagRule}, {61, 7, kBounds}, {300, 7, kBounds},
               {-1, 7, kBounds},         {30, 8, kBounds},   {30, -1, kBounds}, {30, 256, kBounds}};
  for (const auto& c : built) EXPECT_EQ(refusal([&] { find_body(c.seconds, c.flags); }), c.want) << c.seconds;
  // 0x3D is 61, one second over the limit. 0x87 holds all three known flags plus an unknown bit,
  // and the known ones do not excuse it.
  const struct {
    Bytes body;
    const char* want;
  } parsed[] = {{{0x00, 0x01}, kFlagRule}, {{0x1E, 0x00}, kFlagRule}, {{0x3D, 0x07}, kBounds},
                {{0x1E, 0x08}, kBounds},   {{0x1E, 0x87}, kBounds},   {{}, "a find is two bytes"},
                {{0x1E}, "a find is two bytes"}, {{0x1E, 0x07, 0x00}, "a find is two bytes"}};
  for (const auto& c : parsed) EXPECT_EQ(refusal([&] { parse_find(c.body); }), c.want);
}

TEST(MessageBody, BuildsTheBodyByteForByte) {
  EXPECT_EQ(message_body(1, "hi"), (Bytes{0, 0, 0, 1, 0, 0x68, 0x69}));
  // 258 is 0x0102, so the id bytes 0, 0, 1, 2 also fix the order as high byte first; both options
  // together give flags 1 | 2 = 3.
  EXPECT_EQ(message_body(258, "ok", {.needs_ack = true, .urgent = true}), (Bytes{0, 0, 1, 2, 3, 0x6F, 0x6B}));
  EXPECT_EQ(message_body(258, "ok", {.urgent = true})[4], 0x02);
  EXPECT_EQ(message_body(9, Bytes{0x41}), (Bytes{0, 0, 0, 9, 0, 0x41}));
  // The largest id must come back unsigned, and the two bytes of the one character stay undecoded
  // in the text.
  const Message m = parse_message(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xC3, 0xA9});
  EXPECT_EQ(m, (Message{4294967295u, 1, Bytes{0xC3, 0xA9}}));
}

TEST(MessageBody, RefusalsInTheirOrder) {
  EXPECT_EQ(refusal([] { message_body(1, ""); }), "a message is an id, flags and some text");
  EXPECT_EQ(refusal([] { message_body(0, "hi"); }), "a message has an id and known flags");
  // Both the id and the text are wrong here; the length check runs first, so its text is the one
  // expected.
  EXPECT_EQ(refusal([] { message_body(0, ""); }), "a message is an id, flags and some text");
  // The nearest values on either side of 0..4294967295, refused while the id is encoded and so
  // before parse_message runs.
  for (const std::int64_t id : {std::int64_t{4294967296}, std::int64_t{-1}}) {
    try {
      message_body(id, "hi");
      ADD_FAILURE() << "accepted " << id;
    } catch (const WireFormatError& e) {
      EXPECT_STREQ(e.what(), "u32 range");
    }
  }
  // 4 is the lowest bit outside MESSAGE_FLAGS.
  EXPECT_EQ(refusal([] { parse_message(Bytes{0, 0, 0, 1, 4, 0x41}); }), "a message has an id and known flags");
  EXPECT_EQ(refusal([] { parse_message(Bytes{0, 0, 0, 1, 0}); }), "a message is an id, flags and some text");
  EXPECT_EQ(parse_message(Bytes{0, 0, 0, 1, 0, 0x41}).flags, 0);
}

TEST(MessageBody, TextLimitCountsBytesNotCharacters) {
  EXPECT_EQ(refusal([] { message_body(1, std::string(600, 'a')); }), "ok");
  EXPECT_EQ(refusal([] { message_body(1, std::string(601, 'a')); }), kText);
  std::string accents;
  // Two bytes each, so 300 characters fill the 600 bytes exactly and one more makes 602, though
  // that is only 301 characters.
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(refusal([&] { message_body(1, accents); }), "ok");
  EXPECT_EQ(refusal([&] { message_body(1, accents + "\xC3\xA9"); }), kText);
}

TEST(TextOk, ScreenRuleOverStrictUtf8) {
  const struct {
    // Held as std::string so that the last case can give its length of 3; made from the bare
    // literal it would end at the NUL and hold just "a".
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"line\nnext", true},
      {"\xC2\xA0", true},
      {"\xEF\xBB\xBFhello", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"tab\there", false},
      {"cr\r\n", false},
      {"\x7F", false},
      {"\x1F", false},
      {"\xC2\x85", false},
      {"\xC2\x9F", false},
      {"\xFF", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xE2\x82", false},
      {"\xF4\x90\x80\x80", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_ok(view(c.text)), c.ok) << c.text;
    // Empty text satisfies text_ok but is too short for a message, so the two functions agree only
    // on the other cases.
    if (!c.text.empty()) {
      EXPECT_EQ(refusal([&] { message_body(1, c.text); }), c.ok ? "ok" : kText) << c.text;
    }
  }
}

TEST(StatusValues, DecodeWithoutJudgingTheOutcome) {
  EXPECT_EQ(find_status(Bytes{2, 0, 0, 0, 0x3C}), (FindStatus{2, 60}));
  // 9 is none of the FIND_ outcomes and is still returned; the caller has to deal with values it
  // does not know.
  EXPECT_EQ(find_status(Bytes{9, 0, 0, 0, 0}), (FindStatus{9, 0}));
  EXPECT_EQ(message_status(Bytes{0, 0, 1, 2, 2, 0xFF, 0xFF, 0xFF, 0xFF}), (MessageStatus{258, 2, 4294967295u}));
  // Empty, one short and one long: the length has to match exactly, and a longer value is not cut
  // down.
  for (const std::size_t n : {0u, 4u, 6u}) {
    EXPECT_EQ(refusal([&] { find_status(Bytes(n, 1)); }), "ST_FIND is five bytes") << n;
  }
  for (const std::size_t n : {8u, 10u}) {
    EXPECT_EQ(refusal([&] { message_status(Bytes(n, 1)); }), "ST_MESSAGE is nine bytes") << n;
  }
}

}  // namespace
}  // namespace talvenor::badgelink::notify
