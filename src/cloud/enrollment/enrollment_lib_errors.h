#pragma once

// The three error types of the proof, challenge and token components under
// one name; each is defined once, in its own component.

#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "cloud/enrollment/enrollment_lib_proofs.h"
#include "cloud/enrollment/enrollment_lib_tokens.h"

namespace talvenor::cloud::enrollment_lib::errors {

using proofs::ProofVerificationError;
using challenge::ChallengeError;
using tokens::TokenError;

}  // namespace talvenor::cloud::enrollment_lib::errors
