/*
 * Plays a certificate backend from scripts held in memory. Setters fill the per-store and per-key
 * scripts, and opening a store or acquiring a key copies the script into the object handed out, so
 * a later setter affects the next open or acquisition but not objects already in use. Those
 * objects report closes and signing attempts back through a plain reference, so the backend must
 * outlive them. Scripts and counters share one non-recursive mutex that the counting calls lock
 * themselves, so they must not be made while a backend method holds it.
 */
#include "platform/machine_cert_store_fake.h"

#include <algorithm>
#include <stdexcept>

namespace talvenor::platform::machine_cert_store {

namespace {

// Refuses every change with ERROR_ACCESS_DENIED. A certificate's position is its index in
// entries_, so next() can resume from the context alone; with no cursor in the store, several
// walks can run over it independently.
class ScriptedStore final : public Store {
 public:
  ScriptedStore(FakeBackend& backend, std::vector<std::string> ders,
                std::optional<std::pair<std::size_t, std::string>> failure,
                const std::map<std::size_t, std::string>& unreadable)
      : backend_(backend), failure_(std::move(failure)) {
    for (std::size_t i = 0; i < ders.size(); ++i) {
      auto c = std::make_shared<Certificate>();
      c->der = std::move(ders[i]);
      c->owner = this;
      c->position = i;
      // A scripted position past the end of the list matches no certificate and has no effect.
      if (const auto it = unreadable.find(i); it != unreadable.end()) c->read_error = it->second;
      entries_.push_back(std::move(c));
    }
  }

