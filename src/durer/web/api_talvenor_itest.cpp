// The device-operation routes on the agent's HTTPS server over the scripted
// wallet provider: curl with signed operation tokens, python3's json.dumps as
// the oracle of the answers, python3-websockets receiving the events.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "core/bytes.h"
#include "core/jwt.h"
#include "core/pkey.h"
#include "core/process.h"
#include "durer/web/api_events.h"
#include "durer/web/app.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/wallet/wallet_provider_fake.h"
#include "durer/web/web_server.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

using web_app::Json;

// Generated on first use and kept for the process, so the tokens of each test and the key set
// served to its application match.
const core::pkey::Key& signing_key() {
  static const core::pkey::Key key = core::pkey::generate_rsa(2048);
  return key;
}

// Only the public half is published; its kid "it" is the one token() writes in the header.
std::string key_set() {
  const auto [n, e] = core::pkey::rsa_public_components(signing_key());
  Json jwk = {{"kty", "RSA"}, {"kid", "it"}, {"n", core::base64url_encode_nopad(n)},
              {"e", core::base64url_encode_nopad(e)}};
  return Json{{"keys", Json::array({jwk})}}.dump();
}

// Signs a token valid for an hour. Empty scopes still give a "scopes" claim, holding an empty
// string, and entries of `claims` are written last, so they replace a default of the same name.
std::string token(const std::string& scopes, Json claims = Json::object()) {
  Json all = {{"sub", "alice"}, {"iss", "qcm-backend"}, {"aud", "qcm-agent"},
              {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 3600}, {"scopes", scopes}};
  for (const auto& [k, v] : claims.items()) all[k] = v;
  return core::jwt::encode(all, signing_key(), "RS256", {{"kid", "it"}});
}

// Each test gets its own scripted wallet, application and server, the server running on a thread
// of its own while the test thread starts curl or Python as a separate process. Only the directory
// with the TLS pair is shared by the suite. The application is declared before the server, so it
// is destroyed after the server that holds a raw pointer to it.
class DeviceOpsPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new talvenor::testing::TempDir("durer-device-ops");
    // One pair serves the whole suite; the certificate is both what the server presents and what
    // the peers are given as their trusted CA file, so verification stays on.
    generate_tls_pair(dir->path() / "key.pem", dir->path() / "cert.pem", static_cast<std::int64_t>(::time(nullptr)));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    set_environment_overlay({{"DURER_BACKEND_JWKS_URL", "https://keys.invalid/jwks"}});
    api_events::detail::reset_connections();
    wallet = make_fake_wallet_provider();
    ProviderFactories factories;
    // The factory hands out the fixture's own wallet, so answers a test scripts after the
    // application is built still reach the routes.
    factories.software = [w = wallet] { return std::static_pointer_cast<WalletProvider>(w); };
    application = create_app(factories);
    // This stub replaces the network fetch and ignores the URL. It runs on a server-side thread,
    // so it records the thread id and the count under the lock that the test takes before reading
    // them.
    application->state.fetch_key_set = [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mu);
      fetch_threads.insert(std::this_thread::get_id());
      ++fetches;
      return key_set();
    };
    web_server::Config config;
    config.application = application.get();
    // Port 0 lets the system pick a free port, so the real number is known only after listen().
    // Listening before the thread starts also means a peer can connect as soon as SetUp returns.
    config.port = 0;
    config.keyfile = (dir->path() / "key.pem").string();
    config.certfile = cert();
    server = std::make_unique<web_server::WebServer>(config);
    server->listen();
    port = std::to_string(server->port());
    thread = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    // The exit request must come first, or join() would wait for a loop that nobody stops; the
    // join is needed because destroying a joinable std::thread terminates the process.
    server->request_exit();
    thread.join();
    api_events::detail::reset_connections();
  }
  static std::string cert() { return (dir->path() / "cert.pem").string(); }
  std::string url(const std::string& path) const { return "https://localhost:" + port + path; }
  // Body and status, as `-w " %{http_code}"` prints them.
  std::string curl(const std::string& method, const std::string& path, const std::string& bearer,
                   const std::string& body = "") {
    // The proxy bypass keeps a proxy set in the environment from taking the localhost request.
    // Curl's limit of 10 seconds is below the 20 given to the process, so curl gives up first. The
    // write-out puts the status after the body, as in {"devices":[]} 200.
    std::vector<std::string> argv = {"curl", "-s", "--cacert", cert(), "--noproxy", "*", "--max-time", "10",
                                     "-w", " %{http_code}", "-X", method};
    if (!bearer.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + bearer});
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
    argv.push_back(url(path));
    core::ProcessResult r = core::run_process(argv, std::chrono::seconds(20));
    return r.output;
  }

  static inline talvenor::testing::TempDir* dir = nullptr;
  testing::ScopedSettingsReset reset;
  std::shared_ptr<FakeWalletProvider> wallet;
  std::shared_ptr<web_app::Application> application;
  std::unique_ptr<web_server::WebServer> server;
  std::string port;
  std::thread thread;
  std::mutex mu;  // guards fetch_threads and fetches (written on the pool)
  std::set<std::thread::id> fetch_threads;
  int fetches = 0;
};

