#include "cloud/enrollment/enrollment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "cloud/durer_v2_settings_cache.h"
#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "cloud/enrollment/enrollment_lib_proofs.h"
#include "cloud/enrollment/enrollment_test_support.h"
#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/pytext.h"
#include "machine/minted_token.h"
#include "platform/dpapi_fake.h"
#include "platform/registry_fake.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud {
namespace {

using namespace std::chrono_literals;
using testing::challenge_reply;
using testing::FakeConsole;
using testing::Reply;
namespace challenge = enrollment_lib::challenge;
namespace crypto = enrollment_lib::crypto;
namespace proofs = enrollment_lib::proofs;

// A minted-looking token: header.payload.signature with {"sub": "m"}.
std::string jwt(const Json& payload) {
  return core::base64url_encode_nopad(R"({"alg":"ES256"})") + "." + core::base64url_encode_nopad(payload.dump()) +
         ".c2ln";
}

std::vector<core::logging::Record> events(const core::logging::ScopedCapture& cap, std::string_view name) {
  std::vector<core::logging::Record> out;
  for (auto& r : cap.records())
    if (r.event == name) out.push_back(r);
  return out;
}

Json field(const core::logging::Record& r, std::string_view key) {
  for (const auto& [k, v] : r.fields)
    if (k == key) return v;
  return Json("<missing>");
}

class EnrollmentTest : public ::testing::Test {
 protected:
  EnrollmentTest() {
    deps_.clock = &clock_;
    deps_.uniform = [](double lo, double) { return lo; };
    deps_.gate = [this] { return gate_.load(); };
    deps_.transport = [this](const std::string& u, const core::http::RequestOptions& o) {
      if (transport_hook_) transport_hook_(u);
      return console_.answer(u, o);
    };
    deps_.url = [](std::string_view p) { return std::string(testing::kBase) + std::string(p); };
    deps_.list_certs = [this] {
      if (certs_fail_) throw std::runtime_error("store unusable");
      return std::make_shared<const std::vector<cert_store::MachineCert>>(certs_);
    };
    deps_.find_cert = [] { return cert_store::MachineCertPtr(); };
    deps_.entra_status = [] { return std::optional<entra_status::EntraStatus>(); };
    deps_.entra_cert_der = [](std::string_view) { return std::optional<std::string>(); };
    deps_.machine_info = [this] {
      if (info_fails_) throw std::runtime_error("no names");
      return Json{{"netbios", "DESK7"}, {"machine_id", "m-info"}, {"durer_version", "2.0.1000"}};
    };
    deps_.hostname = [] { return std::optional<std::string>("desk7"); };
    deps_.node_id = [] { return std::string("0000001a2b3c"); };
    deps_.registry = [this] { return reg_.shared(); };
    console_.set("/auth/challenge", challenge_reply());
    machine::minted_token::clear();
    durer_v2::set_effective_settings(nullptr);
  }
  ~EnrollmentTest() override {
    svc_.reset();
    enrollment::set_apply_token_response(nullptr);
    enrollment::set_note_enrollment_store(nullptr);
    machine::minted_token::set_refresher(nullptr);
    machine::minted_token::clear();
  }
  EnrollmentService& svc() {
    if (!svc_) {
      svc_ = std::make_unique<EnrollmentService>(deps_);
      EnrollmentContext ctx;
      ctx.config.db_dir = root().string();
      svc_->_set_ctx(ctx);
      svc_->_set_store(store_);
    }
    return *svc_;
  }
  std::filesystem::path root() const { return dir_.path() / "TalvenorDurer"; }
  void enrolled(const std::string& id = "m-1") {
    store_->save_state(EnrollmentState{.machine_id = id, .org_id = "org-1", .enrolled = true});
  }
  void registry_token(const std::string& value) {
    reg_->create_key(platform::HKLM, REGISTRY_DURER_PATH).set_string("ApiAuthToken", value);
  }
  std::optional<std::string> registry_token() {
    auto v = reg_->find_value(platform::HKLM, REGISTRY_DURER_PATH, "ApiAuthToken");
    return v ? std::optional<std::string>(v->as_string()) : std::nullopt;
  }

  ::talvenor::testing::TempDir dir_{"enrollment"};
  ::talvenor::testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (dir_.path() / "run").string()};
  platform::dpapi::TempMachineProtection dpapi_;
  platform::TempRegistry reg_;
  core::FakeClock clock_;
  std::atomic<bool> gate_{true};
  FakeConsole console_;
  std::function<void(const std::string&)> transport_hook_;
  std::vector<cert_store::MachineCert> certs_;
  bool certs_fail_ = false;
  bool info_fails_ = false;
  EnrollmentDeps deps_;
  std::shared_ptr<KeyStore> store_ = std::make_shared<KeyStore>(root());
  std::unique_ptr<EnrollmentService> svc_;
};

// ---------------------------------------------------------------- recogniser

