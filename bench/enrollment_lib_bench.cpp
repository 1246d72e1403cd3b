// The enrollment library's checks against their cost floors, same run:
// verify_self_signed_proof against d2i of the leaf plus one P-256 verify;
// verify_api_token against a bare ECDSA verify; sign_challenge and
// verify_challenge_signature against bare EVP_DigestSign / EVP_DigestVerify
// of the same message.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "cloud/enrollment_lib_challenge.h"
#include "cloud/enrollment_lib_crypto.h"
#include "cloud/enrollment_lib_proofs.h"
#include "cloud/enrollment_lib_tokens.h"
#include "core/bytes.h"
#include "core/pkey.h"

namespace {

using namespace talvenor::cloud::enrollment_lib;
namespace pkey = talvenor::core::pkey;
constexpr std::int64_t T = 1700000000;

struct Setup {
  crypto::IdentityKeypair pair = crypto::generate_identity_keypair();
  talvenor::core::x509::Certificate cert = proofs::build_self_signed_cert(pair.private_key, "PC01");
  std::string cert_der = cert.der();
  std::string proof = proofs::create_self_signed_proof(pair.private_key, cert, "PC01", T);
  std::string token = tokens::mint_api_token(pair.private_key, "m1", "o", {"a"}, "qdm", "agents", "k1", 900, T).first;
  std::string nonce = std::string(32, 'n');
  std::string message = challenge::message_to_sign(nonce);
  std::string challenge_sig = challenge::sign_challenge(pair.private_key, nonce);
  std::string der_sig = pkey::sign(pair.private_key, message);
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_VerifySelfSignedProof(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(proofs::verify_self_signed_proof(s.proof, 300, T));
}
BENCHMARK(BM_VerifySelfSignedProof);

void BM_ProofFloor(benchmark::State& state) {
  auto& s = setup();
  const std::string signing_input = s.proof.substr(0, s.proof.rfind('.'));
  const auto raw = talvenor::core::base64url_decode(s.proof.substr(s.proof.rfind('.') + 1));
  const std::string der = pkey::ecdsa_raw_to_der(s.pair.public_key, *raw);
  for (auto _ : state) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.cert_der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.cert_der.size()));
    benchmark::DoNotOptimize(pkey::verify(pkey::Key(X509_get_pubkey(x)), signing_input, der));
    X509_free(x);
  }
}
BENCHMARK(BM_ProofFloor);

void BM_VerifyApiToken(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(tokens::verify_api_token(s.pair.public_key, s.token, {"qdm", "agents", T}));
}
BENCHMARK(BM_VerifyApiToken);

void BM_BareEcdsaVerify(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(pkey::verify(s.pair.public_key, s.message, s.der_sig));
}
BENCHMARK(BM_BareEcdsaVerify);

void BM_SignChallenge(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(challenge::sign_challenge(s.pair.private_key, s.nonce));
}
BENCHMARK(BM_SignChallenge);

void BM_BareDigestSign(benchmark::State& state) {
  auto& s = setup();
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, s.pair.private_key.get());
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(s.message.data()), s.message.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareDigestSign);

void BM_VerifyChallengeSignature(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) challenge::verify_challenge_signature(s.pair.public_key, s.nonce, s.challenge_sig);
}
BENCHMARK(BM_VerifyChallengeSignature);

void BM_BareDigestVerify(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, s.pair.public_key.get());
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(s.der_sig.data()),
                                              s.der_sig.size(),
                                              reinterpret_cast<const unsigned char*>(s.message.data()),
                                              s.message.size()));
    EVP_MD_CTX_free(ctx);
  }
}
BENCHMARK(BM_BareDigestVerify);

}  // namespace
