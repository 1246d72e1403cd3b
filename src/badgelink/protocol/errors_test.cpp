/*
 * Fixes the contract of the error tree: default texts, status words, and which handlers catch
 * which class. Expect reads each class both directly and through a BadgeLinkError reference,
 * because code() and class_name() depend on virtual overrides. The later tests cover messages,
 * catch groups, the claim-code counter and status words set on single objects.
 */
#include "badgelink/protocol/errors.h"

#include <gtest/gtest.h>

namespace talvenor::badgelink {
namespace {

// Checks one default-constructed error of class E against its expected status word.
template <class E>
struct Expect {
  static void check(std::uint16_t code) {
    const E e;
    EXPECT_EQ(std::string(e.what()), std::string(E::NAME));
    // code() falls back on the virtual class_code(), so a ClaimCodeError without its override
    // would report StateError's 0x6985 here instead of 0x63C0.
    EXPECT_EQ(e.code(), code) << E::NAME;
    EXPECT_EQ(e.detail(), "");
    // Through the base, as texts that name an error read it.
    const BadgeLinkError& base = e;
    EXPECT_EQ(base.class_name(), E::NAME);
  }
};

TEST(BadgeLinkErrors, EachClassNamesItselfAndCarriesItsOwnStatusWord) {
  Expect<BadgeLinkError>::check(0x6F00);
  Expect<WireFormatError>::check(0x6700);
  Expect<UnsupportedVersion>::check(0x6A86);
  Expect<UnsupportedSuite>::check(0x6A86);
  Expect<CryptoError>::check(0x6982);
  // Shares its base's status word, so only the name checks tell the two classes apart.
  Expect<TranscriptMismatch>::check(0x6982);
  Expect<CredentialError>::check(0x6985);
  Expect<CredentialExpired>::check(0x6985);
  Expect<ScopeDenied>::check(0x6982);
  Expect<StateError>::check(0x6985);
  Expect<ReplayError>::check(0x6982);
  Expect<NotEnrolled>::check(0x6985);
  Expect<KeyStoreError>::check(0x6581);
  Expect<ClaimCodeError>::check(0x63C0);
}

TEST(BadgeLinkErrors, MessageAndDetail) {
  // An empty message selects the class name even when a detail is given; the detail stays out of
  // what().
  const WireFormatError unnamed("", "underlying failure");
  EXPECT_STREQ(unnamed.what(), "WireFormatError");
  EXPECT_EQ(unnamed.detail(), "underlying failure");
  const WireFormatError named("frame too short");
  EXPECT_STREQ(named.what(), "frame too short");
}

TEST(BadgeLinkErrors, HandlersCatchTheGroupsTheRolesRelyOn) {
  // The StateError handler must come first, since the BadgeLinkError one would catch those objects
  // too.
  const auto caught_as_state = [](auto thrower) {
    try {
      thrower();
    } catch (const StateError&) {
      return true;
    } catch (const BadgeLinkError&) {
      return false;
    }
    return false;
  };
  EXPECT_FALSE(caught_as_state([] { throw ReplayError(); }));
  EXPECT_TRUE(caught_as_state([] { throw ClaimCodeError(); }));
  EXPECT_TRUE(caught_as_state([] { throw NotEnrolled(); }));
  // Were ScopeDenied not under CredentialError, the exception would leave the test body and fail
  // it.
  try {
    throw ScopeDenied();
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.code(), 0x6982);  // not its base's 0x6985
  }
  try {
    throw TranscriptMismatch();
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "TranscriptMismatch");
  }
  try {
    throw KeyStoreError("store locked");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "store locked");
  }
}

TEST(BadgeLinkErrors, ClaimCodeErrorKeepsAttemptsAndAFixedStatusWord) {
  const ClaimCodeError wrong("wrong code", 2);
  EXPECT_STREQ(wrong.what(), "wrong code");
  EXPECT_EQ(wrong.attempts_left(), 2);
  EXPECT_EQ(wrong.detail(), "");
  EXPECT_EQ(wrong.code(), 0x63C0);
  EXPECT_EQ(ClaimCodeError().attempts_left(), 0);
}

// A role's own refusal class, derived outside the tree.
class CommandRefused : public BadgeLinkError {
 public:
  static constexpr std::string_view NAME = "CommandRefused";
  // Uses the protected constructor to supply its own default text, but overrides neither
  // class_code() nor class_name(), so both still answer for BadgeLinkError.
  explicit CommandRefused(std::string message = {}) : BadgeLinkError(NAME, std::move(message), {}) {}
};

TEST(BadgeLinkErrors, AStatusWordSetOnOneObjectStaysWithThatObject) {
  CommandRefused refused;
  EXPECT_STREQ(refused.what(), "CommandRefused");
  EXPECT_EQ(refused.code(), 0x6F00);  // no value of its own: its base's
  refused.set_code(0x6A80);
  EXPECT_EQ(refused.code(), 0x6A80);
  // set_code() writes to the object alone, so a fresh one starts from the class value again.
  EXPECT_EQ(CommandRefused().code(), 0x6F00);
  WireFormatError wire;
  wire.set_code(0x6A80);
  EXPECT_EQ(wire.code(), 0x6A80);
  EXPECT_EQ(WireFormatError().code(), 0x6700);
}

}  // namespace
}  // namespace talvenor::badgelink
