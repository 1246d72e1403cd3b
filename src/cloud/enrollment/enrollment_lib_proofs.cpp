/*
 * Builds the self-signed certificate and the ES256 token that carries it, and checks such a token
 * on the receiving side. The verifier takes the public key from the certificate in the token's own
 * header, checks the signature with it, and then holds the claims against that key and the clock.
 * Errors caught from the layers below are rethrown as ProofVerificationError with the cause nested
 * inside. The helpers on top convert the iat claim and print ages wider than 64 bits.
 */
#include "cloud/enrollment/enrollment_lib_proofs.h"

#include <climits>
#include <cmath>
#include <exception>

#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/jwt.h"
#include "core/pytext.h"

namespace talvenor::cloud::enrollment_lib::proofs {

namespace pkey = core::pkey;
namespace x509 = core::x509;
namespace jwt = core::jwt;

namespace {

std::int64_t wall_clock_second() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string x5c_entry(const x509::Certificate& cert) { return core::base64_encode(cert.der()); }

// Python's int() of the "iat" claim; throws std::invalid_argument with int()'s text.
std::int64_t iat_of(const jwt::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw std::invalid_argument("iat out of range");
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_float()) {
    // Cuts toward zero like int(): 1700000000.9 gives 1700000000. Infinity and NaN pass through
    // trunc() and are refused next.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float infinity or NaN to integer");
    // Just inside the int64 limit of about 9.223e18, because casting a double that does not fit is
    // undefined.
    if (d < -9.2e18 || d > 9.2e18) throw std::invalid_argument("iat out of range");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (auto n = core::pytext::parse_int(s)) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: " + core::pytext::repr_str(s));
  }
  throw std::invalid_argument(std::string("int() argument must be a string, a bytes-like object or a real number, "
                                          "not '") +
                              std::string(core::json::python_type_name(v)) + "'");
}

// std::to_string has no __int128 overload. Values that fit in int64 take the short way, zero among
// them, for which the loop below would give an empty text.
std::string int128_text(__int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return std::to_string(static_cast<std::int64_t>(v));
  const bool negative = v < 0;
  // Adds one before negating, as the lowest __int128 has no positive counterpart: -5 becomes -4,
  // then 4, then 5.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return negative ? "-" + out : out;
}

}  // namespace

x509::Certificate build_self_signed_cert(const Key& priv, std::string_view machine_id,
                                         std::optional<std::int64_t> not_valid_before,
                                         std::optional<std::int64_t> not_valid_after) {
  const std::int64_t now = wall_clock_second();
  x509::SelfSignedRequest r;
  r.name = {{"CN", std::string(machine_id)}, {"O", std::string(SELF_SIGNED_ORGANIZATION)}};
  // The clock is read once, so with both bounds unset the span is exactly 60 + 1825 * 86400 =
  // 157680060 seconds. A bound given alone is paired with the default for the other.
  r.not_before = not_valid_before.value_or(now - 60);
  r.not_after = not_valid_after.value_or(now + 1825LL * 86400);
  return x509::build_self_signed(priv, r);
}

std::string create_self_signed_proof(const Key& priv, const x509::Certificate& cert, std::string_view machine_id,
                                     std::optional<std::int64_t> now) {
  const std::int64_t iat = now.value_or(wall_clock_second());
  jwt::Json claims;
  claims["machine_id"] = std::string(machine_id);
  // Derived from priv and not from cert: if the two do not belong together, the token is still
  // made but the verifier refuses it.
  claims["public_key_pem"] = crypto::serialize_public_key_pem(priv);
  claims["iat"] = iat;
  claims["proof_type"] = "self-signed";
  jwt::Json headers;
  headers["alg"] = "ES256";
  headers["typ"] = "JWT";
  headers["x5c"] = jwt::Json::array({x5c_entry(cert)});
  return jwt::encode(claims, priv, "ES256", headers);
}

