// Any bytes split into a point, a signature, data, a key, a nonce and a
// ciphertext, through the profile's checks: only the profile's own failure
// classes and texts come out, and a refused open returns no plaintext.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"

using namespace talvenor::badgelink;

namespace {

crypto::Bytes take(const std::uint8_t*& p, std::size_t& left, std::size_t n) {
  n = std::min(n, left);
  crypto::Bytes out(p, p + n);
  p += n;
  left -= n;
  return out;
}

bool known(const std::string& text) {
  static const std::set<std::string> kTexts = {"public key not on curve", "signature must be 64 bytes",
                                               "ECDSA verification failed", "CCM key must be 16 bytes",
                                               "CCM nonce must be 13 bytes", "AES-CCM tag mismatch"};
  return kTexts.contains(text) || text.rfind("expected 65-byte uncompressed P-256 point, got ", 0) == 0;
}

template <class F>
void expect_profile_failures(F&& f) {
  try {
    f();
  } catch (const WireFormatError& e) {
    if (!known(e.what())) std::abort();
  } catch (const CryptoError& e) {
    if (!known(e.what())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  // The first bytes choose the lengths, so wrong lengths are reached too.
  const std::size_t point_len = data[0] % 2 ? 65 : data[0] % 70;
  const std::size_t sig_len = data[1] % 2 ? 64 : data[1] % 70;
  const std::size_t data_len = data[2];
  const std::size_t key_len = data[3] % 2 ? 16 : data[3] % 33;
  const std::size_t nonce_len = data[4] % 2 ? 13 : data[4] % 16;
  const std::uint8_t type = data[5];
  const std::uint8_t* p = data + 6;
  std::size_t left = size - 6;
  const auto point = take(p, left, point_len);
  const auto sig = take(p, left, sig_len);
  const auto message = take(p, left, data_len);
  const auto key = take(p, left, key_len);
  const auto nonce = take(p, left, nonce_len);
  const auto ciphertext = take(p, left, left);

  expect_profile_failures([&] { crypto::load_public(point); });
  expect_profile_failures([&] { crypto::ecdsa_verify(point, message, sig); });
  expect_profile_failures([&] {
    const auto plain = crypto::ccm_decrypt(key, nonce, message, ciphertext);
    if (plain.size() + crypto::CCM_TAG_LEN != ciphertext.size()) std::abort();
  });
  expect_profile_failures([&] {
    const auto plain = channel::open_(key, message, point, type, ciphertext);
    if (plain.size() + crypto::CCM_TAG_LEN != ciphertext.size()) std::abort();
  });
  return 0;
}
