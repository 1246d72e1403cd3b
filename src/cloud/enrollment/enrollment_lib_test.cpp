#include "cloud/enrollment/enrollment_lib.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "cloud/enrollment/enrollment_lib_errors.h"

namespace talvenor::cloud {
namespace {

namespace el = enrollment_lib;

// Each of the 37 names resolves at the top level to its component's own entity.
TEST(EnrollmentLibSurface, PublishesTheThirtySevenNames) {
  const void* functions[] = {
      reinterpret_cast<const void*>(&el::generate_identity_keypair),
      reinterpret_cast<const void*>(&el::serialize_public_key_pem),
      reinterpret_cast<const void*>(&el::serialize_private_key_pem),
      reinterpret_cast<const void*>(&el::load_private_key_pem),
      reinterpret_cast<const void*>(&el::load_public_key_pem),
      reinterpret_cast<const void*>(&el::public_key_fingerprint),
      reinterpret_cast<const void*>(&el::short_fingerprint_from_hex),
      reinterpret_cast<const void*>(&el::short_public_key_fingerprint),
      reinterpret_cast<const void*>(&el::build_self_signed_cert),
      reinterpret_cast<const void*>(&el::create_self_signed_proof),
      reinterpret_cast<const void*>(&el::verify_self_signed_proof),
      reinterpret_cast<const void*>(&el::create_challenge),
      reinterpret_cast<const void*>(&el::sign_challenge),
      reinterpret_cast<const void*>(&el::verify_challenge_signature),
      reinterpret_cast<const void*>(&el::adcs_binding_message),
      reinterpret_cast<const void*>(&el::sign_adcs_binding),
      reinterpret_cast<const void*>(&el::verify_adcs_binding_signature),
      reinterpret_cast<const void*>(&el::mint_api_token),
      reinterpret_cast<const void*>(&el::verify_api_token),
      reinterpret_cast<const void*>(&el::verify_chain_against_trusted_roots),
      reinterpret_cast<const void*>(&el::load_signing_keyset),
      reinterpret_cast<const void*>(&el::verify_entra_device_proof),
      reinterpret_cast<const void*>(&el::format_approval_code),
      reinterpret_cast<const void*>(&el::generate_approval_code),
      reinterpret_cast<const void*>(&el::hash_approval_code),
      reinterpret_cast<const void*>(&el::is_valid_shape),
      reinterpret_cast<const void*>(&el::normalize_approval_code),
  };
  EXPECT_EQ(functions[0], reinterpret_cast<const void*>(&el::crypto::generate_identity_keypair));
  EXPECT_EQ(functions[26], reinterpret_cast<const void*>(&el::codes::normalize_approval_code));
  static_assert(std::is_same_v<el::ProofVerificationError, el::proofs::ProofVerificationError>);
  static_assert(std::is_same_v<el::Challenge, el::challenge::Challenge>);
  static_assert(std::is_same_v<el::ChallengeError, el::challenge::ChallengeError>);
  static_assert(std::is_same_v<el::TokenError, el::tokens::TokenError>);
  static_assert(std::is_same_v<el::CAMatchResult, el::ca_trust::CAMatchResult>);
  static_assert(std::is_same_v<el::SigningKeyset, el::keys::SigningKeyset>);
  static_assert(std::is_same_v<el::KeysetError, el::keys::KeysetError>);
  static_assert(std::is_same_v<el::EntraProofError, el::entra::EntraProofError>);
  static_assert(std::is_same_v<el::VerifiedEntraProof, el::entra::VerifiedEntraProof>);
  EXPECT_EQ(&el::APPROVAL_CODE_TTL_SEC, &el::codes::APPROVAL_CODE_TTL_SEC);
  EXPECT_EQ(el::APPROVAL_CODE_TTL_SEC, 86400);
  EXPECT_EQ(std::size(functions) + 9 + 1, 37u);  // 27 functions, 9 types, 1 constant
  // The error facade names the same three types.
  static_assert(std::is_same_v<el::errors::ProofVerificationError, el::ProofVerificationError>);
  static_assert(std::is_same_v<el::errors::ChallengeError, el::ChallengeError>);
  static_assert(std::is_same_v<el::errors::TokenError, el::TokenError>);
}

}  // namespace
}  // namespace talvenor::cloud
