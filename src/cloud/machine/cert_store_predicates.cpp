// Certificate predicates, rank and key description.
#include <cstddef>

#include "cloud/machine/cert_store.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/pkey.h"

namespace talvenor::cloud::cert_store {

namespace x509 = core::x509;

std::optional<x509::Certificate> _parse_cert(std::string_view der) {
  try {
    auto cert = x509::from_der(der);
    // OpenSSL decodes the validity times only when asked: a certificate whose
    // times do not decode is refused here, so it is skipped like any other
    // certificate that does not parse instead of ending a whole scan.
    (void)cert.not_before();
    (void)cert.not_after();
    return cert;
  } catch (...) {
    return std::nullopt;
  }
}

bool _cert_has_client_auth_eku(const x509::Certificate& cert) {
  try {
    for (const auto& oid : cert.eku_oids()) {
      if (oid == _OID_CLIENT_AUTH) return true;
    }
  } catch (...) {
    // A malformed extension counts as no client-authentication usage.
  }
  return false;
}

bool _cert_is_currently_valid(const x509::Certificate& cert, std::int64_t now_ts) {
  return cert.not_before() <= now_ts && now_ts <= cert.not_after();
}

std::string _cert_cn(const x509::Certificate& cert) {
  try {
    const auto cns = cert.subject_values("CN");
    return cns.empty() ? std::string() : cns.front();
  } catch (...) {
    return {};
  }
}

std::string _sha256_hex(std::string_view der) {
  return core::crypto::sha256_hex(der);
}

namespace {
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

bool _is_guid(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  static constexpr std::size_t GROUPS[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < GROUPS[g]; ++i, ++at) {
      if (at >= text.size() || !is_hex(text[at])) return false;
    }
  }
  return at == text.size();
}

Rank _cert_rank(const std::optional<std::string>& cn, const std::optional<std::string>& hostname,
                std::int64_t not_after) {
  const std::string cn_l = ascii_lower(cn.value_or(""));
  const std::string hl = ascii_lower(hostname.value_or(""));
  const int hostname_match = !hl.empty() && cn_l.find(hl) != std::string::npos ? 1 : 0;
  const int is_guid = _is_guid(cn.value_or("")) ? 1 : 0;
  return {hostname_match, 1 - is_guid, not_after};
}

bool _is_rsa(const x509::Certificate& cert) {
  try {
    return cert.public_key().type() == core::pkey::KeyType::kRsa;
  } catch (...) {
    return false;
  }
}

std::string _key_algo(const x509::Certificate& cert) {
  try {
    const auto key = cert.public_key();
    if (key.type() == core::pkey::KeyType::kRsa) return "RSA";
    if (key.type() == core::pkey::KeyType::kEc) {
      std::string curve = key.curve_name();
      if (curve.empty()) return "unknown";
      if (curve == "prime256v1") curve = "secp256r1";
      if (curve == "prime192v1") curve = "secp192r1";
      return "EC (" + curve + ")";
    }
    struct Named {
      const char* type;
      const char* python_class;
    };
    static constexpr Named NAMES[] = {
        {"DSA", "DSAPublicKey"},         {"ED25519", "Ed25519PublicKey"}, {"ED448", "Ed448PublicKey"},
        {"X25519", "X25519PublicKey"},   {"X448", "X448PublicKey"},
    };
    const std::string type = key.type_name();
    for (const auto& n : NAMES) {
      if (type == n.type) return n.python_class;
    }
    return "unknown";
  } catch (...) {
    return "unknown";
  }
}

std::string der_to_b64(std::string_view der) { return core::base64_encode(der); }

}  // namespace talvenor::cloud::cert_store
