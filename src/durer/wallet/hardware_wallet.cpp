#include "durer/wallet/hardware_wallet.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/log_escape.h"
#include "core/pytext.h"

namespace talvenor::durer {

namespace cbor = core::cbor;
namespace fido_hid = devices::fido_hid;

namespace hw {

std::string b64url_encode(std::string_view data) { return core::base64url_encode_nopad(data); }

std::string b64url_decode(std::string_view value) {
  std::string padded(value);
  padded.append((4 - value.size() % 4) % 4, '=');
  core::LenientBase64 decoded = core::base64_decode_lenient(padded, core::Base64Alphabet::kUrlSafe);
  if (!decoded.bytes) throw std::invalid_argument(decoded.reason);
  return std::move(*decoded.bytes);
}

std::string try_b64url_decode(std::string_view value) {
  try {
    return b64url_decode(value);
  } catch (const std::exception&) {
    return std::string(value);
  }
}

namespace {

// Python's str() of a CBOR value, for the text forms with no fixed layout.
std::string plain_text(const cbor::Value& v) {
  switch (v.type()) {
    case cbor::Type::Unsigned: return std::to_string(*v.as_uint64());
    case cbor::Type::Negative: {
      if (const auto i = v.as_int64()) return std::to_string(*i);
      const std::uint64_t n = *v.integer_argument();
      return n == UINT64_MAX ? "-18446744073709551616" : "-" + std::to_string(n + 1);
    }
    case cbor::Type::Text: return *v.as_text();
    case cbor::Type::Bool: return *v.as_bool() ? "True" : "False";
    case cbor::Type::Null: return "None";
    case cbor::Type::Float: return core::pytext::repr_float(*v.as_double());
    case cbor::Type::Bytes: return core::pytext::repr_bytes(*v.as_bytes());
    default: return cbor::diagnostic(v);
  }
}

}  // namespace

std::string encode_user_id(const cbor::Value& value) {
  if (const std::string* b = value.as_bytes()) return b64url_encode(*b);
  if (value.is_null()) return "";
  return plain_text(value);
}

std::string utcnow_iso(const core::Clock& clock) {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(clock.now());
  const auto secs = floor<seconds>(now);
  const auto micros = (now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (micros != 0) n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, ".%06lld",
                                                               static_cast<long long>(micros)));
  return std::string(buf, n) + "Z";
}

WalletJson friendly_name(const WalletJson& user, const std::string& rp_name) {
  for (const char* key : {"displayName", "name", "nickname"}) {
    const WalletJson* v = core::json::member(user, key);
    if (v != nullptr && core::json::truthy(*v)) return *v;
  }
  if (!rp_name.empty()) return rp_name;
  return "Passkey";
}

std::string tlv_pack(int tag, std::string_view value) {
  if (tag < 0 || tag > 0xFF) throw std::out_of_range("TLV tag out of range: " + std::to_string(tag));
  if (value.size() > 0xFFFF) throw std::out_of_range("TLV value too long: " + std::to_string(value.size()));
  std::string out;
  out.reserve(3 + value.size());
  out += static_cast<char>(tag);
  out += static_cast<char>(value.size() >> 8);
  out += static_cast<char>(value.size() & 0xFF);
  out += value;
  return out;
}

void TlvRange::iterator::advance() {
  done_ = true;
  if (offset_ + 3 > data_.size()) return;
  const auto tag = static_cast<std::uint8_t>(data_[offset_]);
  const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(data_[offset_ + 1])) * 256 +
                             static_cast<unsigned char>(data_[offset_ + 2]);
  const std::size_t start = offset_ + 3;
  if (start + length > data_.size()) return;
  current_ = {tag, data_.substr(start, length)};
  offset_ = start + length;
  done_ = false;
}

