// The local HTTPS service as the console meets it: Chromium headless, with a
// profile whose private NSS database trusts the tests' CA and nothing else,
// loads the console's page from a loopback server of its own origin and
// drives the service of the simulated machine (a FIDO key with a PIN in its
// scenario, a PIV card in a real pcscd): information, a session the user
// allows on the consent page, the passkeys and the card's certificates, and
// an event on the WebSocket. The same page served from another origin gets
// nothing it can read. The consent page's bytes, as the browser got them,
// are those curl fetches and the fixed text the page is made of; a picture
// of it is left in the output folder.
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
#include "core/x509.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/chromium_peer.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_card.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using talvenor::testing::ChromiumPeer;
using ::testing::HasSubstr;

const fs::path kHooksBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceTestHooks";
constexpr const char* kKeyPin = "4682";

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
  const Json jwk = {{"kty", "RSA"}, {"kid", "browser"}, {"n", talvenor::core::base64url_encode_nopad(n)},
                    {"e", talvenor::core::base64url_encode_nopad(e)}};
  return Json{{"keys", Json::array({jwk})}}.dump();
}

std::string operation_token(const std::string& scopes) {
  const Json claims = {{"sub", "alice"},
                       {"iss", "qcm-backend"},
                       {"aud", "qcm-agent"},
                       {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 3600},
                       {"scopes", scopes}};
  return talvenor::core::jwt::encode(claims, backend_key(), "RS256", {{"kid", "browser"}});
}

// The two consent pages, line by line as the service's own design lays them
// out: each line's indent, then its text; no final line feed.
std::string page_of(const std::vector<std::pair<int, std::string>>& lines, int closing_indent) {
  std::string out;
  for (const auto& [indent, text] : lines) out += std::string(indent, ' ') + text + "\n";
  return out + std::string(closing_indent, ' ');
}

std::string prompt_page(const std::string& sid) {
  const std::string target = "/v1/consent?session_id=" + sid;
  return page_of({{0, ""},
                  {4, "<html><body>"},
                  {6, "<h2>Allow origin to use Durer?</h2>"},
                  {6, "<p>Session: " + sid + "</p>"},
                  {6, "<a href=\"" + target + "&action=allow\">Allow</a>"},
                  {6, "&nbsp;|&nbsp;"},
                  {6, "<a href=\"" + target + "&action=deny\">Deny</a>"},
                  {4, "</body></html>"}},
                 4);
}

std::string result_page(const std::string& sid, bool granted) {
  return page_of({{0, ""},
                  {8, "<html><body>"},
                  {8, std::string("<h2>Consent ") + (granted ? "granted" : "denied") + "</h2>"},
                  {8, "<p>Session: " + sid + "</p>"},
                  {8, "</body></html>"}},
                 8);
}

// The console's page. Both page servers serve it; which origin it runs in
// is what the service judges.
constexpr const char* kConsolePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Console</title></head><body>
<h1>Console</h1>
<script>
async function answer(r) {
  const text = await r.text();
  let body = null;
  try { body = JSON.parse(text); } catch (e) {}
  return {status: r.status, body};
}
async function call(url, init) {
  try { return await answer(await fetch(url, init)); } catch (e) { return {refused: String(e)}; }
}
function post(body, type) {
  return {method: 'POST', headers: {'Content-Type': type || 'application/json'}, body: JSON.stringify(body)};
}
function bearer(token) { return {headers: {'Authorization': 'Bearer ' + token}}; }

// Opens the events socket, asks for a test notice once greeted, and ends
// with the first agent event, a close, or the time limit.
function oneEvent(api, ws) {
  return new Promise((resolve) => {
    const seen = [];
    let opened = false;
    let finished = false;
    const socket = new WebSocket(ws + '/v1/events');
    const done = (how) => {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      try { socket.close(); } catch (e) {}
      resolve(Object.assign({opened, seen}, how));
    };
    const timer = setTimeout(() => done({timedOut: true}), 10000);
    socket.onopen = () => { opened = true; };
    socket.onmessage = async (m) => {
      let e;
      try { e = JSON.parse(m.data); } catch (x) { e = {unparsed: m.data}; }
      seen.push(e);
      if (e.type === 'connected') {
        const q = '?severity=warning&message=' + encodeURIComponent('from the console page');
        seen.push({trigger: await call(api + '/v1/test-error' + q, {method: 'POST'})});
      }
      if (e.type === 'durer.error') done({});
    };
    socket.onclose = (c) => done({closed: c.code});
  });
}