TEST(EnrollmentToken, LooksLikeMintedToken) {
  const std::string p = core::base64url_encode_nopad(R"({"sub":"m-1"})");
  struct Case {
    Json value;
    bool minted;
  };
  const Case cases[] = {
      {Json(jwt({{"sub", "m-1"}})), true},
      {Json("h." + p + ".s"), true},
      {Json(jwt({{"sub", ""}})), false},
      {Json(jwt({{"sub", nullptr}})), false},
      {Json(jwt({{"sub", 0}})), false},
      {Json(jwt({{"iss", "x"}})), false},
      {Json(jwt(Json::array({1}))), false},
      {Json("h." + p), false},
      {Json("h." + p + ".s.t"), false},
      {Json("h.a.s"), false},  // one character: remainder 1 does not decode
      {Json(42), false},
      {Json(nullptr), false},
      {Json("h.\xc3\xa9.s"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(_looks_like_minted_token(c.value), c.minted) << c.value.dump();
  // Remainders 2 and 3 decode once padding is restored; "+" and "/" are taken.
  EXPECT_TRUE(_looks_like_minted_text("h." + core::base64url_encode_nopad(R"({"sub":"ab"})") + ".s"));
  EXPECT_TRUE(_looks_like_minted_text("h." + core::base64url_encode_nopad(R"({"sub":"abc"})") + ".s"));
  std::string std_alpha = core::base64_encode(R"({"sub":"??>"})");
  while (!std_alpha.empty() && std_alpha.back() == '=') std_alpha.pop_back();
  EXPECT_NE(std_alpha.find_first_of("+/"), std::string::npos);
  EXPECT_TRUE(_looks_like_minted_text("h." + std_alpha + ".s"));
}

// ---------------------------------------------------------------- requests

TEST_F(EnrollmentTest, PostTurnsEveryAnswerIntoStatusAndObject) {
  struct Case {
    Reply reply;
    int status;
    Json body;
  };
  const Case cases[] = {
      {Reply{0, "", true}, 0, Json::object()},
      {Reply{502, "<html>bad gateway</html>"}, 502, Json{{"raw", "<html>bad gateway</html>"}}},
      {Reply{204, ""}, 204, Json{{"raw", ""}}},
      {Reply{200, "[1, 2]"}, 200, Json{{"raw", "[1, 2]"}}},
      {Reply{200, "7"}, 200, Json{{"raw", "7"}}},
      {Reply{401, R"({"error": "not_enrolled"})"}, 401, Json{{"error", "not_enrolled"}}},
  };
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  for (const Case& c : cases) {
    console_.push("/x", c.reply);
    auto [status, body] = svc()._post("/x", Json{{"a", 1}});
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
  }
  EXPECT_EQ(events(cap, "http_error").size(), 1u);
  EXPECT_EQ(field(events(cap, "http_error")[0], "err"), "connection refused");
  EXPECT_EQ(console_.timeouts().front(), 10.0);
  EXPECT_EQ(console_.bodies("/x").front(), (Json{{"a", 1}}));

  // The gate's refusal is a request error too; other errors reach the caller.
  deps_.transport = [](const std::string&, const core::http::RequestOptions&) -> core::http::Response {
    throw settings::CloudSyncDisabled("cloud sync is off (test): POST x not made");
  };
  EnrollmentService off(deps_);
  off._set_ctx({});
  EXPECT_EQ(off._post("/x", Json::object()), (std::pair<int, Json>{0, Json::object()}));
  EnrollmentService unstarted(deps_);
  EXPECT_THROW(unstarted._post("/x", Json::object()), std::logic_error);
  deps_.url = [](std::string_view) -> std::string { throw std::runtime_error("no QDM base URL configured"); };
  EnrollmentService no_base(deps_);
  no_base._set_ctx({});
  EXPECT_THROW(no_base._post("/x", Json::object()), std::runtime_error);
}

TEST_F(EnrollmentTest, ChallengeAnswersNoteTheirWord) {
  struct Case {
    Reply reply;
    std::optional<std::string> word;
  };
  const Case cases[] = {
      {Reply{0, "", true}, "unreachable"},
      {Reply{429, "{}"}, "rate_limited"},
      {Reply{500, "{}"}, "error"},
  };
  for (const Case& c : cases) {
    console_.push("/auth/challenge", c.reply);
    auto [id, nonce] = svc()._fetch_challenge();
    EXPECT_FALSE(id);
    EXPECT_TRUE(nonce.empty());
    EXPECT_EQ(svc().last_result(), c.word);
  }
  svc()._note("x");
  auto [id, nonce] = svc()._fetch_challenge();
  EXPECT_EQ(id, "ch_1");
  EXPECT_EQ(nonce, testing::nonce_bytes());
  EXPECT_EQ(svc().last_result(), "x");
  EXPECT_EQ(svc().last_contact_at(), clock_.time());

  console_.push("/auth/challenge", Reply{200, R"({"challenge_id": "c", "nonce": "abc"})"});
  EXPECT_THROW(svc()._fetch_challenge(), std::runtime_error);
  console_.push("/auth/challenge", Reply{200, R"({"nonce": "YWJj"})"});
  EXPECT_THROW(svc()._fetch_challenge(), std::runtime_error);
  console_.push("/auth/challenge", Reply{200, R"({"challenge_id": null, "nonce": "YW*Jj"})"});
  auto null_id = svc()._fetch_challenge();
  EXPECT_FALSE(null_id.first);
  EXPECT_EQ(null_id.second, "abc");  // characters outside the alphabet are skipped
  EXPECT_EQ(EnrollmentService::_domain_tagged_nonce(std::string(16, 'n')).size(), 49u);
  EXPECT_EQ(EnrollmentService::_domain_tagged_nonce(""), challenge::DOMAIN_TAG);
}

TEST_F(EnrollmentTest, MachineIdComesFromRegistryThenStateThenHostAndNode) {
  EXPECT_EQ(svc()._machine_id(), "desk7-0000001a2b3c");
  store_->save_state(EnrollmentState{.machine_id = " m-1 "});
  EXPECT_EQ(svc()._machine_id(), "m-1");
  auto key = reg_->create_key(platform::HKLM, REGISTRY_DURER_PATH);
  for (const auto& absent : {platform::RegistryValue::sz("   "), platform::RegistryValue::dword(0),
                             platform::RegistryValue::sz("0")}) {
    key.set_value("MachineId", absent);
    EXPECT_EQ(svc()._machine_id(), "m-1");
  }
  key.set_value("MachineId", platform::RegistryValue::dword(42));
  EXPECT_EQ(svc()._machine_id(), "42");
  key.set_string("MachineId", "  PC-42 ");
  EXPECT_EQ(svc()._machine_id(), "PC-42");
  // An unreadable state falls through silently.
  key.delete_value("MachineId");
  core::atomic_write(store_->state_path, "not json");
  EXPECT_EQ(svc()._machine_id(), "desk7-0000001a2b3c");
}

TEST_F(EnrollmentTest, MachineInfoFallsBackToThreeMembers) {
  EXPECT_EQ(svc()._machine_info()["netbios"], "DESK7");
  info_fails_ = true;
  Json info = svc()._machine_info();
  EXPECT_EQ(info.dump(), R"({"machine_id":"desk7-0000001a2b3c","hostname":"desk7","durer_version":"v2"})");
}

TEST_F(EnrollmentTest, CertificateLookUpsNeverFail) {
  certs_fail_ = true;
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  EXPECT_TRUE(svc()._list_adcs_certs().empty());
  EXPECT_EQ(events(cap, "adcs_list_lookup_failed").size(), 1u);
  deps_.list_certs = [] { return cert_store::MachineCertList(); };
  EXPECT_TRUE(EnrollmentService(deps_)._list_adcs_certs().empty());

  deps_.find_cert = []() -> cert_store::MachineCertPtr { throw std::runtime_error("boom"); };
  deps_.entra_status = [] {
    entra_status::EntraStatus s;
    s.is_azure_ad_joined = true;
    s.device_cert_thumbprint = "AB:CD";
    s.device_id = "dev-1";
    s.tenant_id = "ten-1";
    return std::optional<entra_status::EntraStatus>(s);
  };
  deps_.entra_cert_der = [](std::string_view t) { return std::optional<std::string>(std::string(t)); };
  EnrollmentService entra(deps_);
  EXPECT_EQ(entra._try_get_adcs_cert(), nullptr);
  EXPECT_EQ(events(cap, "adcs_cert_lookup_failed").size(), 1u);
  auto found = events(cap, "entra_cert_found_but_signer_not_wired");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(field(found[0], "device_id"), "dev-1");
  EXPECT_EQ(field(found[0], "tenant_id"), "ten-1");
}

// ---------------------------------------------------------------- knock

TEST_F(EnrollmentTest, KnockSendsVerifiableProofsAndStoresThePendingTicket) {
  console_.set("/auth/enroll", Reply{202, R"({"status": "pending_approval", "ticket_id": "t-1",
                                         "approval_code": "AB-12", "approval_code_expires_at": 1767225600})"});
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  EXPECT_TRUE(svc()._tick_tracked());
  ASSERT_EQ(console_.count("/auth/enroll"), 1u);
  Json body = console_.bodies("/auth/enroll")[0];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"machine_info", "auth_proofs", "challenge_response"}));
  EXPECT_EQ(body["machine_info"]["netbios"], "DESK7");
  ASSERT_EQ(body["auth_proofs"].size(), 1u);
  EXPECT_EQ(body["auth_proofs"][0]["type"], "self-signed");
  proofs::VerifiedProof proof = proofs::verify_self_signed_proof(body["auth_proofs"][0]["jwt"].get<std::string>());
  EXPECT_EQ(proof.machine_id, "desk7-0000001a2b3c");
  EXPECT_EQ(body["challenge_response"]["challenge_id"], "ch_1");
  const Json& sigs = body["challenge_response"]["signatures"];
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0]["proof_type"], "self-signed");
  challenge::verify_challenge_signature(store_->load_or_create_keypair().public_key, testing::nonce_bytes(),
                                        sigs[0]["signature"].get<std::string>());

  EnrollmentState s = *store_->load_state();
  EXPECT_EQ(s, (EnrollmentState{"desk7-0000001a2b3c", std::nullopt, "t-1", false, "AB-12", 1767225600}));
  EXPECT_EQ(svc().last_result(), "pending");
  EXPECT_FALSE(svc().knock_refused());
  EXPECT_EQ(svc().knock_backoff(), _KNOCK_RETRY_SEC);
  EXPECT_EQ(events(cap, "adcs_proof_skipped_no_cert").size(), 1u);
  EXPECT_TRUE(events(cap, "adcs_proofs_summary").empty());
  auto pending = events(cap, "pending_approval");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(field(pending[0], "rotation"), false);
  EXPECT_EQ(field(pending[0], "has_code"), true);
  EXPECT_EQ(field(pending[0], "service"), "enrollment");

  Json st = svc().status();
  EXPECT_EQ(st.dump(),
            R"({"enrolled":false,"org_id":null,"ticket_id":"t-1","has_code":true,)"
            R"("approval_code_expires_at":1767225600,"last_result":"pending","last_contact_at":)" +
                Json(clock_.time()).dump() + R"(,"fast_until":null})");
}

