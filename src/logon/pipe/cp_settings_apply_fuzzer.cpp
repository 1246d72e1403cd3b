// Any JSON document as the two settings groups: the plan never throws, holds
// no write or all sixteen, and every planned value lies in its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/pytext.h"
#include "logon/telemetry/cp_event_trace.h"
#include "logon/pipe/cp_hint_roster_internal.h"
#include "logon/cp_l10n.h"
#include "logon/pipe/cp_settings_apply.h"

// No log facility and no registry in the fuzz target: log lines go nowhere,
// texts are their keys.
namespace talvenor::logon {
void cp_settings_apply::detail::log_line(int, std::string_view, std::span<const core::pytext::PyValue>) {}
void cp_hint_roster::detail::log_line(int, bool, std::string_view, std::span<const core::pytext::PyValue>) {}
void cp_event_trace::detail::trace_log_info(const std::string&) {}
std::string cp_l10n::effective_language(bool) { return "en"; }
std::string cp_l10n::t(std::string_view key, const Json&) { return std::string(key); }
}  // namespace talvenor::logon

namespace {

using talvenor::logon::cp_settings_apply::Json;

// Highest value of each planned DWORD.
const std::map<std::string, std::int64_t> RANGES = {
    {"DurerBadgeHints", 1},         {"LogonMethod", 2},           {"AadFidoLogon", 1},
    {"AadFidoAutoStart", 1},        {"CpFidoNudge", 1},           {"CeremonyRetryAttempts", 5},
    {"ReleaseBadgeOnForeignTile", 1}, {"AadFidoOwnerCheck", 2},   {"AutoFidoOnRosterConnect", 1},
    {"AutoConnectOnSelect", 1},     {"HintRebuildMinIntervalMs", 300000}, {"TypingHoldMs", 10000},
    {"TileArt", 2},                 {"TileArtStepMs", 1000}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace csa = talvenor::logon::cp_settings_apply;
  const Json doc = Json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (doc.is_discarded()) return 0;
  std::optional<Json> cp, legacy;
  if (doc.is_object()) {
    if (doc.contains("credential_provider")) cp = doc["credential_provider"];
    if (doc.contains("logon_badge_hints")) legacy = doc["logon_badge_hints"];
  } else {
    cp = doc;
  }
  const csa::CpSettingsPlan plan = csa::build_plan(cp, legacy);
  const std::size_t n = plan.registry_writes.size();
  if (n != 0 && n != 16) std::abort();
  for (const csa::RegistryWrite& w : plan.registry_writes) {
    if (w.kind == "sz") {
      const std::string v = w.value.get<std::string>();
      if (v != "" && v != "en" && v != "sk" && v != "cs" && v != "uk") std::abort();
      continue;
    }
    const std::int64_t v = w.value.get<std::int64_t>();
    if (v < 0 || v > RANGES.at(w.name)) std::abort();
  }
  if (!plan.roster_updates.is_object() || !plan.roster_updates["enabled"].is_boolean()) std::abort();
  return 0;
}
