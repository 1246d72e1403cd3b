/*
 * Parses the presented DER chain and the configured PEM roots, then climbs from the leaf to an
 * issuer at a time until it stands on a trusted certificate. Leaf usages and dates are tested
 * before the climb, the root's dates and the intermediates after it, and the first test that fails
 * gives the reason, so their order decides what callers see. The path holds pointers into the two
 * parsed vectors, which therefore must not grow or move once the climb has begun.
 */
#include "cloud/enrollment/enrollment_lib_ca_trust.h"

#include <chrono>
#include <unordered_set>

#include "core/pkey.h"
#include "core/x509.h"

namespace talvenor::cloud::enrollment_lib::ca_trust {

namespace x509 = core::x509;
namespace pkey = core::pkey;

namespace {

CAMatchResult refuse(std::string reason) { return CAMatchResult{false, std::nullopt, std::move(reason)}; }

bool is_ascii(const std::string& text) {
  for (const char c : text) {
    // The cast matters where char is signed: byte 0xC3 would be negative there and pass as below
    // 0x80.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Only RSA and EC issuer keys verify anything; the child's own algorithm (PSS
// parameters included) decides the rest. An undecodable issuer key throws.
bool verify_cert_signature(const x509::Certificate& child, const x509::Certificate& issuer_cert) {
  const pkey::Key key = issuer_cert.public_key();
  if (key.type() != pkey::KeyType::kRsa && key.type() != pkey::KeyType::kEc) return false;
  return x509::signature_verifies(child, key);
}

bool valid_at(const x509::Certificate& cert, std::int64_t now) {
  // Both ends count as valid, so a certificate still passes in the exact second of its notAfter.
  return cert.not_before() <= now && now <= cert.not_after();
}

struct Entry {
  x509::Certificate cert;
  std::string fp;
};

}  // namespace

CAMatchResult verify_chain_against_trusted_roots(const std::vector<std::string>& chain_ders,
                                                 const std::vector<std::string>& trusted_roots_pem,
                                                 const ChainOptions& options) {
  const std::int64_t now =
      options.now.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
  if (chain_ders.empty()) return refuse("empty chain");
  if (trusted_roots_pem.empty()) return refuse("no trusted roots configured");

  std::vector<Entry> chain;
  chain.reserve(chain_ders.size());
  for (const auto& der : chain_ders) {
    try {
      x509::Certificate cert = x509::from_der(der);
      std::string fp = cert.sha256_hex();
      chain.push_back({std::move(cert), std::move(fp)});
    } catch (const x509::X509Error& e) {
      return refuse(std::string("chain parse error: ") + e.what());
    }
  }

  std::vector<Entry> trusted;
  for (const auto& pem : trusted_roots_pem) {
    if (!is_ascii(pem)) continue;
    try {
      x509::Certificate cert = x509::from_pem(pem);
      std::string fp = cert.sha256_hex();
      trusted.push_back({std::move(cert), std::move(fp)});
    } catch (const x509::X509Error&) {
      continue;  // an unusable root entry is skipped without a word
    }
  }
  if (trusted.empty()) return refuse("no valid trusted roots could be parsed");

  const Entry& leaf = chain.front();
  // An empty requirement set skips the usage check altogether, even for a leaf that carries no
  // usages.
  if (!options.required_leaf_ekus.empty()) {
    const auto carried = leaf.cert.eku_oids();
    const std::set<std::string> have(carried.begin(), carried.end());
    std::string missing;
    for (const auto& oid : options.required_leaf_ekus) {  // std::set: ascending character order
      if (have.count(oid) != 0) continue;
      missing += (missing.empty() ? "'" : ", '") + oid + "'";
    }
    if (!missing.empty()) return refuse("leaf missing required EKU(s): [" + missing + "]");
  }
  if (!valid_at(leaf.cert, now)) return refuse("leaf cert is not currently within its validity period");

  std::unordered_set<std::string> trusted_fps;
  for (const auto& t : trusted) trusted_fps.insert(t.fp);

  std::vector<const Entry*> built_path{&leaf};
  std::unordered_set<std::string> seen_fps{leaf.fp};
  const Entry* current = &leaf;
  bool anchored = false;
  for (int step = 0; step < options.max_path_depth; ++step) {
    // Comparing fingerprints recognises a trusted certificate wherever it was found, including a
    // leaf that is itself configured as trusted.
    if (trusted_fps.count(current->fp) != 0) {
      anchored = true;
      break;
    }
    const Entry* issuer = nullptr;
    // Roots are tried before chain entries and in configured order, so the first one whose key
    // verifies is taken, whatever its dates.
    for (const auto& t : trusted) {
      if (verify_cert_signature(current->cert, t.cert)) {
        issuer = &t;
        break;
      }
    }
    if (issuer == nullptr) {
      for (const auto& c : chain) {
        // Entries already on the path are passed over; otherwise a self-signed certificate would
        // be picked as its own issuer and the climb would go round until the depth ran out.
        if (seen_fps.count(c.fp) != 0) continue;
        if (verify_cert_signature(current->cert, c.cert)) {
          issuer = &c;
          break;
        }
      }
    }
    if (issuer == nullptr) return refuse("chain does not anchor to a trusted root");
    seen_fps.insert(issuer->fp);
    built_path.push_back(issuer);
    current = issuer;
  }
  if (!anchored) return refuse("path-building depth exceeded");

  if (!valid_at(current->cert, now)) return refuse("trusted root is expired");
  // Index 0 is the leaf and the last index the root, both tested already. For leaf, intermediate
  // and root only index 1 is visited; a path of one or two entries has no intermediates.
  for (std::size_t i = 1; i + 1 < built_path.size(); ++i) {
    if (!built_path[i]->cert.is_ca()) return refuse("intermediate is not a CA cert (BasicConstraints)");
    if (!valid_at(built_path[i]->cert, now)) return refuse("intermediate cert expired");
  }
  return CAMatchResult{true, current->fp, std::nullopt};
}

}  // namespace talvenor::cloud::enrollment_lib::ca_trust