TEST_F(EnrollmentTest, KnockOutcomes) {
  struct Case {
    std::string name;
    Reply challenge;
    Reply enroll;
    std::string word;
    bool refused;
    double backoff;
    bool tick_ok;
    std::optional<EnrollmentState> state;
    std::string event;
  };
  const std::string id = "desk7-0000001a2b3c";
  const Case cases[] = {
      {"challenge unreachable", Reply{0, "", true}, Reply{}, "unreachable", false, 60, false, std::nullopt, ""},
      {"challenge 429", Reply{429, "{}"}, Reply{}, "rate_limited", true, 60, false, std::nullopt, ""},
      {"challenge 500", Reply{500, "{}"}, Reply{}, "error", true, 60, false, std::nullopt, ""},
      {"enroll unreachable", challenge_reply(), Reply{0, "", true}, "unreachable", false, 60, false, std::nullopt,
       "knock_failed"},
      {"200 other status", challenge_reply(), Reply{200, R"({"status": "queued"})"}, "error", true, 30, true,
       std::nullopt, ""},
      {"auto enrolled", challenge_reply(), Reply{200, R"({"status": "auto_enrolled", "org_id": "o-1"})"},
       "auto_enrolled", false, 30, true, EnrollmentState{id, "o-1", std::nullopt, true}, "auto_enrolled"},
      {"already enrolled", challenge_reply(), Reply{409, R"({"error": "already_enrolled"})"}, "already_enrolled",
       false, 30, true, EnrollmentState{id, std::nullopt, std::nullopt, true}, "already_enrolled_fast_path"},
      {"409 other", challenge_reply(), Reply{409, R"({"error": "conflict"})"}, "error", true, 60, false,
       std::nullopt, "knock_failed"},
      {"429", challenge_reply(), Reply{429, "{}"}, "rate_limited", true, 60, false, std::nullopt,
       "knock_rate_limited"},
      {"rotation denied", challenge_reply(), Reply{401, R"({"error": "rotation_denied", "detail": "d"})"},
       "rotation_denied", true, 60, false, std::nullopt, "rotation_denied"},
      {"401 other", challenge_reply(), Reply{401, R"({"error": "nope"})"}, "error", true, 60, false, std::nullopt,
       "knock_failed"},
      {"502 page", challenge_reply(), Reply{502, "<html/>"}, "error", true, 60, false, std::nullopt,
       "knock_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(store_->state_path);
    svc_.reset();
    console_.set("/auth/challenge", c.challenge);
    console_.set("/auth/enroll", c.enroll);
    const std::size_t enrolls = console_.count("/auth/enroll");
    core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
    EXPECT_EQ(svc()._tick_tracked(), c.tick_ok);
    EXPECT_EQ(svc().last_result(), c.word);
    EXPECT_EQ(svc().knock_refused(), c.refused);
    EXPECT_EQ(svc().knock_backoff(), c.backoff);
    EXPECT_EQ(store_->load_state(), c.state);
    if (!c.event.empty()) {
      EXPECT_EQ(events(cap, c.event).size(), 1u);
    }
    if (c.challenge.status != 200 || c.challenge.no_answer) {
      EXPECT_EQ(console_.count("/auth/enroll"), enrolls);
    }
  }
}

TEST_F(EnrollmentTest, AKnockAnswerThatIsNotJsonIsLoggedAsABoundedPrefixWithItsLength) {
  struct Case {
    std::size_t size;
    std::size_t logged;
  };
  for (const Case c : {Case{10, 10}, Case{1024, 1024}, Case{1025, 1024}, Case{4u << 20, 1024}}) {
    console_.set("/auth/enroll", Reply{502, std::string(c.size, '<')});
    core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
    svc()._knock();
    const auto failed = events(cap, "knock_failed");
    ASSERT_EQ(failed.size(), 1u) << c.size;
    const Json body = field(failed[0], "body");
    EXPECT_EQ(body["raw"].get<std::string>().size(), c.logged) << c.size;
    if (c.size > c.logged) {
      EXPECT_EQ(body["raw_length"], c.size);
    } else {
      EXPECT_FALSE(body.contains("raw_length")) << c.size;
    }
  }
}

TEST_F(EnrollmentTest, AKnockAnswerInJsonIsLoggedWholeUpToTheBoundAndAsABoundedPrefixPastIt) {
  for (const std::size_t size : {std::size_t{10}, std::size_t{2000}, std::size_t{1u << 20}}) {
    const Json answer{{"error", "conflict"}, {"detail", std::string(size, 'd')}};
    console_.set("/auth/enroll", Reply{409, answer.dump()});
    core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
    svc()._knock();
    const auto failed = events(cap, "knock_failed");
    ASSERT_EQ(failed.size(), 1u) << size;
    const Json body = field(failed[0], "body");
    const std::string text = core::pytext::dumps_compact(answer);
    if (text.size() <= 1024) {
      EXPECT_EQ(body, answer) << size;
    } else {
      EXPECT_EQ(body["json"], text.substr(0, 1024)) << size;
      EXPECT_EQ(body["json_length"], text.size()) << size;
      EXPECT_LT(body.dump().size(), 1200u) << size;
    }
  }
}

TEST_F(EnrollmentTest, KnockBackoffDoublesToItsCeilingAndAnAcceptedKnockResetsIt) {
  console_.set("/auth/enroll", Reply{500, "{}"});
  std::vector<double> seen;
  for (int i = 0; i < 5; ++i) {
    svc()._knock();
    seen.push_back(svc().knock_backoff());
  }
  EXPECT_EQ(seen, (std::vector<double>{60, 120, 240, 300, 300}));
  console_.set("/auth/enroll", Reply{200, R"({"status": "pending_approval", "ticket_id": "t"})"});
  svc()._knock();
  EXPECT_EQ(svc().knock_backoff(), 30);
  EXPECT_EQ(store_->load_state()->approval_code, std::nullopt);
  EXPECT_FALSE(svc().status()["has_code"]);
}

TEST_F(EnrollmentTest, KnockAnswersMissingRequiredMembersFailTheTick) {
  for (const char* body : {R"({"status": "auto_enrolled"})", R"({"status": "pending_approval"})",
                           R"({"status": "pending_approval", "ticket_id": 5})",
                           R"({"status": "pending_approval", "ticket_id": "t", "approval_code_expires_at": "x"})"}) {
    console_.push("/auth/enroll", Reply{200, body});
    EXPECT_ANY_THROW(svc()._tick_tracked()) << body;
    EXPECT_FALSE(store_->load_state()) << body;
  }
}

TEST_F(EnrollmentTest, KnockProvesEachCertificateWithDerSignaturesAndSkipsOneThatCannotSign) {
  auto ec = testing::make_cert(core::pkey::generate_ec(), "PC-EC");
  auto rsa = testing::make_cert(core::pkey::generate_rsa(2048), "PC-RSA");
  auto broken = testing::make_cert(core::pkey::generate_ec(), "PC-BROKEN", true);
  certs_ = {ec.cert, broken.cert, rsa.cert};
  console_.set("/auth/enroll", Reply{202, R"({"status": "pending_approval", "ticket_id": "t-1"})"});
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  svc()._knock();
  Json body = console_.bodies("/auth/enroll").at(0);
  const Json& proofs = body["auth_proofs"];
  const Json& sigs = body["challenge_response"]["signatures"];
  ASSERT_EQ(proofs.size(), 3u);
  ASSERT_EQ(sigs.size(), 5u);
  const std::string machine_id = "desk7-0000001a2b3c";
  const std::string pub_pem = crypto::serialize_public_key_pem(store_->load_or_create_keypair().public_key);
  const testing::TestCert* expected[] = {&ec, &rsa};
  for (int i = 0; i < 2; ++i) {
    const auto& tc = *expected[i];
    const Json& p = proofs[i + 1];
    EXPECT_EQ(p["type"], "adcs-machine");
    EXPECT_EQ(p["proof_id"], tc.cert.sha256_hex);
    EXPECT_EQ(p["chain_ders_b64"], (Json{core::base64_encode(tc.cert.der), core::base64_encode("issuer-der")}));
    const Json& s1 = sigs[1 + 2 * i];
    const Json& s2 = sigs[2 + 2 * i];
    EXPECT_EQ(s1["proof_type"], "adcs-machine");
    EXPECT_EQ(s2["proof_type"], "adcs-machine-bound");
    EXPECT_EQ(s1["proof_id"], tc.cert.sha256_hex);
    EXPECT_EQ(s2["proof_id"], tc.cert.sha256_hex);
    core::pkey::Key pub = core::pkey::public_only(tc.key);
    // The console's checks: DER for EC, PKCS#1 v1.5 for RSA.
    EXPECT_NO_THROW(challenge::verify_signature(pub, challenge::message_to_sign(testing::nonce_bytes()),
                                                s1["signature"].get<std::string>()));
    EXPECT_NO_THROW(challenge::verify_adcs_binding_signature(pub, testing::nonce_bytes(), machine_id, pub_pem,
                                                             s2["signature"].get<std::string>()));
  }
  auto err = events(cap, "adcs_proof_build_error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(field(err[0], "subject_cn"), "PC-BROKEN");
  EXPECT_EQ(field(err[0], "fingerprint"), broken.cert.sha256_hex.substr(0, 16));
  auto summary = events(cap, "adcs_proofs_summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(field(summary[0], "candidates"), 3);
  EXPECT_EQ(field(summary[0], "attached"), 2);
}

TEST_F(EnrollmentTest, RotationSendsThePriorKeySignatureUntilAccepted) {
  IdentityKeypair old_pair = store_->load_or_create_keypair();
  IdentityKeypair new_pair = store_->rotate_keypair();
  console_.push("/auth/enroll", Reply{401, R"({"error": "rotation_denied", "message": "", "detail": "key changed"})"});
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  svc()._knock();
  auto denied = events(cap, "rotation_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(field(denied[0], "detail"), "key changed");
  EXPECT_EQ(field(denied[0], "had_prior_key"), true);
  EXPECT_EQ(field(denied[0], "remedy"), "admin must reset this machine's enrollment in QDM");
  Json sigs = console_.bodies("/auth/enroll").at(0)["challenge_response"]["signatures"];
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs[1]["proof_type"], "prior-self-signed");
  challenge::verify_challenge_signature(old_pair.public_key, testing::nonce_bytes(), sigs[1]["signature"].get<std::string>());
  challenge::verify_challenge_signature(new_pair.public_key, testing::nonce_bytes(), sigs[0]["signature"].get<std::string>());
  EXPECT_TRUE(store_->load_previous_keypair());

  // Accepted at once: the previous key goes, and the answer is applied.
  int applied = 0;
  enrollment::set_apply_token_response([&](const Json& resp, const std::shared_ptr<KeyStore>& s) {
    EXPECT_EQ(s, store_);
    EXPECT_EQ(resp["org_id"], "o-1");
    ++applied;
  });
  const std::string token = jwt({{"sub", "m"}});
  console_.push("/auth/enroll", Reply{200, Json{{"status", "auto_enrolled"}, {"org_id", "o-1"}, {"api_token", token},
                                                {"mqtt_config", {{"host", "b.invalid"}}}}.dump()});
  svc()._knock();
  EXPECT_FALSE(store_->load_previous_keypair());
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(machine::minted_token::get_token(), token);
  EXPECT_EQ(*durer_v2::get_effective_settings(), (Json{{"machine_settings", {{"mqtt", {{"host", "b.invalid"}}}}}}));
  EXPECT_TRUE(store_->load_state()->enrolled);
}

// ---------------------------------------------------------------- poll

TEST_F(EnrollmentTest, PollOutcomes) {
  const EnrollmentState ticket{"m-1", std::nullopt, "t-1", false, "AB", 99};
  struct Case {
    Reply reply;
    std::string word;
    bool tick_ok;
    EnrollmentState after;
  };
  const EnrollmentState fresh{.machine_id = "m-1"};
  const Case cases[] = {
      {Reply{410, "{}"}, "ticket_unknown", false, fresh},
      {Reply{404, "{}"}, "ticket_unknown", false, fresh},
      {Reply{503, "{}"}, "error", false, ticket},
      {Reply{0, "", true}, "unreachable", false, ticket},
      {Reply{200, R"({"status": "pending"})"}, "pending", true, ticket},
      {Reply{200, R"({"status": "odd"})"}, "error", true, ticket},
      {Reply{200, R"({"status": "rejected"})"}, "rejected", true, fresh},
      {Reply{200, R"({"status": "expired", "reason": "too late"})"}, "expired", true, fresh},
  };
  for (const Case& c : cases) {
    store_->save_state(ticket);
    console_.push("/auth/enroll/poll", c.reply);
    core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
    EXPECT_EQ(svc()._tick_tracked(), c.tick_ok) << c.word;
    EXPECT_EQ(svc().last_result(), c.word);
    EXPECT_EQ(*store_->load_state(), c.after) << c.word;
    EXPECT_EQ(console_.bodies("/auth/enroll/poll").back(), (Json{{"ticket_id", "t-1"}}));
    if (c.word == "rejected") {
      EXPECT_EQ(field(events(cap, "enrollment_terminal").at(0), "reason"), "");
    }
    if (c.word == "expired") {
      EXPECT_EQ(field(events(cap, "enrollment_terminal").at(0), "reason"), "too late");
    }
  }
  EXPECT_EQ(console_.count("/auth/enroll"), 0u);
}

TEST_F(EnrollmentTest, ApprovalSavesEnrolledStateClearsThePreviousKeyAndMints) {
  store_->load_or_create_keypair();
  store_->rotate_keypair();
  store_->save_state(EnrollmentState{"m-1", std::nullopt, "t-1", false, "AB", 99});
  int told = 0;
  machine::minted_token::on_enrolled("enrollment-test", [&told] { ++told; });
  const std::string token = jwt({{"sub", "m-1"}});
  console_.push("/auth/enroll/poll", Reply{200, R"({"status": "approved", "org_id": "o-1"})"});
  console_.push("/auth/mint-token", Reply{200, Json{{"api_token", token}, {"expires_at", 123}}.dump()});
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  EXPECT_TRUE(svc()._tick_tracked());
  EXPECT_EQ(*store_->load_state(), (EnrollmentState{"m-1", "o-1", "t-1", true, "AB", 99}));
  EXPECT_FALSE(store_->load_previous_keypair());
  EXPECT_EQ(svc().last_result(), "minted");
  EXPECT_EQ(told, 1);
  auto minted = events(cap, "token_minted");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(field(minted[0], "reason"), "enrolled");
  EXPECT_EQ(field(minted[0], "expires_at"), 123);
  Json mint = console_.bodies("/auth/mint-token").at(0);
  EXPECT_EQ(mint["machine_id"], "m-1");
  EXPECT_EQ(mint["challenge_id"], "ch_1");
  EXPECT_EQ(mint["proof_type"], "self-signed");
  challenge::verify_challenge_signature(store_->load_or_create_keypair().public_key, testing::nonce_bytes(),
                                        mint["signature"].get<std::string>());
  console_.push("/auth/enroll/poll", Reply{200, R"({"status": "approved"})"});
  store_->save_state(EnrollmentState{"m-1", std::nullopt, "t-2"});
  EXPECT_ANY_THROW(svc()._tick_tracked());
}

// ---------------------------------------------------------------- mint

TEST_F(EnrollmentTest, MintAppliesTheWholeTokenAnswer) {
  enrolled();
  const std::string token = jwt({{"sub", "m-1"}});
  registry_token(token);
  int badgelink = 0;
  bool had_badgelink = false;
  enrollment::set_apply_token_response([&](const Json& resp, const std::shared_ptr<KeyStore>&) {
    if (badgelink++ == 0) had_badgelink = resp.contains("badgelink");
  });
  int told = 0;
  machine::minted_token::on_enrolled("enrollment-test-2", [&told] { ++told; });
  Json answer{{"api_token", "  " + token + " "},
              {"effective_settings", {{"bridge_settings", {{"a", 1}}}}},
              {"mqtt_config", {{"host", "ignored"}}},
              {"badgelink", {{"durer_credential", "x"}}}};
  console_.set("/auth/mint-token", Reply{200, answer.dump()});
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  svc()._mint("scheduled");
  EXPECT_EQ(told, 0);  // only the mint after approval tells the listeners
  EXPECT_EQ(machine::minted_token::get_token(), token);
  EXPECT_EQ(*durer_v2::get_effective_settings(), (Json{{"bridge_settings", {{"a", 1}}}}));
  EXPECT_EQ(registry_token(), std::nullopt);
  EXPECT_EQ(events(cap, "registry_token_scrubbed").size(), 1u);
  EXPECT_EQ(badgelink, 1);
  EXPECT_TRUE(had_badgelink);
  EXPECT_EQ(svc().last_result(), "minted");
  EXPECT_EQ(svc().last_mint_at(), clock_.time());
  EXPECT_TRUE(svc().last_mint_mono());
  EXPECT_TRUE(svc().tick_ok());
  EXPECT_EQ(svc()._until_next_mint(), _MINT_INTERVAL_SEC);

  // The scrub found nothing the second time; no token: no scrub, still a mint.
  console_.set("/auth/mint-token", Reply{200, R"({"effective_settings": null})"});
  clock_.advance(100s);
  svc()._mint();
  EXPECT_FALSE(durer_v2::get_effective_settings());
  EXPECT_EQ(svc().last_mint_at(), clock_.time());
  EXPECT_EQ(events(cap, "registry_token_scrubbed").size(), 1u);
  EXPECT_EQ(badgelink, 2);
}

TEST_F(EnrollmentTest, MintAnswerThatIsNoJsonObjectIsAFailedMint) {
  enrolled();
  durer_v2::set_effective_settings(Json{{"machine_settings", Json::object()}});
  machine::minted_token::set_token("held-token");
  int badgelink = 0;
  enrollment::set_apply_token_response([&](const Json&, const std::shared_ptr<KeyStore>&) { ++badgelink; });
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  for (const char* body : {"<html>proxy login</html>", "[1]", ""}) {
    console_.push("/auth/mint-token", Reply{200, body});
    EXPECT_FALSE(svc()._tick_tracked()) << body;
    EXPECT_EQ(svc().last_result(), "mint_failed");
    EXPECT_FALSE(svc().last_mint_at());
  }
  EXPECT_EQ(badgelink, 0);
  EXPECT_EQ(machine::minted_token::get_token(), "held-token");
  EXPECT_TRUE(durer_v2::get_effective_settings());
  auto failed = events(cap, "mint_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(field(failed[0], "status"), 200);
}

TEST_F(EnrollmentTest, MintRefusalsAndMissingPieces) {
  // No state: nothing is sent, not even the challenge.
  svc()._mint();
  EXPECT_EQ(console_.total(), 0u);
  enrolled();
  console_.push("/auth/challenge", Reply{429, "{}"});
  svc()._mint();
  EXPECT_EQ(svc().last_result(), "rate_limited");
  EXPECT_EQ(console_.count("/auth/mint-token"), 0u);

  struct Case {
    Reply reply;
    std::string word;
    bool still_enrolled;
    std::string event;
  };
  const Case cases[] = {
      {Reply{401, R"({"error": "expired_token"})"}, "mint_failed", true, "mint_failed_401"},
      {Reply{401, "{}"}, "mint_failed", true, "mint_failed_401"},
      {Reply{500, "{}"}, "mint_failed", true, "mint_failed"},
      {Reply{0, "", true}, "unreachable", true, "mint_failed"},
      {Reply{401, R"({"error": "not_enrolled"})"}, "not_enrolled", false, "mint_failed_401"},
  };
  machine::minted_token::set_token("kept");
  for (const Case& c : cases) {
    console_.push("/auth/mint-token", c.reply);
    core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
    svc()._mint();
    EXPECT_EQ(svc().last_result(), c.word);
    EXPECT_EQ(store_->load_state()->enrolled, c.still_enrolled) << c.word;
    EXPECT_EQ(events(cap, c.event).size(), 1u) << c.word;
  }
  EXPECT_EQ(*store_->load_state(), (EnrollmentState{.machine_id = "m-1"}));
  EXPECT_EQ(machine::minted_token::get_token(), "kept");
  EXPECT_FALSE(svc().last_mint_at());
}

TEST_F(EnrollmentTest, RegistryScrubLeavesTokensThatAreNotMinted) {
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  svc()._scrub_registry_token();  // no key at all
  auto failed = events(cap, "registry_token_scrub_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, core::logging::DEBUG);
  reg_->create_key(platform::HKLM, REGISTRY_DURER_PATH);
  cap.clear();
  svc()._scrub_registry_token();  // a key without the value: silent
  EXPECT_TRUE(cap.records().empty());
  for (const std::string& kept : {std::string("static-admin-token"), jwt({{"iss", "me"}})}) {
    registry_token(kept);
    svc()._scrub_registry_token();
    EXPECT_EQ(registry_token(), kept);
  }
}

TEST_F(EnrollmentTest, ApplyTokenResponseSettingsRules) {
  svc()._apply_token_response(Json{{"mqtt_config", {{"host", "h"}}}});
  EXPECT_EQ(*durer_v2::get_effective_machine_settings(), (Json{{"mqtt", {{"host", "h"}}}}));
  svc()._apply_token_response(Json{{"other", 1}});
  EXPECT_TRUE(durer_v2::get_effective_machine_settings());
  svc()._apply_token_response(Json{{"effective_settings", nullptr}, {"mqtt_config", {{"host", "h"}}}});
  EXPECT_FALSE(durer_v2::get_effective_settings());
  // Badge link hook that throws is logged and swallowed; an empty slot is silent.
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  svc()._apply_badgelink(Json::object());
  EXPECT_TRUE(events(cap, "badgelink_apply_failed").empty());
  enrollment::set_apply_token_response([](const Json&, const std::shared_ptr<KeyStore>&) {
    throw std::runtime_error("credential refused");
  });
  svc()._apply_badgelink(Json::object());
  EXPECT_EQ(events(cap, "badgelink_apply_failed").size(), 1u);
}

// ---------------------------------------------------------------- forced mints

TEST_F(EnrollmentTest, ForcedMintsKeepTheirGapAndDeclineWhenTheyCannotMint) {
  EXPECT_EQ(svc().mint_now("x"), std::nullopt);  // no state
  enrolled();
  gate_ = false;
  EXPECT_EQ(svc().mint_now("x"), std::nullopt);
  gate_ = true;
  EXPECT_EQ(console_.total(), 0u);

  const std::string t1 = jwt({{"sub", "1"}});
  console_.set("/auth/mint-token", Reply{200, Json{{"api_token", t1}}.dump()});
  EXPECT_EQ(svc().mint_now("refused by x"), t1);
  clock_.advance(10s);
  EXPECT_EQ(svc().mint_now("again"), std::nullopt);
  EXPECT_EQ(console_.count("/auth/mint-token"), 1u);
  clock_.advance(21s);
  console_.set("/auth/mint-token", Reply{500, "{}"});
  EXPECT_EQ(svc().mint_now("third"), std::nullopt);
  EXPECT_EQ(console_.count("/auth/mint-token"), 2u);
  clock_.advance(29s);
  EXPECT_EQ(svc().mint_now("held back"), std::nullopt);
  EXPECT_EQ(console_.count("/auth/mint-token"), 2u);
  // A damaged state is set aside: nothing is left to mint with.
  core::atomic_write(store_->state_path, "[");
  EXPECT_EQ(svc().mint_now("x"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(store_->state_path));
  EXPECT_EQ(console_.count("/auth/mint-token"), 2u);
}

TEST_F(EnrollmentTest, MintNowReenteredUnderTheMintLockReturnsNone) {
  enrolled();
  std::optional<std::string> inner = std::string("unset");
  enrollment::set_apply_token_response([&](const Json&, const std::shared_ptr<KeyStore>&) {
    inner = svc().mint_now("from inside the mint");
  });
  console_.set("/auth/mint-token", Reply{200, Json{{"api_token", "tok"}}.dump()});
  EXPECT_EQ(svc().mint_now("outer"), "tok");
  EXPECT_EQ(inner, std::nullopt);
  EXPECT_EQ(console_.count("/auth/mint-token"), 1u);
}

TEST_F(EnrollmentTest, ForcedMintWaitsForTheScheduledOneAndThenMintsAgain) {
  enrolled();
  console_.set("/auth/mint-token", Reply{200, Json{{"api_token", "tok"}}.dump()});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_mint{false};
  std::atomic<bool> block{true};
  transport_hook_ = [&](const std::string& url) {
    if (url.ends_with("/auth/mint-token") && block.exchange(false)) {
      in_mint = true;
      released.wait();
    }
  };
  EnrollmentService& s = svc();
  auto scheduled = std::async(std::launch::async, [&] { return s._tick_tracked(); });
  while (!in_mint.load()) std::this_thread::sleep_for(1ms);
  auto forced = std::async(std::launch::async, [&] { return s.mint_now("refused"); });
  EXPECT_EQ(forced.wait_for(100ms), std::future_status::timeout);  // held by the scheduled mint
  release.set_value();
  EXPECT_TRUE(scheduled.get());
  EXPECT_EQ(forced.get(), "tok");
  EXPECT_EQ(console_.count("/auth/mint-token"), 2u);
}

TEST_F(EnrollmentTest, UntilNextMintUsesTheLargerOfWallAndSteadyTime) {
  EXPECT_EQ(svc()._until_next_mint(), 0.0);
  enrolled();
  console_.set("/auth/mint-token", Reply{200, "{}"});
  svc()._mint();
  EXPECT_EQ(svc()._until_next_mint(), 780.0);
  clock_.advance(800s);
  EXPECT_NEAR(svc()._until_next_mint(), -20.0, 1e-6);
  svc()._mint();
  clock_.set_time(clock_.time() - 3600);  // wall clock set back an hour
  clock_.advance(780s);
  EXPECT_LE(svc()._until_next_mint(), 0.0);
  svc()._mint();
  clock_.set_time(clock_.time() + 780);  // wall clock forward: due at once
  EXPECT_LE(svc()._until_next_mint(), 0.0);
}

// ---------------------------------------------------------------- status and requests

TEST_F(EnrollmentTest, FastLeaseIsClampedReplacedAndWakesOnlyWhenItStarts) {
  EnrollmentService& s = svc();
  Json st = s.request_fast(500);
  EXPECT_NEAR(st["fast_until"].get<double>(), clock_.time() + 120, 1e-6);
  EXPECT_TRUE(s._wake_event().is_set());
  s._wake_event().reset();
  st = s.request_fast(60);  // renewal: sooner end, no wake
  EXPECT_NEAR(st["fast_until"].get<double>(), clock_.time() + 60, 1e-6);
  EXPECT_FALSE(s._wake_event().is_set());
  for (double end : {-5.0, 0.0}) {
    s.request_fast(30);
    s._wake_event().reset();
    st = s.request_fast(end);
    EXPECT_TRUE(st["fast_until"].is_null());
    EXPECT_FALSE(s._fast());
    EXPECT_FALSE(s._wake_event().is_set());
  }
  enrolled();
  s.request_fast(30);
  EXPECT_FALSE(s._wake_event().is_set());
  clock_.advance(31s);
  EXPECT_TRUE(s.status()["fast_until"].is_null());
  EXPECT_THROW(s.request_fast(std::nan("")), std::invalid_argument);
}

TEST_F(EnrollmentTest, CheckNowWakesResetsTheBackoffOrMintsWhenEnrolled) {
  EnrollmentService& s = svc();
  s._set_knock_backoff(240);
  Json st = s.check_now(0);
  EXPECT_EQ(st["completed"], false);
  EXPECT_EQ(s.knock_backoff(), 30);
  EXPECT_TRUE(s._wake_event().is_set());
  EXPECT_EQ(st.size(), 9u);

  store_->save_state(EnrollmentState{"m-1", std::nullopt, "t-1"});
  s._set_knock_backoff(240);
  s.check_now(0);
  EXPECT_EQ(s.knock_backoff(), 240);  // a ticket keeps the back-off

  enrolled();
  s._wake_event().reset();
  console_.set("/auth/mint-token", Reply{200, "{}"});
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  st = s.check_now(10);
  EXPECT_EQ(st["completed"], true);
  EXPECT_FALSE(s._wake_event().is_set());
  EXPECT_EQ(field(events(cap, "token_minted").at(0), "reason"), "check_now");

  // The mint unenrolls the machine: check_now falls through to the knock.
  clock_.advance(31s);
  console_.set("/auth/mint-token", Reply{401, R"({"error": "not_enrolled"})"});
  st = s.check_now(0);
  EXPECT_EQ(st["completed"], false);
  EXPECT_EQ(st["enrolled"], false);
  EXPECT_TRUE(s._wake_event().is_set());
}

TEST_F(EnrollmentTest, CheckNowWaitsForTheNextTickAtMostFifteenSeconds) {
  EnrollmentService& s = svc();
  auto fut = std::async(std::launch::async, [&] { return s.check_now(100); });
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(14s);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1100ms);
  EXPECT_EQ(fut.get()["completed"], false);
  // A stop ends a waiting check at once.
  auto stopped = std::async(std::launch::async, [&] { return s.check_now(10); });
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  s.stop();
  EXPECT_EQ(stopped.get()["completed"], false);
}

TEST_F(EnrollmentTest, StatusWithoutOrWithAnUnreadableState) {
  core::atomic_write(store_->state_path, "{");
  svc()._note("cloud_sync_off");
  EXPECT_EQ(svc().status().dump(),
            R"({"enrolled":false,"org_id":null,"ticket_id":null,"has_code":false,)"
            R"("approval_code_expires_at":null,"last_result":"cloud_sync_off","last_contact_at":null,"fast_until":null})");
  store_->save_state(EnrollmentState{"m", "o", std::nullopt, true, "", std::nullopt});
  EXPECT_EQ(svc().status()["has_code"], false);
  svc()._note("minted", 200);
  EXPECT_EQ(svc().status()["last_contact_at"], clock_.time());
}

TEST_F(EnrollmentTest, WaitEndsOnWakeAndAWakeDuringATickIsKept) {
  EnrollmentService& s = svc();
  s._wake_event().set();
  s._wait(100);  // returns at once and clears the wake
  EXPECT_FALSE(s._wake_event().is_set());
  auto fut = std::async(std::launch::async, [&] { s._wait(5); });
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(5s);
  fut.get();
  s.stop();
  s._wait(1e9);  // a stopped service never sleeps
}

// ---------------------------------------------------------------- the loop

class EnrollmentLoopTest : public EnrollmentTest {
 protected:
  // Runs the loop on a thread of the test's own (host-thread mode).
  void run() {
    svc();
    loop_ = std::async(std::launch::async, [this] { svc_->_run(); });
  }
  // Waits until the loop pauses, then moves the fake time by `d`.
  void pause_then(core::Clock::Duration d) {
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(d);
  }
  void wait_ticks(std::int64_t n) {
    for (int i = 0; i < 2000 && svc_->ticks() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(svc_->ticks(), n);
  }
  void end() {
    svc_->stop();
    loop_.get();
  }
  std::future<void> loop_;
};

TEST_F(EnrollmentLoopTest, CloudSyncOffSkipsTicksEveryThirtySeconds) {
  gate_ = false;
  run();
  wait_ticks(1);
  pause_then(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(svc_->ticks(), 1);
  clock_.advance(1s);
  wait_ticks(2);
  EXPECT_EQ(svc_->last_result(), "cloud_sync_off");
  EXPECT_EQ(svc_->consecutive_failures(), 0);
  EXPECT_EQ(console_.total(), 0u);
  end();
}

TEST_F(EnrollmentLoopTest, FailedMintsOfAnEnrolledMachineBackOffUpToTwoMinutes) {
  enrolled();
  console_.set("/auth/mint-token", Reply{500, "{}"});
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  run();
  for (int i = 1; i <= 5; ++i) {
    wait_ticks(i);
    pause_then(121s);
  }
  wait_ticks(6);
  end();
  std::vector<double> in_sec;
  for (const auto& r : events(cap, "mint_failed_retrying")) in_sec.push_back(field(r, "in_sec").get<double>());
  in_sec.resize(5);
  EXPECT_EQ(in_sec, (std::vector<double>{15, 30, 60, 120, 120}));
  EXPECT_GE(svc_->consecutive_failures(), 5);
  // One successful tick heals the count.
  console_.set("/auth/mint-token", Reply{200, "{}"});
  EXPECT_TRUE(svc_->_tick_tracked());
}

// A damaged enrollment.json, or an entry at its name that is no readable file, is kept
// aside for a person, said once, and the machine knocks as a new one, whichever read of the
// state finds it first. Only the last three set aside are kept.
TEST_F(EnrollmentLoopTest, ADamagedStateIsSetAsideOnceAndTheMachineEnrolsAfresh) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::string text;  // the file's bytes; none for an entry that is no file
    fs::file_type kind;
  };
  const Case cases[] = {
      {"not JSON", "{broken", fs::file_type::regular},
      {"a member of the wrong type", R"({"machine_id": "m-1", "enrolled": "yes"})", fs::file_type::regular},
      {"empty", "", fs::file_type::regular},
      {"a folder", "", fs::file_type::directory},
      {"a pipe", "", fs::file_type::fifo},
  };
  clock_.set_time(1798971300);  // 2027-01-03 10:15:00 UTC
  console_.set("/auth/enroll", Reply{202, R"({"status": "pending_approval", "ticket_id": "t-9"})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(store_->state_path);
    if (c.kind == fs::file_type::directory) {
      fs::create_directory(store_->state_path);
      core::atomic_write(store_->state_path / "inside", "kept");
    } else if (c.kind == fs::file_type::fifo) {
      ASSERT_EQ(::mkfifo(store_->state_path.c_str(), 0600), 0);
    } else {
      core::atomic_write(store_->state_path, c.text);
    }
    const std::size_t knocks = console_.count("/auth/enroll");
    {
      core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
      svc_.reset();
      run();
      wait_ticks(1);
      ASSERT_TRUE(clock_.wait_for_waiters(1));
      end();
      const auto said = events(cap, "enrollment_state_unreadable_set_aside");
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].levelname, "WARNING");
      EXPECT_EQ(field(said[0], "file"), store_->state_path.string());
      const std::string kept = field(said[0], "kept_as").get<std::string>();
      EXPECT_EQ(kept.rfind(store_->state_path.string() + ".unreadable-20270103T101500Z", 0), 0u) << kept;
      EXPECT_EQ(fs::symlink_status(kept).type(), c.kind);
      if (c.kind == fs::file_type::regular) {
        EXPECT_EQ(core::read_file_if_exists(kept), c.text);
      } else if (c.kind == fs::file_type::directory) {
        EXPECT_EQ(core::read_file_if_exists(fs::path(kept) / "inside"), "kept");
      }
      EXPECT_TRUE(events(cap, "enrollment_tick_error").empty());
    }
    EXPECT_EQ(console_.count("/auth/enroll"), knocks + 1);
    ASSERT_TRUE(store_->load_state());
    EXPECT_EQ(store_->load_state()->ticket_id, "t-9");
    EXPECT_EQ(svc_->consecutive_failures(), 0);
  }
  // Five set aside in one second: five names, the last three kept.
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(root()))
    if (e.path().filename().string().starts_with("enrollment.json.unreadable-")) kept.insert(e.path().filename().string());
  EXPECT_EQ(kept, (std::set<std::string>{"enrollment.json.unreadable-20270103T101500Z-3",
                                         "enrollment.json.unreadable-20270103T101500Z-4",
                                         "enrollment.json.unreadable-20270103T101500Z-5"}));
}

// A locks folder a former account of the service left stops every knock at
// the key store's lock: said once as an ERROR without a stack while it lasts
// (the loop keeps its own pace), again when what is wrong changes, and once
// put right the machine knocks and it is said that the folder serves again.
TEST_F(EnrollmentLoopTest, ARefusedLocksFolderIsSaidOnceAndTheKnockGoesOnOncePutRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another account needs root";
  const auto run_dir = dir_.path() / "run";
  const auto locks = run_dir / "locks";
  std::filesystem::create_directories(locks);
  ::chmod(run_dir.c_str(), 0755);
  ::chmod(locks.c_str(), 0700);
  ASSERT_EQ(::chown(locks.c_str(), 65534, 65534), 0);
  console_.set("/auth/enroll", Reply{202, R"({"status": "pending_approval", "ticket_id": "t-9"})"});
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  auto loud = [&] {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
      if (r.level >= core::logging::WARNING) out.push_back(r.event);
    return out;
  };
  run();
  for (int i = 1; i <= 8; ++i) {
    wait_ticks(i);
    pause_then(1h);
  }
  wait_ticks(9);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(loud(), std::vector<std::string>{"enrollment_lock_folder_refused"});
  auto refused = events(cap, "enrollment_lock_folder_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].levelname, "ERROR");
  EXPECT_NE(field(refused[0], "error").get<std::string>().find("refusing folder owned by uid 65534"),
            std::string::npos);
  EXPECT_EQ(refused[0].exc_text, "");
  EXPECT_EQ(console_.count("/auth/enroll"), 0u);
  EXPECT_EQ(svc_->consecutive_failures(), 9);
  // Given back to root but left open to others: another reason, said once.
  ASSERT_EQ(::chown(locks.c_str(), 0, 0), 0);
  ::chmod(locks.c_str(), 0755);
  for (int i = 10; i <= 12; ++i) {
    pause_then(1h);
    wait_ticks(i);
  }
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  refused = events(cap, "enrollment_lock_folder_refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(field(refused[1], "error").get<std::string>().find("refusing locks folder with mode 0755"),
            std::string::npos);
  ::chmod(locks.c_str(), 0700);
  pause_then(1h);
  wait_ticks(13);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  end();
  EXPECT_EQ(console_.count("/auth/enroll"), 1u);
  ASSERT_TRUE(store_->load_state());
  EXPECT_EQ(store_->load_state()->ticket_id, "t-9");
  const auto usable = events(cap, "enrollment_lock_folder_usable");
  ASSERT_EQ(usable.size(), 1u);
  EXPECT_EQ(field(usable[0], "refused_ticks"), 12);
  EXPECT_EQ(loud().size(), 2u);
  EXPECT_TRUE(events(cap, "enrollment_tick_error").empty());
}

TEST_F(EnrollmentLoopTest, PendingTicketIsPolledEveryTenSecondsOrThreeDuringALease) {
  store_->save_state(EnrollmentState{"m-1", std::nullopt, "t-1"});
  console_.set("/auth/enroll/poll", Reply{200, R"({"status": "pending"})"});
  run();
  wait_ticks(1);
  pause_then(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(console_.count("/auth/enroll/poll"), 1u);
  clock_.advance(1s);
  wait_ticks(2);
  svc_->request_fast(60);  // the lease wakes the loop once
  wait_ticks(3);
  pause_then(3s);
  wait_ticks(4);
  EXPECT_EQ(console_.count("/auth/enroll/poll"), 4u);
  end();
}

TEST_F(EnrollmentLoopTest, AnUnansweredKnockDuringALeaseIsRetriedEveryThreeSeconds) {
  console_.set("/auth/challenge", Reply{0, "", true});
  svc().request_fast(120);
  svc()._wake_event().reset();  // the lease's wake is not what this test looks at
  run();
  wait_ticks(1);
  pause_then(3s);
  wait_ticks(2);
  // The lease's pause resets what the knock doubled; the count goes up before it is chosen.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(svc_->knock_backoff(), 30);
  // A console that refuses waits out the back-off.
  console_.set("/auth/challenge", Reply{500, "{}"});
  pause_then(3s);
  wait_ticks(3);
  EXPECT_TRUE(svc_->knock_refused());
  EXPECT_EQ(svc_->knock_backoff(), 60);
  EXPECT_EQ(svc_->last_result(), "error");
  pause_then(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(svc_->ticks(), 3);
  clock_.advance(1s);
  wait_ticks(4);
  end();
}

TEST_F(EnrollmentLoopTest, AutoEnrolledKnockIsFollowedByTheEnrolledPause) {
  console_.set("/auth/enroll", Reply{200, R"({"status": "auto_enrolled", "org_id": "o"})"});
  console_.set("/auth/mint-token", Reply{200, "{}"});
  run();
  wait_ticks(1);
  pause_then(1s);  // no mint yet: 1.0 s floor
  wait_ticks(2);
  EXPECT_EQ(console_.count("/auth/mint-token"), 1u);
  pause_then(779s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(svc_->ticks(), 2);
  clock_.advance(1s);
  wait_ticks(3);
  EXPECT_EQ(console_.count("/auth/mint-token"), 2u);
  end();
}

TEST_F(EnrollmentTest, StartStopStartRunsOneLoopAndKeepsItsCounters) {
  gate_ = false;
  EnrollmentContext ctx;
  ctx.config.db_dir = root().string();
  std::shared_ptr<KeyStore> noted;
  enrollment::set_note_enrollment_store([&](const std::shared_ptr<KeyStore>& s) { noted = s; });
  EnrollmentService& s = svc();
  EXPECT_FALSE(s.is_healthy());
  s.stop();  // before start: no error, no wait
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  s.start(ctx);
  EXPECT_TRUE(noted);
  EXPECT_EQ(events(cap, "enrollment_service_started").size(), 1u);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_TRUE(s.is_healthy());
  // The refresher reaches mint_now (nothing to mint: not enrolled).
  EXPECT_EQ(machine::minted_token::refresh(std::nullopt, "test"), std::nullopt);
  s.stop();
  EXPECT_FALSE(s.is_healthy());
  const auto ticks = s.ticks();
  EXPECT_GE(ticks, 1);
  s.start(ctx);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_GT(s.ticks(), ticks);
  EXPECT_TRUE(s.is_healthy());
  s.stop();
}

TEST_F(EnrollmentTest, StopReturnsWithinItsBoundWhileATickIsStuck) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  std::atomic<bool> block{true};
  transport_hook_ = [&](const std::string&) {
    if (!block.load()) return;
    entered.fetch_add(1);
    released.wait();
  };
  EnrollmentContext ctx;
  ctx.config.db_dir = root().string();
  EnrollmentService& s = svc();
  s.start(ctx);
  while (entered.load() == 0) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  // A restart while the old loop is stuck: the old one ends after its tick.
  block = false;
  s.start(ctx);
  release.set_value();
  s.stop();
  EXPECT_FALSE(s.is_healthy());
  svc_.reset();  // joins the old loop too, before what its hook uses goes
}

TEST_F(EnrollmentTest, StartAndStopRacingFromTwoThreads) {
  gate_ = false;
  EnrollmentContext ctx;
  ctx.config.db_dir = root().string();
  EnrollmentService& s = svc();
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) s.stop();
  });
  for (int i = 0; i < 20; ++i) {
    s.start(ctx);
    s.stop();
  }
  a.join();
  EXPECT_FALSE(s.is_healthy());
}

// A console that trickles its answer: the request ends only on the stop's
// cancel (or, when `heeds_cancel` is off, when the test lets it go).
struct TricklingConsole {
  bool heeds_cancel = true;
  std::atomic<int> entered{0};
  std::atomic<bool> saw_cancel{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  core::http::Response answer(const core::http::RequestOptions& o) {
    entered.fetch_add(1);
    for (const auto give_up = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < give_up;) {
      if (heeds_cancel && o.cancel.stop_requested()) {
        saw_cancel = true;
        throw core::http::Cancelled("cancelled");
      }
      if (released.wait_for(5ms) == std::future_status::ready) break;
    }
    throw core::http::Timeout("still trickling");
  }
};

TEST_F(EnrollmentLoopTest, AStopEndsTheConsoleRequestUnderWayInEitherMode) {
  const struct {
    const char* what;
    bool own_thread;
    bool enrolled;  // the request: a mint, else the knock's challenge
  } rows[] = {
      {"own thread, challenge", true, false},
      {"own thread, mint", true, true},
      {"host thread, challenge", false, false},
      {"host thread, mint", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TricklingConsole console;
    // (A mint asks for its challenge first: answered at once.)
    deps_.transport = [&](const std::string& u, const core::http::RequestOptions& o) {
      if (!u.ends_with(row.enrolled ? "/auth/mint-token" : "/auth/challenge")) return console_.answer(u, o);
      return console.answer(o);
    };
    store_ = std::make_shared<KeyStore>(root() / row.what);
    if (row.enrolled) enrolled();
    EnrollmentContext ctx;
    ctx.config.db_dir = (root() / row.what).string();
    if (row.own_thread) {
      svc().start(ctx);
    } else {
      run();
    }
    while (console.entered.load() == 0) std::this_thread::sleep_for(1ms);
    const auto t0 = std::chrono::steady_clock::now();
    svc_->stop();
    if (!row.own_thread) loop_.get();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(console.saw_cancel);
    svc_.reset();
  }
}

TEST_F(EnrollmentTest, ALoopThreadStillRunningAtTheDestructorsBoundEndsTheProcess) {
  TricklingConsole console;
  console.heeds_cancel = false;  // as a local call that takes no cancel
  deps_.transport = [&](const std::string&, const core::http::RequestOptions& o) { return console.answer(o); };
  std::atomic<int> ended{-1};
  deps_.end_process = [&](int status) {
    ended = status;
    console.release.set_value();  // lets the destructor's last join return
  };
  deps_.stop_join_sec = 0.2;
  EnrollmentContext ctx;
  ctx.config.db_dir = root().string();
  svc().start(ctx);
  while (console.entered.load() == 0) std::this_thread::sleep_for(1ms);
  core::logging::ScopedCapture cap(ENROLLMENT_LOGGER);
  const auto t0 = std::chrono::steady_clock::now();
  svc_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(events(cap, "enrollment_thread_outlived_the_stop").size(), 1u);
}

TEST_F(EnrollmentLoopTest, HealthFollowsConsecutiveFailures) {
  console_.set("/auth/challenge", Reply{500, "{}"});
  EnrollmentContext ctx;
  ctx.config.db_dir = root().string();
  svc().start(ctx);
  for (int i = 1; i < 20; ++i) {
    wait_ticks(i);
    pause_then(302s);
  }
  wait_ticks(19);
  EXPECT_EQ(svc_->consecutive_failures(), 19);
  EXPECT_TRUE(svc_->is_healthy());
  wait_ticks(20);
  EXPECT_FALSE(svc_->is_healthy());
  console_.set("/auth/challenge", challenge_reply());
  console_.set("/auth/enroll", Reply{202, R"({"status": "pending_approval", "ticket_id": "t"})"});
  pause_then(302s);
  wait_ticks(21);
  EXPECT_TRUE(svc_->is_healthy());
  svc_->stop();
}

}  // namespace
}  // namespace talvenor::cloud
