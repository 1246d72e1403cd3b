/*
 * Builds and checks compact JWTs signed with ES256 or RS256, following PyJWT's behaviour and error
 * messages. Encoding merges the headers, signs the encoded header and payload, and appends the
 * signature. Decoding splits the token, verifies the signature over the text as received, and only
 * then parses the payload and checks its claims. Failures are reported by exceptions, and no state
 * is kept between calls.
 */
#include "core/jwt.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/bytes.h"
#include "core/json.h"
#include "core/pytext.h"

namespace talvenor::core::jwt {

namespace {

// PyJWT's base64url_decode: pad to a multiple of 4, then Python's lenient decoder.
// The token is bytes there, so bytes outside ASCII are skipped like any other
// character outside the alphabet (after the padding is counted on the raw length).
std::optional<std::string> b64url_decode(std::string_view segment) {
  std::string padded;
  padded.reserve(segment.size() + 3);
  for (const char c : segment) {
    if (static_cast<unsigned char>(c) < 0x80) padded.push_back(c);
  }
  // A segment of 6 characters leaves remainder 2 and gets two '=' signs; one of 5 leaves 1 and
  // gets three, the most that can be added.
  if (const std::size_t rem = segment.size() % 4; rem > 0) padded.append(4 - rem, '=');
  auto r = base64_decode_lenient(padded, Base64Alphabet::kUrlSafe);
  return r.bytes;
}

}  // namespace

// Cuts at the last dot for the signature and at the first dot for the header, so whatever lies
// between them is the payload segment. The payload is decoded from base64url but not parsed here,
// which lets a caller verify the signature before reading it as JSON.
Compact split(std::string_view token) {
  const std::size_t last = token.rfind('.');
  if (last == std::string_view::npos) throw DecodeError("Not enough segments");
  const std::string_view signing_input = token.substr(0, last);
  const std::size_t first = signing_input.find('.');
  if (first == std::string_view::npos) throw DecodeError("Not enough segments");
  Compact out;
  const auto header_data = b64url_decode(signing_input.substr(0, first));
  if (!header_data) throw DecodeError("Invalid header padding");
  json::ParseOptions po;
  po.invalid_utf8 = json::InvalidUtf8::kRefuse;
  auto header = json::parse(*header_data, po);
  if (!header) throw DecodeError("Invalid header string: " + header.error);
  if (!header.value->is_object()) throw DecodeError("Invalid header string: must be a json object");
  auto payload = b64url_decode(signing_input.substr(first + 1));
  if (!payload) throw DecodeError("Invalid payload padding");
  auto signature = b64url_decode(token.substr(last + 1));
  if (!signature) throw DecodeError("Invalid crypto padding");
  out.payload = std::move(*payload);
  // Kept in its encoded form because the signature covers these exact characters; encoding the
  // parsed header again could give different text.
  out.signing_input = std::string(signing_input);
  out.header = std::move(*header.value);
  out.signature = std::move(*signature);
  return out;
}

namespace {

void validate_headers(const Json& header) {
  // A missing kid is accepted, but one that is present with another type, null included, is
  // refused.
  if (const Json* kid = json::member(header, "kid"); kid != nullptr && !kid->is_string()) {
    throw InvalidTokenError("Key ID header parameter must be a string");
  }
}

void require_key_for(const std::string& alg, const pkey::Key& key) {
  // Every name other than RS256 is taken to need an EC key, so callers must run is_supported
  // first.
  const bool ok = alg == "RS256" ? key.type() == pkey::KeyType::kRsa : key.type() == pkey::KeyType::kEc;
  if (!ok) {
    throw InvalidKeyError(alg == "RS256" ? "Expecting a RSA key. Wrong key provided for RSA algorithms"
                                         : "Expecting a EllipticCurvePrivateKey/EllipticCurvePublicKey. Wrong key "
                                           "provided for ECDSA algorithms");
  }
}

bool is_supported(const std::string& alg) { return alg == "ES256" || alg == "RS256"; }

// A JWT carries an ECDSA signature as raw r‖s, while pkey::verify is given DER, so ES256
// signatures are converted first. One that cannot be converted counts as a failed verification,
// and decode then reports it as an invalid signature.
bool verify_with(const std::string& alg, const pkey::Key& key, const std::string& msg, const std::string& sig) {
  if (alg == "RS256") return pkey::verify(key, msg, sig);
  std::string der;
  try {
    der = pkey::ecdsa_raw_to_der(key, sig);
  } catch (const std::exception&) {
    return false;  // not r‖s of the key's size
  }
  return pkey::verify(key, msg, der);
}

// Python's int() of a claim: numbers truncate, text parses as a decimal
// integer; nullopt where int() raises ValueError (or TypeError).
std::optional<double> int_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Rounds toward zero, so 1.9 becomes 1 and -1.9 becomes -1.
    return std::trunc(d);
  }
  if (v.is_string()) {
    if (auto n = pytext::parse_int(v.get<std::string>())) return static_cast<double>(*n);
  }
  return std::nullopt;
}

