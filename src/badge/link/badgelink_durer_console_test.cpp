#include "badge/link/badgelink_durer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "badge/link/badgelink_durer_fake.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_durer {
namespace {

using test::FakeConsole;
namespace logging = core::logging;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------- helpers

TEST(Base64, StrictDecoding) {
  struct Row {
    Json value;
    std::optional<std::string> want;  // none: "expected base64"
  };
  const Row rows[] = {
      {"", ""},
      {"QUJD", "ABC"},
      {"QQ==", "A"},
      {"QR==", "A"},  // non-zero trailing bits, as Python accepts them
      {"QUI=", "AB"},
      {"QQ", std::nullopt},        // padding missing
      {"QUJD\n", std::nullopt},    // line break
      {"QU JD", std::nullopt},     // blank
      {"-_-_", std::nullopt},      // URL-safe letters
      {"QQ==QQ==", std::nullopt},  // padding inside
      {"Q===", std::nullopt},
      {"\xc3\xa9\xc3\xa9", std::nullopt},  // non-ASCII
      {nullptr, std::nullopt},
      {42, std::nullopt},
      {Json::array({"QQ=="}), std::nullopt},
      {true, std::nullopt},
  };
  for (const Row& row : rows) {
    if (row.want) {
      EXPECT_EQ(_b64d(row.value), bytes(*row.want)) << row.value.dump();
    } else {
      EXPECT_EQ(error_text([&] { _b64d(row.value); }), "expected base64") << row.value.dump();
    }
  }
  EXPECT_EQ(_b64(bytes("\xfb\xff")), "+/8=");
}

TEST(Identifiers, UnicodeLettersAndDigitsOnly) {
  struct Row {
    std::string id;
    bool valid;
    std::string segment;
  };
  const Row rows[] = {
      {"ab12", true, "ab12"},
      {"42", true, "42"},
      {"\xc3\xa9" "1", true, "%C3%A91"},
      {"\xd9\xa3", true, "%D9%A3"},  // ARABIC-INDIC DIGIT THREE
      {"", false, ""},
      {"a/b", false, ""},
      {"a-b", false, ""},
      {"a b", false, ""},
      {"a.b", false, ""},
      {"\xff", false, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(valid_identifier(row.id), row.valid) << row.id;
    if (row.valid) {
      EXPECT_EQ(path_segment(row.id), row.segment);
    }
  }
  EXPECT_EQ(json_text(true), "True");
  EXPECT_EQ(json_text(4.0), "4.0");
  EXPECT_EQ(json_text(42), "42");
  EXPECT_EQ(json_text(nullptr), "None");
}

TEST(Macs, TextForms) {
  const Bytes mac{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  EXPECT_EQ(parse_mac_text("A1:B2:C3:D4:E5:F6"), mac);
  EXPECT_EQ(parse_mac_text("a1b2c3d4e5f6"), mac);
  EXPECT_EQ(parse_mac_text("a1 b2 c3 d4 e5 f6"), mac);
  EXPECT_THROW(parse_mac_text("A1-B2-C3-D4-E5-F6"), std::invalid_argument);
  EXPECT_THROW(parse_mac_text("zz"), std::invalid_argument);
  EXPECT_EQ(mac_upper(mac), "A1B2C3D4E5F6");
  EXPECT_EQ(mac_lower(mac), "a1b2c3d4e5f6");
  EXPECT_EQ(mac_colons(mac), "A1:B2:C3:D4:E5:F6");
}

// ---------------------------------------------------------------- _qdm_post

struct Sent {
  std::string url;
  Json body;
  std::string bearer;
  double timeout;
};

struct PostFixture {
  std::vector<Sent> sent;
  std::vector<int> statuses;  // answered in order; the last repeats
  std::string body = R"({"ok": 1})";
  std::optional<std::string> token = "tok-1";
  std::optional<std::string> fresh = "tok-2";
  std::vector<std::string> refresh_reasons;

  QdmPostDeps deps() {
    QdmPostDeps d;
    d.auth_token = [this] { return token; };
    d.refresh = [this](const std::optional<std::string>& stale, std::string_view reason) {
      EXPECT_EQ(stale, token);
      refresh_reasons.emplace_back(reason);
      return fresh;
    };
    d.url = [](std::string_view path) { return "https://qdm.test.invalid/api" + std::string(path); };
    d.send = [this](const std::string& url, const Json& b, const std::string& bearer, double timeout) {
      sent.push_back({url, b, bearer, timeout});
      core::http::Response r;
      r.status_code = statuses.empty() ? 200 : statuses[std::min(sent.size(), statuses.size()) - 1];
      r.url = url;
      r.content = body;
      return r;
    };
    return d;
  }
};

TEST(QdmPost, PostsWithTheBearerAndParsesTheAnswer) {
  PostFixture f;
  const Json answer = _qdm_post("/badgelink/clock", Json::object(), f.deps());
  EXPECT_EQ(answer, (Json{{"ok", 1}}));
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].url, "https://qdm.test.invalid/api/badgelink/clock");
  EXPECT_EQ(f.sent[0].bearer, "tok-1");
  EXPECT_EQ(f.sent[0].timeout, 15.0);
  EXPECT_TRUE(f.refresh_reasons.empty());
}

TEST(QdmPost, NoTokenSendsNothing) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    PostFixture f;
    f.token = token;
    EXPECT_EQ(error_text([&] { _qdm_post("/badgelink/clock", Json::object(), f.deps()); }), "no machine token yet");
    EXPECT_TRUE(f.sent.empty());
  }
}

