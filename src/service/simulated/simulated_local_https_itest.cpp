// The local HTTPS service on the simulated machine: the test executable runs
// as a process of its own with a FIDO key in its scenario and a PIV card in a
// real pcscd (vpcd), and curl, trusting the service's certificate by its file,
// asks for its information, opens a session with consent, and calls the
// passkey listing with the key present and the certificate listing of the
// card, with operation tokens signed by a loopback key-set server that plays
// the backend. Every ERROR line the road did not cause fails it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/jwt.h"
#include "core/pkey.h"
#include "core/process.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_card.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using talvenor::testing::ConsoleStub;

const fs::path kHooksBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceTestHooks";
constexpr const char* kOrigin = "https://app.localhost";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

const talvenor::core::pkey::Key& backend_key() {
  static const talvenor::core::pkey::Key key = talvenor::core::pkey::generate_rsa(2048);
  return key;
}

std::string backend_key_set() {
  const auto [n, e] = talvenor::core::pkey::rsa_public_components(backend_key());
  const Json jwk = {{"kty", "RSA"}, {"kid", "road"}, {"n", talvenor::core::base64url_encode_nopad(n)},
                    {"e", talvenor::core::base64url_encode_nopad(e)}};
  return Json{{"keys", Json::array({jwk})}}.dump();
}

// An operation token as the backend signs it, for the service's default
// issuer and audience.
std::string operation_token(const std::string& scopes) {
  const Json claims = {{"sub", "alice"},
                       {"iss", "qcm-backend"},
                       {"aud", "qcm-agent"},
                       {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 3600},
                       {"scopes", scopes}};
  return talvenor::core::jwt::encode(claims, backend_key(), "RS256", {{"kid", "road"}});
}

class SimulatedLocalHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHooksBinary)) << kHooksBinary;
    if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!talvenor::testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    logind_ = std::make_unique<talvenor::testing::LogindPeer>();
    logind_->add_session("2", "user", "user", "active", false, 1700000000000000);
    logind_->set_active("2");
    logind_->serve();
    // Points PCSCLITE_CSOCK_NAME at its socket; the service inherits it.
    pcscd_ = talvenor::testing::start_piv_reader();
    card_ = std::make_unique<talvenor::testing::PivCard>(pcscd_->vpcd_port());
    const auto der = talvenor::testing::make_certificate("/CN=Road Card/O=Talvenor Tests");
    card_->script().set_object(talvenor::testing::kPivAuthCertTag,
                               talvenor::testing::piv_certificate_object(der));
    card_->script().set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid());
    ASSERT_TRUE(card_->insert());
    card_reader_ = talvenor::testing::wait_for_card_reader();
    ASSERT_FALSE(card_reader_.empty());

    // The backend's key set, over TLS from the CA the service is given.
    const auto& pki = talvenor::testing::TestPki::shared();
    key_set_server_ = std::make_unique<talvenor::testing::BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    key_set_server_->set_handler([](const talvenor::testing::HttpExchange& x) {
      if (x.target != "/jwks") return talvenor::testing::HttpReply{404, {}, "{}"};
      return talvenor::testing::HttpReply{200, {{"Content-Type", "application/json"}}, backend_key_set()};
    });

    static int runs = 0;
    dir_ = fs::path(::testing::TempDir()) / ("tvhttps_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ProgramData");
    fs::create_directories(dir_ / "pipes");
    fs::create_directories(dir_ / "ca" / "local");
    fs::create_directories(dir_ / "bin");
    // The trust sync runs the sandboxed rebuild for the road's own folder.
    fs::create_symlink(fs::path(TALVENOR_SOURCE_DIR) / "tests/fixtures/update_ca_wrapper",
                       dir_ / "bin" / "update-ca-certificates");
    console_ = std::make_unique<ConsoleStub>();
    ASSERT_EQ(console_->ca_file(), pki.ca_cert.string());
    port_ = talvenor::cloud::mqtt::testing::free_loopback_port();
    const char* path = std::getenv("PATH");
    env_ = {
        {"PROGRAMDATA", (dir_ / "ProgramData").string()},
        {"TALVENOR_REGISTRY", (dir_ / "registry.db").string()},
        {"TALVENOR_PIPE_DIR", (dir_ / "pipes").string()},
        {"TALVENOR_API_BASE_URL", console_->base_url() + "/"},
        {"TALVENOR_TEST_TRUST_CA", console_->ca_file()},
        {"TALVENOR_TEST_SCENARIO", (dir_ / "scenario.json").string()},
        {"TALVENOR_TEST_CONTROL", (dir_ / "ctl").string()},
        {"TALVENOR_TEST_START_CHECK_SEC", "0.3"},
        {"TALVENOR_LOCAL_CA_DIR", (dir_ / "ca" / "local").string()},
        {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"DURER_PORT", std::to_string(port_)},
        {"DURER_ALLOWED_ORIGINS", Json::array({kOrigin}).dump()},
        {"DURER_BACKEND_JWKS_URL", key_set_server_->base_url() + "/jwks"},
        {"GNUTLS_NO_IMPLICIT_INIT", "1"},
    };
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait_exit(20s) < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (HasFailure()) {
      std::cerr << "---- agent output\n" << read_file(dir_ / "output.txt") << "---- service.log\n" << service_log();
    } else if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
    if (card_) card_->pull();
  }

  void start() {
    // The key has a PIN and the wallet the same one, so credential management
    // is authorised as on a configured machine.
    std::ofstream(dir_ / "scenario.json") << R"({"fido_keys": [{"serial": "FK0001", "pin": "4821",
        "credentials": [{"rp": "example.invalid", "user": "ada"}, {"rp": "mail.invalid", "user": "ada"}]}]})";
    env_["DURER_HARDWARE_PIN"] = "4821";
    pid_ = talvenor::testing::spawn_with_env({kHooksBinary.string(), "debug"}, env_, dir_ / "output.txt");
    ASSERT_GE(pid_, 0);
  }

  int wait_exit(std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  fs::path service_cert() const { return dir_ / "ProgramData" / "TalvenorDurer" / "qcm" / "cert.pem"; }

  struct Answer {
    int status = 0;
    Json body;
    std::string raw;
  };

  // One request by curl, trusting only the service's own certificate.
  Answer call(const std::string& method, const std::string& target, const std::string& bearer = "",
              const std::string& body = "", const std::string& origin = kOrigin) {
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", "15", "--cacert",
                                     service_cert().string(), "-w", "\n%{http_code}", "-X", method};
    if (!origin.empty()) argv.insert(argv.end(), {"-H", "Origin: " + origin});
    if (!bearer.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back("https://localhost:" + std::to_string(port_) + target);
    const auto r = talvenor::core::run_process(argv, 20s);
    Answer a;
    a.raw = r.output;
    if (!r.ok()) return a;
    const auto cut = r.output.rfind('\n');
    if (cut == std::string::npos) return a;
    a.status = std::atoi(r.output.c_str() + cut + 1);
    a.body = Json::parse(r.output.substr(0, cut), nullptr, false);
    return a;
  }

  std::string service_log() const {
    const fs::path folder = dir_ / "ProgramData" / "TalvenorDurer";
    return read_file(folder / "service.log") + read_file(folder / "MyService.log");
  }

  // ERROR (and CRITICAL) lines of the agent's log, less those the road caused.
  std::vector<std::string> unexpected_errors(const std::vector<std::string>& caused) const {
    std::vector<std::string> out;
    std::istringstream in(service_log() + "\n" + read_file(dir_ / "output.txt"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" - ERROR - ") == std::string::npos && line.find(" - CRITICAL - ") == std::string::npos) continue;
      bool expected = false;
      for (const auto& c : caused) expected = expected || line.find(c) != std::string::npos;
      if (!expected) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<talvenor::testing::LogindPeer> logind_;
  std::unique_ptr<talvenor::testing::PcscdPeer> pcscd_;
  std::unique_ptr<talvenor::testing::PivCard> card_;
  std::string card_reader_;  // its full name, which is the card's device id
  std::unique_ptr<talvenor::testing::BeastHttpServer> key_set_server_;
  std::unique_ptr<ConsoleStub> console_;
  fs::path dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// ERROR lines of this road's environment, not of the road: it runs no release
// channel and no password-manager broker.
const std::vector<std::string> kNoPeerErrors = {
    "releases.talvenor.invalid", "Failed to load update database", "pwm.talvenor.invalid",
    "listing smart-card readers failed: 0x8010001D", "Failed to get smartcard readers"};

TEST_F(SimulatedLocalHttps, InfoASessionThePasskeyRouteAndTheCardsCertificates) {
  start();
  Answer info;
  ASSERT_TRUE(eventually(
      [&] {
        if (!fs::exists(service_cert())) return false;
        info = call("GET", "/v1/info");
        return info.status == 200;
      },
      40s))
      << info.raw;
  EXPECT_EQ(info.body.value("status", ""), "running") << info.raw;
  EXPECT_NE(info.body.value("version", ""), "") << info.raw;

  // A session: refused for an origin not allowed, then started, consented
  // to through the consent page and finished.
  EXPECT_EQ(call("POST", "/v1/session/start", "", R"({"origin": "https://other.invalid"})", "https://other.invalid")
                .status,
            403);
  const Answer started = call("POST", "/v1/session/start", "", Json{{"origin", kOrigin}, {"user_agent", "curl"}}.dump());
  ASSERT_EQ(started.status, 200) << started.raw;
  const std::string session = started.body.value("session_id", "");
  ASSERT_FALSE(session.empty()) << started.raw;
  EXPECT_EQ(call("GET", "/v1/session/" + session).body.value("consent_granted", true), false);
  const Answer consent = call("GET", "/v1/consent?session_id=" + session + "&action=allow");
  EXPECT_EQ(consent.status, 200) << consent.raw;
  const Answer finished =
      call("POST", "/v1/session/finish", "", Json{{"session_id", session}, {"consent_granted", true}}.dump());
  ASSERT_EQ(finished.status, 200) << finished.raw;
  EXPECT_EQ(finished.body.value("success", false), true) << finished.raw;
  const Answer record = call("GET", "/v1/session/" + session);
  EXPECT_EQ(record.body.value("consent_granted", false), true) << record.raw;
  EXPECT_EQ(record.body.value("origin", ""), kOrigin) << record.raw;

  // The device routes want a token the backend signed.
  EXPECT_EQ(call("GET", "/v1/talvenor/passkeys").status, 401);
  EXPECT_EQ(call("GET", "/v1/talvenor/passkeys", operation_token("certificate:read")).status, 403);

  // The FIDO key of the scenario is a device of the wallet.
  Answer devices;
  ASSERT_TRUE(eventually(
      [&] {
        devices = call("GET", "/v1/devices", operation_token("device:read"));
        if (devices.status != 200 || !devices.body.contains("devices")) return false;
        for (const auto& d : devices.body["devices"])
          if (d.value("device_id", "") == "FK0001") return true;
        return false;
      },
      20s))
      << devices.raw;

  // The passkey listing comes from the key: both of its credentials.
  const Answer passkeys = call("GET", "/v1/talvenor/passkeys", operation_token("passkey:read"));
  ASSERT_EQ(passkeys.status, 200) << passkeys.raw;
  ASSERT_TRUE(passkeys.body["passkeys"].is_array()) << passkeys.raw;
  std::vector<std::string> rps;
  for (const auto& p : passkeys.body["passkeys"]) rps.push_back(p.value("rp_id", ""));
  std::sort(rps.begin(), rps.end());
  EXPECT_EQ(rps, (std::vector<std::string>{"example.invalid", "mail.invalid"})) << passkeys.raw;

  // The card is named by its reader.
  std::string card_id;
  for (const char c : card_reader_) card_id += c == ' ' ? std::string("%20") : std::string(1, c);
  const Answer certificates =
      call("GET", "/v1/talvenor/certificates?device_id=" + card_id, operation_token("certificate:read"));
  ASSERT_EQ(certificates.status, 200) << certificates.raw;
  ASSERT_EQ(certificates.body["certificates"].size(), 1u) << certificates.raw;
  const Json& cert = certificates.body["certificates"][0];
  EXPECT_EQ(cert.value("slot", ""), "9a") << certificates.raw;
  EXPECT_THAT(cert.value("subject", ""), ::testing::HasSubstr("CN=Road Card")) << certificates.raw;

  ASSERT_THAT(service_log(), ::testing::HasSubstr("QCM agent server starting"));
  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

}  // namespace
