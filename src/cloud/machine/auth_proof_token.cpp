// The machine proof token: header, claims and signing input.
#include "cloud/machine/auth_proof.h"

#include "core/bytes.h"
#include "core/json.h"
#include "core/pytext.h"

namespace talvenor::cloud::auth_proof {

namespace {

Json member_or_null(const Json& caps, std::string_view key) {
  const Json* v = core::json::member(caps, key);
  return v ? *v : Json(nullptr);
}

bool is_b64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string _b64url_encode(std::string_view data) { return core::base64url_encode_nopad(data); }

Json token_header(const std::vector<std::string>& cert_chain_b64, const std::string& thumbprint_sha256) {
  Json h = Json::object();
  h["alg"] = "RS256";
  h["typ"] = "JWT";
  h["x5c"] = cert_chain_b64;
  h["x5t#S256"] = thumbprint_sha256;
  return h;
}

Json token_claims(std::string_view cert_type, const std::string& machine_id, const std::string& hostname,
                  const Json& caps, const std::string& thumbprint_sha256, std::int64_t iat) {
  Json c = Json::object();
  c["sub"] = machine_id;
  c["iss"] = thumbprint_sha256;
  c["iat"] = iat;
  c["exp"] = iat + JWT_VALIDITY_SECONDS;
  c["machine_id"] = machine_id;
  c["hostname"] = hostname;
  c["cert_type"] = std::string(cert_type);
  c["tenant_id"] = member_or_null(caps, "entra_tenant_id");
  c["device_id"] = member_or_null(caps, "entra_device_id");
  c["domain_name"] = member_or_null(caps, "domain_name");
  return c;
}

std::string signing_input(const Json& header, const Json& claims) {
  std::string out = _b64url_encode(core::pytext::dumps_compact(header));
  out.push_back('.');
  out += _b64url_encode(core::pytext::dumps_compact(claims));
  return out;
}

bool is_signing_input(std::string_view text) {
  std::size_t dots = 0;
  for (const char c : text) {
    if (c == '.') {
      ++dots;
    } else if (!is_b64url_char(c)) {
      return false;
    }
  }
  return dots == 1;
}

}  // namespace talvenor::cloud::auth_proof