async function startSession(api) {
  return {
    info: await call(api + '/v1/info'),
    start: await call(api + '/v1/session/start', post({origin: location.origin, user_agent: navigator.userAgent})),
  };
}

async function useSession(api, ws, sid, tokens, cardId) {
  const out = {};
  out.before = await call(api + '/v1/session/' + sid);
  out.finish = await call(api + '/v1/session/finish', post({session_id: sid, consent_granted: true}));
  out.after = await call(api + '/v1/session/' + sid);
  out.passkeys = await call(api + '/v1/talvenor/passkeys', bearer(tokens.passkeys));
  out.certificates = await call(api + '/v1/talvenor/certificates?device_id=' + encodeURIComponent(cardId),
                                bearer(tokens.certificates));
  out.event = await oneEvent(api, ws);
  return out;
}

async function trySession(api, ws, sid, console) {
  return {
    info: await call(api + '/v1/info'),
    startJson: await call(api + '/v1/session/start', post({origin: console})),
    startPlain: await call(api + '/v1/session/start', post({origin: console}, 'text/plain')),
    record: await call(api + '/v1/session/' + sid),
    event: await oneEvent(api, ws),
  };
}
</script>
</body></html>
)";

class LocalHttpsInABrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHooksBinary)) << kHooksBinary;
    if (!ChromiumPeer::available()) GTEST_SKIP() << "chromium or certutil is not installed";
    if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!talvenor::testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    logind_ = std::make_unique<talvenor::testing::LogindPeer>();
    logind_->add_session("2", "user", "user", "active", false, 1700000000000000);
    logind_->set_active("2");
    logind_->serve();
    pcscd_ = talvenor::testing::start_piv_reader();
    card_ = std::make_unique<talvenor::testing::PivCard>(pcscd_->vpcd_port());
    const auto der = talvenor::testing::make_certificate("/CN=Browser Card/O=Talvenor Tests");
    card_->script().set_object(talvenor::testing::kPivAuthCertTag, talvenor::testing::piv_certificate_object(der));
    card_->script().set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid());
    ASSERT_TRUE(card_->insert());
    card_reader_ = talvenor::testing::wait_for_card_reader();
    ASSERT_FALSE(card_reader_.empty());

    const auto& pki = talvenor::testing::TestPki::shared();
    const talvenor::testing::TlsServerFiles tls{pki.server_cert.string(), pki.server_key.string()};
    key_set_server_ = std::make_unique<talvenor::testing::BeastHttpServer>(tls);
    key_set_server_->set_handler([](const talvenor::testing::HttpExchange& x) {
      if (x.target != "/jwks") return talvenor::testing::HttpReply{404, {}, "{}"};
      return talvenor::testing::HttpReply{200, {{"Content-Type", "application/json"}}, backend_key_set()};
    });
    const auto page = [](const talvenor::testing::HttpExchange& x) {
      if (x.target != "/console.html") return talvenor::testing::HttpReply{404, {}, "not here"};
      return talvenor::testing::HttpReply{200, {{"Content-Type", "text/html; charset=utf-8"}}, kConsolePage};
    };
    console_page_ = std::make_unique<talvenor::testing::BeastHttpServer>(tls);
    console_page_->set_handler(page);
    other_page_ = std::make_unique<talvenor::testing::BeastHttpServer>(tls);
    other_page_->set_handler(page);

    static int runs = 0;
    dir_ = fs::path(::testing::TempDir()) / ("tvbrowser_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
    fs::remove_all(dir_);
    for (const char* d : {"ProgramData", "pipes", "ca/local", "bin", "browser"}) fs::create_directories(dir_ / d);
    fs::create_symlink(fs::path(TALVENOR_SOURCE_DIR) / "tests/fixtures/update_ca_wrapper",
                       dir_ / "bin" / "update-ca-certificates");
    const talvenor::testing::PkiCert tests_ca{"", read_file(pki.ca_cert), read_file(pki.dir / "ca.key")};
    const talvenor::testing::PkiCert service = talvenor::testing::issue_certificate(
        {.subject = "/CN=localhost",
         .issuer = &tests_ca,
         .extensions = "basicConstraints=critical,CA:false\nsubjectAltName=DNS:localhost,IP:127.0.0.1"});
    std::ofstream(dir_ / "service.pem") << service.pem;
    std::ofstream(dir_ / "service.key") << service.key_pem;
    fs::permissions(dir_ / "service.key", fs::perms::owner_read | fs::perms::owner_write);
    console_ = std::make_unique<talvenor::testing::ConsoleStub>();
    port_ = talvenor::testing::free_loopback_port();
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
        // The service serves a certificate of the tests' CA for localhost alone (root trusts
        // no local service certificate that names another host), which the browser trusts
        // through that CA.
        {"DURER_SSL_CERTFILE", (dir_ / "service.pem").string()},
        {"DURER_SSL_KEYFILE", (dir_ / "service.key").string()},
        {"DURER_ALLOWED_ORIGINS", Json::array({console_origin()}).dump()},
        {"DURER_BACKEND_JWKS_URL", key_set_server_->base_url() + "/jwks"},
        {"DURER_HARDWARE_PIN", kKeyPin},
        {"GNUTLS_NO_IMPLICIT_INIT", "1"},
    };
  }

  void TearDown() override {
    browser_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait_exit(20s) < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (HasFailure()) {
      std::cerr << "---- agent output\n"
                << read_file(dir_ / "output.txt") << "---- service.log\n"
                << service_log() << "---- browser\n"
                << read_file(dir_ / "browser" / "browser_output.txt");
    } else if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
    if (card_) card_->pull();
  }

  std::string console_origin() const { return "https://localhost:" + std::to_string(console_page_->port()); }
  std::string other_origin() const { return "https://localhost:" + std::to_string(other_page_->port()); }
  std::string api() const { return "https://localhost:" + std::to_string(port_); }
  std::string ws() const { return "wss://localhost:" + std::to_string(port_); }

  // The folder a run's pictures are left in: the one TALVENOR_TEST_OUTPUT_DIR
  // names, else the test's own folder (gone with it when the test passes).
  fs::path output_folder() const {
    const char* named = std::getenv("TALVENOR_TEST_OUTPUT_DIR");
    const fs::path out = named != nullptr && *named != '\0' ? fs::path(named) / "browser" : dir_ / "browser";
    fs::create_directories(out);
    return out;
  }

  void start() {
    std::ofstream(dir_ / "scenario.json") << Json{
        {"fido_keys",
         Json::array({{{"serial", "FK0001"},
                       {"pin", kKeyPin},
                       {"credentials", Json::array({{{"rp", "example.invalid"}, {"user", "ada"}},
                                                    {{"rp", "mail.invalid"}, {"user", "ada"}}})}}})}};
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

  // curl as a second client: the body exactly as served, and the status.
  std::pair<int, std::string> curl(const std::string& target, const std::string& origin = "",
                                   const std::string& bearer = "") {
    const auto& pki = talvenor::testing::TestPki::shared();
    const std::string body_file = (dir_ / "curl_body").string();
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", "15", "--cacert",
                                     pki.ca_cert.string(), "-o", body_file, "-w", "%{http_code}"};
    if (!origin.empty()) argv.insert(argv.end(), {"-H", "Origin: " + origin});
    if (!bearer.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
    argv.push_back(api() + target);
    const auto r = talvenor::core::run_process(argv, 20s);
    return {r.ok() ? std::atoi(r.output.c_str()) : 0, read_file(body_file)};
  }

  std::string service_log() const {
    const fs::path folder = dir_ / "ProgramData" / "TalvenorDurer";
    return read_file(folder / "service.log") + read_file(folder / "MyService.log");
  }

  // ERROR (and CRITICAL) lines of the agent's log, less those of peers the
  // machine has not got.
  std::vector<std::string> unexpected_errors() const {
    static const std::vector<std::string> kNoPeer = {
        "releases.talvenor.invalid", "Failed to load update database", "pwm.talvenor.invalid",
        "listing smart-card readers failed: 0x8010001D", "Failed to get smartcard readers"};
    std::vector<std::string> out;
    std::istringstream in(service_log() + "\n" + read_file(dir_ / "output.txt"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" - ERROR - ") == std::string::npos && line.find(" - CRITICAL - ") == std::string::npos) continue;
      if (std::none_of(kNoPeer.begin(), kNoPeer.end(), [&](const std::string& c) { return line.find(c) != std::string::npos; }))
        out.push_back(line);
    }
    return out;
  }

  // The page's own script, run in it; its answer as JSON.
  Json run(const std::string& call) { return browser_->evaluate(call, 30s); }

  std::unique_ptr<talvenor::testing::LogindPeer> logind_;
  std::unique_ptr<talvenor::testing::PcscdPeer> pcscd_;
  std::unique_ptr<talvenor::testing::PivCard> card_;
  std::string card_reader_;
  std::unique_ptr<talvenor::testing::BeastHttpServer> key_set_server_;
  std::unique_ptr<talvenor::testing::BeastHttpServer> console_page_;
  std::unique_ptr<talvenor::testing::BeastHttpServer> other_page_;
  std::unique_ptr<talvenor::testing::ConsoleStub> console_;
  std::unique_ptr<ChromiumPeer> browser_;
  fs::path dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

