// The effective settings document: cleaning one settings layer before the
// agent uses or stores it, laying a cleaned layer over a base document,
// and the one-line description of a layer for the logs.
//
// Layers are laid over the console's document one `merge_over` at a time,
// lowest first: the machine's registry document, the Group Policy registry
// document, then the session-only overrides. Every layer is cleaned with
// `clean_document` where it is read or saved; the console's own document is
// taken as it comes.
//
// Documents are nlohmann::ordered_json objects; "absent" is JSON null. The
// hot read path (the settings cache) holds the console's document as a
// `SettingsDocument`, whose sections are shared immutable values, so laying
// the layers over it copies only the top level and the sections a layer
// touches.
#pragma once

#include "core/json_values.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::settings {
using Json = nlohmann::ordered_json;
}  // namespace talvenor::settings

namespace talvenor::settings::settings_merge {

inline constexpr std::array<std::string_view, 6> SECTIONS{"bridge_settings",     "credential_provider",
                                                          "fw_policy",           "durer_update_policy",
                                                          "machine_settings",    "badgelink_pairing"};

// A machine_settings block a layer may set, with the keys it may set there
// (sorted).
struct AllowedBlock {
  std::string_view block;
  std::array<std::string_view, 2> keys;
};
inline constexpr std::array<AllowedBlock, 1> MACHINE_SETTINGS_ALLOWED{
    AllowedBlock{"mqtt", {"event_ingestion", "settings_push"}}};

// The two older keys of bridge_settings that the update-policy rules still
// read as the older place of the firmware policy.
inline constexpr std::array<std::string_view, 2> BRIDGE_LEGACY_KEYS{"firmware_policy", "update_channel_url"};

bool is_section(std::string_view name);

using Complaints = std::vector<std::string>;
using Complain = std::function<void(const std::string&)>;

// Cleans one layer. Never fails: each dropped part yields one complaint,
// logged at warning level as "<source>: <complaint>" and appended to
// `complaints` when given. Returns an object (possibly empty) holding only
// non-empty sections, in SECTIONS order.
Json clean_document(const Json& document, std::string_view source, Complaints* complaints = nullptr);
Json clean_section(std::string_view name, const Json& values, std::string_view source,
                   Complaints* complaints = nullptr);
Json _clean_bridge(const Json& values, const Complain& complain);

// Lays a cleaned overlay over `base` (null: no base). An empty overlay gives
// `base` unchanged.
Json merge_over(const Json& base, const Json& overlay);
// The same, laying the overlay over `base` in place instead of over a copy.
Json merge_over(Json&& base, const Json& overlay);

// True when the overlay's credential_provider section is present and not empty.
bool claims_credential_provider(const Json& overlay);

// One line for the logs: "(none)" for an empty overlay, else
// "section[key=literal, block.key=literal]; ..." in SECTIONS order.
std::string describe(const Json& overlay);

// A settings document whose top-level members are shared immutable values.
// Copying one copies the member list, never a section.
class SettingsDocument {
 public:
  using Value = std::shared_ptr<const Json>;
  struct Member {
    std::string name;
    Value value;
  };

  SettingsDocument() = default;
  // The members of an object (anything else gives an empty document).
  static SettingsDocument from_json(const Json& object);
  static SettingsDocument from_json(Json&& object);

  Json to_json() const;
  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  const std::vector<Member>& members() const { return members_; }

  // The member's value, or nullptr when absent.
  const Json* find(std::string_view name) const;
  Value find_shared(std::string_view name) const;
  // Replaces the member in place, or appends it.
  void set(std::string_view name, Value value);
  void set(std::string_view name, Json value) { set(name, std::make_shared<const Json>(std::move(value))); }

  // Python == against a JSON value (an object with equal members, in any order).
  bool equals(const Json& other) const;
  bool equals(const SettingsDocument& other) const;

 private:
  std::vector<Member> members_;
};

// `merge_over` on a shared document: the same rule, sharing every section
// the overlay does not touch. An empty overlay gives `base` unchanged; an
// absent base gives a document of copies of the overlay's sections.
std::optional<SettingsDocument> merge_over(const std::optional<SettingsDocument>& base, const Json& overlay);

}  // namespace talvenor::settings::settings_merge
