/*
 * Holds signing keys in a vector in the order given and looks them up by a linear search on kid.
 * load_signing_keyset() turns PEM texts into entries and hands them to the constructor, which
 * refuses an empty set or an unknown active kid. No method changes the two members afterwards, so
 * the lookups can build on those checks.
 */
#include "cloud/enrollment/enrollment_lib_keys.h"

#include "cloud/enrollment/enrollment_lib_crypto.h"

#include <exception>

namespace talvenor::cloud::enrollment_lib::keys {

SigningKeyset::SigningKeyset(std::vector<SigningKeyEntry> entries, std::optional<std::string> active_kid)
    : entries_(std::move(entries)) {
  // Tests entries_, as the parameter has been moved from.
  if (entries_.empty()) throw KeysetError("empty keyset");
  if (!active_kid || find(*active_kid) == nullptr) throw KeysetError("active_kid must name a key in the keyset");
  active_kid_ = *active_kid;
}

const SigningKeyEntry* SigningKeyset::find(const std::string& kid) const {
  for (const auto& e : entries_) {
    if (e.kid == kid) return &e;
  }
  return nullptr;
}

std::pair<std::string, Key> SigningKeyset::active() const {
  // Not null: the constructor has found this kid and entries_ has not changed since.
  const SigningKeyEntry* e = find(active_kid_);
  return {e->kid, e->private_key};
}

Key SigningKeyset::public_key_for_kid(const std::string& kid) const {
  const SigningKeyEntry* e = find(kid);
  if (e == nullptr) throw KeysetError("unknown kid: " + kid);
  return core::pkey::public_only(e->private_key);
}

std::vector<std::string> SigningKeyset::kids() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.kid);
  return out;
}

nlohmann::ordered_json SigningKeyset::jwks(const std::string& issuer, const std::string& audience) const {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& e : entries_) {
    nlohmann::ordered_json k;
    k["kid"] = e.kid;
    k["kty"] = "EC";
    k["crv"] = "P-256";
    k["use"] = "sig";
    k["alg"] = "ES256";
    k["public_key_pem"] = crypto::serialize_public_key_pem(e.private_key);
    keys.push_back(std::move(k));
  }
  nlohmann::ordered_json doc;
  doc["issuer"] = issuer;
  doc["audience"] = audience;
  doc["active_kid"] = active_kid_;
  doc["keys"] = std::move(keys);
  return doc;
}

SigningKeyset load_signing_keyset(const std::vector<std::pair<std::string, std::string>>& pem_by_kid,
                                  const std::string& active_kid) {
  if (pem_by_kid.empty()) throw KeysetError("pem_by_kid must be a non-empty dict");
  std::vector<SigningKeyEntry> entries;
  for (const auto& [kid, pem] : pem_by_kid) {
    // Outside the try, so that this refusal is not wrapped as a bad PEM. Pairs are taken in order,
    // and the first bad one ends the load before active_kid is looked at.
    if (kid.empty()) throw KeysetError("empty kid");
    try {
      entries.push_back(SigningKeyEntry{kid, crypto::load_private_key_pem(pem)});
    } catch (const std::exception& e) {
      std::throw_with_nested(KeysetError("bad PEM for kid=" + kid + ": " + e.what()));
    }
  }
  return SigningKeyset(std::move(entries), active_kid);
}

}  // namespace talvenor::cloud::enrollment_lib::keys
