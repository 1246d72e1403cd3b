#include "ui/settings_ui_vocab.h"

#include "core/pytext.h"
#include "platform/com.h"
#include "provider/provider_dll.h"

namespace talvenor::ui::settings_ui {
namespace rules = settings::update_rules;

std::optional<std::string_view> lookup(const Words& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

const std::vector<GroupTitle> GROUP_TITLES = {
    {"Bridge - interfaces", "How the bridge appears in Windows", ""},
    {"Bridge - proximity", "Distance",
     "How near a badge must be. Distances are measured by signal strength (dBm), so walls and people change them a "
     "little."},
    {"Bridge - advertisements", "Bluetooth reports to QDM", ""},
    {"Logon screen", "Sign-in screen", ""},
    {"Security", "Security and locking", ""},
    {"Tiles", "Badge tiles", ""},
    {"Tile stability", "Steady tiles", ""},
    {"Badge removal", "When the badge leaves", ""},
    {"Cloud", "Connection to QDM", ""},
    {"Pairing without QDM", "Pairing without QDM", "For PCs that QDM does not manage."},
};

const Words CARD_OF_GROUP = {{"Tile stability", "Tiles"}, {"Badge removal", "Security"}};

const Words ADVANCED_HEADINGS = {
    {"Bridge - interfaces", "Smartcard reader"},
    {"Bridge - proximity", "Connecting"},
    {"Bridge - advertisements", "Bluetooth reports to QDM"},
    {"Logon screen", "Older sign-in switches"},
    {"Security", "Connecting from the sign-in screen"},
    {"Tiles", "Tile timing"},
    {"Tile stability", "Tile timing"},
    {"Pairing without QDM", "Time for paired badges"},
};

const std::vector<std::pair<ModePair, std::string_view>> BRIDGE_MODES = {
    {{true, false}, "Security key - for Entra FIDO sign-in"},
    {{false, true}, "Smartcard reader - for certificate sign-in"},
};
const std::map<ModePair, std::string_view> BRIDGE_MODE_ODD = {
    {{true, true}, "Both - not supported, pick one"},
    {{false, false}, "Neither - not supported, pick one"},
};

namespace {
std::vector<std::string_view> pages_without_settings() {
  std::vector<std::string_view> pages = {"Devices", "Install updates", "Status"};
  pages.push_back("Support switches");
  return pages;
}
}  // namespace
const std::vector<std::string_view> PAGES_WITHOUT_SETTINGS = pages_without_settings();

const std::map<long long, std::string_view> FIRMWARE_LINE_NAMES = {{1, "nRF5 firmware line (1.x)"},
                                                                   {3, "Zephyr firmware line (3.x)"}};

const Words _KIND_SECTION = {{"durer", rules::DURER}, {"fw", rules::FIRMWARE}};
const Words UPDATE_CARD_TITLES = {{rules::FIRMWARE, "Bridge firmware"}, {rules::DURER, "Talvenor Durer"}};
const Words _UPDATE_KIND = {{rules::DURER, "durer"}, {rules::FIRMWARE, "bridge"}};
const Words _UPDATE_WHAT = {{rules::DURER, "durer update policy"}, {rules::FIRMWARE, "bridge firmware policy"}};

const std::vector<ModeChoice> UPDATE_MODE_CHOICES = {
    {"latest", "Follow the newest build", "Installs each new build on the channel as soon as it is published."},
    {"pinned", "Stay on one version", "Installs this version from the channel and keeps it there."},
    {"hold", "Never update by itself",
     "Keeps what is installed now. Install updates by hand on the Install updates page."},
};

const Words UPDATE_CHANNEL_CHOICES = {
    {"STABLE", "STABLE - production releases"},
    {"BETA", "BETA - beta testing"},
    {"ALPHA", "ALPHA - early builds"},
    {"DEV", "DEV - newest build only"},
};

const Words UPDATE_KEY_WORDS = {{"mode", "mode"}, {"target_version", "version"}, {"channel_url", "channel"}};
const Words UPDATE_SOURCE_WORDS = {
    {"session", "set in this window until the agent restarts"},
    {"policy", "set by Group Policy"},
    {"machine", "set on this PC"},
    {"qdm", "set by QDM"},
    {"default", "default"},
};
namespace {
Words mixed_source_words() {
  Words words = UPDATE_SOURCE_WORDS;
  for (auto& [k, v] : words) {
    if (k == "default") v = "left at the default";
  }
  return words;
}
}  // namespace
const Words _MIXED_SOURCE_WORDS = mixed_source_words();
const std::vector<std::string_view> _UPDATE_SOURCE_ORDER = {"session", "policy", "machine", "qdm"};
const Words _CHANNEL_ASKERS = {
    {"qdm", "QDM asks"},
    {"policy", "Group Policy asks"},
    {"machine", "This PC's own settings ask"},
    {"session", "The setting made in this window asks"},
};
const std::vector<std::string_view> HINT_CHANNELS = {"STABLE", "BETA", "ALPHA"};
const std::vector<std::string_view>& UPDATE_CHANNELS = HINT_CHANNELS;
const std::vector<std::string_view> _UNREACHABLE_WORDS = {"could not be reached", "connection", "getaddrinfo",
                                                          "timed out",            "timeout",    "max retries",
                                                          "proxy",                "name resolution", "ssl"};

namespace {
constexpr std::array<std::string_view, 5> kStatuses = {"ok", "bad", "warn", "info", "unknown"};
}  // namespace
const std::string_view OK = kStatuses[0], BAD = kStatuses[1], WARN = kStatuses[2], INFO = kStatuses[3],
                       UNKNOWN = kStatuses[4];
const Words STATUS_TEXT = {{kStatuses[0], "OK"}, {kStatuses[1], "FIX"}, {kStatuses[2], "CHECK"},
                           {kStatuses[3], "INFO"}, {kStatuses[4], "?"}};

const std::string& CP3_CLSID() {
  static const std::string text = platform::format_guid(provider::CLSID_TalvenorProvider);
  return text;
}

const std::vector<std::string_view> _PLACEHOLDER_FIDO_BUILDS = {"1.4.81"};
const Words _CLOUD_SYNC_KEYS = {
    {"policy", "HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer CloudSyncEnabled (Group Policy)"},
    {"machine", "HKLM\\SOFTWARE\\Talvenor\\Durer CloudSyncEnabled"},
};
const Words _METHOD_LABELS = {
    {"smartcard", "smartcard"}, {"aad_fido", "Entra FIDO"}, {"none", "none (Windows' own sign-in)"}};
const Words _MODE_LABELS = {{"smartcard", "smart card"}, {"fido", "FIDO"}, {"both", "both-interface"},
                            {"off", "no-interface"}};
const Words _MODE_TEXT = {{"smartcard", "smart card reader (FIDO off)"},
                          {"fido", "FIDO (no smart card reader)"},
                          {"both", "FIDO + smart card (unsupported)"},
                          {"off", "both interfaces off"}};
const Words _PAIRING_STATUS = {
    {"active", "in use"},
    {"ended", "ended - the badge needs the code again"},
    {"unused", "kept but not used - pairing is off or set to this session only"},
};
const Words _PLAN_WORDS = {{"remove_legacy", "remove the old credential provider"},
                           {"preset", "apply the %s sign-in preset"},
                           {"pin", "pin updates to the installed versions"}};
const std::vector<std::string_view> PIN_CHANNELS = {"STABLE", "BETA", "ALPHA"};
const Words _PIN_SECTIONS = {{"durer", "durer_update_policy"}, {"fw", "fw_policy"}};

const std::vector<std::string_view> _FLAGS = {"--gui", "--terminal-only", "--help", "-h", "/?", "--remove-old-provider"};
const std::vector<std::string_view> _VALUE_FLAGS = {"--export", "--import", "--format", "--to", "--from", "--wait"};
const std::vector<std::string_view> _ACTIONS = {"--export", "--import", "--remove-old-provider"};

const std::string& _USAGE() {
  static const std::string text = core::pytext::format(
      "Talvenor - Durer settings\n"
      "\n"
      "  --gui             draw the window, even from a terminal\n"
      "  --terminal-only   print the settings as text, even from a desktop launcher\n"
      "  --help            this\n"
      "\n"
      "With neither, it decides for itself: when its standard output is a terminal\n"
      "it prints text, because that is where you can read it; otherwise (a desktop\n"
      "launcher, a pipe or a file) it draws the window.\n"
      "\n"
      "For scripts and for copying settings to other machines (no window):\n"
      "\n"
      "  --export FILE     write this machine's saved settings to FILE, in the form\n"
      "                    its extension names: .json (readable; for --import),\n"
      "                    .txt (one line, the Value data of a Group Policy registry\n"
      "                    item), .reg, .xml (a Group Policy Preferences item to\n"
      "                    paste into the editor), .ps1 (a script that writes the\n"
      "                    value; Intune, a startup script)\n"
      "    --format NAME   json, line, reg, gpp, ps1 - or gpo, a script that adds\n"
      "                    the item to a GPO with the GroupPolicy module\n"
      "    --to policy     where it lands on the other machines: the Group Policy\n"
      "                    key HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer (default)\n"
      "    --to machine    or their own settings, HKLM\\SOFTWARE\\Talvenor\\Durer\n"
      "    --from effective  everything in force here (QDM and Group Policy too),\n"
      "                    not only what is saved on this machine\n"
      "  --import FILE     save the settings in a .json FILE as this machine's own,\n"
      "                    replacing what was saved before (as \"Save on this\n"
      "                    machine\" does)\n"
      "  --remove-old-provider\n"
      "                    remove the old Talvenor credential provider (CP1/CP2) if\n"
      "                    it is installed; for a computer startup script. Waits for\n"
      "                    the agent, then exits 0 (removed, or nothing to remove),\n"
      "                    3010 (removed; restart to finish) or 1 (failed)\n"
      "    --wait SECONDS  how long to wait for the agent to start (default %d)\n"
      "\n"
      "A shell waits for it and finds its exit status in $?. A status is one byte\n"
      "there: 3010 arrives as 194, so a script tests for 194.\n",
      DEFAULT_WAIT_SEC);
  return text;
}

}  // namespace talvenor::ui::settings_ui