TEST(QdmPost, RefusedBearerIsRefreshedOnce) {
  struct Row {
    const char* name;
    std::vector<int> statuses;
    std::optional<std::string> fresh;
    std::size_t posts;
    std::optional<int> error_status;
  };
  const Row rows[] = {
      {"401 then 200 with a fresh token", {401, 200}, "tok-2", 2, std::nullopt},
      {"401 twice", {401, 401}, "tok-2", 2, 401},
      {"401 and no fresh token", {401}, std::nullopt, 1, 401},
      {"500", {500}, "tok-2", 1, 500},
      {"404", {404}, "tok-2", 1, 404},
  };
  for (const Row& row : rows) {
    PostFixture f;
    f.statuses = row.statuses;
    f.fresh = row.fresh;
    logging::ScopedCapture cap(LOGGER_NAME);
    try {
      _qdm_post("/badgelink/status", Json::object(), f.deps());
      EXPECT_FALSE(row.error_status) << row.name;
    } catch (const core::http::HttpError& e) {
      ASSERT_TRUE(row.error_status) << row.name;
      EXPECT_EQ(e.status_code, *row.error_status) << row.name;
      EXPECT_EQ(std::string(e.what()).rfind(std::to_string(*row.error_status), 0), 0u) << e.what();
    }
    ASSERT_EQ(f.sent.size(), row.posts) << row.name;
    if (row.posts == 2) {
      EXPECT_EQ(f.sent[1].bearer, "tok-2");
      EXPECT_EQ(f.sent[1].body, f.sent[0].body);
      EXPECT_TRUE(cap.contains("badgelink: QDM refused this machine's bearer on /badgelink/status; minted a new one"));
    }
    if (row.statuses[0] == 401) {
      EXPECT_EQ(f.refresh_reasons, std::vector<std::string>{"QDM refused the bearer on /badgelink/status"});
    }
  }
}

TEST(QdmPost, ABodyThatIsNotJsonFails) {
  PostFixture f;
  f.body = "<html>";
  EXPECT_THROW(_qdm_post("/badgelink/clock", Json::object(), f.deps()), core::http::JsonError);
}

// ---------------------------------------------------------------- endpoints

struct Calls {
  FakeConsole console;
  ConsoleCalls calls{console.post()};
  void answer(Json a) {
    console.answer = [a](const std::string&, const Json&) { return a; };
  }
};

TEST(ConsoleCalls, ClockBodies) {
  Calls c;
  c.answer(Json{{"envelope", "QUJD"}});
  EXPECT_EQ(c.calls._clock_from_qdm({}), bytes("ABC"));
  c.calls._clock_from_qdm(Bytes(16, 7));
  const auto seen = c.console.seen();
  EXPECT_EQ(seen[0].second.dump(), "{}");
  ASSERT_TRUE(seen[1].second["nonce"].is_string());
  EXPECT_EQ(seen[1].second["nonce"].get<std::string>().size(), 24u);
  c.answer(Json::object());
  EXPECT_THROW(c.calls._clock_from_qdm({}), std::out_of_range);  // a missing-key error
  EXPECT_THROW(c.calls.membership_from_qdm(Bytes{4}), std::out_of_range);
  c.answer(Json{{"membership", nullptr}});
  EXPECT_EQ(error_text([&] { c.calls.membership_from_qdm(Bytes{4}); }), "expected base64");
}

