// The enrollment routes mounted on the HTTP server on loopback, driven by
// outside peers: an independent python3-cryptography badge, curl, and the
// sqlite3 command-line shell reading the store the routes write.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "badgelink/agent/enroll_link.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/console/qdm_routes.h"
#include "badgelink/peers/soft_badge.h"
#include "core/bytes.h"
#include "core/http_server.h"
#include "core/json.h"
#include "tests/fixtures/badgelink_oracle.h"
#include "tests/fixtures/qdm_enroll_badge.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::qdm_routes {
namespace {

using json = nlohmann::ordered_json;
using testing::shell_output;
using testing::shell_quote;

// The oracle gets this same key further down and has to open a stored record with it.
const Bytes kKek(16, 0x5A);

// Passing no CA to make_blueprint means a new anchor key for each serve(), which is why tests read
// the anchor from state instead of holding a fixed one.
struct Served : ::testing::Test {
  void serve(BlueprintOptions options = {}) {
    std::tie(group, state) = make_blueprint(nullptr, std::move(options));
    core::http_server::ServerOptions so;
    so.host = "127.0.0.1";
    // Port 0 has the system pick a free port, so url() gives a usable address only after serve()
    // has started the server.
    so.port = 0;
    so.access_log = [](const std::string&, const std::string&) {};
    so.error_log = [](const std::string&, const std::string&) {};
    server = std::make_unique<core::http_server::HttpServer>(so, mount(group));
    server->start();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/admin/badgelink" + path;
  }
  // curl's answer as (status, body). `data` empty: a GET.
  std::pair<int, std::string> curl(const std::string& path, const std::string& data = {}, bool post = false,
                                   const std::string& extra = {}) {
    // The -w format puts a newline and the status after the body, so the last newline is the place
    // to split. --data-binary sends the bytes unchanged and makes the request a POST, even with
    // empty data. `extra` reaches the shell unquoted, so it may carry several arguments with
    // quotes of their own.
    const std::string out = shell_output(
        "curl -s -m 10 -w '\\n%{http_code}' " + extra + " " + (post || !data.empty() ? "--data-binary " + shell_quote(data) + " " : "") +
        shell_quote(url(path)));
    const auto nl = out.rfind('\n');
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
  // Posts even when data is empty. A body that is not JSON comes back as a JSON string, and a
  // wrong status is recorded without ending the test.
  json curl_json(const std::string& path, const std::string& data = {}, int expect = 200) {
    auto [status, body] = curl(path, data, true);
    EXPECT_EQ(status, expect) << path << " " << body;
    auto parsed = core::json::try_parse(body);
    return parsed ? *parsed : json(body);
  }

  std::shared_ptr<RouteGroup> group;
  std::shared_ptr<State> state;
  std::unique_ptr<core::http_server::HttpServer> server;
};

TEST_F(Served, IndependentPythonBadgeEnrolls) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 missing";
  serve();
  const std::string out = testing::badgelink_oracle("enroll-badge " + std::to_string(server->port()) +
                                                    " /admin/badgelink " + testing::hex(state->ca->anchor_pub()));
  // The output is "ok", a newline, 32 characters of enrollment identifier, one separator at index
  // 35, and the kid from index 36 to the end.
  ASSERT_EQ(out.substr(0, 3), "ok\n") << out;
  const std::string enroll_id = out.substr(3, 32);
  const std::string kid = out.substr(36);
  const auto identity = state->service->completion(enroll_id);
  ASSERT_TRUE(identity);
  EXPECT_EQ(core::hex_encode(identity->owner_kid()), kid);
  EXPECT_EQ(state->service->identities().count(identity->owner_kid()), 1u);
  credential::Credential::decode(identity->membership_cred)
      .verify(state->ca->anchor_pub(), qdm_ca::_default_clock(), 60);
}

TEST_F(Served, CurlAnswers) {
  serve();
  testing::ScriptedEnrollBadge badge;
  const std::string pub = _b64(badge.bootstrap_pub());
  // Not JSON, form-encoded by curl: read as {} and refused on its first key.
  EXPECT_EQ(curl_json("/enroll/start", "not json", 400), (json{{"error", "KeyError"}, {"detail", "mac"}, {"sw", nullptr}}));
  // No content type at all.
  auto [status, body] = curl("/clock", "{\"nonce\": null}", true, "-H 'Content-Type:'");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(curl_json("/enroll/start", json{{"mac", "a0"}, {"bootstrap_pub", _b64(Bytes(33, 2))}}.dump(), 400)["detail"],
            "expected 65-byte uncompressed P-256 point, got 33");
  // An identifier of the right length that no start handed out: the frame step and the result
  // refuse it, while status answers 200 with done false. The frame "yyA" is unpadded and decodes
  // to the two bytes CB 20.
  const std::string never(32, '9');
  EXPECT_EQ(curl_json("/enroll/" + never + "/frame", json{{"frame", "yyA"}}.dump(), 400)["sw"], 27013);
  EXPECT_EQ(curl("/enroll/" + never + "/result").first, 404);
  EXPECT_EQ(curl("/enroll/" + never + "/status"), (std::pair<int, std::string>{200, "{\"done\": false}"}));
  EXPECT_EQ(curl("/enroll/start").first, 405);
  EXPECT_EQ(curl("/elsewhere").first, 404);

  // Unpadded bootstrap key, link beside mac, numeric code.
  json started = curl_json("/enroll/start", json{{"mac", "a00102030405"}, {"bootstrap_pub", pub.substr(0, 87)}}.dump());
  const std::string id = started["enroll_id"];
  const Bytes hello = *_unb64(started["hello"].get<std::string>());
  EXPECT_EQ(started["hello"].get<std::string>().back(), '=');
  EXPECT_EQ(curl_json("/enroll/" + id + "/frame", json{{"frame", _b64(badge.identify(hello))}}.dump())["status"],
            "awaiting_code");
  // The number 12 is taken as the text "12". It uses the first of five attempts, so four are left.
  EXPECT_EQ(curl_json("/enroll/" + id + "/code", "{\"code\": 12}", 400),
            (json{{"error", "wrong_code"}, {"attempts_left", 4}}));
  const std::string link = enroll_link::build_enroll_link(badge.mac, badge.bootstrap_pub());
  EXPECT_EQ(curl_json("/enroll/start", json{{"link", link}, {"mac", "not hex"}}.dump())["enroll_id"].get<std::string>().size(), 32u);
}

TEST_F(Served, SoftwareBadgeThroughItsLinkOverSqlite) {
  testing::TempDir dir{"qdm-routes"};
  const std::string db = (dir.path() / "enroll.db").string();
  serve({.store = std::make_shared<qdm_store::SqliteEnrollmentStore>(db), .kek = kKek});
  // One line per row, with key, version and expiry parted by "|", read by a second process while
  // the server has the database open.
  auto rows = [&] {
    return shell_output("sqlite3 " + shell_quote(db) +
                        " 'SELECT key, version, expires_at FROM badge_enrollment_state ORDER BY key'");
  };
  auto keys = std::make_shared<InMemoryKeyStore>();
  soft_badge::SoftBadge badge(keys, Bytes{0xA0, 1, 2, 3, 4, 5});
  json started = curl_json("/enroll/start", json{{"link", badge.begin_enrollment()}}.dump());
  const std::string id = started["enroll_id"];
  const Bytes hello = *_unb64(started["hello"].get<std::string>());
  const std::string pending = "pending:" + id;
  // Kept from the start, since the later pending rows must show the same expiry: a step raises the
  // version from 1 to 2 to 3 but does not prolong the enrollment.
  const std::int64_t expires = state->service->describe(id)->expires_at;
  EXPECT_EQ(rows(), pending + "|1|" + std::to_string(expires) + "\n");

  // The pending record as the shell reads it opens outside the service.
  const std::string record =
      shell_output("sqlite3 " + shell_quote(db) + " \"SELECT hex(value) FROM badge_enrollment_state\"");
  // The oracle needs the enrollment identifier besides the key and the record. The first line it
  // prints has to be the expiry less 300.
  const std::string opened =
      testing::badgelink_oracle("open-enroll-state " + testing::hex(kKek) + " " + id + " " + record);
  EXPECT_EQ(opened.substr(0, opened.find('\n')), std::to_string(expires - 300));

  const Bytes id_frame = badge._enroll_handle_hello(wire::Frame::decode(hello), hello);
  EXPECT_EQ(curl_json("/enroll/" + id + "/frame", json{{"frame", _b64(id_frame)}}.dump())["status"], "awaiting_code");
  EXPECT_EQ(rows(), pending + "|2|" + std::to_string(expires) + "\n");
  const json code = curl_json("/enroll/" + id + "/code", json{{"code", *badge.claim_code()}}.dump());
  const Bytes result = *_unb64(code["reply"].get<std::string>());
  EXPECT_EQ(rows(), pending + "|3|" + std::to_string(expires) + "\n");
  badge._enroll_handle_result(wire::Frame::decode(result), result);
  const json done = curl_json("/enroll/" + id + "/frame", json{{"frame", _b64(badge.confirm())}}.dump());
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["identity"]["mac"], "a00102030405");
  EXPECT_EQ(done["identity"]["owner_pub"], _b64(keys->public_key(soft_badge::OWNER_HANDLE)));
  const std::string after = rows();
  // The compared part is 5 characters of "done:", 32 of identifier and 3 of "|1|"; the expiry
  // after it is left open. The completed record is a new row at version 1, and the single newline
  // shows that the pending row is gone.
  EXPECT_EQ(after.substr(0, 5 + id.size() + 3), "done:" + id + "|1|");
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1);
  EXPECT_EQ(badge.state, soft_badge::BadgeState::CLAIMED);
}

