// The enrollment loop end to end: the real service on a fake clock against
// the console stub over TLS, with the program-data folder, the machine key
// and the registry hive in a temporary folder.
#include "cloud/enrollment/enrollment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cloud/durer_v2_settings_cache.h"
#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "cloud/enrollment/enrollment_test_support.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/pkey.h"
#include "machine/minted_token.h"
#include "platform/dpapi_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/console_trust.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::cloud {
namespace {

using namespace std::chrono_literals;
using talvenor::testing::ConsoleStub;
using Route = ConsoleStub::Route;

// Builds the three dot-separated parts of a minted token. The last part is fixed text that no key
// signed, so it suits checks of shape and equality only; `sub` makes one token differ from
// another.
std::string minted(const std::string& sub) {
  return core::base64url_encode_nopad(R"({"alg":"ES256"})") + "." +
         core::base64url_encode_nopad(Json{{"sub", sub}}.dump()) + ".c2ln";
}

// Creates the key if the folder has none. Comparing two results therefore shows whether the key on
// disk stayed the same.
std::string crypto_pub(const KeyStore& s) { return core::pkey::public_der(s.load_or_create_keypair().public_key); }

// Members are built in the order declared and destroyed in reverse: the folder comes before the
// variables that name it, and the console before the variable that holds its URL. Tests either
// call `start()` for the real loop or set the context and store by hand and call single steps.
class EnrollmentEndToEnd : public ::testing::Test {
 protected:
  // The minted token and the effective settings belong to the process, not to the service, so both
  // are emptied here or an earlier test's values would show through.
  EnrollmentEndToEnd() {
    ctx_.config.db_dir = (dir_.path() / "TalvenorDurer").string();
    deps_.clock = &clock_;
    // Each draw gives the low end of its range, which lets the tests step the clock by exact
    // amounts.
    deps_.uniform = [](double lo, double) { return lo; };
    machine::minted_token::clear();
    durer_v2::set_effective_settings(nullptr);
  }
  // The service goes first: while it lives, a mint could store a token again after the clear.
  ~EnrollmentEndToEnd() override {
    svc_.reset();
    machine::minted_token::clear();
  }
  void start() {
    svc_ = std::make_unique<EnrollmentService>(deps_);
    svc_->start(ctx_);
  }
  // Waits for the loop to pause, moves the fake time by `d` and waits for
  // the tick that follows to finish.
  void next_tick(core::Clock::Duration d) {
    // Read before the clock moves; read afterwards, it could already include the new tick, and the
    // wait would be for one more that never comes.
    const auto before = svc_->ticks();
    // The loop must be asleep on the fake clock before time moves, or its pause would start from
    // the later time and the tick would not follow. A failed assertion leaves only this helper,
    // not the calling test.
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(d);
    wait_ticks(before + 1);
  }
  void wait_ticks(std::int64_t n) {
    // The limit is in real time because the fake clock stands still unless a test moves it; a
    // stuck loop becomes a failed assertion instead of a hang.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (svc_->ticks() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_GE(svc_->ticks(), n);
  }
  // An absent value gives none, which keeps it apart from a value that is there but empty.
  std::optional<std::string> registry_token() {
    auto v = hive_->find_value(platform::HKLM, REGISTRY_DURER_PATH, "ApiAuthToken");
    return v ? std::optional<std::string>(v->as_string()) : std::nullopt;
  }

  ::talvenor::testing::TempDir dir_{"enrollment-e2e"};
  ::talvenor::testing::ScopedEnv program_data_{"PROGRAMDATA", dir_.path().string()};
  ::talvenor::testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (dir_.path() / "run").string()};
  ConsoleStub console_;
  ::talvenor::testing::ScopedEnv base_{"TALVENOR_API_BASE_URL", console_.base_url()};
  // Optional so that a test can withdraw the trust in the stub's certificate partway through.
  std::optional<::talvenor::testing::LoopbackConsoleTrust> trust_{std::in_place};
  platform::dpapi::TempMachineProtection dpapi_;
  platform::TempRegistry hive_{true};
  core::FakeClock clock_;
  EnrollmentDeps deps_;
  EnrollmentContext ctx_;
  std::unique_ptr<EnrollmentService> svc_;
};

