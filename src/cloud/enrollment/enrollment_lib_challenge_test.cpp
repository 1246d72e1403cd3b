#include "cloud/enrollment/enrollment_lib_challenge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::cloud::enrollment_lib::challenge {
namespace {

namespace pkey = core::pkey;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ChallengeError& e) {
    return std::string("ChallengeError: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "ok";
}

std::string nonce32() { return std::string(32, '\x5a'); }

std::int64_t now_sec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(EnrollmentChallenge, CreateAndExpire) {
  const std::int64_t before = now_sec();
  const Challenge c = create_challenge();
  const std::int64_t after = now_sec();
  ASSERT_EQ(c.challenge_id.size(), 35u);
  EXPECT_EQ(c.challenge_id.substr(0, 3), "ch_");
  EXPECT_EQ(c.challenge_id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(c.challenge_id[3 + 12], '4');  // UUID version 4
  EXPECT_EQ(c.nonce.size(), 32u);
  EXPECT_EQ(c.ttl_sec, 60);
  EXPECT_GE(c.issued_at, before);
  EXPECT_LE(c.issued_at, after);
  EXPECT_NE(create_challenge().nonce, c.nonce);
  EXPECT_EQ(create_challenge(300).ttl_sec, 300);

  const Challenge fixed{"ch_x", "n", 1000, 60};
  EXPECT_EQ(fixed.expires_at(), 1060);
  EXPECT_FALSE(fixed.is_expired(1060));
  EXPECT_TRUE(fixed.is_expired(1061));
  EXPECT_TRUE(fixed.is_expired());  // the wall clock is far past 1060
  const Challenge zero{"ch_x", "n", 1000, 0};
  EXPECT_FALSE(zero.is_expired(1000));
  EXPECT_TRUE(zero.is_expired(1001));
  EXPECT_EQ(fixed, (Challenge{"ch_x", "n", 1000}));
  EXPECT_FALSE(fixed == zero);
}

TEST(EnrollmentChallenge, MessageLayouts) {
  EXPECT_EQ(DOMAIN_TAG.size(), 33u);
  EXPECT_EQ(ADCS_BINDING_TAG.size(), 36u);
  const std::string msg = message_to_sign(nonce32());
  ASSERT_EQ(msg.size(), 65u);
  EXPECT_EQ(msg[32], '\0');
  EXPECT_EQ(msg.substr(33), nonce32());

  const auto pair = crypto::generate_identity_keypair();
  const std::string pem = crypto::serialize_public_key_pem(pair.public_key);
  const std::string binding = adcs_binding_message(nonce32(), "PC01", pem);
  ASSERT_EQ(binding.size(), 108u);
  EXPECT_EQ(binding.substr(0, 36), ADCS_BINDING_TAG);
  EXPECT_EQ(core::hex_encode(binding.substr(36, 2)), "0020");
  EXPECT_EQ(binding.substr(38, 32), nonce32());
  EXPECT_EQ(core::hex_encode(binding.substr(70, 2)), "0004");
  EXPECT_EQ(binding.substr(72, 4), "PC01");
  EXPECT_EQ(core::hex_encode(binding.substr(76)), crypto::public_key_fingerprint(pair.public_key));
  // Lengths count UTF-8 bytes.
  const std::string utf8 = adcs_binding_message(nonce32(), "P\xc3\xa9\xc3\xa9", pem);
  EXPECT_EQ(core::hex_encode(utf8.substr(70, 2)), "0005");

  EXPECT_EQ(error_of([&] { adcs_binding_message(std::string(65536, 'n'), "PC01", pem); }).rfind("out_of_range", 0), 0u);
  EXPECT_EQ(adcs_binding_message(std::string(65535, 'n'), "PC01", pem).size(), 72u + 65535u + 4u);
  EXPECT_EQ(error_of([&] { adcs_binding_message(nonce32(), std::string(65536, 'm'), pem); }).rfind("out_of_range", 0),
            0u);
}

TEST(EnrollmentChallenge, RefusalsComeInOrder) {
  const auto pair = crypto::generate_identity_keypair();
  const std::string pem = crypto::serialize_public_key_pem(pair.public_key);
  const pkey::Key rsa = pkey::generate_rsa(2048);
  const std::string good_sig = sign_challenge(pair.private_key, nonce32());
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const std::string empty_nonce = "ChallengeError: nonce must be non-empty bytes";
  const Case cases[] = {
      {"sign empty nonce", [&] { sign_challenge(pair.private_key, ""); }, empty_nonce},
      {"verify empty nonce", [&] { verify_challenge_signature(pair.public_key, "", "!!"); }, empty_nonce},
      {"bind empty nonce", [&] { adcs_binding_message("", "", "x"); }, empty_nonce},
      {"sign bind empty nonce", [&] { sign_adcs_binding(rsa, "", "PC", pem); }, empty_nonce},
      {"bind empty id", [&] { adcs_binding_message("n", "", "x"); },
       "ChallengeError: machine_id must be a non-empty string"},
      {"bind rsa identity", [&] { adcs_binding_message("n", "PC", pkey::public_pem(rsa)); },
       "invalid_argument: expected an EC public key"},
      {"bad base64 before bad key",
       [&] { verify_challenge_signature(pkey::generate_ec(), nonce32(), good_sig.substr(0, good_sig.size() - 1)); },
       "ChallengeError: signature not valid base64: Incorrect padding"},
      {"mismatch", [&] { verify_challenge_signature(pkey::generate_ec(), nonce32(), good_sig); },
       "ChallengeError: signature does not verify"},
      {"other nonce", [&] { verify_challenge_signature(pair.public_key, std::string(32, 'y'), good_sig); },
       "ChallengeError: signature does not verify"},
      {"as binding", [&] { verify_adcs_binding_signature(pair.public_key, nonce32(), "PC", pem, good_sig); },
       "ChallengeError: signature does not verify"},
      {"raw r||s",
       [&] {
         const auto der = core::base64_decode(good_sig);
         verify_challenge_signature(pair.public_key, nonce32(),
                                    core::base64_encode(pkey::ecdsa_der_to_raw(pair.public_key, *der)));
       },
       "ChallengeError: signature does not verify"},
      {"good with line breaks",
       [&] {
         std::string wrapped = good_sig;
         wrapped.insert(10, "\r\n");
         wrapped.insert(30, " \n");
         verify_challenge_signature(pair.public_key, nonce32(), wrapped);
       },
       "ok"},
      {"rsa key signs no challenge", [&] { sign_challenge(rsa, nonce32()); }, "other: expected an EC private key, got RSA"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.expected) << c.name;

  if (!testing::openssl_available()) GTEST_SKIP() << "openssl missing";
  const pkey::Key ed = pkey::load_private_pem(testing::shell_output("openssl genpkey -algorithm ED25519 2>/dev/null"));
  EXPECT_EQ(error_of([&] { verify_challenge_signature(ed, nonce32(), good_sig); }),
            "ChallengeError: unsupported public key type: ED25519");
  EXPECT_EQ(error_of([&] { verify_challenge_signature(ed, nonce32(), "A"); }),
            "ChallengeError: signature not valid base64: Invalid base64-encoded string: number of data characters (1) "
            "cannot be 1 more than a multiple of 4");
}

TEST(EnrollmentChallenge, SignaturesVerifyHereAndInOpenssl) {
  if (!testing::openssl_available()) GTEST_SKIP() << "openssl missing";
  const auto pair = crypto::generate_identity_keypair();
  const std::string pem = crypto::serialize_public_key_pem(pair.public_key);
  const auto rsa_cert = testing::make_keyed_certificate({.subject = "/CN=PC01", .key = testing::CertKey::kRsa2048});
  const auto ec_cert = testing::make_keyed_certificate({.subject = "/CN=PC01", .key = testing::CertKey::kP256});
  const testing::TempDir dir("enroll-challenge");

  auto openssl_verifies = [&](const pkey::Key& key, const std::string& msg, const std::string& sig_b64) {
    const auto sig = core::base64_decode(sig_b64);
    const auto pub = dir.write("pub.pem", pkey::public_pem(key));
    const auto m = dir.write("msg.bin", msg);
    const auto s = dir.write("sig.bin", *sig);
    return testing::shell_output("openssl dgst -sha256 -verify " + pub.string() + " -signature " + s.string() + " " +
                                 m.string() + " 2>&1 || true");
  };

  const std::string a = sign_challenge(pair.private_key, nonce32());
  const std::string b = sign_challenge(pair.private_key, nonce32());
  EXPECT_NE(a, b);
  EXPECT_NO_THROW(verify_challenge_signature(pair.public_key, nonce32(), a));
  EXPECT_NO_THROW(verify_challenge_signature(pair.private_key, nonce32(), b));
  EXPECT_EQ(openssl_verifies(pair.public_key, message_to_sign(nonce32()), a), "Verified OK\n");

  for (const auto* made : {&rsa_cert, &ec_cert}) {
    const pkey::Key machine = pkey::load_private_pem(made->key_pem);
    const std::string sig = sign_adcs_binding(machine, nonce32(), "PC01", pem);
    const pkey::Key machine_pub = pkey::public_only(machine);
    EXPECT_NO_THROW(verify_adcs_binding_signature(machine_pub, nonce32(), "PC01", pem, sig));
    EXPECT_EQ(openssl_verifies(machine_pub, adcs_binding_message(nonce32(), "PC01", pem), sig), "Verified OK\n");
    EXPECT_EQ(error_of([&] { verify_adcs_binding_signature(machine_pub, nonce32(), "PC02", pem, sig); }),
              "ChallengeError: signature does not verify");
  }
  // An RSA-PSS signature of the binding is not PKCS#1 v1.5.
  const auto key_file = dir.write("rsa.pem", rsa_cert.key_pem);
  const auto msg_file = dir.write("bind.bin", adcs_binding_message(nonce32(), "PC01", pem));
  const std::string pss = testing::shell_output("openssl dgst -sha256 -sign " + key_file.string() +
                                                " -sigopt rsa_padding_mode:pss " + msg_file.string() + " | base64 -w0");
  const pkey::Key rsa_pub = pkey::public_only(pkey::load_private_pem(rsa_cert.key_pem));
  EXPECT_EQ(error_of([&] { verify_adcs_binding_signature(rsa_pub, nonce32(), "PC01", pem, pss); }),
            "ChallengeError: signature does not verify");
  // The binding takes the same PEM with or without what OpenSSL ignores around it.
  EXPECT_EQ(adcs_binding_message(nonce32(), "PC01", pem), adcs_binding_message(nonce32(), "PC01", std::string(pem)));
}

}  // namespace
}  // namespace talvenor::cloud::enrollment_lib::challenge