TEST(SqliteStorePeer, ShellHoldingTheWriteLockMakesPutFailAfterTheBusyTimeOut) {
  testing::TempDir dir{"qdm-lock"};
  const std::string db = (dir.path() / "enroll.db").string();
  qdm_store::SqliteEnrollmentStore store(db, {.busy_timeout_ms = 200});
  // The last argument is the version the caller expects to replace: nullopt for a key not stored
  // yet, 1 for the updates further down.
  store.put("k", Bytes{1}, 100, 0, std::nullopt);
  const auto holder = dir.path() / "holding";
  // The shell takes the write lock, says so, and lets it go when its input ends.
  shell_output("( printf 'BEGIN IMMEDIATE;\\n.shell touch " + holder.string() + "\\n'; sleep 1 ) | sqlite3 " +
               shell_quote(db) + " >/dev/null 2>&1 &");
  // Waits up to 3 seconds (300 times 10 ms) for the file. The shell runs its touch after BEGIN
  // IMMEDIATE, so once the file is there the put meets a held lock.
  for (int i = 0; i < 300 && !std::filesystem::exists(holder); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(holder));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(store.put("k", Bytes{2}, 100, 0, 1), core::DatabaseError);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  // BEGIN IMMEDIATE keeps out writers but not readers, and the failed put left value and version
  // as they were.
  EXPECT_EQ(store.get("k", 0), (qdm_store::Row{Bytes{1}, 1}));
  // Once the shell has gone, the same update goes through.
  qdm_store::SqliteEnrollmentStore patient(db, {.busy_timeout_ms = 10000});
  // Ten seconds outlast the shell's hold of about one. Version 1 still matches because the failed
  // put changed nothing, and the update returns 2.
  EXPECT_EQ(patient.put("k", Bytes{2}, 100, 0, 1), 2);
}

}  // namespace
}  // namespace talvenor::badgelink::qdm_routes
