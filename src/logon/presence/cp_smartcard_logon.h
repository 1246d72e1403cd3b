// Smart-card sign-in tagging: remembers, for a short while, the smart-card
// ceremonies the credential provider reports over the logon pipe, and tags a
// session logon as a smart-card sign-in of our own provider when one such
// ceremony succeeded moments ago and Windows names our provider as the
// session's logon provider. One process-wide store behind one mutex, bounded
// by age and count on every call.
//
// On Linux nothing writes Windows' LastLoggedOnProvider value into the hive,
// so outside tests the provider reads as "" and no logon is tagged.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "platform/registry.h"

namespace talvenor::logon::cp_smartcard_logon {

using Json = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 3> KINDS = {"ceremony_started", "ceremony_finished", "logon_result"};
inline constexpr std::array<std::string_view, 2> OUR_PROVIDERS = {"{35d77108-7dd2-42c9-89f1-74a0d222542a}",
                                                                  "{f19dce2c-e00c-482c-8e56-f851a40513bb}"};
inline constexpr double VERDICT_MAX_AGE_SEC = 15.0;
inline constexpr double RECORD_TTL_SEC = 180.0;
inline constexpr std::size_t RECORD_MAX = 16;
inline constexpr std::string_view LOGONUI_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";
inline constexpr std::string_view PROVIDER_NAME = "TalvenorCredentialProvider";

// The class id Windows names as the session's logon provider (SessionData of
// the session first, then LogonUI itself), trimmed and lower-cased; "" when
// none. Never fails because of the registry.
std::string last_logged_on_provider(const Json& session_id, platform::Registry& hive);
std::string last_logged_on_provider(const Json& session_id);

using ProviderReader = std::function<std::string(const Json& session_id)>;

class SmartcardLogons {
 public:
  explicit SmartcardLogons(const core::Clock& clock = core::system_clock());

  // True when the event was recorded (see the kinds' rules).
  bool note_cp_event(std::string_view kind, const Json& corr, const Json& data, const Json& mac = Json());
  // The tag of the newest qualifying ceremony, or null. At most one call gets
  // a tag for one ceremony. `provider_reader` empty: last_logged_on_provider.
  Json recent_logon(const Json& session_id, double max_age_sec = VERDICT_MAX_AGE_SEC,
                    const ProviderReader& provider_reader = nullptr);
  Json state();
  void reset();

 private:
  struct Record {
    std::optional<bool> ok;
    std::optional<Json> ntstatus;
    std::optional<double> verdict_at;
    std::optional<double> finished_at;
    std::optional<std::string> mac;
    bool used = false;
    double seen_at = 0;
  };
  double now() const;
  void prune(double now);  // mu_ held
  Record* find(const std::string& key);  // mu_ held

  const core::Clock& clock_;
  std::mutex mu_;  // guards records_; nothing logs or calls out under it
  std::vector<std::pair<std::string, Record>> records_;  // in first-insertion order
};

SmartcardLogons& instance();

bool note_cp_event(std::string_view kind, const Json& corr, const Json& data, const Json& mac = Json());
Json recent_logon(const Json& session_id, double max_age_sec = VERDICT_MAX_AGE_SEC,
                  const ProviderReader& provider_reader = nullptr);
Json state();
void reset_for_testing();

}  // namespace talvenor::logon::cp_smartcard_logon
