#pragma once

// The enrollment cryptography library's public surface: 37 names taken
// unchanged from its components. Component constants (DOMAIN_TAG, ...) and
// records such as VerifiedProof stay in their components.

#include "cloud/enrollment/enrollment_lib_ca_trust.h"
#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "cloud/enrollment/enrollment_lib_codes.h"
#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "cloud/enrollment/enrollment_lib_entra.h"
#include "cloud/enrollment/enrollment_lib_keys.h"
#include "cloud/enrollment/enrollment_lib_proofs.h"
#include "cloud/enrollment/enrollment_lib_tokens.h"

namespace talvenor::cloud::enrollment_lib {

using crypto::generate_identity_keypair;
using crypto::serialize_public_key_pem;
using crypto::serialize_private_key_pem;
using crypto::load_private_key_pem;
using crypto::load_public_key_pem;
using crypto::public_key_fingerprint;
using crypto::short_fingerprint_from_hex;
using crypto::short_public_key_fingerprint;

using proofs::build_self_signed_cert;
using proofs::create_self_signed_proof;
using proofs::verify_self_signed_proof;
using proofs::ProofVerificationError;

using challenge::Challenge;
using challenge::create_challenge;
using challenge::sign_challenge;
using challenge::verify_challenge_signature;
using challenge::ChallengeError;
using challenge::adcs_binding_message;
using challenge::sign_adcs_binding;
using challenge::verify_adcs_binding_signature;

using tokens::mint_api_token;
using tokens::verify_api_token;
using tokens::TokenError;

using ca_trust::verify_chain_against_trusted_roots;
using ca_trust::CAMatchResult;

using keys::SigningKeyset;
using keys::KeysetError;
using keys::load_signing_keyset;

using entra::EntraProofError;
using entra::VerifiedEntraProof;
using entra::verify_entra_device_proof;

using codes::APPROVAL_CODE_TTL_SEC;
using codes::format_approval_code;
using codes::generate_approval_code;
using codes::hash_approval_code;
using codes::is_valid_shape;
using codes::normalize_approval_code;

}  // namespace talvenor::cloud::enrollment_lib
