#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "provider/cp_decision_rules.h"
#include "provider/cp_json.h"

namespace talvenor::provider {
namespace {

TEST(CredentialKindName, HintFirstThenVaultBySidElsePlaceholder) {
  const struct {
    CredentialFacts facts;
    std::string_view kind;
  } cases[] = {
      {{true, u""}, "hint"},
      {{true, u"S-1-5-21-1-2-3-1001"}, "hint"},  // a hint's tile carries its owner's SID too
      {{false, u"S-1-5-21-1-2-3-1001"}, "vault"},
      {{false, u""}, "placeholder"},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialKindName(c.facts), c.kind) << c.kind;
}

TEST(TileRecord, KindAlwaysHintIdOnlyForAHintWithAnId) {
  const struct {
    std::string_view kind;
    std::u16string_view hint_id;
    std::string json;
  } cases[] = {
      {"hint", u"badge-7", R"({"kind":"hint","hint_id":"badge-7"})"},
      {"hint", u"", R"({"kind":"hint"})"},
      {"vault", u"badge-7", R"({"kind":"vault"})"},
      {"placeholder", u"", R"({"kind":"placeholder"})"},
      {"fido", u"", R"({"kind":"fido"})"},
      {"", u"badge-7", R"({"kind":"other"})"},
      {"", u"", R"({"kind":"other"})"},
      {"Hint", u"badge-7", R"({"kind":"Hint"})"},
      {"hint", u"b\u00e9\"\\", "{\"kind\":\"hint\",\"hint_id\":\"b\xc3\xa9\\\"\\\\\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(TileRecord(c.kind, c.hint_id).Dump(), c.json) << c.kind;
}

TEST(TileRecord, NestsIntoARecordAsAnObject) {
  CpJson data = CpJson::Object();
  data.Set("tile", TileRecord("hint", u"h1"));
  data.Set("ntstatus", CpJson::Number(3221225581.0));
  EXPECT_EQ(data.Dump(), R"({"tile":{"kind":"hint","hint_id":"h1"},"ntstatus":3221225581})");
  EXPECT_EQ(data.Get("tile").GetString("hint_id"), "h1");
}

TEST(NonEmptyOrNull, EmptyTextIsNullOtherTextIsAString) {
  EXPECT_TRUE(NonEmptyOrNull(std::string_view()).IsNull());
  EXPECT_TRUE(NonEmptyOrNull(std::u16string_view()).IsNull());
  EXPECT_EQ(NonEmptyOrNull(std::string_view("x")).Dump(), R"("x")");
  EXPECT_EQ(NonEmptyOrNull(std::string_view(" ")).Dump(), R"(" ")");  // not trimmed
  EXPECT_EQ(NonEmptyOrNull(std::u16string_view(u"\u00e9t\u00e9")).Text(), "\xc3\xa9t\xc3\xa9");
  // A lone surrogate from outside still makes valid UTF-8.
  const char16_t lone[] = {u'a', char16_t(0xD800), 0};
  EXPECT_EQ(NonEmptyOrNull(std::u16string_view(lone)).Text(), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace talvenor::provider