TEST(ConsoleCalls, FetchCommands) {
  struct Row {
    const char* name;
    Json answer;
    std::string want;  // "id:b64|..." then "#" nonce, or the error text
  };
  const Row rows[] = {
      {"empty answer", Json::object(), "#"},
      {"null commands, empty nonce", Json{{"commands", nullptr}, {"status_nonce", ""}}, "#"},
      {"critical wins over command",
       Json{{"commands", Json::array({Json{{"command_id", "ab12"}, {"critical", true}, {"command", "QUJD"}}})}},
       "ab12:none|#"},
      {"numeric id and a nonce",
       Json{{"commands", Json::array({Json{{"command_id", 42}, {"command", "QUJD"}}})}, {"status_nonce", "QQ=="}},
       "42:QUJD|#QQ=="},
      {"order kept",
       Json{{"commands", Json::array({Json{{"command_id", "b"}, {"command", ""}}, Json{{"command_id", "a"}, {"critical", 1}}})}},
       "b:|a:none|#"},
      {"missing id", Json{{"commands", Json::array({Json{{"command", "QUJD"}}})}}, "bad command id ''"},
      {"id with a slash", Json{{"commands", Json::array({Json{{"command_id", "a/b"}, {"command", "QUJD"}}})}},
       "bad command id 'a/b'"},
      {"missing command", Json{{"commands", Json::array({Json{{"command_id", "a"}}})}}, "expected base64"},
      {"bad nonce", Json{{"status_nonce", "Q"}}, "expected base64"},
  };
  for (const Row& row : rows) {
    Calls c;
    c.answer(row.answer);
    std::string got;
    try {
      const auto [list, nonce] = c.calls.fetch_commands(bytes("pub"));
      for (const auto& [id, cmd] : list) got += id + ":" + (cmd ? _b64(*cmd) : std::string("none")) + "|";
      got += "#" + (nonce.empty() ? std::string() : _b64(nonce));
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, row.want) << row.name;
    EXPECT_EQ(c.console.seen().at(0).second, (Json{{"owner_pub", _b64(bytes("pub"))}}));
  }
}

TEST(ConsoleCalls, CommandPathsCheckTheIdentifierFirst) {
  Calls c;
  c.answer(Json{{"command", "QUJD"}});
  EXPECT_EQ(c.calls.sign_command_from_qdm("x1", Bytes{9}), bytes("ABC"));
  EXPECT_EQ(error_text([&] { c.calls.sign_command_from_qdm("x/y", Bytes{9}); }), "bad command id 'x/y'");
  EXPECT_EQ(error_text([&] { c.calls.command_result_to_qdm("", std::nullopt, 0x9000); }), "bad command id ''");
  c.calls.command_result_to_qdm("\xc3\xa9" "1", std::nullopt, 0x9000);
  c.calls.command_result_to_qdm("c2", Bytes{}, 0x6A80);
  const auto seen = c.console.seen();
  ASSERT_EQ(seen.size(), 3u);  // nothing was sent for a bad identifier
  EXPECT_EQ(seen[0].first, "/badgelink/commands/x1/sign");
  EXPECT_EQ(seen[1].first, "/badgelink/commands/%C3%A91/result");
  EXPECT_EQ(seen[1].second.dump(), R"({"sw":36864})");
  EXPECT_EQ(seen[2].second.dump(), R"({"reply":""})");
  EXPECT_THROW(c.calls.command_result_to_qdm("c3"), std::invalid_argument);
}

TEST(ConsoleCalls, FirmwareAuthorization) {
  Calls c;
  c.answer(Json{{"command_id", "fw1"}, {"command", "QUJD"}, {"sha256", "ABCDEF"}, {"mac", "Aa:Bb"}});
  const auto rec = c.calls.firmware_authorization_from_qdm(7);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->command_id, "fw1");
  EXPECT_EQ(rec->command, bytes("ABC"));
  EXPECT_EQ(rec->sha256, "abcdef");
  EXPECT_EQ(rec->mac, "Aa:Bb");
  EXPECT_EQ(c.console.seen().at(0).second.dump(), R"({"command_id":"7"})");

  c.answer(Json{{"command_id", "fw1"}, {"command", "QUJD"}});
  EXPECT_EQ(c.calls.firmware_authorization_from_qdm("p")->sha256, "");
  c.answer(Json{{"command_id", "f w"}, {"command", "QUJD"}});
  EXPECT_EQ(error_text([&] { c.calls.firmware_authorization_from_qdm("p"); }), "bad command id 'f w'");

  for (const int status : {404, 500}) {
    c.console.answer = [status](const std::string&, const Json&) -> Json {
      throw core::http::HttpError(std::to_string(status) + " Error", status);
    };
    if (status == 404) {
      EXPECT_EQ(c.calls.firmware_authorization_from_qdm("p"), std::nullopt);
    } else {
      EXPECT_THROW(c.calls.firmware_authorization_from_qdm("p"), core::http::HttpError);
    }
  }
}

TEST(ConsoleCalls, ReleasedAndStatusBodies) {
  Calls c;
  c.answer(Json{{"anomalies", Json::array({"clock"})}});
  EXPECT_EQ(c.calls.late_release_to_qdm(Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, bytes("ABC")),
            (Json{{"anomalies", Json::array({"clock"})}}));
  EXPECT_EQ(c.calls.status_to_qdm(bytes("P"), bytes("N"), bytes("S")), (Json{{"anomalies", Json::array({"clock"})}}));
  const auto seen = c.console.seen();
  EXPECT_EQ(seen[0].first, "/badgelink/released");
  EXPECT_EQ(seen[0].second.dump(), R"({"mac":"0A1B2C3D4E5F","frame":"QUJD"})");
  EXPECT_EQ(seen[1].second.dump(), R"({"owner_pub":"UA==","nonce":"Tg==","status":"Uw=="})");
}

}  // namespace
}  // namespace talvenor::badge::badgelink_durer
