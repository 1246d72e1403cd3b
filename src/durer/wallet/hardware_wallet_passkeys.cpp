// Passkeys on FIDO2 authenticators: creation, listing, deletion and the
// credential-management enumeration behind the listing.
#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>

#include "core/crypto.h"
#include "core/json.h"
#include "core/pytext.h"
#include "durer/wallet/hardware_wallet.h"

namespace talvenor::durer {

namespace cbor = core::cbor;
namespace fido_hid = devices::fido_hid;
using devices::CtapError;

namespace {

constexpr std::uint8_t ERR_NO_CREDENTIALS = 0x2E;

// Closes each opened device once: on demand, and the rest in list order when
// the operation ends however it ends.
class DeviceCloser {
 public:
  explicit DeviceCloser(const std::vector<OpenedDevice>& devices) : devices_(devices) {}
  DeviceCloser(const DeviceCloser&) = delete;
  DeviceCloser& operator=(const DeviceCloser&) = delete;
  ~DeviceCloser() {
    for (const auto& d : devices_) close(d.get());
  }
  void close(fido_hid::CtapHidDevice* device) {
    if (device == nullptr || !closed_.insert(device).second) return;
    try {
      device->close();
    } catch (const std::exception& e) {
      hw::detail::log_debug(std::string("Closing a CTAP device failed: ") + e.what());
    }
  }
  bool is_closed(fido_hid::CtapHidDevice* device) const { return closed_.count(device) != 0; }