TEST_F(LocalHttpsInABrowser, TheConsolesOriginDrivesTheServiceAndAnotherOriginReadsNothing) {
  start();
  ASSERT_TRUE(eventually([&] { return curl("/v1/info").first == 200; }, 40s)) << read_file(dir_ / "output.txt");
  // The FIDO key is a device of the wallet before the page asks for its passkeys.
  ASSERT_TRUE(eventually(
      [&] {
        const auto [status, body] = curl("/v1/devices", "", operation_token("device:read"));
        return status == 200 && body.find("FK0001") != std::string::npos;
      },
      20s));

  browser_ = std::make_unique<ChromiumPeer>(ChromiumPeer::Options{
      .folder = dir_ / "browser", .trusted_ca_files = {talvenor::testing::TestPki::shared().ca_cert}});
  const std::string args = "'" + api() + "', '" + ws() + "'";

  // The profile's trust is the tests' CA alone: a server for localhost whose
  // certificate no trusted CA signed is refused.
  const auto stranger = talvenor::testing::make_keyed_certificate(
      {.subject = "/CN=localhost", .subject_alt_name = "DNS:localhost,IP:127.0.0.1"});
  std::ofstream(dir_ / "stranger.pem")
      << talvenor::core::x509::from_der(std::string(stranger.der.begin(), stranger.der.end())).pem();
  std::ofstream(dir_ / "stranger.key") << stranger.key_pem;
  {
    talvenor::testing::BeastHttpServer untrusted(
        talvenor::testing::TlsServerFiles{(dir_ / "stranger.pem").string(), (dir_ / "stranger.key").string()});
    try {
      browser_->navigate("https://localhost:" + std::to_string(untrusted.port()) + "/console.html");
      ADD_FAILURE() << "a page under an untrusted certificate loaded";
    } catch (const talvenor::testing::ChromiumError& e) {
      EXPECT_THAT(e.what(), HasSubstr("ERR_CERT_AUTHORITY_INVALID"));
    }
    EXPECT_EQ(untrusted.request_count(), 0u);
  }

  // The console's page: information and a new session.
  ASSERT_EQ(browser_->navigate(console_origin() + "/console.html"), 200);
  const Json started = run("startSession('" + api() + "')");
  ASSERT_EQ(started["info"].value("status", 0), 200) << started.dump();
  EXPECT_EQ(started["info"]["body"].value("status", ""), "running") << started.dump();
  EXPECT_EQ(started["info"]["body"]["capabilities"],
            Json::array({"webauthn", "talvenor_wallet", "session_management", "device_operations"}));
  ASSERT_EQ(started["start"].value("status", 0), 200) << started.dump();
  const std::string sid = started["start"]["body"].value("session_id", "");
  ASSERT_EQ(sid.size(), 36u) << started.dump();
  EXPECT_EQ(started["start"]["body"].value("consent_url", ""),
            "https://localhost:17620/v1/consent?session_id=" + sid);

  // The consent page the user sees, on this run's port: rendered, with the
  // bytes curl gets and the page's fixed text, then allowed by its link.
  const std::string consent_target = "/v1/consent?session_id=" + sid;
  ASSERT_EQ(browser_->navigate(api() + consent_target), 200);
  const std::string rendered_bytes = browser_->document_bytes();
  const auto [curl_status, curl_bytes] = curl(consent_target);
  EXPECT_EQ(curl_status, 200);
  EXPECT_EQ(rendered_bytes, curl_bytes);
  EXPECT_EQ(rendered_bytes, prompt_page(sid));
  const Json shown = run(
      "({heading: document.querySelector('h2').textContent, text: document.body.innerText,"
      " links: [...document.links].map(a => [a.textContent, a.getAttribute('href')]),"
      " type: document.contentType})");
  EXPECT_EQ(shown.value("heading", ""), "Allow origin to use Durer?");
  EXPECT_EQ(shown.value("type", ""), "text/html");
  EXPECT_THAT(shown.value("text", ""), HasSubstr("Session: " + sid));
  EXPECT_EQ(shown["links"], Json::array({Json::array({"Allow", consent_target + "&action=allow"}),
                                         Json::array({"Deny", consent_target + "&action=deny"})}));
  const std::vector<std::uint8_t> png = browser_->screenshot_png();
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const fs::path picture = output_folder() / "consent_prompt.png";
  std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                 static_cast<std::streamsize>(png.size()));
  std::cout << "consent page picture: " << picture << "\n";

  // The user allows: the result page, and the record changed by it.
  ASSERT_EQ(browser_->click("a[href$='action=allow']"), 200);
  EXPECT_EQ(browser_->document_url(), api() + consent_target + "&action=allow");
  EXPECT_EQ(browser_->document_bytes(), result_page(sid, true));

  // Back on the console's page: the session as the user left it, finished,
  // then the key's passkeys, the card's certificates and an event.
  ASSERT_EQ(browser_->navigate(console_origin() + "/console.html"), 200);
  const Json tokens = {{"passkeys", operation_token("passkey:read")},
                       {"certificates", operation_token("certificate:read")}};
  const Json used =
      run("useSession(" + args + ", '" + sid + "', " + tokens.dump() + ", " + Json(card_reader_).dump() + ")");
  EXPECT_EQ(used["before"]["body"].value("consent_granted", false), true) << used.dump();
  EXPECT_EQ(used["before"]["body"].value("origin", ""), console_origin()) << used.dump();
  EXPECT_EQ(used["finish"]["body"].value("success", false), true) << used.dump();
  EXPECT_EQ(used["after"]["body"].value("consent_granted", false), true) << used.dump();

  ASSERT_EQ(used["passkeys"].value("status", 0), 200) << used.dump();
  std::vector<std::string> rps;
  for (const auto& p : used["passkeys"]["body"]["passkeys"]) rps.push_back(p.value("rp_id", p.dump()));
  EXPECT_THAT(rps, ::testing::UnorderedElementsAre("example.invalid", "mail.invalid")) << used["passkeys"].dump();

  ASSERT_EQ(used["certificates"].value("status", 0), 200) << used.dump();
  ASSERT_EQ(used["certificates"]["body"]["certificates"].size(), 1u) << used.dump();
  const Json& cert = used["certificates"]["body"]["certificates"][0];
  EXPECT_EQ(cert.value("slot", ""), "9a");
  EXPECT_THAT(cert.value("subject", ""), HasSubstr("CN=Browser Card"));

  const Json& event = used["event"];
  ASSERT_EQ(event.value("opened", false), true) << event.dump();
  ASSERT_FALSE(event.contains("timedOut")) << event.dump();
  ASSERT_GE(event["seen"].size(), 2u) << event.dump();
  EXPECT_EQ(event["seen"][0].value("type", ""), "connected") << event.dump();
  const Json& notice = event["seen"].back();
  EXPECT_EQ(notice.value("type", ""), "durer.error") << event.dump();
  EXPECT_EQ(notice["data"].value("severity", ""), "warning") << event.dump();
  EXPECT_EQ(notice["data"].value("message", ""), "from the console page") << event.dump();

  // The same page from another origin: every answer is kept from it, the
  // session is not started for it and the events socket is refused.
  ASSERT_EQ(browser_->navigate(other_origin() + "/console.html"), 200);
  const Json other = run("trySession(" + args + ", '" + sid + "', '" + console_origin() + "')");
  for (const char* what : {"info", "startJson", "startPlain", "record"}) {
    EXPECT_TRUE(other[what].contains("refused")) << what << ": " << other[what].dump();
    EXPECT_FALSE(other[what].contains("body")) << what << ": " << other[what].dump();
  }
  EXPECT_EQ(other["event"].value("opened", true), false) << other.dump();
  EXPECT_EQ(other["event"]["seen"], Json::array()) << other.dump();
  EXPECT_FALSE(other["event"].contains("timedOut")) << other.dump();
  // The service itself refuses the other origin before any route runs (the
  // session start included), not only the browser keeping the answers from
  // the page; without an Origin it still answers: the service is not down.
  EXPECT_EQ(curl("/v1/info", other_origin()), std::make_pair(403, std::string(R"({"detail":"Origin not allowed"})")));
  EXPECT_EQ(curl("/v1/info").first, 200);

  // A browser leaves its sockets as browsers do; none of it is an error.
  browser_.reset();
  EXPECT_THAT(unexpected_errors(), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}


