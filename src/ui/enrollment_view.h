// The enrollment window's view of where this PC stands with the console:
// built from the key store's state (and the latest probe of the console
// address) on every refresh, with every headline and explanation the user
// reads; plus the two actions that rewrite the stored state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/enrollment/enrollment_key_store.h"
#include "ui/qdm_address.h"

namespace talvenor::ui {

struct View {
  std::string status;  // never_ran, enrolled, rotation_pending, no_code, expired, ready
  std::string headline;
  std::string detail;
  std::string machine_id;
  std::string org_id;
  std::string ticket_id;
  std::string raw;
  std::string pretty;
  std::string url;
  std::string fingerprint;
  std::string expires_str;
  std::optional<std::int64_t> expires_at;

  bool actionable() const { return status == "expired" || status == "no_code" || status == "never_ran"; }
  bool resettable() const { return status != "rotation_pending"; }
  bool operator==(const View&) const = default;
};

// The configured console API address (empty on any failure to load it).
using ConfigUrlFn = std::function<std::string()>;
// The dashboard base: `override` without trailing "/", else the configured
// address (DEFAULT_BASE_URL when empty) without a final "/api".
std::string _dashboard_base_url(std::optional<std::string_view> override = std::nullopt,
                                const ConfigUrlFn& config_url = {});
std::string _enroll_url(std::string_view base, std::string_view raw_code);
// "(unknown)" for none or 0, else local time as "%Y-%m-%d %H:%M";
// std::out_of_range for a value the platform cannot convert.
std::string _fmt_ts(std::optional<std::int64_t> ts);
// The identity key's short fingerprint (the key is created when there is
// none), "(unavailable)" on any failure.
std::string _safe_fingerprint(const cloud::KeyStore& ks);
bool _unreachable(const std::optional<Probe>& probe);

// The view of a machine that has no enrollment state yet.
View never_ran_view(std::string_view base_url, const std::optional<Probe>& probe = std::nullopt);
// `now_s`: seconds since the epoch (none: the system clock, read once).
View build_view(const cloud::KeyStore& ks, const std::optional<cloud::EnrollmentState>& state,
                std::string_view base_url, const std::optional<Probe>& probe = std::nullopt,
                std::optional<std::int64_t> now_s = std::nullopt);

using ActionResult = std::pair<bool, std::string>;
// Both take the key store's cross-process lock, read the state again under
// it and decide on that reading, so a state the service stored meanwhile
// (enrolled) is never overwritten. `state` is the caller's earlier reading;
// the fresh one decides (a state that cannot be read fails the action).
ActionResult request_new_code(const cloud::KeyStore& ks, const std::optional<cloud::EnrollmentState>& state);
ActionResult reset_identity(const cloud::KeyStore& ks, const std::optional<cloud::EnrollmentState>& state);

}  // namespace talvenor::ui
