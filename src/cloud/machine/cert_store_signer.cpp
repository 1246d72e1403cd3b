// The machine-key signer: CNG or CryptoAPI signatures of a SHA-256 digest.
#include <algorithm>

#include "cloud/machine/cert_store_internal.h"
#include "core/crypto.h"

namespace talvenor::cloud::cert_store {

using detail::logger;

namespace {

std::string sha256_bytes(std::string_view message) {
  const auto d = core::crypto::sha256(
      core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  return std::string(d.begin(), d.end());
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

[[noreturn]] void raise_last_error(const char* what) {
  throw OsError(std::string(what) + " failed: " + mcs::hex_code(mcs::last_error().code));
}

}  // namespace

std::string _cng_sign(const mcs::KeyHandlePtr& hkey, std::string_view digest, bool is_rsa) {
  std::uint32_t length = 0;
  std::int32_t status = hkey->ncrypt_sign_hash(digest, is_rsa, nullptr, &length);
  if (status != 0) {
    throw OsError("NCryptSignHash sizing failed: " + mcs::hex_code(static_cast<std::uint32_t>(status)) +
                  " (is_rsa=" + py_bool(is_rsa) + ")");
  }
  std::string signature(length, '\0');
  status = hkey->ncrypt_sign_hash(digest, is_rsa, &signature, &length);
  if (status != 0) {
    throw OsError("NCryptSignHash sign failed: " + mcs::hex_code(static_cast<std::uint32_t>(status)) +
                  " (is_rsa=" + py_bool(is_rsa) + ")");
  }
  signature.resize(std::min<std::size_t>(length, signature.size()));
  return signature;
}

std::string _cryptoapi_sign(const mcs::KeyHandlePtr& hprov, std::string_view digest, std::uint32_t key_spec) {
  const auto hash = hprov->create_hash(_CALG_SHA_256);
  if (!hash) raise_last_error("CryptCreateHash");
  // The hash object goes with `hash` on every way out.
  if (!hash->set_hash_value(digest)) raise_last_error("CryptSetHashParam");
  std::uint32_t length = 0;
  if (!hash->sign(key_spec, nullptr, &length)) raise_last_error("CryptSignHashW size");
  std::string signature(length, '\0');
  if (!hash->sign(key_spec, &signature, &length)) raise_last_error("CryptSignHashW sign");
  signature.resize(std::min<std::size_t>(length, signature.size()));
  std::reverse(signature.begin(), signature.end());
  return signature;
}

Signer::Signer(mcs::KeyHandlePtr handle, std::uint32_t key_spec, bool is_rsa, mcs::KeyHandlePtr aes_hprov)
    : handle_(std::move(handle)), key_spec_(key_spec), is_rsa_(is_rsa), aes_hprov_(std::move(aes_hprov)) {}

std::string Signer::operator()(std::string_view message) const {
  const std::string digest = sha256_bytes(message);
  if (key_spec_ == _CERT_NCRYPT_KEY_SPEC) return _cng_sign(handle_, digest, is_rsa_);
  if (aes_hprov_) {
    try {
      return _cryptoapi_sign(aes_hprov_, digest, key_spec_);
    } catch (const OsError& e) {
      if (std::string_view(e.what()).find("80090008") != std::string_view::npos) throw;
      logger().debug("aes-csp sign failed, retrying on original handle: %s", std::string(e.what()));
    }
  }
  return _cryptoapi_sign(handle_, digest, key_spec_);
}

std::optional<mcs::KeyProvInfo> Module::_get_key_prov_info(const mcs::CertContext& ctx) const {
  try {
    return backend_->key_prov_info(ctx);
  } catch (...) {
    return std::nullopt;
  }
}

mcs::KeyHandlePtr Module::_acquire_aes_csp(const mcs::CertContext& ctx) const {
  const auto info = _get_key_prov_info(ctx);
  if (!info || !info->container || info->container->empty()) return nullptr;
  std::uint32_t flags = _CRYPT_SILENT;
  if (info->flags & _CRYPT_MACHINE_KEYSET) flags |= _CRYPT_MACHINE_KEYSET;
  auto handle = backend_->acquire_context(*info->container, _MS_ENH_RSA_AES_PROV_W, _PROV_RSA_AES, flags);
  if (!handle) {
    const auto code = mcs::last_error().code;
    logger().debug("CryptAcquireContextW(PROV_RSA_AES, %r) failed: 0x%08x", *info->container, code);
    return nullptr;
  }
  return handle;
}

SignerPtr Module::_build_signer(const mcs::CertContext& ctx, bool is_rsa) const {
  auto key = _acquire_private_key(ctx);
  if (!key) return nullptr;
  mcs::KeyHandlePtr aes;
  if (key->key_spec != _CERT_NCRYPT_KEY_SPEC) aes = _acquire_aes_csp(ctx);
  return std::make_shared<const Signer>(std::move(key->handle), key->key_spec, is_rsa, std::move(aes));
}

SignerPtr Module::_get_or_build_signer(const std::string& fp_hex, const mcs::CertContext& ctx, bool is_rsa) {
  {
    std::lock_guard lock(_identity_lock);
    const auto it = _signer_cache.find(fp_hex);
    if (it != _signer_cache.end()) return it->second;
  }
  SignerPtr built = _build_signer(ctx, is_rsa);
  if (!built) return nullptr;
  std::lock_guard lock(_identity_lock);
  _signer_cache[fp_hex] = built;
  return built;
}

}  // namespace talvenor::cloud::cert_store
