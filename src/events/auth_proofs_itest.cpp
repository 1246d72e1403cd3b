// Machine proofs end to end: the hub with the production proof hooks, the
// program-data folder in a temporary folder, the console stub over HTTPS
// and a real mosquitto. The first push carries a self-signed proof that
// PyJWT verifies, the new key is announced on the events topic, a restart
// loads the same key silently, and a certificate of another key is made anew.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "cloud/machine/auth_capabilities.h"
#include "cloud/machine/auth_proof.h"
#include "cloud/mqtt/mqtt_connection.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/pkey.h"
#include "core/x509.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/tls_context.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
using talvenor::testing::ConsoleStub;

// check() has no return value and an empty body, so the session built with this guard has no
// request turned down by it, those to the console stub included.
struct AllowAll : core::TransportGuard {
  void check(core::TransportUse, std::string_view) const override {}
};

// Takes the path of a file holding the token. The public key comes from the token's own x5c
// header, so a pass shows that the token was signed by the key of the certificate it carries, not
// that anyone vouches for that certificate. jwt.decode throws on a bad signature or an expired
// token, and then the result line is not printed.
constexpr const char* PYJWT_VERIFY = R"(import base64, sys, jwt
from cryptography import x509
token = open(sys.argv[1]).read().strip()
leaf = x509.load_der_x509_certificate(base64.b64decode(jwt.get_unverified_header(token)["x5c"][0]))
claims = jwt.decode(token, leaf.public_key(), algorithms=["RS256"])
print(len(claims), claims["exp"] - claims["iat"], claims["sub"], claims["hostname"], claims["cert_type"])
)";

// Decodes one dot-separated piece of a token: 0 is the header, 1 the claims. For "aa.bb.cc" and
// index 1, start moves to 3, the next dot is at 5, and the two characters "bb" are decoded. After
// the last dot find() gives npos, and substr() then runs to the end.
Json part(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  return Json::parse(*core::base64url_decode(token.substr(start, token.find('.', start) - start)));
}

// The cert_rotation events among mosquitto_sub's "-v" lines.
std::vector<Json> rotations(const std::string& sub_out) {
  std::vector<Json> out;
  std::istringstream lines(sub_out);
  for (std::string line; std::getline(lines, line);) {
    // The topic ends at the first space, so this works for topics without spaces; later spaces
    // belong to the payload.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // With exceptions off, a line that is not JSON becomes a discarded value, which is_object()
    // below rejects, so stray output is passed over.
    const Json j = Json::parse(line.substr(space + 1), nullptr, false);
    if (j.is_object() && j.value("event_type", "") == "cert_rotation") out.push_back(j);
  }
  return out;
}

// Members are destroyed from the last to the first, so env_ goes before program_data_: the
// variable stops pointing at the folder before the folder object goes.
class AuthProofsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once and the test body does not run, but TearDown still does,
    // so TearDown may not rely on the members set below.
    if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
    if (!talvenor::testing::python_has("jwt")) GTEST_SKIP() << "python3-jwt is not installed";
    broker_ = std::make_unique<Mosquitto>();
    program_data_ = std::make_unique<talvenor::testing::TempDir>("auth-proofs-e2e");
    env_ = std::make_unique<talvenor::testing::ScopedEnv>("PROGRAMDATA", program_data_->path().string());
    // The proof state outlives a hub within the process. It is reset once PROGRAMDATA points at
    // the temporary folder, so the first hub starts there with no key in hand.
    cloud::auth_proof::reset_for_testing();
    tls_ = platform::tls::TlsContext::create_client();
    tls_->load_verify_locations({.cafile = console_.ca_file()});
    session_ = std::make_shared<core::http::Session>(std::make_shared<AllowAll>());
  }
  void TearDown() override { cloud::auth_proof::reset_for_testing(); }

  // A new hub as a service start builds it, with the production proof hooks.
  std::unique_ptr<EventProcessor> start_hub(testing::PipelineRig& rig) {
    // Drops the client of the hub before, so that the wait below cannot be satisfied by a
    // connection that belongs to the last start.
    conn_.reset();
    const Json block = {{"host", "127.0.0.1"},          {"port", broker_->plain_port()},    {"tls", false},
                        {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD}, {"topic_prefix", "talv"},
                        {"transport", "tcp"}};
    rig.machine_settings = Json{{"mqtt", block}};
    rig.base_url = console_.base_url();
    // These values come back in the proof: machine_id as the "sub" claim and netbios as
    // "hostname". machine_id is also part of the events topic that push() subscribes to.
    rig.machine_info = Json{{"machine_id", "m1"},
                            {"netbios", "PC-1"},
                            {"auth_capabilities", cloud::auth_capabilities::_safe_defaults().to_json()}};
    Dependencies d = rig.dependencies();
    // Only the two proof hooks are taken from production; the other dependencies stay the rig's,
    // apart from post and make_mqtt, which are replaced below.
    const Dependencies production = Dependencies::production();
    d.generate_auth_proofs = production.generate_auth_proofs;
    d.set_cert_event_callback = production.set_cert_event_callback;
    // The options arrive const, so a copy takes the TLS context that knows the stub's CA. The
    // lambda holds the fixture's pointer, so the hub must end before the fixture does.
    d.post = [this](std::string_view url, const core::http::RequestOptions& options) {
      core::http::RequestOptions o = options;
      o.tls_context = tls_;
      o.proxy = "";
      return session_->request("POST", url, o);
    };
    d.make_mqtt = testing::durer_mqtt_factory(block, [this](const std::shared_ptr<cloud::DurerMqtt>& c) { conn_ = c; });
    auto hub = rig.make_hub(d);
    if (conn_ && !conn_->connected()) conn_->_ensure_connected();
    // Waits up to 500 times 10 ms, about 5 s, and returns the hub even if the connection is still
    // down; a test that needs it must check conn_ itself.
    for (int i = 0; i < 500 && conn_ && !conn_->connected(); ++i) std::this_thread::sleep_for(10ms);
    return hub;
  }

  // One push; returns its body's proofs and the notices the events topic saw
  // with it (the pushed event itself follows them there).
  std::pair<Json, std::vector<Json>> push(EventProcessor& hub, int wait_sec) {
    std::string sub_out;
    // The broker's log keeps the subscriptions of earlier pushes. Searching only past this length
    // finds the new one.
    const std::size_t marks = broker_->log().size();
    // The subscriber ends after two messages or after wait_sec. With a new key these are the
    // notice and the event; with a known key only the event comes, so it runs out its time.
    // sub_out belongs to this thread until join().
    std::thread sub([&] { sub_out = broker_->subscribe_once("talv/machines/m1/events", 2, wait_sec); });
    for (int i = 0; i < 500 && broker_->log().substr(marks).find("talv/machines/m1/events (QoS") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    console_.set_reply(ConsoleStub::Route::PushEvent, {200, R"({"effective_settings": null})"});
    // Added only after the wait for the subscription, since messages sent before it stands could
    // be missed.
    hub.add_event(Json{{"change", "SERVICE_HEARTBEAT"}}, "service", Json::object(), Json::object());
    sub.join();
    return {console_.bodies(ConsoleStub::Route::PushEvent).back()["auth_proofs"], rotations(sub_out)};
  }

  ConsoleStub console_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<talvenor::testing::TempDir> program_data_;
  std::unique_ptr<talvenor::testing::ScopedEnv> env_;
  platform::tls::TlsContextPtr tls_;
  std::shared_ptr<core::http::Session> session_;
  std::shared_ptr<cloud::DurerMqtt> conn_;
};

