#include "ui/settings_ui_releases.h"

#include <algorithm>
#include <stdexcept>

#include "core/json.h"
#include "core/pytext.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace catalog = update;

namespace {

const Json& rows_of(const Json& releases) {
  static const Json none = Json::array();
  if (releases.is_null()) return none;
  if (!releases.is_array()) throw std::invalid_argument("a release list is not a list: " + quoted(releases));
  return releases;
}

// The row's version, or none when it has none (absent, null or empty).
Version version_of(const Json& row) {
  if (!row.is_object()) throw std::invalid_argument("a release row is not a map: " + quoted(row));
  const Json* version = core::json::member(row, "version");
  if (version == nullptr || version->is_null()) return std::nullopt;
  if (!version->is_string()) throw std::invalid_argument("a release version is not a text: " + quoted(*version));
  if (version->get_ref<const std::string&>().empty()) return std::nullopt;
  return version->get<std::string>();
}

bool known(const Version& current) { return current && !current->empty(); }

int compare(const std::string& a, const Version& b) {
  return catalog::compare_versions(a, b ? std::optional<std::string_view>(*b) : std::nullopt);
}

std::optional<std::int64_t> line_of(const Version& version) {
  return catalog::firmware_line(version ? std::optional<std::string_view>(*version) : std::nullopt);
}

std::string suffix(const std::string& version, const Version& current) {
  if (!known(current)) return "";
  const int order = compare(version, current);
  return order == 0 ? " (installed)" : order > 0 ? " (newer)" : " (older)";
}

}  // namespace

std::vector<Choice> version_choices(const Json& releases, const Version& current) {
  std::vector<Choice> out;
  for (const Json& row : rows_of(releases)) {
    const Version version = version_of(row);
    if (!version) continue;
    out.emplace_back(*version, *version + suffix(*version, current));
  }
  return out;
}

bool _not_recommended(const Json& version) {
  std::string text = core::json::truthy(version) ? plain_text(version) : std::string();
  text = std::string(core::pytext::strip(std::string_view(text).substr(0, text.find('+'))));
  return std::find(_PLACEHOLDER_FIDO_BUILDS.begin(), _PLACEHOLDER_FIDO_BUILDS.end(), text) !=
         _PLACEHOLDER_FIDO_BUILDS.end();
}

BridgeChoices bridge_version_choices(const Json& releases, const Version& current) {
  const auto line = line_of(current);
  BridgeChoices out;
  std::string newer, installed;
  for (const Json& row : rows_of(releases)) {
    const Version version = version_of(row);
    if (!version) continue;
    if (line && line_of(version) != line) {
      ++out.hidden;
      continue;
    }
    const bool not_recommended = _not_recommended(Json(*version));
    std::string label = *version + suffix(*version, current) + (not_recommended ? " (not recommended)" : "");
    if (newer.empty() && !not_recommended && (!known(current) || compare(*version, current) > 0)) newer = label;
    if (installed.empty() && known(current) && compare(*version, current) == 0) installed = label;
    out.choices.emplace_back(*version, std::move(label));
  }
  out.select = !newer.empty() ? newer : installed;
  return out;
}

Version newest_newer_bridge_build(const Json& releases, const Version& current) {
  const auto line = line_of(current);
  if (!line) return std::nullopt;
  Version best;
  for (const Json& row : rows_of(releases)) {
    const Version version = version_of(row);
    if (!version || line_of(version) != line || _not_recommended(Json(*version))) continue;
    if (compare(*version, current) <= 0) continue;
    if (!best || compare(*version, best) > 0) best = version;
  }
  return best;
}

std::string newer_elsewhere_hint(std::string_view channel, const Version& current, const Json& elsewhere) {
  if (!elsewhere.is_null() && !elsewhere.is_object()) {
    throw std::invalid_argument("the other channels' lists are not a map: " + quoted(elsewhere));
  }
  Version best;
  std::string best_channel;
  std::vector<std::string> searched{std::string(channel)};
  for (const std::string_view other : HINT_CHANNELS) {
    if (other == channel) continue;
    const Json* list = core::json::member(elsewhere, other);
    if (list == nullptr || list->is_null()) continue;
    searched.emplace_back(other);
    const Version found = newest_newer_bridge_build(*list, current);
    if (found && (!best || compare(*found, best) > 0)) {
      best = found;
      best_channel = std::string(other);
    }
  }
  const std::string where(channel);
  if (best) return "Nothing newer on " + where + ". Newest for this bridge: " + *best + " on " + best_channel + ".";
  std::string place = searched.back();
  if (searched.size() > 1) {
    std::string head;
    for (std::size_t i = 0; i + 1 < searched.size(); ++i) head += (i ? ", " : "") + searched[i];
    place = head + " or " + searched.back();
  }
  return "Nothing newer on " + place + ".";
}

}  // namespace talvenor::ui::settings_ui
