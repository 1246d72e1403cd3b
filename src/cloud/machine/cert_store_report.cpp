// The ADCS certificate diagnostics report.
#include "cloud/machine/cert_store_internal.h"
#include "core/crypto.h"

namespace talvenor::cloud::cert_store {

using Json = nlohmann::ordered_json;

nlohmann::ordered_json Module::inspect_adcs_certs() const {
  Json report = Json::object();
  report["available"] = false;
  report["reason"] = "";
  report["total_certs"] = 0;
  report["candidates"] = Json::array();
  if (!_is_windows()) {
    report["reason"] = "not-windows";
    return report;
  }
  const mcs::StoreHandle store = _open_local_machine_store("My");
  if (!store) {
    report["reason"] = "CertOpenStore(LocalMachine\\My) failed";
    return report;
  }
  report["available"] = true;
  int total = 0;
  try {
    for (mcs::CertContext ctx = _enum_next(store, nullptr); ctx; ctx = _enum_next(store, ctx)) {
      report["total_certs"] = ++total;
      std::string der;
      try {
        der = _ctx_der(ctx);
      } catch (const std::exception& e) {
        report["candidates"].push_back(Json{{"error", std::string("der_read: ") + e.what()}});
        continue;
      }
      const auto cert = _parse_cert(der);
      if (!cert || !_cert_has_client_auth_eku(*cert)) continue;
      const std::int64_t not_before = cert->not_before();
      const std::int64_t not_after = cert->not_after();
      const std::string key_algo = _key_algo(*cert);
      Json entry = Json::object();
      entry["subject_cn"] = _cert_cn(*cert);
      entry["fingerprint_sha256"] = _sha256_hex(der);
      entry["not_before"] = not_before;
      entry["not_after"] = not_after;
      entry["has_client_auth_eku"] = true;
      entry["currently_valid"] = _cert_is_currently_valid(*cert, wall_now_s());
      entry["key_algo"] = key_algo;
      entry["private_key_accessible"] = nullptr;
      entry["private_key_error"] = nullptr;
      entry["key_spec"] = nullptr;
      entry["test_sign_ok"] = nullptr;
      entry["test_sign_error"] = nullptr;
      try {
        const auto key = _acquire_private_key(ctx);
        if (!key) {
          entry["private_key_accessible"] = false;
        } else {
          entry["private_key_accessible"] = true;
          entry["key_spec"] = key->key_spec;
          mcs::KeyHandlePtr aes;
          try {
            const auto d = core::crypto::sha256(core::crypto::ByteView(
                reinterpret_cast<const std::uint8_t*>(SIGNING_PROBE.data()), SIGNING_PROBE.size()));
            const std::string digest(d.begin(), d.end());
            std::string sig;
            if (key->key_spec == _CERT_NCRYPT_KEY_SPEC) {
              sig = _cng_sign(key->handle, digest, key_algo == "RSA");
            } else {
              aes = _acquire_aes_csp(ctx);
              try {
                sig = _cryptoapi_sign(aes ? aes : key->handle, digest, key->key_spec);
              } catch (const OsError&) {
                sig = _cryptoapi_sign(key->handle, digest, key->key_spec);
              }
            }
            entry["test_sign_ok"] = !sig.empty();
            if (sig.empty()) entry["test_sign_error"] = "empty signature";
          } catch (const std::exception& e) {
            entry["test_sign_ok"] = false;
            entry["test_sign_error"] = e.what();
          }
          if (aes) {
            try {
              backend_->release_context(aes);
            } catch (...) {
              // A failed release of the AES handle is ignored.
            }
          }
          _free_private_key(key->handle, key->key_spec);
        }
      } catch (const std::exception& e) {
        entry["private_key_accessible"] = false;
        entry["private_key_error"] = e.what();
      }
      report["candidates"].push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    report["reason"] = std::string("enumeration: ") + e.what();
  }
  _close_store(store);
  return report;
}

}  // namespace talvenor::cloud::cert_store