TEST_F(AuthProofsEndToEnd, NewKeyAnnouncedRestartLoadsItForeignCertificateRegenerated) {
  const fs::path key_dir = program_data_->path() / "TalvenorDurer" / "auth";
  std::string first_thumb;
  {
    testing::PipelineRig rig;
    auto hub = start_hub(rig);
    // Without a connection no notice could be seen, and the failure would look like a missing
    // announcement.
    ASSERT_TRUE(conn_ && conn_->connected());
    const auto [proofs, notices] = push(*hub, 10);
    ASSERT_EQ(proofs.size(), 1u) << proofs.dump();
    EXPECT_EQ(proofs[0]["cert_type"], "self-signed");
    const std::string token = proofs[0]["jwt"];
    EXPECT_EQ(talvenor::testing::python_lines(PYJWT_VERIFY, token),
              std::vector<std::string>{"11 300 m1 PC-1 self-signed"});
    // The header's SHA-256 thumbprint of the certificate; the restart below must show the same
    // value.
    first_thumb = part(token, 0)["x5t#S256"];
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["event"], (Json{{"change", "KEY_ROTATED"}, {"cert_type", "self-signed"},
                                         {"new_fingerprint", first_thumb}}));
    EXPECT_TRUE(fs::exists(key_dir / "machine_key.pem"));
    hub.reset();
  }
  // A restart: the same key, no notice.
  cloud::auth_proof::reset_for_testing();
  {
    testing::PipelineRig rig;
    auto hub = start_hub(rig);
    // Three seconds are spent in full here, because the second message the subscriber waits for is
    // not expected. The silence during that time is the proof.
    const auto [proofs, notices] = push(*hub, 3);
    ASSERT_EQ(proofs.size(), 1u);
    EXPECT_EQ(part(proofs[0]["jwt"], 0)["x5t#S256"], first_thumb);
    EXPECT_TRUE(notices.empty());
    hub.reset();
  }
  // A certificate file of another key: made anew, announced again.
  core::x509::SelfSignedRequest r;
  // The validity window is 300,000,000 seconds, about nine and a half years. Once it has run out,
  // the certificate would be expired as well as foreign, and this phase would no longer test the
  // key mismatch alone.
  r.name = {{"CN", "m1"}, {"O", "Talvenor Durer Self-Signed"}};
  r.not_before = 1700000000;
  r.not_after = 2000000000;
  // Only the certificate file is overwritten; machine_key.pem stays as it was. The write must come
  // before the next hub starts, or that hub would find the old, matching pair.
  core::atomic_write(key_dir / "machine_cert.pem",
                     core::x509::build_self_signed(core::pkey::generate_ec(), r).pem(), 0644);
  cloud::auth_proof::reset_for_testing();
  {
    testing::PipelineRig rig;
    auto hub = start_hub(rig);
    const auto [proofs, notices] = push(*hub, 10);
    ASSERT_EQ(proofs.size(), 1u);
    const std::string token = proofs[0]["jwt"];
    const std::string thumb = part(token, 0)["x5t#S256"];
    // The thumbprint covers the whole certificate, so a new value shows a new certificate, not by
    // itself a new key. The RS256 check below then shows that the certificate fits the signing
    // key, which the EC one could not.
    EXPECT_NE(thumb, first_thumb);
    EXPECT_EQ(talvenor::testing::python_lines(PYJWT_VERIFY, token),
              std::vector<std::string>{"11 300 m1 PC-1 self-signed"});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["event"]["new_fingerprint"], thumb);
    hub.reset();
  }
}

}  // namespace
}  // namespace talvenor::events