 private:
  const std::vector<OpenedDevice>& devices_;
  std::set<fido_hid::CtapHidDevice*> closed_;
};

std::string record_text(const WalletJson& record, const char* key, const char* fallback) {
  const WalletJson* v = core::json::member(record, key);
  if (v == nullptr || v->is_null()) return fallback;
  return v->is_string() ? v->get<std::string>() : v->dump();
}

bool empty_value(const std::optional<std::string>& v) { return !v || v->empty(); }
bool empty_json(const std::optional<WalletJson>& v) {
  return !v || v->is_null() || ((v->is_string() || v->is_array() || v->is_object()) && v->empty());
}

std::span<const std::uint8_t> view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// CBOR from a device as JSON: bytes in base64url, other keys as their text.
WalletJson cbor_to_json(const cbor::Value& v) {
  switch (v.type()) {
    case cbor::Type::Unsigned: return *v.as_uint64();
    case cbor::Type::Negative:
      if (const auto i = v.as_int64()) return *i;
      return cbor::diagnostic(v);
    case cbor::Type::Text: return core::pytext::replace_invalid_utf8(*v.as_text());
    case cbor::Type::Bytes: return hw::b64url_encode(*v.as_bytes());
    case cbor::Type::Bool: return *v.as_bool();
    case cbor::Type::Float: return *v.as_double();
    case cbor::Type::Array: {
      WalletJson out = WalletJson::array();
      for (const auto& item : *v.as_array()) out.push_back(cbor_to_json(item));
      return out;
    }
    case cbor::Type::Map: {
      WalletJson out = WalletJson::object();
      for (const auto& [k, val] : *v.as_map()) {
        const std::string key = k.as_text() ? *k.as_text() : cbor::diagnostic(k);
        out[key] = cbor_to_json(val);
      }
      return out;
    }
    case cbor::Type::Null:
    case cbor::Type::Undefined: return nullptr;
    default: return cbor::diagnostic(v);
  }
}

// Text of a member of a CBOR entity: nullopt when absent.
std::optional<std::string> entity_text(const cbor::Value& entity, const char* key) {
  const cbor::Value* v = entity.as_map() ? entity.find(key) : nullptr;
  if (v == nullptr) return std::nullopt;
  if (const std::string* t = v->as_text()) return *t;
  const WalletJson j = cbor_to_json(*v);
  return j.is_string() ? j.get<std::string>() : j.dump();
}

// A map or nothing: the member when it is a non-empty map.
const cbor::Value& entity_or_empty(const cbor::Map& answer, int key) {
  static const cbor::Value empty{cbor::Map{}};
  for (const auto& [k, v] : answer) {
    if (k.as_int64() == key) return (v.as_map() != nullptr && !v.as_map()->empty()) ? v : empty;
  }
  return empty;
}

const cbor::Value* answer_member(const cbor::Map& answer, int key) {
  for (const auto& [k, v] : answer) {
    if (k.as_int64() == key) return &v;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- caches

std::map<std::string, WalletJson> HardwareWalletProvider::credentials_snapshot() const {
  std::lock_guard lock(cache_mu_);
  return {credentials_.begin(), credentials_.end()};
}

std::map<std::string, std::string> HardwareWalletProvider::credential_device_snapshot() const {
  std::lock_guard lock(cache_mu_);
  return credential_device_;
}

// ---------------------------------------------------------------- creation

namespace hw {

std::string creation_client_data(const std::string& rp_id, const std::string& challenge) {
  WalletJson data = WalletJson::object();
  data["type"] = "webauthn.create";
  data["challenge"] = challenge;
  data["origin"] = "https://" + rp_id;
  data["crossOrigin"] = false;
  return core::pytext::dumps(data);
}

}  // namespace hw

WalletJson HardwareWalletProvider::make_credential(const std::optional<std::string>& rp_id,
                                                   const std::optional<std::string>& user_id,
                                                   const std::optional<std::string>& user_name,
                                                   const std::string& challenge, const WalletJson& algorithms,
                                                   const MakeCredentialOptions& options) {
  const std::vector<OpenedDevice> devices = safe_list_devices();
  if (devices.empty()) throw DeviceError("No CTAP2 authenticators detected");
  DeviceCloser closer(devices);
  const std::vector<DeviceEntry> entries = prioritize_devices(devices);
  if (entries.empty()) throw DeviceError("No CTAP2 authenticators detected");
  const DeviceEntry& chosen = entries.front();
  for (std::size_t i = 1; i < entries.size(); ++i) closer.close(entries[i].device);
  const std::string device_id = record_text(chosen.info, "device_id", "None");
  const std::string device_name = record_text(chosen.info, "name", "None");
  hw::detail::log_info("Using CTAP device " + device_name + " (id=" + device_id + ") to create credential");

  devices::Ctap2 ctap(*chosen.device, devices::Ctap2Mode::checked);
  const devices::Info& info = ctap.info();

  if (empty_value(rp_id)) throw std::invalid_argument("rp_id is required for credential creation");
  if (empty_value(user_id)) throw std::invalid_argument("user_id is required for credential creation");

  const std::string rp_name = empty_value(options.rp_name) ? *rp_id : *options.rp_name;
  const std::string resolved_user = empty_value(user_name) ? rp_name : *user_name;
  const std::string display_name = empty_value(options.display_name) ? resolved_user : *options.display_name;

  const std::string client_data = hw::creation_client_data(*rp_id, challenge);
  const core::crypto::Bytes digest = core::crypto::sha256(view(client_data));
  const std::string client_data_hash(digest.begin(), digest.end());

  cbor::Map rp;
  rp.emplace_back("id", cbor::Value::text(*rp_id));
  rp.emplace_back("name", cbor::Value::text(rp_name));
  cbor::Map user;
  user.emplace_back("id", cbor::Value::bytes(hw::try_b64url_decode(*user_id)));
  user.emplace_back("name", cbor::Value::text(resolved_user));
  user.emplace_back("displayName", cbor::Value::text(display_name));
  if (!empty_value(options.icon)) {
    validate_badge_icon(options.icon);
    user.emplace_back("icon", cbor::Value::text(*options.icon));
  }

  cbor::Map request_options;
  if (!empty_json(options.authenticator_selection) && options.authenticator_selection->is_object()) {
    const WalletJson& selection = *options.authenticator_selection;
    const WalletJson* require_rk = core::json::member(selection, "requireResidentKey");
    const WalletJson* resident_key = core::json::member(selection, "residentKey");
    bool rk = require_rk != nullptr && core::json::truthy(*require_rk);
    if (resident_key != nullptr && resident_key->is_string()) {
      const std::string lowered = core::pytext::lower(resident_key->get<std::string>());
      if (lowered == "preferred" || lowered == "required") rk = true;
    }
    if (rk) request_options.emplace_back("rk", true);
    const WalletJson* uv = core::json::member(selection, "userVerification");
    if (uv != nullptr && uv->is_string() && uv->get<std::string>() == "required") {
      const WalletJson state = hw::describe_user_verification(&info.options);
      if (!state["configured"].get<bool>()) throw UserVerificationNotConfiguredError(state);
      request_options.emplace_back("uv", true);
    } else if (uv != nullptr && uv->is_string() && uv->get<std::string>() == "discouraged") {
      request_options.emplace_back("uv", false);
    }
  }
  if (std::none_of(request_options.begin(), request_options.end(),
                   [](const auto& e) { return e.first.as_text() && *e.first.as_text() == "rk"; })) {
    request_options.insert(request_options.begin(), {cbor::Value("rk"), cbor::Value(true)});
  }

  devices::MakeCredentialExtras extras;
  extras.exclude_list = hw::convert_exclude_list(options.exclude_credentials);
  if (options.extensions && !options.extensions->is_null()) extras.extensions = hw::json_to_cbor_value(*options.extensions);
  extras.options = std::move(request_options);

  const devices::MakeCredentialResponse response =
      ctap.make_credential(client_data_hash, rp, user, hw::json_to_cbor_value(algorithms), extras);
  if (!response.auth_data.credential_data) {
    throw std::invalid_argument("MakeCredential answer carries no attested credential data");
  }
  const std::string id = hw::b64url_encode(response.auth_data.credential_data->credential_id);

  WalletJson result = WalletJson::object();
  result["id"] = id;
  result["rawId"] = id;
  result["type"] = "public-key";
  result["response"] = WalletJson::object();
  result["response"]["attestationObject"] = hw::b64url_encode(response.raw);
  result["response"]["clientDataJSON"] = hw::b64url_encode(client_data);
  result["clientExtensionResults"] =
      response.auth_data.extensions ? cbor_to_json(*response.auth_data.extensions) : WalletJson::object();
  result["attestation"] = response.fmt;
  result["rp"] = WalletJson{{"id", *rp_id}, {"name", rp_name}};
  result["user"] = WalletJson{{"name", resolved_user}, {"displayName", display_name}};
  result["rp_id"] = *rp_id;
  result["rp_name"] = rp_name;
  result["user_id"] = *user_id;
  result["user_name"] = resolved_user;
  result["display_name"] = display_name;
  result["created_at"] = hw::utcnow_iso(clock_);
  result["device_id"] = chosen.info.contains("device_id") ? chosen.info["device_id"] : WalletJson(nullptr);
  result["device_name"] = chosen.info.contains("name") ? chosen.info["name"] : WalletJson(nullptr);
  result["source"] = "hardware";

  {
    std::lock_guard lock(cache_mu_);
    auto it = std::find_if(credentials_.begin(), credentials_.end(), [&](const auto& e) { return e.first == id; });
    if (it != credentials_.end()) {
      it->second = result;
    } else {
      credentials_.emplace_back(id, result);
    }
    credential_device_[id] = device_id;
  }
  closer.close(chosen.device);
  return result;
}

// ---------------------------------------------------------------- listing and deletion

WalletJson HardwareWalletProvider::list_credentials() {
  const WalletJson hardware = list_hardware_credentials();
  std::vector<std::pair<std::string, WalletJson>> ordered;
  std::unordered_map<std::string, std::size_t> position;
  const auto put = [&](const std::string& id, WalletJson value) {
    if (auto it = position.find(id); it != position.end()) {
      ordered[it->second].second = std::move(value);
    } else {
      position.emplace(id, ordered.size());
      ordered.emplace_back(id, std::move(value));
    }
  };
  for (const WalletJson& passkey : hardware) put(record_text(passkey, "id", ""), passkey);

  std::set<std::string> connected;
  {
    const std::vector<OpenedDevice> devices = safe_list_devices();
    DeviceCloser closer(devices);
    for (const auto& d : devices) {
      try {
        const WalletJson record = describe_device(*d);
        const WalletJson* id = core::json::member(record, "device_id");
        if (id != nullptr && id->is_string()) connected.insert(id->get<std::string>());
      } catch (const std::exception&) {
        // A device that cannot be described counts as not connected.
      }
      closer.close(d.get());
    }
  }

  std::vector<std::pair<std::string, WalletJson>> cache;
  std::map<std::string, std::string> mapping;
  {
    std::lock_guard lock(cache_mu_);
    cache = credentials_;
    mapping = credential_device_;
  }
  for (const auto& [id, result] : cache) {
    if (position.count(id) != 0) continue;
    const auto m = mapping.find(id);
    if (m != mapping.end() && !m->second.empty() && connected.count(m->second) != 0) put(id, result);
  }
  WalletJson out = WalletJson::array();
  for (auto& [id, value] : ordered) out.push_back(std::move(value));
  return out;
}

std::optional<bool> HardwareWalletProvider::delete_credential(const std::string& credential_id) {
  const std::string id_bytes = hw::try_b64url_decode(credential_id);
  const std::string canonical = hw::b64url_encode(id_bytes);
  const auto erase_cache = [&](const std::string& key) {
    auto it = std::find_if(credentials_.begin(), credentials_.end(), [&](const auto& e) { return e.first == key; });
    if (it == credentials_.end()) return false;
    credentials_.erase(it);
    return true;
  };

  const std::vector<OpenedDevice> devices = safe_list_devices();
  if (devices.empty()) {
    std::lock_guard lock(cache_mu_);
    bool removed = erase_cache(credential_id);
    if (!removed) {
      removed = erase_cache(canonical);
      credential_device_.erase(credential_id);
      credential_device_.erase(canonical);
    }
    return removed;
  }
  DeviceCloser closer(devices);
  std::vector<DeviceEntry> entries = prioritize_devices(devices);
  std::string recorded;
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = credential_device_.find(credential_id); it != credential_device_.end()) recorded = it->second;
  }
  if (!recorded.empty()) {
    std::stable_sort(entries.begin(), entries.end(), [&](const DeviceEntry& a, const DeviceEntry& b) {
      const auto key = [&](const DeviceEntry& e) {
        const WalletJson* id = core::json::member(e.info, "device_id");
        return (id != nullptr && id->is_string() && id->get<std::string>() == recorded) ? 0 : 1;
      };
      return key(a) < key(b);
    });
  }

  bool deleted = false;
  for (const DeviceEntry& entry : entries) {
    const std::string device_id = record_text(entry.info, "device_id", "unknown");
    struct CloseAfter {
      DeviceCloser& closer;
      fido_hid::CtapHidDevice* device;
      ~CloseAfter() { closer.close(device); }
    } close_after{closer, entry.device};
    std::optional<devices::Ctap2> ctap;
    const devices::Info* info = nullptr;
    try {
      ctap.emplace(*entry.device, devices::Ctap2Mode::checked);
      info = &ctap->info();
    } catch (const std::exception& e) {
      hw::detail::log_debug("Failed to initialize CTAP2 for device " + device_id + ": " + e.what());
      continue;
    }
    try {
      if (looks_like_cofferon(*ctap, entry.info)) {
        bool found = false;
        try {
          found = cofferon_delete_credential(*ctap, entry.info, id_bytes, credential_id);
        } catch (const CofferonBackupIncompleteError&) {
          throw;
        } catch (const std::exception& e) {
          hw::detail::log_debug("Cofferon delete failed on " + device_id + ": " + e.what());
          continue;
        }
        if (found) {
          deleted = true;
          break;
        }
        continue;
      }
      std::unique_ptr<devices::CredentialManagement> cm = build_credential_manager(*ctap, entry.info, info);
      cbor::Map descriptor;
      descriptor.emplace_back("type", "public-key");
      descriptor.emplace_back("id", cbor::Value::bytes(id_bytes));
      cm->delete_cred(cbor::Value(std::move(descriptor)));
      deleted = true;
      break;
    } catch (const CtapError& e) {
      if (e.code() == ERR_NO_CREDENTIALS) continue;
      std::throw_with_nested(translate_ctap_error(e));
    } catch (const std::runtime_error&) {
      throw;
    } catch (const std::exception& e) {
      std::throw_with_nested(
          std::runtime_error("Failed to communicate with hardware wallet " + device_id + ": " + e.what()));
    }
  }

  std::lock_guard lock(cache_mu_);
  if (deleted) {
    credential_device_.erase(credential_id);
    credential_device_.erase(canonical);
    erase_cache(credential_id);
    erase_cache(canonical);
    return true;
  }
  bool removed = erase_cache(credential_id);
  removed = erase_cache(canonical) || removed;
  if (removed) {
    hw::detail::log_debug("Removed credential " + credential_id + " from agent cache without hardware confirmation");
    credential_device_.erase(credential_id);
    credential_device_.erase(canonical);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- enumeration

bool HardwareWalletProvider::ensure_credential_management_support(const devices::Info& info) {
  return devices::CredentialManagement::is_supported(info);
}

std::unique_ptr<devices::CredentialManagement> HardwareWalletProvider::build_credential_manager(
    devices::Ctap2& ctap, const WalletJson& device_info, const devices::Info* info) {
  const devices::Info& reply = info != nullptr ? *info : ctap.info();
  if (!ensure_credential_management_support(reply)) {
    throw std::runtime_error("The connected authenticator does not support credential management (CTAP 2.1 required).");
  }
  std::unique_ptr<devices::PinTokenClient> client_pin = create_client_pin(ctap, &reply, device_info);
  std::string token = obtain_pin_token(*client_pin);
  return std::make_unique<devices::CredentialManagement>(ctap, client_pin->protocol(), std::move(token));
}

WalletJson HardwareWalletProvider::collect_credentials(devices::CredentialManagement& credential_manager,
                                                       const WalletJson& device_info) {
  WalletJson out = WalletJson::array();
  hw::detail::log_debug("Attempting to enumerate RPs for credential listing");
  std::vector<cbor::Map> rps;
  try {
    rps = credential_manager.enumerate_rps();
  } catch (const CtapError& e) {
    hw::detail::log_debug(std::string("RP enumeration failed: ") + e.what() + " (code " + std::to_string(e.code()) +
                          ")");
    if (e.code() == ERR_NO_CREDENTIALS) {
      hw::detail::log_debug("No credentials found on device");
      return out;
    }
    std::throw_with_nested(translate_ctap_error(e));
  }
  hw::detail::log_debug("Found " + std::to_string(rps.size()) + " RP entries");
  const std::string device_id = record_text(device_info, "device_id", "None");
  for (const cbor::Map& rp_answer : rps) {
    const cbor::Value& rp = entity_or_empty(rp_answer, devices::credman::RESULT_RP);
    const std::optional<std::string> rp_id_value = entity_text(rp, "id");
    const std::string rp_id = rp_id_value.value_or("");
    const std::optional<std::string> name = entity_text(rp, "name");
    const std::string rp_name = name ? *name : rp_id;
    const cbor::Value* hash = answer_member(rp_answer, devices::credman::RESULT_RP_ID_HASH);
    std::vector<cbor::Map> creds;
    try {
      // A missing or odd hash goes to the device as it is, which refuses it.
      creds = credential_manager.enumerate_creds(hash != nullptr && hash->as_bytes() ? *hash->as_bytes() : "");
    } catch (const CtapError& e) {
      if (e.code() == ERR_NO_CREDENTIALS) continue;
      std::throw_with_nested(translate_ctap_error(e));
    }
    for (const cbor::Map& cred : creds) {
      const cbor::Value& descriptor = entity_or_empty(cred, devices::credman::RESULT_CREDENTIAL_ID);
      const cbor::Value* raw_id = descriptor.find("id");
      if (raw_id == nullptr || raw_id->as_bytes() == nullptr) continue;
      const std::string id = hw::b64url_encode(*raw_id->as_bytes());
      const cbor::Value& user = entity_or_empty(cred, devices::credman::RESULT_USER);
      const cbor::Value* user_id = user.find("id");
      const std::optional<std::string> user_name_value = entity_text(user, "name");
      const std::string user_name = user_name_value.value_or("");
      const std::optional<std::string> display = entity_text(user, "displayName");
      const std::optional<std::string> type = entity_text(descriptor, "type");
      WalletJson passkey = WalletJson::object();
      passkey["id"] = id;
      passkey["rawId"] = id;
      passkey["type"] = type ? *type : "public-key";
      passkey["name"] = hw::friendly_name(cbor_to_json(user), rp_name);
      passkey["rp_id"] = rp_id;
      passkey["rp_name"] = rp_name;
      passkey["user_id"] = hw::encode_user_id(user_id != nullptr ? *user_id : cbor::Value());
      passkey["user_name"] = user_name;
      passkey["display_name"] = (display && !display->empty()) ? *display : user_name;
      passkey["created_at"] = hw::utcnow_iso(clock_);
      passkey["device_id"] = device_info.contains("device_id") ? device_info["device_id"] : WalletJson(nullptr);
      passkey["device_name"] = device_info.contains("name") ? device_info["name"] : WalletJson(nullptr);
      passkey["source"] = "hardware";
      out.push_back(std::move(passkey));
      std::lock_guard lock(cache_mu_);
      credential_device_[id] = device_id;
    }
  }
  return out;
}

WalletJson HardwareWalletProvider::list_hardware_credentials() {
  hw::detail::log_debug("Starting hardware credential enumeration");
  const std::vector<OpenedDevice> devices = safe_list_devices();
  hw::detail::log_debug("Found " + std::to_string(devices.size()) + " hardware devices");
  WalletJson out = WalletJson::array();
  if (devices.empty()) {
    std::lock_guard lock(cache_mu_);
    credential_device_.clear();
    return out;
  }
  DeviceCloser closer(devices);
  const std::vector<DeviceEntry> entries = prioritize_devices(devices);
  // The settings define no preferred listing device, so every device is listed.
  {
    std::lock_guard lock(cache_mu_);
    credential_device_.clear();
  }
  for (const DeviceEntry& entry : entries) {
    struct CloseAfter {
      DeviceCloser& closer;
      fido_hid::CtapHidDevice* device;
      ~CloseAfter() { closer.close(device); }
    } close_after{closer, entry.device};
    const std::string device_id = record_text(entry.info, "device_id", "unknown");
    hw::detail::log_debug("Processing device: " + device_id);
    std::optional<devices::Ctap2> ctap;
    const devices::Info* info = nullptr;
    try {
      ctap.emplace(*entry.device, devices::Ctap2Mode::checked);
      info = &ctap->info();
    } catch (const std::exception& e) {
      hw::detail::log_debug("Failed to initialize CTAP2 for device " + device_id + ": " + e.what());
      continue;
    }
    if (looks_like_cofferon(*ctap, entry.info)) {
      hw::detail::log_debug("Device " + device_id + " detected as Cofferon, using Cofferon enumeration");
      try {
        WalletJson found = list_cofferon_credentials(*ctap, entry.info);
        hw::detail::log_debug("Cofferon enumeration returned " + std::to_string(found.size()) + " credentials");
        for (auto& p : found) out.push_back(std::move(p));
      } catch (const std::exception& e) {
        hw::detail::log_debug("Cofferon enumeration failed on " + device_id + ": " + e.what());
      }
      continue;
    }
    hw::detail::log_debug("Device " + device_id + " using standard credential management");
    std::unique_ptr<devices::CredentialManagement> cm;
    try {
      cm = build_credential_manager(*ctap, entry.info, info);
      hw::detail::log_debug("Credential manager built successfully for device " + device_id);
    } catch (const CtapError&) {
      throw;
    } catch (const std::runtime_error& e) {
      hw::detail::log_debug("Skipping device " + device_id + " for credential enumeration: " + e.what());
      continue;
    }
    WalletJson found = collect_credentials(*cm, entry.info);
    hw::detail::log_debug("Standard enumeration returned " + std::to_string(found.size()) + " credentials");
    for (auto& p : found) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace talvenor::durer