// Without an expected audience, a token that names one is refused, since it was meant for a
// particular recipient. With one, a single match between the two lists is enough. An empty string
// or empty list in the token counts as a missing claim, and an empty expected list matches
// nothing.
void validate_aud(const Json& payload, const std::optional<std::vector<std::string>>& audience) {
  const Json* aud = json::member(payload, "aud");
  if (!audience) {
    if (aud == nullptr || !json::truthy(*aud)) return;
    throw InvalidAudienceError("Invalid audience");
  }
  if (aud == nullptr || !json::truthy(*aud)) throw MissingRequiredClaimError("aud");
  std::vector<std::string> claims;
  if (aud->is_string()) {
    claims.push_back(aud->get<std::string>());
  } else if (aud->is_array()) {
    for (const auto& a : *aud) {
      // One non-string entry refuses the whole claim, even if another entry would match.
      if (!a.is_string()) throw InvalidAudienceError("Invalid claim format in token");
      claims.push_back(a.get<std::string>());
    }
  } else {
    throw InvalidAudienceError("Invalid claim format in token");
  }
  for (const auto& want : *audience) {
    if (std::find(claims.begin(), claims.end(), want) != claims.end()) return;
  }
  throw InvalidAudienceError("Invalid audience");
}

}  // namespace

std::string encode(const Json& payload, const pkey::Key& key, const std::string& algorithm, const Json& headers) {
  std::string alg = algorithm;
  // A non-empty alg in the caller's headers wins over the algorithm argument, and it then selects
  // both the key check and the signature format.
  if (const Json* h = json::member(headers, "alg"); h != nullptr && h->is_string() && !h->get<std::string>().empty()) {
    alg = h->get<std::string>();
  }
  if (!is_supported(alg)) throw std::invalid_argument("Algorithm not supported");
  Json header;
  header["typ"] = "JWT";
  header["alg"] = alg;
  if (headers.is_object()) {
    validate_headers(headers);
    // Copied after the defaults, so a caller's typ replaces "JWT".
    for (const auto& [k, v] : headers.items()) header[k] = v;
  }
  // Lets a caller leave typ out of the token by passing it as null or an empty string.
  if (!json::truthy(header["typ"])) header.erase("typ");
  pytext::DumpOptions sorted = pytext::DumpOptions::compact();
  // Sorting makes the header text independent of the order in which members were added: alg comes
  // before kid, and kid before typ.
  sorted.sort_keys = true;
  std::string out = base64url_encode_nopad(pytext::dumps(header, sorted));
  out.push_back('.');
  out += base64url_encode_nopad(pytext::dumps_compact(payload));
  require_key_for(alg, key);
  // At this point out holds exactly header.payload, the text to be signed; the second dot must be
  // added only afterwards.
  std::string sig = pkey::sign(key, out);
  if (alg == "ES256") sig = pkey::ecdsa_der_to_raw(key, sig);
  out.push_back('.');
  out += base64url_encode_nopad(sig);
  return out;
}

// Returns the header without checking the signature, so its content, such as kid, is only what the
// token claims.
Json get_unverified_header(std::string_view token) {
  Compact l = split(token);
  validate_headers(l.header);
  return std::move(l.header);
}

