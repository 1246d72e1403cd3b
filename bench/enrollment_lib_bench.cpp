// The enrollment library's checks against their cost floors, same run:
// verify_self_signed_proof against d2i of the leaf plus one P-256 verify;
// verify_api_token against a bare ECDSA verify; sign_challenge and
// verify_challenge_signature against bare EVP_DigestSign / EVP_DigestVerify
// of the same message; the chain check's worst case (100 roots, the right one
// last, 14 intermediates in reverse order) against the same X509_verify calls.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "cloud/enrollment/enrollment_lib_ca_trust.h"
#include "core/x509.h"
#include "tests/fixtures/openssl_certs.h"

#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "cloud/enrollment/enrollment_lib_proofs.h"
#include "cloud/enrollment/enrollment_lib_tokens.h"
#include "core/bytes.h"
#include "core/pkey.h"

namespace {

using namespace talvenor::cloud::enrollment_lib;
namespace pkey = talvenor::core::pkey;
// One fixed time for making and checking both proof and token, so their age does not depend on
// when the benchmark runs.
constexpr std::int64_t T = 1700000000;

// Declaration order is the build order and must be kept: the certificate, proof and token need the
// pair, the proof also needs the certificate, and der_sig needs the message, which needs the
// nonce.
struct Setup {
  crypto::IdentityKeypair pair = crypto::generate_identity_keypair();
  talvenor::core::x509::Certificate cert = proofs::build_self_signed_cert(pair.private_key, "PC01");
  std::string cert_der = cert.der();
  std::string proof = proofs::create_self_signed_proof(pair.private_key, cert, "PC01", T);
  std::string token = tokens::mint_api_token(pair.private_key, "m1", "o", {"a"}, "qdm", "agents", "k1", 900, T).first;
  std::string nonce = std::string(32, 'n');
  // The exact bytes sign_challenge signs for this nonce, so the bare sign and verify benchmarks
  // work on the same message.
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
  // The last dot splits the proof: for "h.p.s" the signed part is "h.p" and the signature is "s".
  const std::string signing_input = s.proof.substr(0, s.proof.rfind('.'));
  const auto raw = talvenor::core::base64url_decode(s.proof.substr(s.proof.rfind('.') + 1));
  // The token form carries the raw signature while pkey::verify is given DER here. Converting
  // once, before the loop, keeps that step out of the floor.
  const std::string der = pkey::ecdsa_raw_to_der(s.pair.public_key, *raw);
  for (auto _ : state) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so each iteration starts with
    // a fresh one. A pointer kept outside the loop would stand at the end of the buffer on the
    // second pass.
    const auto* p = reinterpret_cast<const unsigned char*>(s.cert_der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.cert_der.size()));
    // X509_get_pubkey returns a reference of its own, which goes to the Key, while the certificate
    // is freed by hand below.
    benchmark::DoNotOptimize(pkey::verify(pkey::Key(X509_get_pubkey(x)), signing_input, der));
    X509_free(x);
  }
}
BENCHMARK(BM_ProofFloor);

void BM_VerifyApiToken(benchmark::State& state) {
  auto& s = setup();
  // The two names and the time are the ones the token was minted with in Setup.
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
  // A DER signature from a P-256 key takes at most 72 bytes, so it fits.
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestSign reads len as the room in the buffer and overwrites it with the signature's
    // length. Without setting it again, the next iteration would announce a smaller buffer than
    // there is.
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
    // The signature comes first and the message second, the reverse of the order in pkey::verify
    // above.
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(s.der_sig.data()),
                                              s.der_sig.size(),
                                              reinterpret_cast<const unsigned char*>(s.message.data()),
                                              s.message.size()));
    EVP_MD_CTX_free(ctx);
  }
}
BENCHMARK(BM_BareDigestVerify);

struct Chain {
  std::vector<std::string> chain_ders;  // leaf, then i1 (under the root) .. i14 (over the leaf)
  std::vector<std::string> roots_pem;   // 99 strangers, then the root
  std::vector<std::pair<X509*, X509*>> verify_calls;  // (child, candidate) as the walk tries them
  // Owns the parsed certificates. The pointers in verify_calls are borrowed from these, so both
  // have to live equally long.
  std::vector<talvenor::core::x509::Certificate> keep;
};