  CertContext next(const CertContext& prev) override {
    const std::size_t at = prev ? prev->position + 1 : 0;
    // Tested before the bounds check, so a failure can also hit the end of the list: with two
    // certificates, position 2 throws after the second one instead of returning null, while
    // position 3 is never reached.
    if (failure_ && failure_->first == at) throw std::runtime_error(failure_->second);
    return at < entries_.size() ? entries_[at] : nullptr;
  }
  bool add_encoded(std::string_view, std::uint32_t) override {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  CertContext find_sha1(std::string_view) override { return nullptr; }
  bool remove(const CertContext&) override {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  bool close() override {
    // Repeated closes count once, so the counter gives the number of closed stores rather than of
    // calls.
    if (!closed_) backend_.count_close();
    closed_ = true;
    return false;
  }

 private:
  FakeBackend& backend_;
  std::optional<std::pair<std::size_t, std::string>> failure_;
  std::vector<CertContext> entries_;
  bool closed_ = false;
};

// Touches the last error just when the scripted step matches, so a failure meant for a later step
// lets the earlier ones pass unchanged.
bool fail_at(const std::optional<CapiFailure>& f, CapiStep step) {
  if (f && f->step == step) {
    set_last_error(f->code);
    return true;
  }
  return false;
}

// Signs through the wrapped key with the digest that set_hash_value stored, so that call has to
// come before sign().
class FakeCapiHash final : public CapiHash {
 public:
  FakeCapiHash(FakeBackend& backend, KeyHandlePtr key, std::optional<CapiFailure> failure, bool aes)
      : backend_(backend), key_(std::move(key)), failure_(failure), aes_(aes) {}

  bool set_hash_value(std::string_view value) override {
    if (fail_at(failure_, CapiStep::kSetHashParam)) return false;
    value_ = std::string(value);
    return true;
  }
  bool sign(std::uint32_t, std::string* out, std::uint32_t* length) override {
    if (out == nullptr) {
      // The sizing call stands for the whole attempt: it is counted before a scripted failure can
      // end it, and the signing call below is not counted, so a size-then-sign pair adds one.
      backend_.count_sign(aes_, true);
      if (fail_at(failure_, CapiStep::kSignSize)) return false;
      std::uint32_t n = 0;
      key_->ncrypt_sign_hash(value_, true, nullptr, &n);
      *length = n;
      return true;
    }
    if (fail_at(failure_, CapiStep::kSign)) return false;
    std::string sig;
    std::uint32_t n = *length;
    if (key_->ncrypt_sign_hash(value_, true, &sig, &n) != 0) {
      set_last_error(NTE_BAD_KEYSET);
      return false;
    }
    // The wrapped key returns the signature most significant byte first, so bytes 01 02 03 leave
    // here as 03 02 01; a caller has to reverse them again before verifying.
    std::reverse(sig.begin(), sig.end());  // CryptoAPI's byte order
    *out = std::move(sig);
    *length = static_cast<std::uint32_t>(out->size());
    return true;
  }

 private:
  FakeBackend& backend_;
  KeyHandlePtr key_;
  std::optional<CapiFailure> failure_;
  bool aes_;
  std::string value_;
};

// Wraps a working key and lets the script override its results. The aes_ flag selects which
// CryptoAPI failure applies and which counter a CryptoAPI signature raises.
class FakeKey final : public KeyHandle {
 public:
  FakeKey(FakeBackend& backend, KeyHandlePtr key, FakeKeyScript script, bool aes)
      : backend_(backend), key_(std::move(key)), script_(std::move(script)), aes_(aes) {}

  std::int32_t ncrypt_sign_hash(std::string_view digest, bool pkcs1_sha256, std::string* out,
                                std::uint32_t* length) override {
    if (out == nullptr) {
      // As with CryptoAPI, an attempt is counted at the sizing call, even if the scripted status
      // then fails it.
      backend_.count_sign(aes_, false);
      if (script_.ncrypt_size_status != 0) return script_.ncrypt_size_status;
      if (script_.empty_signature) {
        *length = 0;
        return 0;
      }
      return key_->ncrypt_sign_hash(digest, pkcs1_sha256, nullptr, length);
    }
    // A failing status takes precedence over an empty signature, which is itself reported as
    // success with length 0.
    if (script_.ncrypt_sign_status != 0) return script_.ncrypt_sign_status;
    if (script_.empty_signature) {
      out->clear();
      *length = 0;
      return 0;
    }
    return key_->ncrypt_sign_hash(digest, pkcs1_sha256, out, length);
  }

  std::unique_ptr<CapiHash> create_hash(std::uint32_t algorithm) override {
    const auto& failure = aes_ ? script_.aes_capi_failure : script_.key_capi_failure;
    // The scripted failure comes first, so its code is reported even when the algorithm is also
    // unsupported.
    if (fail_at(failure, CapiStep::kCreateHash)) return nullptr;
    if (algorithm != CALG_SHA_256) {
      set_last_error(NTE_BAD_ALGID);
      return nullptr;
    }
    // Passes the wrapped key_ rather than this object, which keeps the scripted CNG statuses and
    // the CNG counter out of CryptoAPI signing.
    return std::make_unique<FakeCapiHash>(backend_, key_, failure, aes_);
  }

  bool aes() const { return aes_; }

 private:
  FakeBackend& backend_;
  KeyHandlePtr key_;
  FakeKeyScript script_;
  bool aes_;
};

}  // namespace

void FakeBackend::set_present(bool present) {
  std::lock_guard lock(mu_);
  present_ = present;
}

void FakeBackend::set_store(const std::string& name, std::vector<std::string> ders) {
  std::lock_guard lock(mu_);
  // Replaces just the list; an open error, enumeration failure or unreadable entry set earlier
  // stays. Indexing creates a missing entry, so the setters can be called in any order.
  stores_[name].ders = std::move(ders);
}

void FakeBackend::set_open_error(const std::string& name, std::uint32_t code) {
  std::lock_guard lock(mu_);
  stores_[name].open_error = code;
}

void FakeBackend::set_enumeration_failure(const std::string& name, std::size_t position, std::string message) {
  std::lock_guard lock(mu_);
  stores_[name].failure = std::make_pair(position, std::move(message));
}

void FakeBackend::set_unreadable(const std::string& name, std::size_t position, std::string message) {
  std::lock_guard lock(mu_);
  stores_[name].unreadable[position] = std::move(message);
}

void FakeBackend::set_key(const std::string& der, FakeKeyScript script) {
  std::lock_guard lock(mu_);
  keys_[der] = std::move(script);
}

FakeBackend::Counts FakeBackend::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

bool FakeBackend::present() const {
  std::lock_guard lock(mu_);
  return present_;
}

StoreHandle FakeBackend::open_store(std::uint32_t provider, std::uint32_t flags, std::string_view name) {
  // Memory and collection stores are not scripted, and opening them is not recorded in the counts.
  if (provider == CERT_STORE_PROV_MEMORY) return make_memory_store();
  if (provider == CERT_STORE_PROV_COLLECTION) return make_collection_store();
  std::lock_guard lock(mu_);
  // Recorded before the scripted error is checked, so failed opens are counted too.
  counts_.opens.emplace_back(std::string(name), flags);
  const auto it = stores_.find(std::string(name));
  if (it != stores_.end() && it->second.open_error) {
    set_last_error(*it->second.open_error);
    return nullptr;
  }
  // A name without a script opens as an empty store rather than failing.
  if (it == stores_.end()) return std::make_shared<ScriptedStore>(*this, std::vector<std::string>{}, std::nullopt,
                                                                  std::map<std::size_t, std::string>{});
  return std::make_shared<ScriptedStore>(*this, it->second.ders, it->second.failure, it->second.unreadable);
}

std::optional<AcquiredKey> FakeBackend::acquire_private_key(const CertContext& cert, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  counts_.acquire_flags.push_back(flags);
  // Counted before the lookup, so certificates without a key show up as well.
  ++counts_.acquisitions[cert->der];
  const auto it = keys_.find(cert->der);
  if (it == keys_.end()) {
    set_last_error(CRYPT_E_NO_KEY_PROPERTY);
    return std::nullopt;
  }
  auto key = key_handle_from_pem(it->second.private_key_pem);
  if (!key) {
    set_last_error(it->second.acquire_error);
    return std::nullopt;
  }
  return AcquiredKey{std::make_shared<FakeKey>(*this, std::move(key), it->second, false), it->second.key_spec,
                     it->second.caller_free};
}

void FakeBackend::free_private_key(const KeyHandlePtr& handle, std::uint32_t key_spec) {
  if (!handle) return;
  std::lock_guard lock(mu_);
  // The caller's key_spec alone picks the counter, so a wrong value shows up as a release of the
  // wrong kind.
  if (key_spec == CERT_NCRYPT_KEY_SPEC) ++counts_.ncrypt_frees;
  else ++counts_.capi_releases;
}

std::optional<KeyProvInfo> FakeBackend::key_prov_info(const CertContext& cert) {
  std::lock_guard lock(mu_);
  const auto it = keys_.find(cert->der);
  if (it == keys_.end() || !it->second.prov_info) {
    set_last_error(CRYPT_E_NO_KEY_PROPERTY);
    return std::nullopt;
  }
  return it->second.prov_info;
}

KeyHandlePtr FakeBackend::acquire_context(std::string_view container, std::string_view, std::uint32_t,
                                          std::uint32_t flags) {
  std::lock_guard lock(mu_);
  counts_.aes_acquire_flags.push_back(flags);
  counts_.aes_containers.emplace_back(container);
  // Keys are tried in DER order and the first one with this container decides, even when its
  // script makes the call fail.
  for (const auto& [der, script] : keys_) {
    if (script.prov_info && script.prov_info->container && *script.prov_info->container == container) {
      if (!script.aes_provider) {
        set_last_error(script.aes_error);
        return nullptr;
      }
      auto key = key_handle_from_pem(script.private_key_pem);
      // An unusable PEM ends the search and is reported as NTE_BAD_KEYSET, like an unknown
      // container.
      if (!key) break;
      return std::make_shared<FakeKey>(*this, std::move(key), script, true);
    }
  }
  set_last_error(NTE_BAD_KEYSET);
  return nullptr;
}

void FakeBackend::release_context(const KeyHandlePtr& handle) {
  if (!handle) return;
  std::lock_guard lock(mu_);
  ++counts_.context_releases;
}

void FakeBackend::count_sign(bool aes, bool capi) {
  std::lock_guard lock(mu_);
  if (!capi) ++counts_.ncrypt_signs;
  else if (aes) ++counts_.aes_capi_signs;
  else ++counts_.key_capi_signs;
}

void FakeBackend::count_close() {
  std::lock_guard lock(mu_);
  ++counts_.closes;
}

}  // namespace talvenor::platform::machine_cert_store
