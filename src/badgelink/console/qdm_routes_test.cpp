/*
 * Exercises the route group in process, calling dispatch() directly with no server or socket. Each
 * fixture test gets a new group and its State: requests go in through the group, while State gives
 * access to the CA and service behind the routes, so signed results can be checked against the
 * anchor. A scripted badge plays the other side of an enrollment, whose order is start, identify
 * frame, code, result, receipt frame. Single routes are covered by tables of bodies with the
 * status and content expected.
 */
#include "badgelink/console/qdm_routes.h"

#include <gtest/gtest.h>

#include "badgelink/agent/enroll_link.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/messages.h"
#include "core/bytes.h"
#include "core/json.h"
#include "tests/fixtures/qdm_enroll_badge.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badgelink::qdm_routes {
namespace {

using json = nlohmann::ordered_json;
using testing::ScriptedEnrollBadge;

struct Answer {
  int status;
  json body;  // null for a text answer
  std::string text;
};

struct Routes : ::testing::Test {
  Answer call(std::string_view method, const std::string& path, const std::string& body = "") {
    const Response r = group->dispatch(method, "/admin/badgelink" + path, body);
    auto parsed = core::json::try_parse(r.body);
    return {r.status, parsed ? *parsed : json(nullptr), r.body};
  }
  // Takes a JSON value only; a body that is malformed on purpose has to go through call() as a
  // string.
  Answer post(const std::string& path, const json& body) { return call("POST", path, body.dump()); }
  // Throws on a value that is not a string, and must not get text that fails to decode, as the
  // optional is read unchecked.
  static Bytes unb64(const json& v) { return *_unb64(v.get<std::string>()); }

  // Starts an enrollment for the badge; returns its identifier and hello.
  std::pair<std::string, Bytes> start(ScriptedEnrollBadge& badge) {
    const Answer a = post("/enroll/start",
                          {{"mac", core::hex_encode(badge.mac)}, {"bootstrap_pub", _b64(badge.bootstrap_pub())}});
    EXPECT_EQ(a.status, 200) << a.text;
    return {a.body["enroll_id"].get<std::string>(), unb64(a.body["hello"])};
  }

