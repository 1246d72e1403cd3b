/*
 * Turns text from the environment, an env file and built-in defaults into one checked Settings
 * record, kept for the whole process. The fields() table ties setting names to setters;
 * build_settings walks it, takes the text from the environment or else the file, and gathers
 * failures so that one SettingsError reports them together. The host rule runs after the walk,
 * because it needs the outcome of allow_remote_access. get_settings builds under a mutex and
 * publishes through an atomic pointer, so later calls take no lock until the memo is reset.
 */
#include "durer/config.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::durer {
namespace {

constexpr std::string_view kPrefix = "durer_";
constexpr std::string_view kLogger = "durer.core.config";

// Names compare without case as Python's str.lower() does; ASCII takes a short cut.
std::string fold(std::string_view name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return core::pytext::lower(name);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string error_text(const std::vector<FieldError>& errors) {
  std::string text = std::to_string(errors.size()) +
                     (errors.size() == 1 ? " validation error for Settings" : " validation errors for Settings");
  for (const FieldError& e : errors) text += "\n" + e.field + "\n  " + e.reason;
  return text;
}

// A field: its name and how a source's text is stored into the record.
struct Field {
  std::string_view name;
  // The int and bool setters write only after a successful parse, so a failed field keeps its
  // default.
  std::function<std::optional<std::string>(Settings&, const std::string&)> set;  // reason on failure
};

template <typename M>
Field text_field(std::string_view name, M member) {
  return {name, [member](Settings& s, const std::string& v) -> std::optional<std::string> {
            s.*member = v;
            return std::nullopt;
          }};
}

template <typename M>
Field int_field(std::string_view name, M member) {
  return {name, [member](Settings& s, const std::string& v) -> std::optional<std::string> {
            std::optional<std::int64_t> n = core::pytext::parse_int(v);
            if (!n) return "Input should be a valid integer, unable to parse string as an integer";
            s.*member = *n;
            return std::nullopt;
          }};
}

template <typename M>
Field bool_field(std::string_view name, M member) {
  return {name, [member](Settings& s, const std::string& v) -> std::optional<std::string> {
            std::optional<bool> b = parse_bool_word(v);
            if (!b) return "Input should be a valid boolean, unable to interpret input";
            s.*member = *b;
            return std::nullopt;
          }};
}

// Cannot fail. The result replaces the default list as a whole, so an empty text leaves an empty
// list.
template <typename M>
Field list_field(std::string_view name, M member) {
  return {name, [member](Settings& s, const std::string& v) -> std::optional<std::string> {
            s.*member = parse_list_from_env(v);
            return std::nullopt;
          }};
}

// Declaration order: the host rule relies on allow_remote_access before host.
const std::vector<Field>& fields() {
  // Built once, on the first call, and not changed after, so the pointers find_field returns stay
  // valid. A Settings member without a row here keeps its default, and its name in an env file
  // counts as unknown.
  static const std::vector<Field> table = {
      text_field("version", &Settings::version),
      bool_field("debug", &Settings::debug),
      int_field("port", &Settings::port),
      bool_field("allow_remote_access", &Settings::allow_remote_access),
      text_field("host", &Settings::host),
      text_field("ssl_keyfile", &Settings::ssl_keyfile),
      text_field("ssl_certfile", &Settings::ssl_certfile),
      bool_field("use_domain_cert", &Settings::use_domain_cert),
      text_field("domain_cert_path", &Settings::domain_cert_path),
      text_field("domain_key_path", &Settings::domain_key_path),
      list_field("allowed_origins", &Settings::allowed_origins),
      text_field("backend_jwks_url", &Settings::backend_jwks_url),
      text_field("token_issuer", &Settings::token_issuer),
      text_field("token_audience", &Settings::token_audience),
      text_field("log_level", &Settings::log_level),
      text_field("wallet_provider", &Settings::wallet_provider),
      text_field("pkcs11_module", &Settings::pkcs11_module),
      text_field("hardware_wallet_pin", &Settings::hardware_wallet_pin),
      text_field("piv_tool_path", &Settings::piv_tool_path),
      text_field("piv_management_key", &Settings::piv_management_key),
      bool_field("password_manager_enabled", &Settings::password_manager_enabled),
      text_field("pwm_broker_url", &Settings::pwm_broker_url),
      text_field("pwm_session_broker_url", &Settings::pwm_session_broker_url),
      text_field("pwm_internal_token", &Settings::pwm_internal_token),
      text_field("pwm_user_upn", &Settings::pwm_user_upn),
      bool_field("pwm_detection_enabled", &Settings::pwm_detection_enabled),
      int_field("pwm_detection_interval_ms", &Settings::pwm_detection_interval_ms),
      list_field("pwm_detection_methods", &Settings::pwm_detection_methods),
      int_field("pwm_injection_timeout", &Settings::pwm_injection_timeout),
      bool_field("pwm_auto_inject", &Settings::pwm_auto_inject),
  };
  return table;
}

const Field* find_field(std::string_view lower_name) {
  for (const Field& f : fields())
    if (f.name == lower_name) return &f;
  return nullptr;
}

// "DURER_<FIELD>" in upper case wins; else the first spelling in environ order.
std::optional<std::string> env_value(const SettingsSources& sources, std::string_view field) {
  // For the field "port", wanted is "durer_port" and exact becomes "DURER_PORT".
  std::string exact = std::string(kPrefix) + std::string(field);
  const std::string wanted = exact;
  for (char& c : exact)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string* first = nullptr;
  // A match in another case does not end the scan, since the exact name may still follow:
  // Durer_Port=1 before DURER_PORT=2 gives "2". A variable with an empty value counts as found.
  for (const auto& [name, value] : sources.environment) {
    if (name == exact) return value;
    if (first == nullptr && fold(name) == wanted) first = &value;
  }
  if (first != nullptr) return *first;
  return std::nullopt;
}

std::mutex g_build_mu;
std::atomic<std::shared_ptr<const Settings>> g_settings;

}  // namespace

// The base class is initialised before errors_, so the message is composed before the vector is
// moved from.
SettingsError::SettingsError(std::vector<FieldError> errors)
    : std::runtime_error(error_text(errors)), errors_(std::move(errors)) {}

std::optional<bool> parse_bool_word(std::string_view text) {
  const std::string w = core::pytext::lower(text);
  if (w == "true" || w == "1" || w == "yes" || w == "on" || w == "t" || w == "y") return true;
  if (w == "false" || w == "0" || w == "no" || w == "off" || w == "f" || w == "n") return false;
  return std::nullopt;
}

std::vector<std::string> parse_list_from_env(std::string_view value) {
  const std::string_view trimmed = core::pytext::strip(value);
  std::vector<std::string> out;
  // Text that opens with "[" but does not parse to an array falls through to the comma rule: [a,b]
  // without quotes gives "[a" and "b]".
  if (trimmed.starts_with("[")) {
    std::optional<nlohmann::ordered_json> parsed = core::json::try_parse(trimmed);
    if (parsed && parsed->is_array()) {
      for (const auto& item : *parsed)
        out.push_back(item.is_string() ? item.get<std::string>() : core::pytext::str(core::pytext::PyValue(item)));
      return out;
    }
  }
  std::size_t start = 0;
  // For "a, ,b" start goes 0, 2, 4, 6: "a" and "b" are kept, the blank piece between them is
  // dropped, and 6 lies past the size of 5, which ends the loop.
  while (start <= trimmed.size()) {
    std::size_t comma = trimmed.find(',', start);
    if (comma == std::string_view::npos) comma = trimmed.size();
    const std::string_view piece = core::pytext::strip(trimmed.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::string validate_host_binding(const std::string& host, std::optional<bool> allow_remote_access) {
  if (allow_remote_access.value_or(false)) return host;
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return host;
  core::logging::get_logger(kLogger).warning(
      "Security: Host binding '%s' requires allow_remote_access=true. Forcing loopback binding (127.0.0.1) for security.",
      host);
  return "127.0.0.1";
}

Settings build_settings(const SettingsSources& sources) {
  std::vector<FieldError> errors;
  // The env file as a dictionary: names without case, the last entry wins.
  std::map<std::string, std::string> file_values;
  if (sources.env_file) {
    for (auto& [name, value] : parse_env_file(*sources.env_file)) {
      const std::string lname = fold(name);
      // The file is held to known names, unlike the environment: OTHER=1 ends in an error under
      // its own spelling, while OTHER= with an empty value is passed over. Known names are stored
      // folded, so DURER_PORT=1 followed by durer_port=2 leaves "2".
      if (lname.starts_with(kPrefix) && find_field(std::string_view(lname).substr(kPrefix.size())) != nullptr) {
        file_values[lname] = value;
      } else if (!value.empty()) {
        errors.push_back({name, "Extra inputs are not permitted"});
      }
    }
  }

  Settings s;
  std::optional<bool> allow_remote;
  for (const Field& f : fields()) {
    std::optional<std::string> raw;
    if (!sources.environment.empty()) raw = env_value(sources, f.name);
    // The file is asked only when the environment holds no such name; an environment value that
    // fails to parse does not fall back to it.
    if (!raw && !file_values.empty()) {
      auto it = file_values.find(std::string(kPrefix) + std::string(f.name));
      if (it != file_values.end()) raw = it->second;
    }
    if (raw) {
      if (std::optional<std::string> reason = f.set(s, *raw)) {
        errors.push_back({std::string(f.name), *reason});
        continue;
      }
    }
    // With no text given the default is recorded here, so allow_remote stays unset only after its
    // own failure.
    if (f.name == "allow_remote_access") allow_remote = s.allow_remote_access;
  }
  // The default host passes the rule as well; a failed allow_remote_access counts as absent.
  s.host = validate_host_binding(s.host, allow_remote);
  if (!errors.empty()) throw SettingsError(std::move(errors));
  return s;
}

std::shared_ptr<const Settings> get_settings() {
  // The acquire load pairs with the release store below: a reader that sees the pointer also sees
  // the finished record.
  if (std::shared_ptr<const Settings> memo = g_settings.load(std::memory_order_acquire)) return memo;
  std::lock_guard<std::mutex> lock(g_build_mu);
  // Another thread may have built the record while this one waited for the lock; without this
  // second look it would be built twice.
  if (std::shared_ptr<const Settings> memo = g_settings.load(std::memory_order_acquire)) return memo;
  // Runs with g_build_mu held, and process_sources takes the overlay's mutex inside it, so code
  // holding that one must not call get_settings. If the build throws, nothing is stored and the
  // next call tries again.
  auto built = std::make_shared<const Settings>(build_settings(process_sources()));
  g_settings.store(built, std::memory_order_release);
  return built;
}

namespace detail {
// Waits for a build in progress, so that build's store cannot undo the reset. Callers that still
// hold the old shared_ptr keep their record.
void reset_settings_memo() {
  std::lock_guard<std::mutex> lock(g_build_mu);
  g_settings.store(nullptr, std::memory_order_release);
}
}  // namespace detail

}  // namespace talvenor::durer