TEST_F(EnrollmentEndToEnd, KnockApprovalMintsRestartRotationAndReenrollment) {
  // A second store on the service's own folder, so the checks below read what the service really
  // wrote to disk.
  KeyStore store(ctx_.config.db_dir);
  console_.set_reply(Route::Enroll, {202, R"({"status": "pending_approval", "ticket_id": "t-1",
                                         "approval_code": "ABCD-1234", "approval_code_expires_at": 1767225600})"});
  console_.set_reply(Route::EnrollPoll, {200, R"({"status": "pending"})"});
  start();
  // The first tick needs no clock step: the loop works before it pauses.
  wait_ticks(1);
  Json st = svc_->status();
  EXPECT_EQ(st["ticket_id"], "t-1");
  EXPECT_EQ(st["has_code"], true);
  EXPECT_EQ(st["last_result"], "pending");
  ASSERT_EQ(console_.enroll_checks().size(), 1u);
  EXPECT_TRUE(console_.enroll_checks()[0].ok) << console_.enroll_checks()[0].error;
  EXPECT_TRUE(std::filesystem::exists(store.key_path_dpapi));

  // A fast-polling lease: polls 3 s apart.
  svc_->request_fast(60);
  // The request wakes the loop without moving the clock. Tick 1 knocked, tick 2 polls at once and
  // tick 3 polls after 3 s, hence two polls below.
  wait_ticks(2);
  next_tick(3s);
  EXPECT_EQ(console_.request_count(Route::EnrollPoll), 2u);

  // Approved: the first mint, reason "enrolled".
  int told = 0;
  machine::minted_token::on_enrolled("enrollment-e2e", [&told] { ++told; });
  const std::string token = minted("m");
  // An older minted token is planted so that the check for an absent value shows that the mint
  // removed it.
  hive_->create_key(platform::HKLM, REGISTRY_DURER_PATH).set_string("ApiAuthToken", minted("old"));
  console_.set_reply(Route::EnrollPoll, {200, R"({"status": "approved", "org_id": "o-1"})"});
  console_.set_reply(Route::MintToken,
                     {200, Json{{"api_token", token}, {"effective_settings", {{"bridge_settings", {{"x", 1}}}}}}.dump()});
  // A single tick takes in the approval and goes on to mint, so state, token, settings and
  // callback can all be checked straight after it.
  next_tick(3s);
  EXPECT_TRUE(store.load_state()->enrolled);
  EXPECT_EQ(store.load_state()->org_id, "o-1");
  EXPECT_EQ(machine::minted_token::get_token(), token);
  EXPECT_EQ((*durer_v2::get_effective_bridge_settings())["x"], 1);
  EXPECT_EQ(registry_token(), std::nullopt);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(svc_->last_result(), "minted");
  // One check for the knock and one for the mint; the three polls so far added none.
  ASSERT_EQ(console_.enroll_checks().size(), 2u);
  EXPECT_TRUE(console_.enroll_checks()[1].ok) << console_.enroll_checks()[1].error;

  // The scheduled mint comes 780 s later.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // One second short of the 780 s pause. `next_tick` would not do here, as it waits for a tick
  // that must not come; the short real sleep gives a wrong one time to show.
  clock_.advance(779s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(console_.request_count(Route::MintToken), 1u);
  next_tick(1s);
  EXPECT_EQ(console_.request_count(Route::MintToken), 2u);

  // A restart loads the same sealed key: the console accepts its mint.
  const std::string pub = crypto_pub(store);
  // Destroying the service leaves the new one only the folder to start from. Its tick count begins
  // again at zero, and since the saved state says enrolled, its first tick mints: the third
  // request.
  svc_->stop();
  svc_.reset();
  start();
  wait_ticks(1);
  EXPECT_EQ(crypto_pub(store), pub);
  EXPECT_EQ(console_.request_count(Route::MintToken), 3u);
  EXPECT_TRUE(console_.enroll_checks().back().ok) << console_.enroll_checks().back().error;

  // The enrollment window resets the identity: prior-key signatures until
  // the console accepts the new key, then the previous key goes.
  store.rotate_keypair();
  // Keeps the machine id and lets the other members fall back to their defaults. With neither
  // enrollment nor ticket, the next tick knocks again.
  store.save_state(EnrollmentState{.machine_id = store.load_state()->machine_id});
  // A pushed reply is used once and ahead of the set one: the first knock gets 401, the next 409.
  console_.push_reply(Route::Enroll, {401, R"({"error": "rotation_denied", "message": "new key"})"});
  console_.set_reply(Route::Enroll, {409, R"({"error": "already_enrolled", "org_id": "o-1"})"});
  svc_->check_now(0);
  // The restarted service had done one tick, so the woken one is its second.
  wait_ticks(2);
  EXPECT_EQ(svc_->last_result(), "rotation_denied");
  EXPECT_TRUE(store.load_previous_keypair());
  // The refusal left the previous key in place for this retry 60 s later. The 409 counts as
  // acceptance of the new key, and only then is the previous one removed.
  next_tick(60s);
  EXPECT_EQ(svc_->last_result(), "already_enrolled");
  EXPECT_FALSE(store.load_previous_keypair());
  auto checks = console_.enroll_checks();
  ASSERT_GE(checks.size(), 2u);
  // The last two checks are the refused knock and the accepted one; both had to carry the prior
  // key's signature.
  EXPECT_TRUE(checks[checks.size() - 2].prior_signature);
  EXPECT_TRUE(checks.back().prior_signature);

  // 401 "not_enrolled" on the next mint: a new knock follows.
  console_.set_reply(Route::MintToken, {401, R"({"error": "not_enrolled"})"});
  console_.set_reply(Route::Enroll, {202, R"({"status": "pending_approval", "ticket_id": "t-2"})"});
  // Counted before the 401 arrives, so that exactly one further knock can be shown after the 30 s
  // pause.
  const auto knocks = console_.request_count(Route::Enroll);
  next_tick(780s);  // the enrolled pause runs to the next scheduled mint
  EXPECT_EQ(svc_->last_result(), "not_enrolled");
  EXPECT_FALSE(store.load_state()->enrolled);
  next_tick(30s);
  EXPECT_EQ(console_.request_count(Route::Enroll), knocks + 1);
  EXPECT_EQ(store.load_state()->ticket_id, "t-2");
  svc_->stop();
}

TEST_F(EnrollmentEndToEnd, ConsoleAnswersThatAreNotJsonOrNeverCome) {
  KeyStore store(ctx_.config.db_dir);
  store.save_state(EnrollmentState{.machine_id = "m-1", .org_id = "o", .enrolled = true});
  // No loop runs here: context and store are set by hand, and each call below makes its request on
  // the test's own thread.
  svc_ = std::make_unique<EnrollmentService>(deps_);
  svc_->_set_ctx(ctx_);
  svc_->_set_store(std::make_shared<KeyStore>(ctx_.config.db_dir));
  console_.push_reply(Route::MintToken, {502, "<html>bad gateway</html>", false, "text/html"});
  auto [status, body] = svc_->_post("/auth/mint-token", Json::object());
  EXPECT_EQ(status, 502);
  // A body that is not JSON keeps its status and comes back whole under "raw". An empty body is
  // treated the same way, which differs from the empty object given when no answer came.
  EXPECT_EQ(body, (Json{{"raw", "<html>bad gateway</html>"}}));
  console_.push_reply(Route::MintToken, {204, ""});
  EXPECT_EQ(svc_->_post("/auth/mint-token", Json::object()), (std::pair<int, Json>{204, Json{{"raw", ""}}}));
  // A 200 proxy page is a failed mint.
  console_.push_reply(Route::MintToken, {200, "<html>sign in to the proxy</html>", false, "text/html"});
  // Status 200 alone is not enough: the page holds no token, so the mint fails and no mint time is
  // recorded.
  svc_->_mint();
  EXPECT_EQ(svc_->last_result(), "mint_failed");
  EXPECT_FALSE(svc_->last_mint_at());
}

TEST_F(EnrollmentEndToEnd, UntrustedConsoleCertificateIsUnreachable) {
  // openssl s_server with a certificate this process does not trust: no
  // answer, status 0.
  trust_.reset();
  ::talvenor::testing::OpenSslHttpServer server(
      std::map<std::string, std::string>{{"api/auth/challenge", "HTTP/1.0 200 OK\r\n\r\n{}"}});
  ::talvenor::testing::ScopedEnv untrusted{"TALVENOR_API_BASE_URL", server.base_url() + "/api"};
  svc_ = std::make_unique<EnrollmentService>(deps_);
  svc_->_set_ctx(ctx_);
  auto [status, body] = svc_->_post("/auth/challenge", Json::object());
  // The server would answer 200 with an empty object, so the body looks the same either way; only
  // status 0 shows that the connection was refused.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, Json::object());
  // Posting worked without a store; the knock needs one for its key and state.
  svc_->_set_store(std::make_shared<KeyStore>(ctx_.config.db_dir));
  svc_->_knock();
  EXPECT_EQ(svc_->last_result(), "unreachable");
}

// The sqlite3 tool reads the hive itself: ApiAuthToken goes only when it
// looks minted.
TEST_F(EnrollmentEndToEnd, RegistryScrubSeenThroughTheSqliteTool) {
  // Runs in a separate process, so it sees only what has reached the database file. The tool ends
  // its output with a newline, hence "1\n" and "0\n".
  auto count = [&] {
    return ::talvenor::testing::shell_output("sqlite3 " + ::talvenor::testing::shell_quote(hive_.path().string()) +
                                             " \"SELECT count(*) FROM reg_values WHERE name_fold = 'APIAUTHTOKEN';\"");
  };
  auto key = hive_->create_key(platform::HKLM, REGISTRY_DURER_PATH);
  svc_ = std::make_unique<EnrollmentService>(deps_);
  // Has no dot-separated parts, so it does not look minted and must survive the scrub. The next
  // value overwrites it under the same name, so the count drops from one to zero.
  key.set_string("ApiAuthToken", "static-admin-token");
  svc_->_scrub_registry_token();
  EXPECT_EQ(count(), "1\n");
  key.set_string("ApiAuthToken", minted("m"));
  svc_->_scrub_registry_token();
  EXPECT_EQ(count(), "0\n");
}

// python3-jwt and python3-cryptography check a captured knock on their own:
// the proof token, the DER challenge signatures, the prior-key signature and
// the RSA and EC certificate signatures (EC ones as DER).
TEST_F(EnrollmentEndToEnd, CapturedKnockVerifiesInPython) {
  if (!::talvenor::testing::python_has("jwt") || !::talvenor::testing::python_has("cryptography")) {
    GTEST_SKIP() << "python3-jwt or python3-cryptography missing";
  }
  KeyStore store(ctx_.config.db_dir);
  // Kept in hand because after the rotation the store returns the new key, while the script needs
  // the old public key to check the prior signature.
  IdentityKeypair old_pair = store.load_or_create_keypair();
  store.rotate_keypair();
  console_.set_reply(Route::Enroll, {202, R"({"status": "pending_approval", "ticket_id": "t"})"});
  // One certificate of each key type, so the script takes both its ECDSA and its RSA path.
  auto ec = testing::make_cert(core::pkey::generate_ec(), "PC-EC");
  auto rsa = testing::make_cert(core::pkey::generate_rsa(2048), "PC-RSA");
  deps_.list_certs = [&] {
    return std::make_shared<const std::vector<cert_store::MachineCert>>(
        std::vector<cert_store::MachineCert>{ec.cert, rsa.cert});
  };
  svc_ = std::make_unique<EnrollmentService>(deps_);
  svc_->_set_ctx(ctx_);
  svc_->_set_store(std::make_shared<KeyStore>(ctx_.config.db_dir));
  svc_->_knock();
  auto checks = console_.enroll_checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].ok) << checks[0].error;
  // One for each certificate offered.
  EXPECT_EQ(checks[0].adcs_verified, 2);
  // JSON cannot hold raw bytes, so the nonce and the two tags travel as base64.
  Json input{{"body", console_.bodies(Route::Enroll).at(0)},
             {"nonce_b64", core::base64_encode(checks[0].nonce)},
             {"tag_b64", core::base64_encode(enrollment_lib::challenge::DOMAIN_TAG)},
             {"prior_pem", enrollment_lib::crypto::serialize_public_key_pem(old_pair.public_key)},
             {"machine_id", checks[0].machine_id},
             {"binding_tag_b64", core::base64_encode(enrollment_lib::challenge::ADCS_BINDING_TAG)}};
  // Verification raises on a bad signature, so a line is printed only after its check passed. The
  // bound signatures cover the tag, the nonce and the machine id, each of these two after a
  // two-byte big-endian length, then the SHA-256 of the public key's DER form; an id of three
  // bytes is preceded by 00 03.
  auto lines = ::talvenor::testing::python_lines(R"PY(
import base64, json, sys, jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
import hashlib, struct
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
d = json.load(open(sys.argv[1]))
body = d["body"]
msg = base64.b64decode(d["tag_b64"]) + base64.b64decode(d["nonce_b64"])
tok = body["auth_proofs"][0]["jwt"]
hdr = jwt.get_unverified_header(tok)
cert = x509.load_der_x509_certificate(base64.b64decode(hdr["x5c"][0]))
claims = jwt.decode(tok, cert.public_key(), algorithms=["ES256"])
print(claims["proof_type"], claims["iat"] > 0)
pub = serialization.load_pem_public_key(claims["public_key_pem"].encode())
prior = serialization.load_pem_public_key(d["prior_pem"].encode())
nonce = base64.b64decode(d["nonce_b64"])
mid = d["machine_id"].encode()
spki = pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
binding = (base64.b64decode(d["binding_tag_b64"]) + struct.pack(">H", len(nonce)) + nonce +
           struct.pack(">H", len(mid)) + mid + hashlib.sha256(spki).digest())
certs = {p["proof_id"]: x509.load_der_x509_certificate(base64.b64decode(p["chain_ders_b64"][0])).public_key()
         for p in body["auth_proofs"][1:]}
def check(key, sig, data):
    if isinstance(key, rsa.RSAPublicKey):
        key.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
        return "rsa"
    key.verify(sig, data, ec.ECDSA(hashes.SHA256()))
    return "ec"
for s in body["challenge_response"]["signatures"]:
    sig = base64.b64decode(s["signature"])
    if s["proof_type"] == "self-signed":
        check(pub, sig, msg); print("self-signed ok")
    elif s["proof_type"] == "prior-self-signed":
        check(prior, sig, msg); print("prior-self-signed ok")
    elif s["proof_type"] == "adcs-machine":
        print("adcs-machine", check(certs[s["proof_id"]], sig, msg))
    else:
        print("adcs-machine-bound", check(certs[s["proof_id"]], sig, binding))
)PY",
                                                 input.dump());
  // Seven lines in the order the knock lists them: the token's claims, the new key, the prior key,
  // then a plain and a bound signature for each certificate, EC first as `list_certs` returns it.
  // "True" says that the token's issue time is above zero.
  EXPECT_EQ(lines, (std::vector<std::string>{"self-signed True", "self-signed ok", "prior-self-signed ok",
                                             "adcs-machine ec", "adcs-machine-bound ec", "adcs-machine rsa",
                                             "adcs-machine-bound rsa"}));
}

}  // namespace
}  // namespace talvenor::cloud