VerifiedProof verify_self_signed_proof(std::string_view proof_jwt, std::int64_t max_age_sec,
                                       std::optional<std::int64_t> now) {
  jwt::Json header;
  try {
    // Nothing is verified yet; the header has to be read first because it holds the certificate
    // whose key checks the signature.
    header = jwt::get_unverified_header(proof_jwt);
  } catch (const jwt::InvalidTokenError& e) {
    std::throw_with_nested(ProofVerificationError(std::string("malformed JWT header: ") + e.what()));
  }
  const jwt::Json* x5c = core::json::member(header, "x5c");
  if (x5c == nullptr || !x5c->is_array() || x5c->empty()) throw ProofVerificationError("missing or malformed x5c in header");

  std::string cert_der;
  x509::Certificate leaf;
  try {
    // The first entry counts; further ones are ignored.
    const jwt::Json& first = (*x5c)[0];
    if (!first.is_string()) throw std::invalid_argument("argument should be a bytes-like object or ASCII string, not '" +
                                                        std::string(core::json::python_type_name(first)) + "'");
    auto decoded = core::base64_decode_lenient(first.get<std::string>());
    if (!decoded.bytes) throw std::invalid_argument(decoded.reason);
    cert_der = std::move(*decoded.bytes);
    leaf = x509::from_der(cert_der);
  } catch (const std::exception& e) {
    std::throw_with_nested(ProofVerificationError(std::string("malformed x5c leaf: ") + e.what()));
  }

  jwt::Json claims;
  std::string leaf_pem;
  try {
    const Key leaf_key = leaf.public_key();
    // Tested before decoding, so an RSA leaf gets this text and not a signature error.
    if (leaf_key.type() != pkey::KeyType::kEc) throw ProofVerificationError("leaf cert is not an EC key");
    leaf_pem = pkey::public_pem(leaf_key);
    jwt::DecodeArgs args;
    // decode() refuses a token that lacks one of these, so the lookups by name below find a
    // member; operator[] would otherwise insert a null.
    args.options.require = {"machine_id", "public_key_pem", "iat"};
    // iat is judged further down, against the caller's `now` and with the allowed skew.
    args.options.verify_iat = false;
    claims = jwt::decode(proof_jwt, leaf_key, {"ES256"}, args);
  } catch (const ProofVerificationError&) {
    throw;
  } catch (const jwt::InvalidTokenError& e) {
    std::throw_with_nested(ProofVerificationError(std::string("signature verification failed: ") + e.what()));
  } catch (const x509::X509Error& e) {
    std::throw_with_nested(ProofVerificationError(std::string("signature verification failed: ") + e.what()));
  } catch (const pkey::PkeyError& e) {
    std::throw_with_nested(ProofVerificationError(std::string("signature verification failed: ") + e.what()));
  }

  const jwt::Json& pem_claim = claims["public_key_pem"];
  if (!pem_claim.is_string()) {
    throw ProofVerificationError("signature verification failed: public_key_pem must be text, not " +
                                 std::string(core::json::python_type_name(pem_claim)));
  }
  const std::string claimed_pem = pem_claim.get<std::string>();
  try {
    crypto::require_ascii(claimed_pem);
  } catch (const std::invalid_argument& e) {
    std::throw_with_nested(ProofVerificationError(std::string("signature verification failed: ") + e.what()));
  }
  const std::string trimmed(core::pytext::strip(claimed_pem));
  // A comparison of text, not of keys: white space at the ends is forgiven, but the same key
  // wrapped at other columns is refused.
  if (trimmed != core::pytext::strip(leaf_pem)) throw ProofVerificationError("public_key_pem claim does not match x5c leaf");

  const jwt::Json& machine = claims["machine_id"];
  // The type goes first, since get() throws on a value that is not a string.
  if (!machine.is_string() || machine.get<std::string>().empty()) {
    throw ProofVerificationError("machine_id claim missing or empty");
  }
  std::int64_t iat = 0;
  try {
    iat = iat_of(claims["iat"]);
  } catch (const std::invalid_argument& e) {
    std::throw_with_nested(ProofVerificationError(std::string("signature verification failed: ") + e.what()));
  }
  const std::int64_t t = now.value_or(wall_clock_second());
  // Wide arithmetic: claims and `now` come from outside and may sit near the int64 ends.
  if (static_cast<__int128>(iat) > static_cast<__int128>(t) + PROOF_CLOCK_SKEW_SEC) {
    throw ProofVerificationError("iat is in the future");
  }
  // Starts at -60, for an iat at the edge of the skew, and can exceed int64 when t and iat lie far
  // apart. An age equal to the maximum passes: 300 against 300 is accepted, 301 refused.
  const __int128 age = static_cast<__int128>(t) - iat;
  if (age > max_age_sec) {
    throw ProofVerificationError("proof too old (age=" + int128_text(age) + "s > max=" + std::to_string(max_age_sec) +
                                 "s)");
  }
  return VerifiedProof{machine.get<std::string>(), trimmed, std::move(cert_der), iat};
}

}  // namespace talvenor::cloud::enrollment_lib::proofs
