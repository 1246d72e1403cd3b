#include "logon/names/cp_account_names.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "platform/registry_fake.h"

namespace talvenor::logon::cp_account_names {
namespace {

namespace lg = core::logging;
using monitor_users::LogonSession;

LogonSession session(std::optional<std::string> sid, std::optional<std::string> upn) {
  LogonSession s;
  s.Sid = std::move(sid);
  s.Upn = std::move(upn);
  return s;
}

struct Sources {
  std::vector<LogonSession> sessions;
  IdentityRecord identity;
  int session_calls = 0;
  std::vector<std::string> identity_calls;
  SessionSource session_source() {
    return [this] {
      ++session_calls;
      return sessions;
    };
  }
  IdentityCacheReader identity_reader() {
    return [this](const std::string& sid) {
      identity_calls.push_back(sid);
      return identity;
    };
  }
};

TEST(CpAccountNames, UpnShape) {
  struct Case {
    std::optional<std::string_view> value;
    bool ok;
  } cases[] = {
      {"a@b", true},        {" ann @ example.com ", true}, {"a@b@c", true},  {"@b", false},
      {"a@", false},        {"  @b", false},               {"a@  ", false},  {"ab", false},
      {"", false},          {std::nullopt, false},         {"\xe2\x80\x83@x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_looks_like_upn(c.value), c.ok) << c.value.value_or("<none>");
}

TEST(CpAccountNames, SessionsFirstThenTheIdentityCache) {
  struct Case {
    const char* name;
    std::optional<std::string_view> sid;
    std::vector<LogonSession> sessions;
    IdentityRecord identity;
    const char* want;
    bool sources_asked;
  } cases[] = {
      {"absent sid", std::nullopt, {session("S-1-5-21-1", "a@b")}, {}, "", false},
      {"blank sid", "   ", {session("S-1-5-21-1", "a@b")}, {}, "", false},
      {"prefix without its hyphen", "S-1", {}, {}, "", false},
      {"not a SID", "X-1-5-21", {session("X-1-5-21", "a@b")}, {}, "", false},
      {"lower case with blanks matches upper case",
       " s-1-5-21-7 ",
       {session("S-1-5-21-7", "ann@example.com")},
       {},
       "ann@example.com",
       true},
      {"second session of the sid",
       "S-1-5-21-7",
       {session("S-1-5-21-7", ""), session("S-1-5-21-7", "no-at"), session("S-1-5-21-7", "  bob@x  ")},
       {},
       "bob@x",
       true},
      {"another sid is never used", "S-1-5-21-7", {session("S-1-5-21-8", "eve@x")}, {}, "", true},
      {"session sid with blanks does not match", "S-1-5-21-7", {session(" S-1-5-21-7", "eve@x")}, {}, "", true},
      {"session without sid", "S-1-5-21-7", {session(std::nullopt, "eve@x")}, {}, "", true},
      {"display name when the user name is no UPN",
       "S-1-5-21-7",
       {},
       {{"UserName", "AzureAD\\ann"}, {"DisplayName", " ann@contoso.com "}},
       "ann@contoso.com",
       true},
      {"user name wins", "S-1-5-21-7", {}, {{"UserName", "u@x"}, {"DisplayName", "d@x"}}, "u@x", true},
      {"only the display name", "S-1-5-21-7", {}, {{"DisplayName", "d@x"}}, "d@x", true},
  };
  for (const auto& c : cases) {
    Sources src{c.sessions, c.identity};
    EXPECT_EQ(upn_for_sid(c.sid, src.session_source(), src.identity_reader()), c.want) << c.name;
    EXPECT_EQ(src.session_calls > 0, c.sources_asked) << c.name;
  }
  // The reader gets the SID stripped, letter case unchanged.
  Sources src;
  upn_for_sid(" s-1-5-21-7 ", src.session_source(), src.identity_reader());
  EXPECT_EQ(src.identity_calls, std::vector<std::string>{"s-1-5-21-7"});
}

// The mend: a SID from the logon pipe goes into a registry path only when it
// is a plain SID, so "\" cannot select another account's key.
TEST(CpAccountNames, OnlyPlainSidsReachTheIdentityCache) {
  for (const char* sid : {"S-1-5-21-7\\IdentityCache\\S-1-5-21-8", "S-1-5-21-7-", "S-1-5", "S-1-5-21-x", "S-1-5--7",
                          "S-1-5-21-7 7", "\xc5\xbf-1-5-21-7"}) {
    Sources src;
    src.identity = {{"UserName", "victim@x"}};
    EXPECT_EQ(upn_for_sid(sid, src.session_source(), src.identity_reader()), "") << sid;
    EXPECT_TRUE(src.identity_calls.empty()) << sid;
  }
  EXPECT_TRUE(_is_sid_path_safe("s-1-5-21-1004336348-1177238915-682003330-1001"));
  EXPECT_TRUE(_is_sid_path_safe("S-1-12-1-99"));
}

TEST(CpAccountNames, FailingSourcesAreLoggedAndSkipped) {
  lg::ScopedCapture cap("talvenor_durer.cp_account_names");
  Sources src;
  src.identity = {{"UserName", "u@x"}};
  EXPECT_EQ(upn_for_sid("S-1-5-21-7", [] () -> std::vector<LogonSession> { throw std::runtime_error("lsa"); },
                        src.identity_reader()),
            "u@x");
  EXPECT_TRUE(cap.contains("account_names: session scan failed"));
  cap.clear();
  EXPECT_EQ(upn_for_sid("S-1-5-21-7", Sources{}.session_source(),
                        [](const std::string&) -> IdentityRecord { throw std::runtime_error("hive"); }),
            "");
  EXPECT_TRUE(cap.contains("account_names: identity cache unreadable"));
}

TEST(CpAccountNames, IdentityCacheReadsTextValuesFromTheHive) {
  platform::TempRegistry hive;
  const std::string sid = "S-1-12-1-5";
  const std::string path = "SOFTWARE\\Microsoft\\IdentityStore\\Cache\\" + sid + "\\IdentityCache\\" + sid;
  EXPECT_TRUE(_identity_cache(sid, hive.hive()).empty());  // missing key: no log, empty
  auto key = hive->create_key(platform::HKLM, path);
  key.set_value("DisplayName", platform::RegistryValue::expand_sz("ann@x"));
  EXPECT_EQ(_identity_cache(sid, hive.hive()), (IdentityRecord{{"DisplayName", "ann@x"}}));
  key.set_value("UserName", platform::RegistryValue::dword(7));
  EXPECT_EQ(_identity_cache(sid, hive.hive()), (IdentityRecord{{"DisplayName", "ann@x"}, {"UserName", ""}}));
  key.set_value("UserName", platform::RegistryValue::sz("u@x"));
  EXPECT_EQ(_identity_cache(sid, hive.hive())["UserName"], "u@x");
}

// A failed read of one value leaves only that value out, whatever the
// registry error; other failures reach the caller.
TEST(CpAccountNames, AFailedValueSkipsOnlyThatValue) {
  using platform::RegistryValue;
  const struct {
    const char* name;
    std::function<void()> fail;
  } failures[] = {
      {"not found", [] { throw platform::RegistryNotFound("gone"); }},
      {"access denied", [] { throw platform::RegistryAccessDenied("no"); }},
      {"other registry error", [] { throw platform::RegistryError("disk I/O error"); }},
  };
  for (const auto& f : failures) {
    for (const std::string failing : {"UserName", "DisplayName"}) {
      std::vector<std::string> asked;
      const IdentityRecord got = _identity_values([&](std::string_view name) {
        asked.emplace_back(name);
        if (name == failing) f.fail();
        return RegistryValue::sz(std::string(name) + "@x");
      });
      const std::string other = failing == "UserName" ? "DisplayName" : "UserName";
      EXPECT_EQ(got, (IdentityRecord{{other, other + "@x"}})) << f.name << ", " << failing;
      EXPECT_EQ(asked, (std::vector<std::string>{"UserName", "DisplayName"})) << f.name << ", " << failing;
    }
  }
  EXPECT_THROW(_identity_values([](std::string_view) -> RegistryValue { throw std::runtime_error("other"); }),
               std::runtime_error);
}

TEST(CpAccountNames, BinarySidText) {
  const std::vector<std::uint8_t> local_system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_EQ(_sid_text(local_system), "S-1-5-18");
  EXPECT_EQ(_sid_text(std::vector<std::uint8_t>{1, 9, 0}), "");
  EXPECT_EQ(_sid_text(std::optional<std::string>(" S-1-5 ")), " S-1-5 ");
  EXPECT_EQ(_sid_text(std::optional<std::string>()), "");
}

}  // namespace
}  // namespace talvenor::logon::cp_account_names