  std::shared_ptr<RouteGroup> group;
  std::shared_ptr<State> state;
  void SetUp() override { std::tie(group, state) = make_blueprint(); }
};

TEST_F(Routes, WholeEnrollmentThroughTheRoutes) {
  ScriptedEnrollBadge badge;
  auto [id, hello] = start(badge);
  // Unpadded base64url is taken as well.
  std::string frame = _b64(badge.identify(hello));
  while (!frame.empty() && frame.back() == '=') frame.pop_back();
  Answer a = post("/enroll/" + id + "/frame", {{"frame", frame}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, (json{{"reply", nullptr}, {"done", false}, {"status", "awaiting_code"}}));

  a = post("/enroll/" + id + "/code", {{"code", badge.code()}});
  ASSERT_EQ(a.status, 200) << a.text;
  const Bytes result = unb64(a.body["reply"]);
  // While the receipt is awaited, the result can be fetched again and is the same frame the code
  // step returned.
  a = call("GET", "/enroll/" + id + "/result");
  EXPECT_EQ(a.body, (json{{"reply", _b64(result)}, {"status", "awaiting_confirm"}}));

  badge.open_result(result);
  a = post("/enroll/" + id + "/frame", {{"frame", _b64(badge.receipt())}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["done"], true);
  EXPECT_EQ(a.body["status"], "claimed");
  EXPECT_EQ(a.body["reply"], nullptr);
  // Computed from the badge's own key, so the answer's owner_kid is checked against a value the
  // service did not supply.
  const Bytes kid = credential::kid_of(badge.owner_pub());
  const json identity = {{"org_id", "acme"},
                         {"mac", "a00102030405"},
                         {"owner_kid", core::hex_encode(kid)},
                         {"owner_pub", _b64(badge.owner_pub())},
                         {"assurance", "retrofit"}};
  EXPECT_EQ(a.body["identity"], identity);
  json without = identity;
  without.erase("owner_pub");
  EXPECT_EQ(call("GET", "/enroll/" + id + "/status").body, (json{{"done", true}, {"identity", without}}));
  // Completed: the steps refuse, the status stays.
  EXPECT_EQ(post("/enroll/" + id + "/code", {{"code", badge.code()}}).status, 400);
  EXPECT_EQ(call("GET", "/enroll/" + id + "/result").status, 404);
  EXPECT_EQ(state->service->identities().size(), 1u);
}

// The status depends on how a body fails. A missing key or text that does not decode is answered
// by the route with 400 and a JSON error; a JSON value of the wrong type is not answered by it, so
// dispatch() gives 500.
TEST_F(Routes, BodyAndDecodingFailures) {
  ScriptedEnrollBadge badge;
  const std::string pub = _b64(badge.bootstrap_pub());
  const std::string link = enroll_link::build_enroll_link(badge.mac, badge.bootstrap_pub());
  // Bodies that cannot be parsed and the empty values 0 and [] count as {}, so the complaint is
  // about mac, the first key looked up. [1] is not empty and gives 500 instead.
  const json key_mac = {{"error", "KeyError"}, {"detail", "mac"}, {"sw", nullptr}};
  struct Case {
    std::string name;
    std::string body;
    int status;
    json expected;  // compared when not null
  };
  // A link has its mac's length checked, the direct form does not: "a0", one byte, starts an
  // enrollment directly, while a link with the two bytes a0a1 is refused. The link key decides the
  // way in as soon as it is present, even when its value is null.
  const std::vector<Case> cases = {
      {"not JSON", "mac=1", 400, key_mac},
      {"empty", "", 400, key_mac},
      {"false-like", "0", 400, key_mac},
      {"empty list", "[]", 400, key_mac},
      {"invalid UTF-8", "{\"mac\": \"\xFF\"}", 400, key_mac},
      {"no bootstrap", json{{"mac", "A0"}}.dump(), 400,
       {{"error", "KeyError"}, {"detail", "bootstrap_pub"}, {"sw", nullptr}}},
      {"mac not hex", json{{"mac", "zz"}, {"bootstrap_pub", pub}}.dump(), 400, nullptr},
      {"pub not base64url", json{{"mac", "a0"}, {"bootstrap_pub", "+/+/"}}.dump(), 400, nullptr},
      {"compressed key", json{{"mac", "a0"}, {"bootstrap_pub", _b64(Bytes(33, 2))}}.dump(), 400,
       {{"error", "WireFormatError"},
        {"detail", "expected 65-byte uncompressed P-256 point, got 33"},
        {"sw", 26368}}},
      {"any mac length directly", json{{"mac", "a0"}, {"bootstrap_pub", pub}}.dump(), 200, nullptr},
      {"link wins", json{{"link", link}, {"mac", "zz"}}.dump(), 200, nullptr},
      {"link with a short mac",
       json{{"link", enroll_link::DEFAULT_BASE.data() + std::string("#a0a1.") +
                         enroll_link::_b64u_encode(badge.bootstrap_pub())}}
           .dump(),
       400, {{"error", "WireFormatError"}, {"detail", "mac must be 6 bytes"}, {"sw", 26368}}},
      {"number for mac", json{{"mac", 12}, {"bootstrap_pub", pub}}.dump(), 500, nullptr},
      {"null link", json{{"link", nullptr}}.dump(), 500, nullptr},
      {"true-like non-object", "[1]", 500, nullptr},
  };
  for (const Case& c : cases) {
    const Answer a = call("POST", "/enroll/start", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.text;
    if (!c.expected.is_null()) {
      EXPECT_EQ(a.body, c.expected) << c.name;
    }
    if (c.status == 400 && c.expected.is_null()) {
      EXPECT_TRUE(a.body.contains("error") && a.body.contains("detail") && a.body.contains("sw")) << c.name;
    }
    if (c.status == 500) {
      EXPECT_EQ(a.text, "Internal Server Error") << c.name;
    }
  }
}

// One unknown identifier, three answers: 400 from the frame step, 404 with the same body from the
// result, and 200 with done false from the status.
TEST_F(Routes, UnknownEnrollmentAnswers) {
  const json unknown = {{"error", "StateError"}, {"detail", "unknown or expired enrollment"}, {"sw", 27013}};
  const std::string id(32, 'e');
  Answer a = post("/enroll/" + id + "/frame", {{"frame", _b64(Bytes{0xCB, 0x21})}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, unknown);
  a = call("GET", "/enroll/" + id + "/result");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, unknown);
  a = call("GET", "/enroll/" + id + "/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (json{{"done", false}}));
  // The missing key is reported although the enrollment is unknown too, so the body is read before
  // the lookup.
  EXPECT_EQ(post("/enroll/" + id + "/frame", json::object()).body,
            (json{{"error", "KeyError"}, {"detail", "frame"}, {"sw", nullptr}}));
}

TEST_F(Routes, WrongCodes) {
  ScriptedEnrollBadge badge;
  auto [id, hello] = start(badge);
  ASSERT_EQ(post("/enroll/" + id + "/frame", {{"frame", _b64(badge.identify(hello))}}).status, 200);
  const std::string right = badge.code();
  // A code with a leading zero sent as a number loses it; here any number is wrong
  // unless it happens to be the code.
  const json wrong_number = (right == "123456") ? json(654321) : json(123456);
  // Five wrong codes count the attempts down from 4 to 0. The first is a number, the rest are
  // texts such as "000003x", whose letter keeps them from matching a code of digits.
  for (int left = 4; left >= 0; --left) {
    const json code = left == 4 ? wrong_number : json("00000" + std::to_string(left) + "x");
    const Answer a = post("/enroll/" + id + "/code", {{"code", code}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, (json{{"error", "wrong_code"}, {"attempts_left", left}}));
  }
  // With no attempts left even the right code gets the wrong_code answer, and the frame step is
  // refused as well.
  const Answer a = post("/enroll/" + id + "/code", {{"code", right}});
  EXPECT_EQ(a.body, (json{{"error", "wrong_code"}, {"attempts_left", 0}}));
  EXPECT_EQ(post("/enroll/" + id + "/frame", {{"frame", _b64(badge.identify(hello))}}).status, 400);
}

TEST_F(Routes, NumericCodeIsItsDecimalText) {
  ScriptedEnrollBadge badge;
  std::pair<std::string, Bytes> started;
  // Find an enrollment whose code has no leading zero (nine in ten do).
  for (int i = 0; i < 20; ++i) {
    // Each round takes a new badge and leaves an unfinished enrollment behind. At one code in ten
    // with a leading zero, twenty in a row are a chance of one in 10^20.
    badge = ScriptedEnrollBadge();
    started = start(badge);
    ASSERT_EQ(post("/enroll/" + started.first + "/frame", {{"frame", _b64(badge.identify(started.second))}}).status,
              200);
    if (badge.code()[0] != '0') break;
  }
  ASSERT_NE(badge.code()[0], '0');
  // Text such as "012345" would become 12345 and no longer match, hence the search above for a
  // code without a leading zero.
  const Answer a = post("/enroll/" + started.first + "/code", {{"code", std::stoi(badge.code())}});
  EXPECT_EQ(a.status, 200) << a.text;
}

TEST_F(Routes, ClockEnvelopes) {
  const Bytes nonce(16, 7);
  struct Case {
    std::string name;
    std::string body;
    int status;
    // The nonce the envelope must carry; nullopt marks a case that yields no envelope.
    std::optional<Bytes> bound;
  };
  // No body, "" and null all mean no nonce and give an envelope with an empty one. Sixteen bytes
  // encode to 24 characters, the last two padding, so cutting to 22 gives the unpadded form.
  // Fifteen and 17 bytes decode well but fail on length.
  const std::vector<Case> cases = {
      {"no body", "", 200, Bytes{}},
      {"empty nonce", json{{"nonce", ""}}.dump(), 200, Bytes{}},
      {"null nonce", json{{"nonce", nullptr}}.dump(), 200, Bytes{}},
      {"padded", json{{"nonce", _b64(nonce)}}.dump(), 200, nonce},
      {"unpadded", json{{"nonce", _b64(nonce).substr(0, 22)}}.dump(), 200, nonce},
      {"15 bytes", json{{"nonce", _b64(Bytes(15, 1))}}.dump(), 400, std::nullopt},
      {"17 bytes", json{{"nonce", _b64(Bytes(17, 1))}}.dump(), 400, std::nullopt},
      {"number", json{{"nonce", 5}}.dump(), 500, std::nullopt},
  };
  for (const Case& c : cases) {
    const Answer a = call("POST", "/clock", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.text;
    if (c.status == 400) {
      EXPECT_EQ(a.body, (json{{"error", "ValueError"}, {"detail", "nonce must be 16 bytes"}, {"sw", nullptr}}));
    }
    if (!c.bound) continue;
    const auto env = clock::ClockEnvelope::decode(unb64(a.body["envelope"]));
    env.verify(state->ca->anchor_pub());
    EXPECT_EQ(env.nonce(), *c.bound) << c.name;
    // The plain JSON fields must repeat the values inside the signed envelope.
    EXPECT_EQ(a.body["epoch"], env.epoch());
    EXPECT_EQ(a.body["t_issue"], env.t_issue());
  }
}

TEST_F(Routes, AgentCredentials) {
  const Bytes pub = crypto::public_bytes(crypto::generate_p256());
  struct Case {
    std::string name;
    json scope;  // discarded means absent
    int status;
    std::uint32_t bits;
  };
  // A missing scope stands for 3. Fractions are dropped, 7.9 to 7, and text may have spaces around
  // it. The range is that of 32 unsigned bits: 4294967295 passes, 4294967296 and -1 are refused
  // with 400. null is of a type the route does not answer for, hence 500.
  const std::vector<Case> cases = {
      {"absent", json::value_t::discarded, 200, 3},
      {"number", 1, 200, 1},
      {"float cut toward zero", 7.9, 200, 7},
      {"decimal text", " 5 ", 200, 5},
      {"all bits", 4294967295LL, 200, 0xFFFFFFFFu},
      {"not a number", "many", 400, 0},
      {"negative", -1, 400, 0},
      {"above 32 bits", 4294967296LL, 400, 0},
      {"null", nullptr, 500, 0},
  };
  for (const Case& c : cases) {
    json body = {{"durer_pub", _b64(pub)}};
    if (!c.scope.is_discarded()) body["scope"] = c.scope;
    const Answer a = post("/durer/credential", body);
    // Ends the test on a mismatch, since reading a missing key from a const JSON value below would
    // be undefined behaviour.
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.text;
    if (c.status == 400) {
      EXPECT_EQ(a.body["error"], "ValueError") << c.name;
      EXPECT_EQ(a.body["sw"], nullptr) << c.name;
    }
    if (c.status != 200) continue;
    const auto cred = credential::Credential::decode(unb64(a.body["credential"]));
    EXPECT_EQ(static_cast<std::uint32_t>(cred.scope()), c.bits) << c.name;
    EXPECT_EQ(cred.subject(), pub);
    EXPECT_EQ(a.body["anchor_pub"], _b64(state->ca->anchor_pub()));
  }
  EXPECT_EQ(post("/durer/credential", json::object()).body,
            (json{{"error", "KeyError"}, {"detail", "durer_pub"}, {"sw", nullptr}}));
}

TEST_F(Routes, PathsMethodsAndGroups) {
  EXPECT_EQ(call("GET", "/anchor").body["org_id"], "acme");
  EXPECT_EQ(call("GET", "/anchor?x=1").status, 200);
  EXPECT_EQ(call("POST", "/anchor").status, 405);
  EXPECT_EQ(call("GET", "/enroll/start").status, 405);
  EXPECT_EQ(call("GET", "/nowhere").status, 404);
  EXPECT_EQ(call("GET", "/enroll//status").status, 404);
  EXPECT_EQ(call("GET", "/enroll/a/b/status").status, 404);
  EXPECT_EQ(group->dispatch("GET", "/other/anchor", "").status, 404);
  // A second group with its own prefix keeps the name "badgelink" but has its own CA, so the two
  // anchors differ.
  auto [other, other_state] = make_blueprint(nullptr, {.url_prefix = "/o"});
  EXPECT_EQ(other->name, "badgelink");
  EXPECT_EQ(other->state, other_state);
  const auto anchor_of = [](const Response& r) { return core::json::try_parse(r.body)->at("anchor_pub"); };
  EXPECT_NE(anchor_of(other->dispatch("GET", "/o/anchor", "")), call("GET", "/anchor").body["anchor_pub"]);
}

TEST(RoutesBlueprint, SharedStoreNeedsAKek) {
  testing::TempDir dir{"qdm-routes"};
  auto store = std::make_shared<qdm_store::SqliteEnrollmentStore>((dir.path() / "e.db").string());
  try {
    // The refusal has to come from make_blueprint itself, before a request is served; if it
    // returns, FAIL() ends the test.
    make_blueprint(nullptr, {.store = store});
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "a shared enrollment store needs an explicit kek");
  }
  EXPECT_NO_THROW(make_blueprint(nullptr, {.store = store, .kek = Bytes(16, 1)}));
}

TEST(RoutesCodec, Base64url) {
  // 65 bytes make 21 full groups of three and one of two: 22 groups of four characters, the last
  // ending in one "=".
  EXPECT_EQ(_b64(Bytes(65, 4)).size(), 88u);
  // These bytes use both characters in which the URL-safe alphabet differs; standard base64 would
  // give "+/8=", refused below.
  EXPECT_EQ(_b64(Bytes{0xFB, 0xFF}), "-_8=");
  EXPECT_EQ(_unb64("-_8"), (Bytes{0xFB, 0xFF}));
  EXPECT_EQ(_unb64("-_8="), (Bytes{0xFB, 0xFF}));
  EXPECT_FALSE(_unb64("+/8="));
  // One character carries 6 bits, less than a byte, so no padding can complete it.
  EXPECT_FALSE(_unb64("a"));
  EXPECT_EQ(_unb64(""), Bytes{});
}

}  // namespace
}  // namespace talvenor::badgelink::qdm_routes