Chain& chain() {
  static Chain c = [] {
    Chain out;
    namespace t = talvenor::testing;
    const std::string ca = "basicConstraints=critical,CA:true";
    std::vector<t::PkiCert> roots;
    for (int i = 0; i < 99; ++i) roots.push_back(t::issue_certificate({.subject = "/CN=stranger", .extensions = ca}));
    // The real root goes in last, so a walk through the roots in order tries 99 strangers before
    // it. The first intermediate is issued from roots.back(), which relies on this position.
    roots.push_back(t::issue_certificate({.subject = "/CN=root", .extensions = ca}));
    std::vector<t::PkiCert> inters;
    for (int i = 0; i < 14; ++i) {
      // The issuer's address is taken anew on each pass, because push_back may move the elements
      // of the vector.
      inters.push_back(t::issue_certificate(
          {.subject = "/CN=inter", .issuer = i == 0 ? &roots.back() : &inters.back(), .extensions = ca}));
    }
    const auto leaf = t::issue_certificate(
        {.subject = "/CN=leaf", .issuer = &inters.back(), .extensions = "extendedKeyUsage=clientAuth"});
    out.chain_ders.push_back(leaf.der);
    // With the leaf at index 0, intermediate k sits at index k. The leaf's issuer, i14, is
    // therefore the last one a walk in list order reaches.
    for (const auto& i : inters) out.chain_ders.push_back(i.der);
    for (const auto& r : roots) out.roots_pem.push_back(r.pem);
    std::vector<X509*> trusted;
    for (const auto& r : roots) {
      out.keep.push_back(talvenor::core::x509::from_pem(r.pem));
      trusted.push_back(out.keep.back().get());
    }
    std::vector<X509*> ch;
    for (const auto& d : out.chain_ders) {
      out.keep.push_back(talvenor::core::x509::from_der(d));
      ch.push_back(out.keep.back().get());
    }
    // current = leaf, i14, ..., i1: every root, then the unseen intermediates up to the issuer.
    for (int cur = 14; cur >= 0; --cur) {
      // For cur 14 the child is the leaf at index 0; for cur 13 it is i14 at index 14, and so on
      // down to cur 0, which gives i1 at index 1.
      X509* child = ch[cur == 14 ? 0 : static_cast<std::size_t>(cur + 1)];
      for (X509* r : trusted) out.verify_calls.emplace_back(child, r);
      // i1 is signed by the root, the last candidate just added, so no intermediates are tried for
      // it.
      if (cur == 0) break;
      // Stops at the issuer, index cur. The 15 children take 100 roots each, and the intermediates
      // add 14 + 13 + ... + 1 = 105, which makes 1605 calls.
      for (int k = 1; k <= cur; ++k) out.verify_calls.emplace_back(child, ch[static_cast<std::size_t>(k)]);
    }
    return out;
  }();
  return c;
}

void BM_ChainWorstCase(benchmark::State& state) {
  auto& c = chain();
  // A trial run outside the timing. If the chain does not match, SkipWithError reports the reason
  // and the loop below runs no iteration.
  const auto r = ca_trust::verify_chain_against_trusted_roots(c.chain_ders, c.roots_pem, {.now = 1893456000});
  if (!r.matched) state.SkipWithError(r.reason.value_or("no match").c_str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ca_trust::verify_chain_against_trusted_roots(c.chain_ders, c.roots_pem, {.now = 1893456000}));
  }
  // This is the length of the list chain() worked out, not a count taken inside the library. It
  // describes the yardstick's work.
  state.counters["verify_calls"] = static_cast<double>(c.verify_calls.size());
}
BENCHMARK(BM_ChainWorstCase)->Unit(benchmark::kMillisecond);

void BM_ChainBareX509Verify(benchmark::State& state) {
  auto& c = chain();
  for (auto _ : state) {
    int ok = 0;
    // X509_verify gives 1 for a match, 0 for a mismatch and a negative value on an error, so only
    // real matches are counted. The key from X509_get0_pubkey is borrowed and must not be freed.
    for (const auto& [child, cand] : c.verify_calls) ok += X509_verify(child, X509_get0_pubkey(cand)) == 1;
    // Each child has exactly one issuer among its candidates: the leaf, 13 intermediates signed by
    // another one, and i1 signed by the root, 15 in all. Another total means the list no longer
    // mirrors the chain.
    if (ok != 15) state.SkipWithError("unexpected verify count");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ChainBareX509Verify)->Unit(benchmark::kMillisecond);

}  // namespace