Json decode(std::string_view token, const pkey::Key& key, const std::vector<std::string>& algorithms,
            const DecodeArgs& args) {
  const DecodeOptions& o = args.options;
  // The caller must name the accepted algorithms, so that the token's own header cannot choose
  // freely how it is verified.
  if (o.verify_signature && algorithms.empty()) {
    throw DecodeError(
        "It is required that you pass in a value for the \"algorithms\" argument when calling decode().");
  }
  Compact l = split(token);
  if (o.verify_signature) {
    const Json* alg = json::member(l.header, "alg");
    if (alg == nullptr) throw InvalidAlgorithmError("Algorithm not specified");
    // The type test comes first because get<std::string>() throws on other types.
    const bool allowed = alg->is_string() && !alg->get<std::string>().empty() &&
                         std::find(algorithms.begin(), algorithms.end(), alg->get<std::string>()) != algorithms.end();
    if (!allowed) throw InvalidAlgorithmError("The specified alg value is not allowed");
    const std::string name = alg->get<std::string>();
    // The caller's list may contain names this code does not implement, so being listed is not
    // enough.
    if (!is_supported(name)) throw InvalidAlgorithmError("Algorithm not supported");
    require_key_for(name, key);
    if (!verify_with(name, key, l.signing_input, l.signature)) {
      throw InvalidSignatureError("Signature verification failed");
    }
  }
  json::ParseOptions po;
  po.invalid_utf8 = json::InvalidUtf8::kRefuse;
  auto payload = json::parse(l.payload, po);
  if (!payload) throw DecodeError("Invalid payload string: " + payload.error);
  if (!payload.value->is_object()) throw DecodeError("Invalid payload string: must be a json object");
  const Json& p = *payload.value;

  // Required claims are checked even when signature verification is off. Null counts as missing,
  // while zero or an empty string counts as present.
  for (const auto& claim : o.require) {
    const Json* v = json::member(p, claim);
    if (v == nullptr || v->is_null()) throw MissingRequiredClaimError(claim);
  }
  const double now = static_cast<double>(
      args.now.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()));
  const double leeway = args.leeway;
  // Time, issuer and audience checks each follow verify_signature unless their own option is set,
  // so turning the signature off also turns them off by default.
  if (const Json* iat = json::member(p, "iat"); iat != nullptr && o.verify_iat.value_or(o.verify_signature)) {
    // int(iat) must succeed and iat itself is compared: text is refused here
    // (Python would fail the comparison with a TypeError).
    if (iat->is_string() || !int_of(*iat)) throw InvalidIssuedAtError("Issued At claim (iat) must be an integer.");
    // The fraction is kept here, unlike for nbf: at now 100 with no leeway, an iat of 100.5 is
    // refused, while an nbf of 100.5 truncates to 100 and passes.
    const double value = iat->is_boolean() ? *int_of(*iat) : iat->get<double>();
    if (value > now + leeway) throw ImmatureSignatureError("The token is not yet valid (iat)");
  }
  if (const Json* nbf = json::member(p, "nbf"); nbf != nullptr && o.verify_nbf.value_or(o.verify_signature)) {
    const auto value = int_of(*nbf);
    if (!value) throw DecodeError("Not Before claim (nbf) must be an integer.");
    if (*value > now + leeway) throw ImmatureSignatureError("The token is not yet valid (nbf)");
  }
  if (const Json* exp = json::member(p, "exp"); exp != nullptr && o.verify_exp.value_or(o.verify_signature)) {
    const auto value = int_of(*exp);
    if (!value) throw DecodeError("Expiration Time claim (exp) must be an integer.");
    // The expiry second itself is already too late: with now 1000 and leeway 10, an exp of 990 is
    // refused and 991 is accepted.
    if (*value <= now - leeway) throw ExpiredSignatureError("Signature has expired");
  }
  // Without an expected issuer the claim is not looked at, unlike the audience, which is checked
  // in both cases.
  if (o.verify_iss.value_or(o.verify_signature) && args.issuer) {
    const Json* iss = json::member(p, "iss");
    if (iss == nullptr) throw MissingRequiredClaimError("iss");
    if (!iss->is_string() || iss->get<std::string>() != *args.issuer) throw InvalidIssuerError("Invalid issuer");
  }
  if (o.verify_aud.value_or(o.verify_signature)) validate_aud(p, args.audience);
  return std::move(*payload.value);
}

}  // namespace talvenor::core::jwt
