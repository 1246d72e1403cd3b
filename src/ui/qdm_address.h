// The console (QDM) address of the enrollment window: which address is in
// force and where it comes from, the canonical form of a typed address, one
// probe of an address, and the change of the agent-key value with its save
// (write, restart the agent, probe) and undo.
//
// Effects are optional operations whose empty members take the real ones
// (the hive, the gated HTTPS client, the agent's service); foreseen failures
// come back as values.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "platform/registry.h"
#include "settings/cloud_sync_config.h"
#include "ui/durer_service_control.h"

namespace talvenor::ui {

inline constexpr std::string_view POLICY_KEY = settings::POLICY_REGISTRY_PATH;
inline constexpr std::string_view LOCAL_KEY = settings::DURER_REGISTRY_PATH;
inline constexpr std::string_view CLOUD_SYNC_URL_VALUE = settings::CLOUD_SYNC_URL_VALUE;
inline constexpr std::uint32_t REG_SZ = platform::REG_SZ;
inline constexpr std::string_view DEFAULT_CLOUD_SYNC_URL = settings::DEFAULT_CLOUD_SYNC_URL;
// DEFAULT_CLOUD_SYNC_URL without its "/api/".
inline constexpr std::string_view DEFAULT_BASE_URL =
    DEFAULT_CLOUD_SYNC_URL.substr(0, DEFAULT_CLOUD_SYNC_URL.size() - 5);
static_assert(DEFAULT_CLOUD_SYNC_URL.ends_with("/api/"));
// The example address that the messages show.
inline constexpr std::string_view EXAMPLE_QDM_URL = "https://qdm.example.com/api/";
inline constexpr double PROBE_TIMEOUT_SEC = 5.0;

// ---- the setting

struct QdmSetting {
  std::string url;
  std::string source;  // "policy", "local" or "default"
  std::optional<std::string> local_value;
  std::vector<std::string> notes;

  bool policy_locked() const { return source == "policy"; }
  std::string source_label() const;
  std::string host() const;
  bool operator==(const QdmSetting&) const = default;
};

// One value under HKLM, or none (every failure reads as none).
using ValueReader = std::function<std::optional<platform::RegistryValue>(std::string_view key_path,
                                                                         std::string_view name)>;
std::optional<platform::RegistryValue> _reg_read_value(std::string_view key_path, std::string_view name);
// `read_value` empty: _reg_read_value.
QdmSetting read_qdm_setting(const ValueReader& read_value = {});

// The network location of `url`, or `url` itself when it has none or does
// not split.
std::string _host_of(std::string_view url);
// The host-name check: labels of 1..63 of [a-z0-9-], not starting or ending
// with "-", joined by single dots, 1..253 in all.
bool _host_name_ok(std::string_view host);

// A typed address the normaliser refuses; what() is the user's text.
class QdmAddressError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// The canonical console API address for `text`; QdmAddressError otherwise.
std::string normalize_qdm_url(std::string_view text);

// ---- the probe

struct Probe {
  std::string kind;  // "ok", "tls", "unreachable", "html" or "http_error"
  std::string message;
  bool enrollment_ready = false;

  bool ok() const { return kind == "ok"; }
  bool operator==(const Probe&) const = default;
};

// A failed request: the error kind's name ("SSLError", "Timeout", ...) and
// its message.
struct ProbeError {
  std::string name;
  std::string message;
};
// The name a request error goes by.
std::string probe_error_name(const std::exception& e);

// The body as a JSON object, or none.
std::optional<nlohmann::ordered_json> _json_or_none(const core::http::Response& response);
Probe classify_qdm_probe(const core::http::Response* response = nullptr, const ProbeError* error = nullptr);

// A GET of `url` within `timeout_sec`: a response, or a thrown error.
using HttpGet = std::function<core::http::Response(const std::string& url, double timeout_sec)>;
// One GET of the gated HTTPS client, no redirect followed.
core::http::Response _default_http_get(const std::string& url, double timeout_sec);
Probe probe_qdm(std::string_view url, const HttpGet& http_get = {}, double timeout_sec = PROBE_TIMEOUT_SEC);

// ---- the change

struct Validation {
  std::string url;
  std::string message;
  bool can_save = false;
  bool can_save_anyway = false;
  std::optional<Probe> probe;
  bool operator==(const Validation&) const = default;
};

struct ChangeOutcome {
  bool ok = false;
  std::string message;
  bool can_undo = false;
  std::optional<std::string> previous;
  std::optional<Probe> probe;
  bool operator==(const ChangeOutcome&) const = default;
};

using ProbeFn = std::function<Probe(const std::string& url)>;
using WriteFn = std::function<void(const std::string& url)>;
using DeleteFn = std::function<void()>;
using RestartFn = std::function<ServiceResult(const Progress& progress)>;
using ReadSettingFn = std::function<QdmSetting()>;

std::string change_warning(const QdmSetting& setting, bool enrolled);

struct ValidateOptions {
  bool enrolled = false;
  ProbeFn probe;  // empty: probe_qdm
};
Validation validate_qdm_change(std::string_view text, const QdmSetting& setting, const ValidateOptions& options = {});

// REG_SZ under HKLM\LOCAL_KEY (the key is created); registry errors raise.
void write_local_cloud_sync_url(const std::string& url);
// A missing key or value counts as done; other registry errors raise.
void delete_local_cloud_sync_url();
// restart_durer_service of the real service.
ServiceResult _default_restart(const Progress& progress);

struct SaveOptions {
  WriteFn write;      // empty: write_local_cloud_sync_url
  RestartFn restart;  // empty: _default_restart
  ProbeFn probe;      // empty: probe_qdm
  Progress progress;  // empty: ignores its text
  // The setting as it stands at the save; empty: read_qdm_setting().
  ReadSettingFn read_setting;
};
// `setting` is what the dialog showed; the lock and `previous` come from the
// setting read again just before the write.
ChangeOutcome save_qdm_url(const std::string& new_url, const QdmSetting& setting, const SaveOptions& options = {});

struct UndoOptions {
  WriteFn write;
  DeleteFn del;  // empty: delete_local_cloud_sync_url
  RestartFn restart;
  Progress progress;
};
ChangeOutcome undo_qdm_change(const std::optional<std::string>& previous, const UndoOptions& options = {});

}  // namespace talvenor::ui
