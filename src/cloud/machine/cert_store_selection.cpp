// ADCS client-authentication certificate selection and its two caches.
#include <algorithm>

#include "cloud/machine/cert_store_internal.h"
#include "core/pytext.h"

namespace talvenor::cloud::cert_store {

using detail::logger;

namespace {

struct Candidate {
  Rank rank;
  std::string der;
  core::x509::Certificate cert;
  mcs::CertContext ctx;  // our own reference ("duplicated")
  std::string cn;
  std::int64_t not_after = 0;
};

std::string rank_text(const Rank& r) {
  return core::pytext::str(core::pytext::PyValue::tuple({std::get<0>(r), std::get<1>(r), std::get<2>(r)}));
}

}  // namespace

MachineCertPtr Module::find_adcs_client_auth_cert(std::optional<std::int64_t> now_ts) {
  if (now_ts) return _find_adcs_client_auth_cert_uncached(now_ts);
  if (const auto c = _find_cache.load(); c && c->val && monotonic_s() - c->ts < _IDENTITY_TTL_S) return c->val;
  MachineCertPtr found = _find_adcs_client_auth_cert_uncached(std::nullopt);
  if (found) {
    _find_cache.store(std::make_shared<const CacheEntry<MachineCertPtr>>(CacheEntry<MachineCertPtr>{monotonic_s(), found}));
  }
  return found;
}

MachineCertList Module::list_adcs_client_auth_certs(std::optional<std::int64_t> now_ts) {
  if (now_ts) return _list_adcs_client_auth_certs_uncached(now_ts);
  if (const auto c = _list_cache.load(); c && c->val && !c->val->empty() && monotonic_s() - c->ts < _IDENTITY_TTL_S) {
    return c->val;
  }
  MachineCertList listed = _list_adcs_client_auth_certs_uncached(std::nullopt);
  if (listed && !listed->empty()) {
    _list_cache.store(
        std::make_shared<const CacheEntry<MachineCertList>>(CacheEntry<MachineCertList>{monotonic_s(), listed}));
  }
  return listed;
}

MachineCertPtr Module::_find_adcs_client_auth_cert_uncached(std::optional<std::int64_t> now_ts) {
  const std::int64_t now = now_ts ? *now_ts : wall_now_s();
  if (!_is_windows()) return nullptr;
  std::string hostname;
  try {
    hostname = hostname_();
  } catch (...) {
    hostname.clear();
  }
  const mcs::StoreHandle store = _open_local_machine_store("My");
  if (!store) {
    logger().info("adcs: could not open LocalMachine\\My");
    return nullptr;
  }
  std::vector<Candidate> candidates;
  int total = 0, no_eku = 0, expired = 0, kept = 0;
  try {
    for (mcs::CertContext ctx = _enum_next(store, nullptr); ctx; ctx = _enum_next(store, ctx)) {
      ++total;
      std::string der;
      try {
        der = _ctx_der(ctx);
      } catch (...) {
        continue;
      }
      auto cert = _parse_cert(der);
      if (!cert) continue;
      std::string cn = _cert_cn(*cert);
      if (!_cert_has_client_auth_eku(*cert)) {
        ++no_eku;
        continue;
      }
      if (!_cert_is_currently_valid(*cert, now)) {
        ++expired;
        continue;
      }
      const std::int64_t not_after = cert->not_after();
      mcs::CertContext dup = ctx;
      const Rank rank = _cert_rank(cn, hostname, not_after);
      logger().info("adcs: candidate cn=%r hostname_match=%d is_guid=%d not_after=%d fp=%s", cn, std::get<0>(rank),
                    1 - std::get<1>(rank), not_after, _sha256_hex(der).substr(0, 16));
      candidates.push_back({rank, std::move(der), std::move(*cert), std::move(dup), std::move(cn), not_after});
      ++kept;
    }
  } catch (const std::exception& e) {
    logger().warning("cert enumeration failed: %s", std::string(e.what()));
  }
  logger().info("adcs: LocalMachine\\My scan total=%d no_eku=%d expired=%d candidates=%d hostname=%r", total, no_eku,
                expired, kept, hostname);
  if (candidates.empty()) {
    logger().info("adcs: no usable client-auth cert in LocalMachine\\My");
    _close_store(store);
    return nullptr;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank > b.rank; });
  Candidate chosen = std::move(candidates.front());
  candidates.clear();  // frees every other candidate's context
  logger().info("adcs: picked cn=%r rank=%s", chosen.cn, rank_text(chosen.rank));
  const bool is_rsa = _is_rsa(chosen.cert);
  struct Finally {
    const Module& m;
    mcs::CertContext& ctx;
    const mcs::StoreHandle& store;
    ~Finally() {
      ctx.reset();
      m._close_store(store);
    }
  } finally{*this, chosen.ctx, store};
  const std::string fp = _sha256_hex(chosen.der);
  SignerPtr signer = _get_or_build_signer(fp, chosen.ctx, is_rsa);
  if (!signer) {
    logger().warning("adcs: private key inaccessible for best cert (CryptAcquireCertificatePrivateKey returned none)");
    return nullptr;
  }
  logger().info("adcs: private key acquired (is_rsa=%s) \u2014 cert is usable", is_rsa);
  auto chain = _walk_issuer_chain(chosen.der, store);
  auto record = std::make_shared<MachineCert>();
  record->der = chosen.der;
  record->chain_ders = std::move(chain);
  record->subject_cn = _cert_cn(chosen.cert);
  record->not_before = chosen.cert.not_before();
  record->not_after = chosen.not_after;
  record->sha256_hex = fp;
  record->sign = std::move(signer);
  return record;
}