// The service's own certificate (self-signed, no basicConstraints, a
// critical EKU), as a Linux user trusts it per the README: Chromium reads its
// NSS database, not the system bundle the trust install writes, and takes the
// certificate as a trusted peer ("P,,"), while as a CA ("C,,") it refuses it.
TEST_F(LocalHttpsInABrowser, TheServicesOwnCertificateTrustedAsAPeerIsAccepted) {
  env_.erase("DURER_SSL_CERTFILE");
  env_.erase("DURER_SSL_KEYFILE");
  start();
  const fs::path own = dir_ / "ProgramData" / "TalvenorDurer" / "qcm" / "cert.pem";
  ASSERT_TRUE(eventually(
      [&] {
        if (!fs::exists(own)) return false;
        const auto r = talvenor::core::run_process(
            {"curl", "-sS", "--noproxy", "*", "--max-time", "5", "--cacert", own.string(), api() + "/v1/info"}, 10s);
        return r.ok() && r.output.find("running") != std::string::npos;
      },
      40s))
      << read_file(dir_ / "output.txt");
  {
    ChromiumPeer as_ca(ChromiumPeer::Options{.folder = dir_ / "browser_ca", .trusted_ca_files = {own}});
    try {
      as_ca.navigate(api() + "/v1/info");
      ADD_FAILURE() << "the service's certificate passed as a CA";
    } catch (const talvenor::testing::ChromiumError& e) {
      EXPECT_THAT(e.what(), HasSubstr("ERR_CERT"));
    }
  }
  browser_ = std::make_unique<ChromiumPeer>(
      ChromiumPeer::Options{.folder = dir_ / "browser", .trusted_peer_files = {own}});
  ASSERT_EQ(browser_->navigate(api() + "/v1/info"), 200) << browser_->output();
  EXPECT_NE(browser_->document_bytes().find("\"status\":\"running\""), std::string::npos);
}
}  // namespace