TEST_F(DeviceOpsPeers, CurlGuardsBodiesAndTheTokenCheckOnThePool) {
  // The record leaves out most passkey fields on purpose: the listing checked further down has to
  // fill them with defaults.
  wallet->answer("list_credentials", Json::array({Json{{"id", "p1"}, {"name", "Kéy"}, {"user_id", "alice"}}}));
  wallet->answer("list_devices", Json::array());
  struct Case {
    std::string method, path, scopes, body, want;
  } cases[] = {
      {"GET", "/v1/talvenor/config", "", "",
       R"({"wallet_type":"virtual","version":"1.0.0","capabilities":["passkeys","certificates","signing"],"status":"ready"} 200)"},
      {"GET", "/v1/talvenor/passkeys", "self:passkey:read", "", R"({"detail":"Scope 'passkey:read' required"} 403)"},
      {"GET", "/v1/devices", "", "", R"({"devices":[]} 200)"},
      {"POST", "/v1/webauthn/make-credential", "webauthn:delete", "{}",
       R"({"detail":"Scope 'webauthn:create' or 'self:webauthn:create' required"} 403)"},
      {"POST", "/v1/talvenor/certificates/csr", "certificate:create",
       R"({"device_id":"d","slot":"9a","subject":{"cn":"x"}})",
       R"({"detail":[{"loc":["body","san"],"msg":"Field required","type":"missing"}]} 422)"},
      {"POST", "/v1/talvenor/certificates/csr", "certificate:create",
       R"({"device_id":"d","slot":"9a","subject":{"cn":"x"},"san":{},"key_size":"big"})",
       R"({"detail":[{"loc":["body","key_size"],"msg":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]} 422)"},
      {"POST", "/v1/webauthn/make-credential", "webauthn:create",
       R"({"rp":"x","user":{},"challenge":"c","pubKeyCredParams":[]})",
       R"({"detail":[{"loc":["body","rp"],"msg":"Input should be a valid dictionary","type":"dict_type"}]} 422)"},
      {"GET", "/v1/talvenor/certificates", "certificate:read", "",
       R"({"detail":[{"loc":["query","device_id"],"msg":"Field required","type":"missing"}]} 422)"},
  };
  // A token is sent in each case, even where the scopes are empty, so /v1/devices answers 200
  // here, while the same path without an Authorization header is refused with 401 on the next
  // line.
  for (const auto& c : cases) EXPECT_EQ(curl(c.method, c.path, token(c.scopes), c.body), c.want) << c.path;
  EXPECT_EQ(curl("GET", "/v1/devices", ""), R"({"detail":"Operation token required"} 401)");

  // The 200 body is python3's compact json.dumps of the expected record.
  const std::string listed = curl("GET", "/v1/self/passkeys", token("self:passkey:read"));
  // The expected record shows the defaults for absent keys: "unknown" for rp_id, an empty
  // created_at and null for the rest. Turning off ensure_ascii makes Python print é as raw UTF-8,
  // and the added " 200" matches curl's write-out, so the two lines compare byte for byte.
  const auto oracle = talvenor::testing::python_lines(
      "import json,sys\n"
      "e={'passkeys':[{'id':'p1','name':'K\\u00e9y','rp_id':'unknown','user_id':'alice','created_at':'',"
      "'user_name':None,'rp_name':None,'raw_id':None,'device_id':None,'device_name':None,'type':None,"
      "'source':None}]}\n"
      "print(json.dumps(e,separators=(',',':'),ensure_ascii=False)+' 200')\n",
      "");
  ASSERT_EQ(oracle.size(), 1u);
  EXPECT_EQ(listed, oracle[0]);

  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(fetches, 1);  // the first request that carried a token; the key set is kept
  EXPECT_FALSE(fetch_threads.empty());
  EXPECT_EQ(fetch_threads.count(thread.get_id()), 0u);  // never on the loop
}

