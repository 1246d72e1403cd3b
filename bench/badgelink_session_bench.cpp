// Badge link sessions, relay-key installation and attested status beside the
// bare operations they are built on, in the same run: seal plus open of one
// SESSION_DATA frame against a bare AES-CCM encrypt plus decrypt with a reused
// context; wrap plus unwrap against one key generation, two ECDH and one CCM
// seal and open; open_attested against ecdsa_verify of the same 92 bytes;
// parse_status of a ten-field TLV against decode_tlv of the same bytes.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/key_install.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/session.h"
#include "badgelink/protocol/status.h"
#include "badgelink/protocol/wire.h"

namespace {

using namespace talvenor::badgelink;
using crypto::Bytes;

// Both ends get the same two 16-byte keys and differ only in the role name, so what the badge end
// seals, the durer end can open. Each pass opens its frame at once, so the two sessions move on
// together. The byte rate counts the plaintext once per pass, although it is both sealed and
// opened.
void BM_SessionSealOpen(benchmark::State& state) {
  session::SecureSession badge(crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "badge");
  session::SecureSession durer(crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "durer");
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(durer.open(badge.seal(plain)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The largest size plus the 8-byte tag of the bare pair below makes 65527 + 8 = 65535, the top of
// a 16-bit length. Both benchmarks must keep the same three sizes to stay comparable.
BENCHMARK(BM_SessionSealOpen)->Arg(16)->Arg(1024)->Arg(65527);

// The bare CCM pair: one context set up once, key and nonce given per message.
void BM_BareCcmReusedContext(benchmark::State& state) {
  // A 13-byte nonce leaves CCM a 2-byte length field (15 - 13), which caps a message at 65535
  // bytes. Key and nonce repeat on each pass, so building a nonce is not part of this baseline.
  const Bytes key(16, 1), nonce(13, 3);
  const std::uint8_t aad = 0;
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5A);
  // The 8 extra bytes hold the tag directly behind the ciphertext, where the decrypt half picks it
  // up.
  Bytes ct(plain.size() + 8), back(plain.size());
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  int n = 0;
  for (auto _ : state) {
    // The cipher is chosen with no key or nonce first, because CCM must know the nonce and tag
    // lengths before the key and nonce are set.
    EVP_EncryptInit_ex(enc, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_SET_TAG, 8, nullptr);
    EVP_EncryptInit_ex(enc, nullptr, nullptr, key.data(), nonce.data());
    // With null input and output this call passes only the message length. CCM authenticates that
    // length in its first block, so it must be known before the associated data.
    EVP_EncryptUpdate(enc, nullptr, &n, nullptr, static_cast<int>(plain.size()));
    EVP_EncryptUpdate(enc, nullptr, &n, &aad, 1);
    EVP_EncryptUpdate(enc, ct.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc, ct.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 8, ct.data() + plain.size());

    EVP_DecryptInit_ex(dec, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
    // The expected tag goes in before the data, because CCM checks it during the single data
    // update.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 8, ct.data() + plain.size());
    EVP_DecryptInit_ex(dec, nullptr, nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(dec, nullptr, &n, nullptr, static_cast<int>(plain.size()));
    EVP_DecryptUpdate(dec, nullptr, &n, &aad, 1);
    // This one update decrypts and verifies the tag, and its return value is the verdict, so no
    // final call follows.
    benchmark::DoNotOptimize(EVP_DecryptUpdate(dec, back.data(), &n, ct.data(), static_cast<int>(plain.size())));
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareCcmReusedContext)->Arg(16)->Arg(1024)->Arg(65527);

// The public bytes are computed from the key, so the key must stay declared first.
struct Bridge {
  crypto::PrivateKey key = crypto::generate_p256();
  Bytes pub = crypto::public_bytes(key);
};

void BM_KeyInstallWrapUnwrap(benchmark::State& state) {
  const Bridge bridge;
  const key_install::KeyInstall install{Bytes(32, 7), Bytes(6, 8), {crypto::SecretBytes(16, 9), 3, 2}};
  // The unwrapping side receives a function in place of the private key: it passes in a public
  // point and gets the shared secret back as plain bytes.
  const key_install::Ecdh ecdh = [&](std::span<const std::uint8_t> point) {
    const auto z = crypto::ecdh(bridge.key, point);
    return Bytes(z.begin(), z.end());
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(key_install::unwrap(key_install::wrap(install, bridge.pub), ecdh, bridge.pub));
  }
}
BENCHMARK(BM_KeyInstallWrapUnwrap);

void BM_BareKeygenTwoEcdhCcm(benchmark::State& state) {
  const Bridge bridge;
  // These sizes are written out by hand, so they do not follow a change in the layout that wrap
  // produces.
  const Bytes inner(33, 1), aad(39, 2), nonce(13, 0), key(16, 4);
  for (auto _ : state) {
    // A new ephemeral key is made on each pass. The two ECDH calls below compute the same secret
    // from either side, but CCM uses the fixed key, so deriving a key from that secret is not in
    // this baseline.
    const auto eph = crypto::generate_p256();
    const auto eph_pub = crypto::public_bytes(eph);
    benchmark::DoNotOptimize(crypto::ecdh(eph, bridge.pub));
    benchmark::DoNotOptimize(crypto::ecdh(bridge.key, eph_pub));
    const Bytes ct = crypto::ccm_encrypt(key, nonce, aad, inner);
    benchmark::DoNotOptimize(crypto::ccm_decrypt(key, nonce, aad, ct));
  }
}
BENCHMARK(BM_BareKeygenTwoEcdhCcm);

// Four benchmarks take their bytes from here, so the attested and parsed readings are compared
// with bare work on identical content.
Bytes full_status() {
  namespace m = messages;
  return wire::encode_tlv({{m::ST_STATE, wire::bytes_of("claimed")},
                           {m::ST_ORG, wire::bytes_of("org-1234")},
                           {m::ST_EPOCH, wire::u32(2)},
                           {m::ST_RELAY_ENDPOINT, Bytes{1}},
                           {m::ST_CLOCK_NOW, wire::u64(1700000000)},
                           {m::ST_CLOCK_EPOCH, wire::u32(1)},
                           {m::ST_CLOCK_FLAGS, Bytes{0}},
                           {m::ST_CMD_COUNTER, wire::u64(5)},
                           {m::ST_FIND, Bytes{1, 0, 0, 0, 3}},
                           {m::ST_MESSAGE, Bytes{0, 0, 0, 9, 2, 0, 0, 0, 4}}});
}

// Signing happens once, outside the loop. The nonce passed to open_attested must be the one that
// was signed.
void BM_OpenAttested(benchmark::State& state) {
  const auto owner = crypto::generate_p256();
  const Bytes pub = crypto::public_bytes(owner), nonce(32, 5), tlv = full_status();
  const Bytes body = status::encode_attested(tlv, crypto::ecdsa_sign(owner, status::signing_bytes(nonce, tlv)));
  for (auto _ : state) benchmark::DoNotOptimize(status::open_attested(pub, nonce, body));
}
BENCHMARK(BM_OpenAttested);

// The message is built from the same nonce and TLV as in BM_OpenAttested. Only the key pair
// differs, since each benchmark generates its own.
void BM_EcdsaVerify92(benchmark::State& state) {
  const auto owner = crypto::generate_p256();
  const Bytes pub = crypto::public_bytes(owner);
  const Bytes msg = status::signing_bytes(Bytes(32, 5), full_status());
  const Bytes sig = crypto::ecdsa_sign(owner, msg);
  for (auto _ : state) crypto::ecdsa_verify(pub, msg, sig);
}
BENCHMARK(BM_EcdsaVerify92);

// Set against BM_DecodeTlvStatus, the extra time is the cost of turning raw fields into a status.
void BM_ParseStatus(benchmark::State& state) {
  const Bytes tlv = full_status();
  for (auto _ : state) benchmark::DoNotOptimize(status::parse_status(tlv));
}
BENCHMARK(BM_ParseStatus);

void BM_DecodeTlvStatus(benchmark::State& state) {
  const Bytes tlv = full_status();
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode_tlv(tlv));
}
BENCHMARK(BM_DecodeTlvStatus);

}  // namespace
