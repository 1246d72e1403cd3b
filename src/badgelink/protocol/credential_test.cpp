#include "badgelink/protocol/credential.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/errors.h"
#include "core/crypto.h"

namespace talvenor::badgelink::credential {
namespace {

template <class F>
std::string credential_failure(F&& f) {
  try {
    f();
  } catch (const CredentialError& e) {
    EXPECT_EQ(e.code(), 0x6985);
    return e.what();
  }
  return "<no failure>";
}

const std::set<std::int64_t> kCredentialTags = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF};

TEST(CredentialHead, KeyIdIsTheDigestHead) {
  const Bytes point(65, 4);
  Bytes digest = core::crypto::sha256(point);
  digest.resize(8);
  EXPECT_EQ(kid_of(point), digest);
  EXPECT_EQ(kid_of({}).size(), 8u);
}

TEST(CredentialHead, SplitOptionalClaims) {
  wire::Fields fields;
  for (const auto t : kCredentialTags) fields[t] = Bytes{static_cast<std::uint8_t>(t)};
  EXPECT_TRUE(split_optional(fields, kCredentialTags).empty());
  fields[0x41] = Bytes{0xB};
  fields[0x40] = Bytes{0xA};
  const Claims claims = split_optional(fields, kCredentialTags);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0], (std::pair<std::int64_t, Bytes>{0x40, Bytes{0xA}}));
  EXPECT_EQ(claims[1].first, 0x41);
  wire::Fields unknown = fields;
  unknown[0x0A] = {};
  EXPECT_EQ(credential_failure([&] { split_optional(unknown, kCredentialTags); }),
            "credential carries unknown required field 10");
  unknown.erase(0x0A);
  unknown[0x0C] = {};
  unknown[0x0B] = {};
  EXPECT_EQ(credential_failure([&] { split_optional(unknown, kCredentialTags, "clock envelope"); }),
            "clock envelope carries unknown required field 11");
  EXPECT_EQ(credential_failure([&] { split_optional({{0x3F, {}}}, {}); }),
            "credential carries unknown required field 63");
  EXPECT_EQ(split_optional({{0x40, {}}, {0xFF, {}}}, {}).size(), 1u);  // 0xFF dropped silently
}

TEST(CredentialHead, CheckOptional) {
  EXPECT_NO_THROW(check_optional({}));
  EXPECT_NO_THROW(check_optional({{0x40, {}}}));
  EXPECT_NO_THROW(check_optional({{0x40, {}}, {0xFE, {}}}));
  for (const Claims& bad : {Claims{{0x40, {}}, {0x40, {}}}, Claims{{0x41, {}}, {0x40, {}}}, Claims{{0x3F, {}}},
                            Claims{{0xFF, {}}}}) {
    EXPECT_EQ(credential_failure([&] { check_optional(bad); }), "optional claims: unique tags 0x40..0xFE, ascending");
  }
}

TEST(CredentialHead, ScopeText) {
  EXPECT_EQ(to_text(Scope::NONE), "<Scope.NONE: 0>");
  EXPECT_EQ(to_text(Scope::RELAY | Scope::OBSERVE), "<Scope.RELAY|OBSERVE: 3>");
  EXPECT_EQ(to_text(Scope::PRESENCE | Scope::RELAY), "<Scope.RELAY|PRESENCE: 17>");
  EXPECT_EQ(to_text(Scope::RELAY | static_cast<Scope>(32)), "<Scope.RELAY|32: 33>");
  EXPECT_EQ(to_text(static_cast<Scope>(64)), "<Scope.64: 64>");
  EXPECT_TRUE(any((Scope::OPS | Scope::RELAY) & Scope::OPS));
  EXPECT_FALSE(any(Scope::RELAY & Scope::ENROLL_RELAY));
}

}  // namespace
}  // namespace talvenor::badgelink::credential