WalletJson describe_user_verification(const cbor::Value* options) {
  static const cbor::Value empty{cbor::Map{}};
  const cbor::Value& opts = (options == nullptr || options->is_null()) ? empty : *options;
  if (opts.as_map() == nullptr) throw std::invalid_argument("authenticator options are not a map");
  const auto present = [&](const char* k) { return opts.find(k) != nullptr; };
  const auto is_true = [&](const char* k) {
    const cbor::Value* v = opts.find(k);
    return v != nullptr && v->type() == cbor::Type::Bool && *v->as_bool();
  };
  const bool pin_supported = present("clientPin");
  const bool pin_set = is_true("clientPin");
  const bool bio_supported = present("bioEnroll") || present("userVerificationMgmtPreview");
  const bool bio_enrolled = is_true("bioEnroll");
  const bool builtin_uv = is_true("uv");
  WalletJson methods = WalletJson::array();
  if (bio_supported) methods.push_back("fingerprint");
  if (pin_supported) methods.push_back("pin");
  WalletJson out = WalletJson::object();
  out["configured"] = pin_set || builtin_uv;
  out["supported"] = present("uv") || pin_supported || bio_supported;
  out["available_methods"] = std::move(methods);
  out["pin_supported"] = pin_supported;
  out["pin_set"] = pin_set;
  out["bio_supported"] = bio_supported;
  out["bio_enrolled"] = bio_enrolled;
  out["builtin_uv_configured"] = builtin_uv;
  return out;
}

