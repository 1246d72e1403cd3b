// Operation token verification: with the key set fetched over loopback TLS
// against one plain GET of the same document plus one bare RS256 verify
// (bound 1.2x), and with the fetch replaced against the bare verify (1.5x).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "core/bytes.h"
#include "core/http_client.h"
#include "core/pkey.h"
#include "core/transport_guard_fake.h"
#include "durer/web/auth.h"
#include "durer/config.h"
#include "durer/web/error_broadcaster.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/console_trust.h"
#include "tests/fixtures/http_peers.h"

namespace {

using talvenor::durer::auth::Json;
namespace auth = talvenor::durer::auth;
namespace core = talvenor::core;

// One RSA key backs everything here: its public half is published as the key set and its private
// half signs the token, so verification can succeed. The parts are also kept separately, so the
// yardstick can check the signature without parsing a token.
struct Rig {
  core::pkey::Key key = core::pkey::generate_rsa(2048);
  std::string key_set;
  std::string token;
  std::string signing_input;
  std::string signature;
  Rig() {
    const auto [n, e] = core::pkey::rsa_public_components(key);
    // The kid in this entry matches the one in the token header, which ties the token to its key.
    // JWK wants the modulus and exponent as unpadded base64url.
    key_set = Json{{"keys", Json::array({Json{{"kty", "RSA"},
                                              {"kid", "k1"},
                                              {"n", core::base64url_encode_nopad(n)},
                                              {"e", core::base64url_encode_nopad(e)}}})}}
                  .dump();
    const Json header = {{"alg", "RS256"}, {"kid", "k1"}};
    const Json claims = {{"sub", "alice"}, {"iss", "qcm-backend"}, {"aud", "qcm-agent"}, {"scopes", "a b"}};
    // The signature covers exactly this encoded text, header, dot and claims, not the JSON itself.
    // The raw signature is kept for bare_verify, while the token carries it encoded.
    signing_input = core::base64url_encode_nopad(header.dump()) + "." + core::base64url_encode_nopad(claims.dump());
    signature = core::pkey::sign(key, signing_input);
    token = signing_input + "." + core::base64url_encode_nopad(signature);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// RS256 is RSA with PKCS#1 v1.5 padding, the EVP default for RSA keys, over SHA-256. Only a return
// of 1 means a match, so anything else aborts rather than timing a failed check.
void bare_verify(const Rig& r) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, r.key.get());
  const int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(r.signature.data()), r.signature.size(),
                                  reinterpret_cast<const unsigned char*>(r.signing_input.data()),
                                  r.signing_input.size());
  EVP_MD_CTX_free(ctx);
  if (ok != 1) std::abort();
}

void BM_BareVerify(benchmark::State& state) {
  for (auto _ : state) bare_verify(rig());
}
BENCHMARK(BM_BareVerify);

void BM_VerifyFetchReplaced(benchmark::State& state) {
  auth::AuthOptions options;
  // Ignores the requested address and returns the key set from memory, which takes the network out
  // of the measurement.
  options.fetch_key_set = [](const std::string&) { return rig().key_set; };
  // A new token object is built on each pass, so no result held in an earlier object can be
  // reused.
  for (auto _ : state) {
    auth::OperationToken t(rig().token, options);
    benchmark::DoNotOptimize(t.payload());
  }
}
BENCHMARK(BM_VerifyFetchReplaced);

struct TlsRig {
  talvenor::testing::LoopbackConsoleTrust trust;
  talvenor::testing::BeastHttpServer server{talvenor::testing::TlsServerFiles{
      talvenor::testing::TestPki::shared().server_cert.string(), talvenor::testing::TestPki::shared().server_key.string()}};
  TlsRig() {
    server.set_handler([](const talvenor::testing::HttpExchange&) {
      return talvenor::testing::HttpReply{200, {{"Content-Type", "application/json"}}, rig().key_set};
    });
    // The server must already be up, since its base URL goes into the overlay. The settings memo
    // is reset afterwards, so the next read picks up the new address instead of remembered
    // settings.
    talvenor::durer::set_environment_overlay({{"DURER_BACKEND_JWKS_URL", server.base_url() + "/jwks"}});
    talvenor::durer::detail::reset_settings_memo();
  }
};

void BM_GetPlusBareVerify(benchmark::State& state) {
  TlsRig tls;
  core::http::RequestOptions o;
  o.allow_redirects = false;
  o.timeout = core::http::Seconds(5);
  for (auto _ : state) {
    auto r = core::http::get(std::make_shared<core::RecordingTransportGuard>(), tls.server.base_url() + "/jwks", o);
    benchmark::DoNotOptimize(r.content);
    bare_verify(rig());
  }
}
// Wall time is used because much of a request is spent waiting on the loopback server, which this
// thread's CPU time would miss.
BENCHMARK(BM_GetPlusBareVerify)->UseRealTime();

void BM_VerifyOverTls(benchmark::State& state) {
  TlsRig tls;
  for (auto _ : state) {
    // No fetch is supplied here, unlike in BM_VerifyFetchReplaced, so the key set comes from the
    // address set by TlsRig.
    auth::OperationToken t(rig().token);
    benchmark::DoNotOptimize(t.payload());
  }
  // Runs after the timed loop, so pending broadcaster state does not carry over into whatever runs
  // next in the process.
  talvenor::durer::error_broadcaster::detail::reset_pending();
}
BENCHMARK(BM_VerifyOverTls)->UseRealTime();

}  // namespace
