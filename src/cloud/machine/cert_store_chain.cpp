// Issuer chain walk over the machine stores, issuers matched by name alone.
#include "cloud/machine/cert_store_internal.h"

namespace talvenor::cloud::cert_store {

using detail::logger;

std::optional<std::string> Module::_find_cert_by_subject(const mcs::StoreHandle& store, const std::string& subject_der,
                                                         const std::set<std::string>& skip_fps) const {
  if (!store) return std::nullopt;
  for (mcs::CertContext ctx = _enum_next(store, nullptr); ctx; ctx = _enum_next(store, ctx)) {
    std::string der;
    try {
      der = _ctx_der(ctx);
    } catch (...) {
      continue;
    }
    const auto cert = _parse_cert(der);
    if (!cert) continue;
    try {
      if (cert->subject_der() != subject_der) continue;
    } catch (...) {
      continue;
    }
    if (skip_fps.count(_sha256_hex(der)) != 0) continue;
    return der;
  }
  return std::nullopt;
}

std::vector<std::string> Module::_walk_issuer_chain(const std::string& leaf_der,
                                                    const mcs::StoreHandle& my_store) const {
  std::vector<std::string> chain{leaf_der};
  if (!_is_windows()) return chain;
  const mcs::StoreHandle ca = _open_local_machine_store("CA");
  const mcs::StoreHandle root = _open_local_machine_store("Root");
  std::vector<mcs::StoreHandle> order;
  for (const auto* s : {&my_store, &ca, &root}) {
    if (*s) order.push_back(*s);
  }
  try {
    std::set<std::string> seen{_sha256_hex(leaf_der)};
    auto current = _parse_cert(leaf_der);
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
      if (!current) break;
      if (core::x509::names_equal(current->issuer_attributes(), current->subject_attributes())) break;
      std::string issuer;
      try {
        issuer = current->issuer_der();
      } catch (...) {
        break;
      }
      std::optional<std::string> found;
      for (const auto& s : order) {
        found = _find_cert_by_subject(s, issuer, seen);
        if (found) break;
      }
      if (!found) break;
      const std::string fp = _sha256_hex(*found);
      if (seen.count(fp) != 0) break;
      seen.insert(fp);
      chain.push_back(*found);
      current = _parse_cert(chain.back());
    }
  } catch (const std::exception& e) {
    logger().debug("chain walk error: %s", std::string(e.what()));
  }
  _close_store(ca);
  _close_store(root);
  return chain;
}

}  // namespace talvenor::cloud::cert_store
