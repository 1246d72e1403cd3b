#include "durer/pwm/badge.h"

#include <openssl/crypto.h>

#include <array>
#include <exception>
#include <mutex>

#include "core/bytes.h"
#include "core/json.h"
#include "core/pytext.h"
#include "durer/hardware_wallet.h"

namespace talvenor::durer::pwm {

namespace {

std::string answer_text(const WalletJson& answer, const char* key) {
  const WalletJson* v = core::json::member(answer, key);
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string();
}

}  // namespace

namespace badge_detail {

std::string b64url_decode(std::string_view s) {
  std::string padded(s);
  if (const std::size_t r = s.size() % 4; r != 0) padded.append(4 - r, '=');
  core::LenientBase64 decoded = core::base64_decode_lenient(padded, core::Base64Alphabet::kUrlSafe);
  if (!decoded.bytes) throw std::invalid_argument(decoded.reason);
  return std::move(*decoded.bytes);
}

std::string assertion_document(const WalletJson& answer) {
  const std::string id = answer_text(answer, "credential_id");
  WalletJson response = WalletJson::object();
  response["authenticatorData"] = answer_text(answer, "authenticator_data");
  response["clientDataJSON"] = answer_text(answer, "client_data_json");
  response["signature"] = answer_text(answer, "signature");
  const WalletJson* handle = core::json::member(answer, "user_handle");
  if (handle != nullptr && core::json::truthy(*handle)) response["userHandle"] = *handle;
  WalletJson doc = WalletJson::object();
  doc["id"] = id;
  doc["rawId"] = id;
  doc["type"] = "public-key";
  doc["response"] = std::move(response);
  return core::pytext::dumps(doc);
}

}  // namespace badge_detail

BadgeInterface::BadgeInterface(ProviderFactory factory, devices::RandomSource random)
    : factory_(std::move(factory)), random_(std::move(random)) {
  if (!factory_) factory_ = [] { return std::make_shared<HardwareWalletProvider>(); };
}

bool BadgeInterface::initialize() {
  try {
    std::shared_ptr<WalletProvider> wallet = factory_();
    if (!wallet) throw std::runtime_error("no provider");
    wallet_ = std::move(wallet);
  } catch (const std::exception& e) {
    badge_detail::log_error(std::string("Failed to initialize badge interface: ") + e.what());
    return false;
  }
  initialized_ = true;
  badge_detail::log_info("Badge interface initialized successfully");
  return true;
}

WalletJson BadgeInterface::list_devices() {
  if (!ready()) return WalletJson::array();
  return wallet_->list_devices();
}

WalletJson BadgeInterface::list_credentials(const std::optional<std::string>& rp_id) {
  if (!ready()) return WalletJson::array();
  WalletJson all = wallet_->list_credentials();
  if (!rp_id || rp_id->empty() || !all.is_array()) return all;
  WalletJson out = WalletJson::array();
  for (const WalletJson& record : all) {
    const WalletJson* rp = core::json::member(record, "rp_id");
    if (rp != nullptr && rp->is_string() && rp->get<std::string>() == *rp_id) out.push_back(record);
  }
  return out;
}

std::optional<std::string> BadgeInterface::probe_credential(const std::string& rp_id) {
  if (!ready()) return std::nullopt;
  std::array<std::uint8_t, 32> raw{};
  random_(raw);
  std::string challenge = core::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  std::optional<std::string> found;
  try {
    badge_detail::log_info("Probing wallet for credential with rp_id=" + rp_id);
    AssertionOptions options;
    options.user_verification = "preferred";
    const WalletJson answer = wallet_->get_assertion(rp_id, challenge, std::nullopt, options);
    const std::string id = answer_text(answer, "credential_id");
    if (!id.empty()) {
      badge_detail::log_info("Probe successful: found credential " + id.substr(0, 20) + "...");
      found = id;
    } else {
      badge_detail::log_warning("Probe returned assertion but no credential ID");
    }
  } catch (const std::exception& e) {
    badge_detail::log_debug("Probe failed for rp_id=" + rp_id + ": " + e.what());
  }
  OPENSSL_cleanse(challenge.data(), challenge.size());
  return found;
}

Fido2Assertion BadgeInterface::get_assertion(const std::string& challenge, const std::string& rp_id,
                                             const std::optional<std::string>& credential_id) {
  if (!ready()) throw std::runtime_error("Badge interface not initialized");
  badge_detail::log_info("Getting FIDO2 assertion: rp_id=" + rp_id);
  std::optional<WalletJson> allow;
  if (credential_id && !credential_id->empty()) {
    allow = WalletJson::array({WalletJson{{"type", "public-key"}, {"id", core::base64url_encode_nopad(*credential_id)}}});
  }
  AssertionOptions options;
  options.user_verification = "preferred";
  const WalletJson answer = wallet_->get_assertion(rp_id, core::base64url_encode_nopad(challenge), allow, options);
  const auto decoded = [&](const char* key) {
    const std::string text = answer_text(answer, key);
    return text.empty() ? std::string() : badge_detail::b64url_decode(text);
  };
  Fido2Assertion out;
  out.credential_id = decoded("credential_id");
  out.authenticator_data = decoded("authenticator_data");
  out.signature = decoded("signature");
  out.client_data_json = decoded("client_data_json");
  out.assertion_data = badge_detail::assertion_document(answer);
  badge_detail::log_info("FIDO2 assertion obtained successfully for rp_id=" + rp_id);
  return out;
}

void BadgeInterface::close() {
  badge_detail::log_info("Closing badge interface");
  wallet_.reset();
  initialized_ = false;
}

std::shared_ptr<BadgeInterface> get_badge_interface() {
  static std::mutex mu;
  static std::shared_ptr<BadgeInterface> instance;
  std::lock_guard lock(mu);
  if (!instance) instance = std::make_shared<BadgeInterface>();
  return instance;
}

}  // namespace talvenor::durer::pwm