TEST_F(DeviceOpsPeers, PythonWebSocketsReceivesEachMutatingRoutesEvent) {
  if (!talvenor::testing::python_has("websockets")) GTEST_SKIP() << "python3-websockets missing";
  wallet->answer("delete_credential", true);
  wallet->answer("make_credential", Json{{"id", "c1"}, {"rawId", "r1"}, {"response", Json::object()}});
  wallet->answer("create_csr", Json{{"csr_pem", "C"}, {"slot", "9a"}, {"key_reference", "k"},
                                    {"public_key_pem", "P"}, {"algorithm", "RSA2048"}});
  wallet->answer("import_certificate", Json{{"certificate_id", "i"}, {"slot", "9a"}, {"status", "imported"},
                                            {"subject", "CN=x"}, {"thumbprint", "t"}});
  // The script reads one message before the first call, so the connection is established and that
  // message is not taken for an event. It then runs the calls one at a time, waiting up to 5
  // seconds for an event after each, which ties each event to the request before it. The text
  // after the last space of curl's output is the status.
  const auto script = dir->write("events.py", R"PY(import asyncio, json, ssl, sys
import websockets
port, cafile = sys.argv[1], sys.argv[2]
calls = json.loads(sys.stdin.read())
ctx = ssl.create_default_context(cafile=cafile)
out = []
async def main():
    async with websockets.connect("wss://localhost:%s/v1/events" % port, ssl=ctx) as ws:
        await ws.recv()
        for argv in calls:
            proc = await asyncio.create_subprocess_exec(*argv, stdout=asyncio.subprocess.PIPE)
            answer, _ = await proc.communicate()
            event = json.loads(await asyncio.wait_for(ws.recv(), 5))
            out.append([event["type"], answer.decode().rsplit(" ", 1)[-1]])
asyncio.run(main())
print(json.dumps(out))
)PY");
  // Only builds the argument list; the Python script runs it, so that each request is made while
  // its socket is open.
  auto call = [&](const std::string& method, const std::string& path, const std::string& scopes,
                  const std::string& body) {
    Json argv = {"curl", "-s", "--cacert", cert(), "--noproxy", "*", "--max-time", "10", "-w", " %{http_code}",
                 "-X", method, "-H", "Authorization: Bearer " + token(scopes, {{"upn", "x"}})};
    if (!body.empty()) {
      for (const char* a : {"-H", "Content-Type: application/json", "--data"}) argv.push_back(a);
      argv.push_back(body);
    }
    argv.push_back(url(path));
    return argv;
  };
  const Json calls = Json::array({
      call("DELETE", "/v1/talvenor/passkeys/p1", "passkey:delete", ""),
      call("POST", "/v1/webauthn/make-credential", "webauthn:create",
           R"({"rp":{"id":"rp"},"user":{"id":"u"},"challenge":"c","pubKeyCredParams":[]})"),
      call("POST", "/v1/talvenor/certificates/csr", "certificate:create",
           R"({"device_id":"d","slot":"9a","subject":{"cn":"x"},"san":{}})"),
      call("POST", "/v1/talvenor/certificates/import", "certificate:import",
           R"({"device_id":"d","slot":"9a","certificate":"PEM"})"),
      call("DELETE", "/v1/talvenor/certificates/9a?device_id=d", "certificate:delete", ""),
  });
  core::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  options.input = calls.dump();
  // Standard output has to hold nothing but the JSON line parsed below, so error text is collected
  // apart and shown if the script fails.
  options.separate_error = true;
  auto r = core::run_process({"/usr/bin/python3", script.string(), port, cert()}, options);
  ASSERT_TRUE(r.ok()) << r.output << r.error_output;
  // Comparing parsed values ignores whitespace but not order: the events must arrive in the
  // sequence of the calls, one for each, with a 200 beside it.
  EXPECT_EQ(Json::parse(r.output), Json::parse(R"([["passkey.deleted","200"],["passkey.created","200"],
      ["certificate.csr_generated","200"],["certificate.imported","200"],["certificate.deleted","200"]])"))
      << r.output;
}

}  // namespace
}  // namespace talvenor::durer