MachineCertList Module::_list_adcs_client_auth_certs_uncached(std::optional<std::int64_t> now_ts) {
  const std::int64_t now = now_ts ? *now_ts : wall_now_s();
  auto out = std::make_shared<std::vector<MachineCert>>();
  if (!_is_windows()) return out;
  const mcs::StoreHandle store = _open_local_machine_store("My");
  if (!store) return out;
  struct Closer {
    const Module& m;
    const mcs::StoreHandle& store;
    ~Closer() { m._close_store(store); }
  } closer{*this, store};
  try {
    for (mcs::CertContext ctx = _enum_next(store, nullptr); ctx; ctx = _enum_next(store, ctx)) {
      std::string der;
      try {
        der = _ctx_der(ctx);
      } catch (...) {
        continue;
      }
      auto cert = _parse_cert(der);
      if (!cert || !_cert_has_client_auth_eku(*cert) || !_cert_is_currently_valid(*cert, now)) continue;
      mcs::CertContext dup = ctx;
      const bool is_rsa = _is_rsa(*cert);
      const std::string fp = _sha256_hex(der);
      SignerPtr signer = _get_or_build_signer(fp, dup, is_rsa);
      if (!signer) continue;
      const std::string cn = _cert_cn(*cert);
      try {
        if ((*signer)(SIGNING_PROBE).empty()) throw std::runtime_error("signer returned empty signature");
      } catch (const std::exception& e) {
        logger().warning("adcs: candidate cn=%r fp=%s private key acquired but test-sign failed: %s", cn,
                         fp.substr(0, 16), std::string(e.what()));
        continue;
      }
      MachineCert rec;
      rec.not_before = cert->not_before();
      rec.not_after = cert->not_after();
      rec.chain_ders = _walk_issuer_chain(der, store);
      dup.reset();
      rec.der = std::move(der);
      rec.subject_cn = cn;
      rec.sha256_hex = fp;
      rec.sign = std::move(signer);
      out->push_back(std::move(rec));
    }
  } catch (const std::exception& e) {
    logger().warning("cert enumeration failed: %s", std::string(e.what()));
  }
  logger().info("adcs: %d usable client-auth cert(s) collected", out->size());
  return out;
}

}  // namespace talvenor::cloud::cert_store