namespace {

WalletJson info_str(const cbor::Value* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (const std::string* b = v->as_bytes()) return core::pytext::replace_invalid_utf8(*b);
  return plain_text(*v);
}

// Python's int(): integers in int64, booleans, floats toward zero, decimal
// texts and bytes. Anything else fails the whole query.
WalletJson info_int(const cbor::Value* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  const auto fail = [] { throw std::invalid_argument("hardware version number does not convert"); };
  if (v->is_integer()) {
    const auto i = v->as_int64();
    if (!i) fail();
    return *i;
  }
  if (const auto b = v->as_bool()) return *b ? 1 : 0;
  if (const auto d = v->as_double()) {
    // Finite values whose truncation fits int64.
    if (!std::isfinite(*d) || !(*d > -9223372036854775809.0 && *d < 9223372036854775808.0)) fail();
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  const std::string* text = v->as_text() ? v->as_text() : v->as_bytes();
  if (text == nullptr) fail();
  const auto parsed = core::pytext::parse_int(*text, 10);
  if (!parsed) fail();
  return *parsed;
}

}  // namespace

WalletJson talvenor_info_from_reply(const cbor::Value& reply) {
  if (reply.as_map() == nullptr) throw std::invalid_argument("GET_TALVENOR_INFO reply is not a map");
  WalletJson out = WalletJson::object();
  out["device_id"] = info_str(reply.find(HardwareWalletProvider::TALVENOR_INFO_KEY_SERIAL));
  out["fw_version"] = info_str(reply.find(HardwareWalletProvider::TALVENOR_INFO_KEY_FW_VERSION));
  out["hw_version_int"] = info_int(reply.find(HardwareWalletProvider::TALVENOR_INFO_KEY_HW_VERSION_NUM));
  return out;
}

cbor::Value json_to_cbor_value(const WalletJson& j) {
  switch (j.type()) {
    case WalletJson::value_t::null: return nullptr;
    case WalletJson::value_t::boolean: return j.get<bool>();
    case WalletJson::value_t::number_integer: return j.get<std::int64_t>();
    case WalletJson::value_t::number_unsigned: return j.get<std::uint64_t>();
    case WalletJson::value_t::number_float: return j.get<double>();
    case WalletJson::value_t::string: return cbor::Value::text(j.get<std::string>());
    case WalletJson::value_t::array: {
      cbor::Array items;
      for (const auto& item : j) items.push_back(json_to_cbor_value(item));
      return items;
    }
    case WalletJson::value_t::object: {
      cbor::Map entries;
      for (const auto& [k, v] : j.items()) entries.emplace_back(cbor::Value::text(k), json_to_cbor_value(v));
      return entries;
    }
    default: throw std::invalid_argument("value has no CBOR form");
  }
}

namespace {

std::string id_text(const cbor::Value& id) {
  if (const std::string* b = id.as_bytes()) return b64url_encode(*b);
  return plain_text(id);
}

}  // namespace

core::cbor::Array convert_allow_list(const WalletJson& allow_credentials) {
  cbor::Array out;
  if (!allow_credentials.is_array()) throw std::invalid_argument("allow_credentials is not a list");
  for (const WalletJson& entry : allow_credentials) {
    if (!entry.is_object()) throw std::invalid_argument("allow_credentials entry is not an object");
    const WalletJson* id = core::json::member(entry, "id");
    cbor::Value id_value;
    if (id == nullptr) {
      id_value = cbor::Value::bytes("");
    } else if (id->is_string()) {
      id_value = cbor::Value::bytes(try_b64url_decode(id->get<std::string>()));
    } else {
      id_value = json_to_cbor_value(*id);
    }
    cbor::Map m;
    m.emplace_back("type", "public-key");
    m.emplace_back("id", std::move(id_value));
    out.emplace_back(std::move(m));
  }
  return out;
}

std::optional<cbor::Array> convert_exclude_list(const std::optional<WalletJson>& exclude_credentials) {
  if (!exclude_credentials || !exclude_credentials->is_array()) return std::nullopt;
  cbor::Array out;
  for (const WalletJson& entry : *exclude_credentials) {
    if (!entry.is_object()) continue;
    const WalletJson* id = core::json::member(entry, "id");
    if (id == nullptr || !id->is_string()) continue;
    const WalletJson* type = core::json::member(entry, "type");
    cbor::Map m;
    m.emplace_back("type", type == nullptr ? cbor::Value("public-key") : json_to_cbor_value(*type));
    m.emplace_back("id", cbor::Value::bytes(try_b64url_decode(id->get<std::string>())));
    const WalletJson* transports = core::json::member(entry, "transports");
    if (transports != nullptr && transports->is_array()) {
      cbor::Array kept;
      for (const WalletJson& t : *transports) {
        if (t.is_string()) kept.push_back(cbor::Value::text(t.get<std::string>()));
      }
      m.emplace_back("transports", std::move(kept));
    }
    out.emplace_back(std::move(m));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string assertion_client_data(const std::string& rp_id, const std::string& challenge) {
  WalletJson data = WalletJson::object();
  data["type"] = "webauthn.get";
  data["challenge"] = challenge;
  data["origin"] = "https://" + rp_id;
  data["crossOrigin"] = false;
  return core::pytext::dumps_compact(data);
}

WalletJson assertion_result(const devices::AssertionResponse& reply, const cbor::Array& allow_list,
                            std::string_view client_data) {
  const cbor::Value* credential_id = nullptr;
  if (reply.credential && !reply.credential->is_null()) {
    if (reply.credential->as_map() == nullptr) throw std::invalid_argument("assertion credential is not a map");
    credential_id = reply.credential->find("id");
  }
  static const cbor::Value no_id = cbor::Value::bytes("");
  if (credential_id == nullptr) credential_id = allow_list.empty() ? &no_id : allow_list.front().find("id");
  if (credential_id == nullptr) credential_id = &no_id;

  WalletJson user_handle = nullptr;
  if (reply.user && !reply.user->is_null()) {
    const cbor::Map* user = reply.user->as_map();
    if (user == nullptr) throw std::invalid_argument("assertion user entity is not a map");
    const cbor::Value* id = user->empty() ? nullptr : reply.user->find("id");
    if (id != nullptr) {
      if (const std::string* b = id->as_bytes(); b != nullptr && !b->empty()) user_handle = b64url_encode(*b);
      if (const std::string* t = id->as_text(); t != nullptr && !t->empty()) user_handle = b64url_encode(*t);
    }
  }
  WalletJson out = WalletJson::object();
  out["credential_id"] = id_text(*credential_id);
  out["authenticator_data"] = b64url_encode(reply.auth_data.raw);
  out["signature"] = b64url_encode(reply.signature);
  out["user_handle"] = std::move(user_handle);
  out["client_data_json"] = b64url_encode(client_data);
  return out;
}

}  // namespace hw

// ---------------------------------------------------------------- provider

namespace {

platform::hid::HidBackend& process_backend() {
  return platform::hid::process_backend();
}

std::string not_opened_text(const fido_hid::HidDescriptor& d) {
  return "Failed to query Talvenor info: " + d.path + " is not an opened device";
}

std::string path_label(const fido_hid::HidDescriptor& d) {
  if (d.product_name && !d.product_name->empty()) return *d.product_name;
  return d.path;
}

}  // namespace

HardwareWalletProvider::HardwareWalletProvider(std::shared_ptr<const Settings> settings,
                                               platform::hid::HidBackend* backend, Fido2Facilities facilities,
                                               const core::Clock& clock, platform::smartcard::SmartCardApi* pcsc,
                                               core::Sleeper* sleeper)
    : backend_(backend ? *backend : process_backend()),
      facilities_(facilities),
      clock_(clock),
      pcsc_(pcsc ? *pcsc : platform::smartcard::system_smartcard()),
      sleeper_(sleeper ? *sleeper : core::system_sleeper()) {
  if (!facilities_.complete()) {
    throw DeviceError(
        "FIDO2 hardware support modules are not available. This build of the agent lacks its CTAP2 client; "
        "install an agent package built with hardware wallet support.");
  }
  settings_ = settings ? std::move(settings) : get_settings();
}

HardwareWalletProvider::~HardwareWalletProvider() = default;

std::size_t HardwareWalletProvider::cached_credentials() const {
  std::lock_guard lock(cache_mu_);
  return credentials_.size();
}

std::size_t HardwareWalletProvider::cached_credential_devices() const {
  std::lock_guard lock(cache_mu_);
  return credential_device_.size();
}

std::vector<fido_hid::HidDescriptor> HardwareWalletProvider::safe_list_descriptors() {
  if (!facilities_.list_descriptors) return {};
  try {
    return fido_hid::list_descriptors(backend_);
  } catch (const std::exception& e) {
    hw::detail::log_error(std::string("Failed to enumerate HID descriptors: ") + e.what());
    return {};
  }
}

WalletJson HardwareWalletProvider::list_devices() {
  WalletJson out = WalletJson::array();
  if (!facilities_.device_type) return out;
  std::vector<fido_hid::HidDescriptor> descriptors = safe_list_descriptors();
  {
    std::lock_guard lock(listing_mu_);
    if (listing_ && listing_->descriptors == descriptors) {
      // The records are kept, the lines of describing them are not.
      if (hw::detail::debug_enabled()) {
        for (const auto& d : descriptors) hw::detail::log_debug(not_opened_text(d));
      }
      return listing_->records;
    }
  }
  for (const auto& d : descriptors) out.push_back(describe_device(d));
  std::lock_guard lock(listing_mu_);
  listing_ = Listing{std::move(descriptors), out};
  return out;
}

WalletJson HardwareWalletProvider::get_device(const std::string& device_id) {
  if (!facilities_.device_type) return nullptr;
  for (const auto& d : safe_list_descriptors()) {
    WalletJson record = describe_device(d);
    if (record["device_id"].is_string() && record["device_id"].get<std::string>() == device_id) return record;
  }
  return nullptr;
}

std::vector<OpenedDevice> HardwareWalletProvider::safe_list_devices() {
  std::vector<OpenedDevice> out;
  if (!facilities_.device_type) return out;
  if (facilities_.list_descriptors && facilities_.open_device) {
    for (const auto& d : safe_list_descriptors()) {
      try {
        out.push_back(fido_hid::open_device(backend_, d.path));
      } catch (const platform::OsError& e) {
        if (e.error_number() == EACCES || e.error_number() == EPERM) {
          hw::detail::log_warning("Unable to access HID device " + path_label(d) + " (" + e.what() +
                                  "). On macOS and Linux you may need root privileges or appropriate udev "
                                  "permissions.");
        } else {
          hw::detail::log_warning("Skipping CTAP device " + path_label(d) + ": " + e.what());
        }
      } catch (const std::exception& e) {
        hw::detail::log_warning("Skipping CTAP device " + path_label(d) + ": " + e.what());
      }
    }
    return out;
  }
  // The whole listing stops at the first device that fails.
  try {
    fido_hid::DeviceListing listing = fido_hid::list_devices(backend_);
    while (auto dev = listing.next()) out.push_back(std::move(dev));
    return out;
  } catch (const platform::OsError& e) {
    if (e.error_number() == EACCES || e.error_number() == EPERM) {
      hw::detail::log_warning(std::string("Unable to access HID devices (") + e.what() +
                              "). On macOS and Linux you may need root privileges or appropriate udev permissions.");
    } else {
      hw::detail::log_error(std::string("Failed to enumerate CTAP devices: ") + e.what());
    }
  } catch (const std::exception& e) {
    hw::detail::log_error(std::string("Failed to enumerate CTAP devices: ") + e.what());
  }
  return {};
}

std::vector<DeviceEntry> HardwareWalletProvider::prioritize_devices(const std::vector<OpenedDevice>& devices) {
  std::vector<DeviceEntry> entries;
  entries.reserve(devices.size());
  for (const auto& dev : devices) entries.push_back({dev.get(), describe_device(*dev)});
  if (preferred_device_id_ && !preferred_device_id_->empty()) {
    const std::string& preferred = *preferred_device_id_;
    std::stable_partition(entries.begin(), entries.end(), [&](const DeviceEntry& e) {
      const WalletJson& id = e.info["device_id"];
      return id.is_string() && id.get<std::string>() == preferred;
    });
  }
  return entries;
}

bool HardwareWalletProvider::looks_like_cofferon(devices::Ctap2& ctap, const WalletJson& device_info) {
  const WalletJson* name = core::json::member(device_info, "name");
  if (!device_info.is_object()) throw std::invalid_argument("device record is not a map");
  const std::string name_text = (name != nullptr && name->is_string()) ? name->get<std::string>() : "";
  const fido_hid::HidDescriptor& d = ctap.device().descriptor();
  const std::string product = d.product_name.value_or("");
  for (const std::string& text : {name_text, product, d.path}) {
    if (!text.empty() && core::pytext::lower(text).find("cofferon") != std::string::npos) return true;
  }
  return false;
}

std::optional<WalletJson> HardwareWalletProvider::get_talvenor_info(devices::Ctap2& ctap) {
  try {
    const std::optional<cbor::Value> reply = ctap.send_cbor(GET_TALVENOR_INFO_CMD, cbor::Value(0));
    if (!reply || reply->is_null()) return std::nullopt;
    return hw::talvenor_info_from_reply(*reply);
  } catch (const std::exception& e) {
    hw::detail::log_debug(std::string("GET_TALVENOR_INFO failed: ") + e.what());
    return std::nullopt;
  }
}

namespace {

WalletJson device_record(const std::string& device_id, const std::optional<std::string>& product,
                         const std::string& connection_type, WalletJson user_verification) {
  WalletJson out = WalletJson::object();
  out["device_id"] = device_id;
  out["name"] = product ? WalletJson(*product) : WalletJson(nullptr);
  out["type"] = "hardware";
  out["status"] = "ready";
  out["capabilities"] = WalletJson::array({"passkeys"});
  out["connection_type"] = connection_type;
  out["user_verification"] = std::move(user_verification);
  return out;
}

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

WalletJson HardwareWalletProvider::describe_device(const fido_hid::HidDescriptor& descriptor) const {
  const std::string usb_id =
      descriptor.serial_number && !descriptor.serial_number->empty() ? *descriptor.serial_number : descriptor.path;
  // No CTAP session forms on a descriptor.
  if (hw::detail::debug_enabled()) hw::detail::log_debug(not_opened_text(descriptor));
  return device_record(usb_id, descriptor.product_name, "unknown", nullptr);
}

WalletJson HardwareWalletProvider::describe_device(fido_hid::CtapHidDevice& device) const {
  const auto& serial = device.serial_number();
  const std::string usb_id = serial && !serial->empty() ? *serial : device.descriptor().path;
  std::string device_id = usb_id;
  std::string connection_type = "unknown";
  WalletJson user_verification = nullptr;
  try {
    devices::Ctap2 ctap(device, devices::Ctap2Mode::checked);
    const devices::Info& info = ctap.info();
    user_verification = hw::describe_user_verification(&info.options);
    const std::optional<WalletJson> vendor = get_talvenor_info(ctap);
    if (vendor && (*vendor)["device_id"].is_string() && !(*vendor)["device_id"].get<std::string>().empty()) {
      const std::string vendor_id = (*vendor)["device_id"].get<std::string>();
      device_id = vendor_id;
      if (!usb_id.empty()) connection_type = upper_ascii(usb_id) == upper_ascii(vendor_id) ? "direct" : "bridge";
      const WalletJson& fw = (*vendor)["fw_version"];
      hw::detail::log_debug("Talvenor info: device_id=" + core::logging::outside(vendor_id) +
                            ", usb_serial=" + core::logging::outside(usb_id) + ", connection=" + connection_type +
                            ", fw=" + (fw.is_string() ? core::logging::outside(fw.get<std::string>()) : "None"));
    }
  } catch (const std::exception& e) {
    hw::detail::log_debug(std::string("Failed to query Talvenor info: ") + e.what());
  }
  return device_record(device_id, device.product_name(), connection_type, std::move(user_verification));
}

WalletJson HardwareWalletProvider::get_assertion(const std::string& rp_id, const std::string& challenge,
                                                 const std::optional<WalletJson>& allow_credentials,
                                                 const AssertionOptions& options) {
  if (!facilities_.device_type) throw DeviceError("FIDO2 hardware support not available");
  const std::vector<OpenedDevice> devices = safe_list_devices();
  struct Closer {
    const std::vector<OpenedDevice>& devices;
    ~Closer() {
      for (const auto& d : devices) d->close();
    }
  } closer{devices};
  if (devices.empty()) throw DeviceError("No hardware authenticators found");

  cbor::Array allow_list;
  if (allow_credentials && !(allow_credentials->is_array() && allow_credentials->empty()) &&
      !allow_credentials->is_null()) {
    allow_list = hw::convert_allow_list(*allow_credentials);
  }
  std::optional<cbor::Value> extensions;
  if (options.extensions && !options.extensions->is_null()) extensions = hw::json_to_cbor_value(*options.extensions);

  const std::vector<DeviceEntry> entries = prioritize_devices(devices);
  if (entries.empty()) throw DeviceError("No devices available for get_assertion");
  std::string last_error;
  for (const DeviceEntry& entry : entries) {
    const WalletJson& id = entry.info["device_id"];
    const std::string device_id = id.is_string() ? id.get<std::string>() : id.dump();
    try {
      devices::Ctap2 ctap(*entry.device, devices::Ctap2Mode::checked);
      ctap.info();  // the binding refuses a getInfo the checks refuse
      const std::string client_data = hw::assertion_client_data(rp_id, challenge);
      const core::crypto::Bytes hash = core::crypto::sha256(core::crypto::ByteView(
          reinterpret_cast<const std::uint8_t*>(client_data.data()), client_data.size()));
      cbor::Map uv_options;
      if (options.user_verification == "required") uv_options.emplace_back("uv", true);
      if (options.user_verification == "discouraged") uv_options.emplace_back("uv", false);
      hw::detail::log_info("Calling get_assertion on device: " + core::logging::outside(device_id));
      const std::vector<devices::AssertionResponse> replies = ctap.get_assertions(
          rp_id, std::string(hash.begin(), hash.end()), allow_list, extensions, uv_options);
      return hw::assertion_result(replies.front(), allow_list, client_data);
    } catch (const std::exception& e) {
      last_error = e.what();
      // The device's own text: escaped, so a device cannot write a line of its own.
      hw::detail::log_warning("get_assertion failed on device " + core::logging::outside(device_id) + ": " +
                              core::logging::outside(last_error));
      const std::string lowered = core::pytext::lower(last_error);
      for (const char* marker : {"no_credentials", "device_ineligible", "no credentials"}) {
        if (lowered.find(marker) != std::string::npos) {
          std::throw_with_nested(std::invalid_argument("No credentials found for RP ID: " + rp_id));
        }
      }
    }
  }
  throw DeviceError("get_assertion failed on all devices: " + last_error);
}

}  // namespace talvenor::durer
