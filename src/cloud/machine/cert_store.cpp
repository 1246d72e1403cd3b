// Store and key bindings of the certificate module over the platform layer.
#include "cloud/machine/cert_store.h"

#include <unistd.h>

#include <chrono>
#include <limits.h>

#include "cloud/machine/cert_store_internal.h"
#include "core/clock.h"

namespace talvenor::cloud::cert_store {

using detail::logger;

namespace {
std::string system_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}
}  // namespace

Module::Module(Deps deps)
    : backend_(deps.backend ? deps.backend : &mcs::system_backend()),
      clock_(deps.clock ? deps.clock : &core::system_clock()),
      hostname_(deps.hostname ? std::move(deps.hostname) : std::function<std::string()>(system_hostname)) {}

double Module::monotonic_s() const {
  return std::chrono::duration<double>(clock_->monotonic().time_since_epoch()).count();
}

std::int64_t Module::wall_now_s() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

bool Module::_is_windows() const { return backend_->present(); }

mcs::StoreHandle Module::_open_local_machine_store(std::string_view name) const {
  if (!_is_windows()) return nullptr;
  auto handle = backend_->open_store(_CERT_STORE_PROV_SYSTEM_W, _STORE_OPEN_FLAGS, name);
  if (handle) return handle;
  const auto code = mcs::last_error().code;  // read before anything else runs
  logger().debug("CertOpenStore(%s) failed: 0x%08x", std::string(name), code);
  return nullptr;
}

void Module::_close_store(const mcs::StoreHandle& handle) const {
  if (!handle || !_is_windows()) return;
  try {
    handle->close();
  } catch (...) {
    // Closing never fails towards the caller.
  }
}

mcs::CertContext Module::_enum_next(const mcs::StoreHandle& store, const mcs::CertContext& prev) const {
  return store->next(prev);
}

std::string Module::_ctx_der(const mcs::CertContext& ctx) {
  if (ctx->read_error) throw std::runtime_error(*ctx->read_error);
  return ctx->der;
}

std::optional<mcs::AcquiredKey> Module::_acquire_private_key(const mcs::CertContext& ctx) const {
  auto key = backend_->acquire_private_key(ctx, _CRYPT_ACQUIRE_SILENT_FLAG | _CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG);
  if (key && key->handle) return key;
  const auto code = mcs::last_error().code;
  logger().debug("CryptAcquireCertificatePrivateKey failed: 0x%08x", code);
  return std::nullopt;
}

void Module::_free_private_key(const mcs::KeyHandlePtr& handle, std::uint32_t key_spec) const {
  if (!_is_windows() || !handle) return;
  try {
    backend_->free_private_key(handle, key_spec);
  } catch (...) {
    // Releasing never fails towards the caller.
  }
}

Module& module() {
  static auto* m = new Module();  // lives until the process ends: signers hold key handles
  return *m;
}

MachineCertPtr find_adcs_client_auth_cert(std::optional<std::int64_t> now_ts) {
  return module().find_adcs_client_auth_cert(now_ts);
}
MachineCertList list_adcs_client_auth_certs(std::optional<std::int64_t> now_ts) {
  return module().list_adcs_client_auth_certs(now_ts);
}
nlohmann::ordered_json inspect_adcs_certs() { return module().inspect_adcs_certs(); }

}  // namespace talvenor::cloud::cert_store
