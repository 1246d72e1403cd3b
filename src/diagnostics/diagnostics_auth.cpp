// The machine-authentication section: the capability record and a readable
// summary of each machine proof. The signed proofs never enter the report.
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "core/bytes.h"
#include "core/json.h"
#include "core/x509.h"
#include "diagnostics/diagnostics.h"

namespace talvenor::diagnostics {

namespace {

constexpr std::size_t PEM_LINE = 64;

// Key usage names in the report's fixed order, with their RFC 5280 bits.
struct KeyUsageName {
  const char* name;
  int bit;
};
constexpr KeyUsageName KEY_USAGES[] = {
    {"digital_signature", 0}, {"key_encipherment", 2}, {"content_commitment", 1}, {"data_encipherment", 3},
    {"key_agreement", 4},     {"key_cert_sign", 5},    {"crl_sign", 6},
};

std::string utc_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) throw std::runtime_error("certificate time cannot be written");
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  if (n == 0) throw std::runtime_error("certificate time cannot be written");
  return std::string(buf, n);
}

// One token segment: "==" appended, base64url without validation, then JSON.
Json token_segment(const std::string& segment) {
  const core::LenientBase64 raw = core::base64_decode_lenient(segment + "==", core::Base64Alphabet::kUrlSafe);
  if (!raw.bytes) throw std::runtime_error(raw.reason);
  core::json::ParseOptions strict;
  strict.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  core::json::ParseResult parsed = core::json::parse(*raw.bytes, strict);
  if (!parsed) throw std::runtime_error(parsed.error);
  return std::move(*parsed.value);
}

std::vector<std::string> split_dots(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// Adds the decoded parts of one proof to its summary; a failure leaves the
// keys added so far and a `parse_error`.
void decode_proof(const Json& proof, Json& summary) {
  try {
    const auto jwt = proof.find("jwt");
    if (jwt == proof.end()) throw std::runtime_error("proof has no jwt");
    if (!jwt->is_string()) throw std::runtime_error("proof jwt is not text");
    const std::vector<std::string> parts = split_dots(jwt->get<std::string>());
    const Json header = token_segment(parts[0]);
    if (parts.size() < 2) throw std::runtime_error("token has no payload segment");
    const Json payload = token_segment(parts[1]);
    if (!header.is_object()) throw std::runtime_error("token header is not a JSON object");
    const auto x5c = header.find("x5c");
    const Json elements = x5c == header.end() ? Json::array() : *x5c;
    if (!elements.is_array()) throw std::runtime_error("x5c is not a list");
    Json chain = Json::array();
    bool first = true;
    for (const Json& element : elements) {
      if (!element.is_string()) throw std::runtime_error("x5c element is not text");
      const core::LenientBase64 der = core::base64_decode_lenient(element.get<std::string>());
      if (!der.bytes) throw std::runtime_error(der.reason);
      chain.push_back(_der_to_pem(*der.bytes));
      if (first) {
        const Json info = _parse_cert_info(*der.bytes);
        for (const auto& [key, value] : info.items()) summary[key] = value;
        first = false;
      }
    }
    summary["chain"] = std::move(chain);
    const auto thumb = header.find("x5t#S256");
    summary["thumbprint_sha256"] = thumb == header.end() ? Json() : *thumb;
    if (!payload.is_object()) throw std::runtime_error("token payload is not a JSON object");
    const auto key = payload.find("public_key_pem");
    if (key != payload.end() && core::json::truthy(*key)) summary["public_key_pem"] = *key;
  } catch (const std::exception& e) {
    summary["parse_error"] = e.what();
  }
}

std::string machine_id_of(const std::optional<HubView>& hub) {
  if (!hub) return "unknown";
  if (!hub->machine_info) throw std::runtime_error("the hub holds no machine information");
  Json info = hub->machine_info();
  if (!core::json::truthy(info)) return "unknown";
  if (!info.is_object()) throw std::runtime_error("machine information is not a mapping");
  const auto it = info.find("machine_id");
  if (it == info.end()) return "unknown";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<std::string> env_value(const DiagnosticsInputs& in, const std::string& name) {
  if (in.env.getenv) return in.env.getenv(name);
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

}  // namespace

std::string _der_to_pem(std::string_view der_bytes) {
  const std::string b64 = core::base64_encode(der_bytes);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  out.reserve(out.size() + b64.size() + b64.size() / PEM_LINE + 32);
  for (std::size_t i = 0; i < b64.size(); i += PEM_LINE) {
    if (i != 0) out.push_back('\n');
    out.append(b64, i, PEM_LINE);
  }
  out += "\n-----END CERTIFICATE-----";
  return out;
}

Json _parse_cert_info(std::string_view der_bytes) {
  try {
    const core::x509::Certificate cert = core::x509::from_der(der_bytes);
    Json eku = Json::array();
    try {
      for (std::string& oid : cert.eku_oids()) eku.push_back(std::move(oid));
    } catch (const std::exception&) {
      eku = Json::array();
    }
    Json usages = Json::array();
    try {
      if (const std::optional<std::uint16_t> bits = cert.key_usage_bits()) {
        for (const KeyUsageName& ku : KEY_USAGES) {
          if ((*bits & (1u << ku.bit)) != 0) usages.push_back(ku.name);
        }
      }
    } catch (const std::exception&) {
      // Unreadable key usage: none listed.
    }
    Json out = Json::object();
    out["subject"] = cert.subject_rfc4514();
    out["issuer"] = cert.issuer_rfc4514();
    out["not_after"] = utc_text(cert.not_after());
    out["not_before"] = utc_text(cert.not_before());
    out["serial_number"] = cert.serial_decimal();
    out["key_usage"] = std::move(usages);
    out["eku"] = std::move(eku);
    return out;
  } catch (const std::exception& e) {
    return Json{{"cert_parse_error", e.what()}};
  }
}

Json _collect_auth(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        const Neighbours& n = in.neighbours;
        Json out = Json::object();
        out["capabilities"] = Json::object();
        out["proofs"] = Json::array();
        try {
          if (!n.discover_auth_capabilities) throw std::runtime_error("import failed: auth capabilities not attached");
          out["capabilities"] = n.discover_auth_capabilities();
        } catch (const std::exception& e) {
          out["capabilities"] = Json{{"error", e.what()}};
        }
        try {
          if (!n.generate_auth_proofs) throw std::runtime_error("import failed: auth proofs not attached");
          const std::string machine_id = machine_id_of(in.hub);
          const std::string host = env_value(in, "COMPUTERNAME").value_or("unknown");
          const Json proofs = n.generate_auth_proofs(machine_id, host, out["capabilities"]);
          if (!proofs.is_array()) throw std::runtime_error("proofs are not a list");
          for (const Json& proof : proofs) {
            if (!proof.is_object() || !proof.contains("cert_type")) throw std::runtime_error("proof has no cert_type");
            Json summary = Json::object();
            summary["cert_type"] = proof["cert_type"];
            decode_proof(proof, summary);
            out["proofs"].push_back(std::move(summary));
          }
        } catch (const std::exception& e) {
          out["proofs_error"] = e.what();
        }
        return out;
      },
      Json{{"capabilities", Json::object()}, {"proofs", Json::array()}});
}

}  // namespace talvenor::diagnostics
