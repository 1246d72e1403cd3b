// The settings window's fixed words and numbers: window, pages and groups,
// update policy and channels, readiness, pairing and setup, and the command
// line. Built once, read-only afterwards; tables keep the order given.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "settings/update_rules.h"

namespace talvenor::ui::settings_ui {

using Words = std::vector<std::pair<std::string_view, std::string_view>>;
using SectionKey = std::pair<std::string_view, std::string_view>;
// The text a table holds for `key`, none when it has no entry.
std::optional<std::string_view> lookup(const Words& table, std::string_view key);

// ---------------------------------------------------------------- window, pages, groups

inline constexpr std::string_view _WINDOW_TITLE = "Talvenor - Durer settings";
inline constexpr int _JOB_POLL_MS = 1000;
inline constexpr int STATUS_COPIED_MS = 2000;

struct GroupTitle {
  std::string_view group;
  std::string_view title;
  std::string_view intro;
};
extern const std::vector<GroupTitle> GROUP_TITLES;
extern const Words CARD_OF_GROUP;
extern const Words ADVANCED_HEADINGS;
inline constexpr std::string_view ADVANCED_INTRO =
    "Older switches and fine-tuning, usually changed only with Talvenor support.";

inline constexpr std::array<SectionKey, 2> _MODE_KEYS{SectionKey{"bridge_settings", "fido_bridge_enabled"},
                                                      SectionKey{"bridge_settings", "smartcard_bridge_enabled"}};
inline constexpr std::string_view BRIDGE_MODE_LABEL = "Bridge appears in Windows as";
using ModePair = std::pair<bool, bool>;  // (fido_bridge_enabled, smartcard_bridge_enabled)
extern const std::vector<std::pair<ModePair, std::string_view>> BRIDGE_MODES;
extern const std::map<ModePair, std::string_view> BRIDGE_MODE_ODD;
inline constexpr std::string_view BRIDGE_MODE_HELP =
    "Pick the one that matches the sign-in method. The bridge disconnects from the PC for a few seconds when this "
    "changes.";
extern const std::vector<std::string_view> PAGES_WITHOUT_SETTINGS;
extern const std::map<long long, std::string_view> FIRMWARE_LINE_NAMES;

// ---------------------------------------------------------------- update policy and channels

extern const Words _KIND_SECTION;
extern const Words UPDATE_CARD_TITLES;
extern const Words _UPDATE_KIND;
extern const Words _UPDATE_WHAT;
struct ModeChoice {
  std::string_view mode;
  std::string_view label;
  std::string_view help;
};
extern const std::vector<ModeChoice> UPDATE_MODE_CHOICES;
extern const Words UPDATE_CHANNEL_CHOICES;
inline constexpr std::string_view CUSTOM_CHANNEL = "CUSTOM";
inline constexpr std::string_view CUSTOM_CHANNEL_LABEL = "Custom address...";
inline constexpr std::string_view _DEFAULT_UPDATE_CHANNEL = "STABLE";
inline constexpr std::string_view DEV_NOTE =
    "DEV keeps only its newest build: the next DEV build replaces it. Never pin to DEV.";
inline constexpr std::string_view _DURER_REGISTRY_KEY = "HKLM\\SOFTWARE\\Talvenor\\Durer";
extern const Words UPDATE_KEY_WORDS;
extern const Words UPDATE_SOURCE_WORDS;
extern const Words _MIXED_SOURCE_WORDS;
extern const std::vector<std::string_view> _UPDATE_SOURCE_ORDER;
extern const Words _CHANNEL_ASKERS;
// One list under two names.
extern const std::vector<std::string_view> HINT_CHANNELS;
extern const std::vector<std::string_view>& UPDATE_CHANNELS;
inline constexpr std::string_view CUSTOM_CHANNEL_ITEM = "Custom...";
inline constexpr std::string_view REFRESH_LIST = "Refresh list";
inline constexpr int CHANNEL_LABEL_MAX = 40;
inline constexpr std::string_view POLICY_FAILED = "(policy channel failed)";
extern const std::vector<std::string_view> _UNREACHABLE_WORDS;

// ---------------------------------------------------------------- readiness, pairing, setup

extern const std::string_view OK, BAD, WARN, INFO, UNKNOWN;
extern const Words STATUS_TEXT;
// The credential provider's class identifier in registry form.
const std::string& CP3_CLSID();
extern const std::vector<std::string_view> _PLACEHOLDER_FIDO_BUILDS;
extern const Words _CLOUD_SYNC_KEYS;
inline constexpr std::array<SectionKey, 2> _METHOD_KEYS{SectionKey{"credential_provider", "credprov_enabled"},
                                                        SectionKey{"credential_provider", "credprov_logon_method"}};
extern const Words _METHOD_LABELS;
extern const Words _MODE_LABELS;
extern const Words _MODE_TEXT;
extern const Words _PAIRING_STATUS;
extern const Words _PLAN_WORDS;
inline constexpr std::string_view RESTART_TO_FINISH = "Restart Windows to finish removing the old provider.";
inline constexpr std::string_view REMOVAL_LEAVES =
    "The removal does not touch the agent, CP3 or the settings under HKLM\\SOFTWARE\\Talvenor. Windows may need a "
    "restart to finish.";
inline constexpr std::string_view PIN_CONSEQUENCE =
    "Nothing then updates by itself. To roll out a new version, raise the pinned version (on the Updates tab, or in "
    "the Group Policy document) once it has been tried on a few machines.";
inline constexpr std::string_view PIN_ONLY_DURER =
    "No bridge is connected, so only the agent is pinned. Plug the bridge in first to pin its firmware too.";
inline constexpr std::string_view PIN_HOLD_NOTE =
    "A hold stays at the installed version, never downgrades and never reports an error. To roll out a version "
    "later, pin it with the channel that lists it.";
inline constexpr std::string_view _QDM_EXPECTED_NOTE =
    "Cloud sync is on, so QDM's settings, with its update policies, apply to this machine once it enrols. A pin "
    "saved here overrides them: QDM's rollouts then no longer move this machine, while QDM still shows its own "
    "policy. Pin the versions in QDM instead, or turn cloud sync off on a machine QDM will not manage.";
extern const std::vector<std::string_view> PIN_CHANNELS;
inline constexpr std::string_view _NOTHING_PUBLISHED = "Nothing is published there";
extern const Words _PIN_SECTIONS;

// ---------------------------------------------------------------- command line

extern const std::vector<std::string_view> _FLAGS;
extern const std::vector<std::string_view> _VALUE_FLAGS;
extern const std::vector<std::string_view> _ACTIONS;
inline constexpr int DEFAULT_WAIT_SEC = 300;
const std::string& _USAGE();

}  // namespace talvenor::ui::settings_ui
