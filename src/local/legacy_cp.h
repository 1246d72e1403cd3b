// Cleanup of the older credential-provider generations (CP1, CP2): what they
// left on a PC (installer products, provider and filter registrations,
// services, System32 files, processes), the detection report the settings
// window shows, and the removal that runs as a local job. CP3, the provider
// this agent installs, is never touched.
//
// Every operating-system action is an argument with a working default, so
// tests and the fuzz target drive the whole cleanup against scripted ones.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/job_context.h"
#include "local/hklm.h"

namespace talvenor::local::legacy_cp {

using Record = nlohmann::ordered_json;

// ---------------------------------------------------------------- catalogue

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.legacy_cp";

inline constexpr std::string_view OLD_CLSID = "{35d77108-7dd2-42c9-89f1-74a0d222542a}";
inline constexpr std::string_view CP3_CLSID = "{f19dce2c-e00c-482c-8e56-f851a40513bb}";
inline constexpr std::string_view SAMPLE_CLSID = "{5fd3d285-0dd9-4362-8855-e0abaacd4af6}";
inline constexpr std::array<std::string_view, 1> OLD_CLSIDS{OLD_CLSID};
inline constexpr std::string_view CP3_DLL = "talvenorcredentialprovider3.dll";
// Generation label of each old provider DLL, by lower-case file name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> GENERATIONS{{
    {"talvenorcredentialprovider.dll", "CP1"},
    {"talvenorcredentialprovider2.dll", "CP2"},
}};

inline constexpr std::string_view OLD_UPGRADE_CODE = "{5F34678A-6D99-4C71-830B-4C530F95F7DE}";
inline constexpr std::string_view OLD_PRODUCT_NAME = "Talvenor Credential Provider";

inline constexpr std::string_view AUTH = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication";
inline constexpr std::string_view PROVIDERS =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers";
inline constexpr std::string_view FILTERS =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters";
inline constexpr std::string_view CLSID_ROOT = "SOFTWARE\\Classes\\CLSID";
inline constexpr std::string_view UPGRADE_CODES = "SOFTWARE\\Classes\\Installer\\UpgradeCodes";
inline constexpr std::array<std::string_view, 2> UNINSTALL_KEYS{
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};
inline constexpr std::string_view SERVICES_ROOT = "SYSTEM\\CurrentControlSet\\Services";

inline constexpr std::array<std::string_view, 2> OLD_SERVICES{"TalvenorBridge", "Talvenor Smartcard Removal Policy"};
inline constexpr std::array<std::string_view, 5> OLD_SYSTEM32_FILES{
    "TalvenorCredentialProvider.dll",  "TalvenorCredentialProvider2.dll", "TalvenorSCRemovalPolicy.exe",
    "TalvenorComputerNameService.exe", "TalvenorComputerNameService_.exe",
};
inline constexpr std::array<std::string_view, 4> OLD_PROCESSES{
    "TalvenorSCRemovalPolicy.exe",
    "TalvenorComputerNameService.exe",
    "TalvenorComputerNameService_.exe",
    "TalvenorBridgeService.exe",
};

inline constexpr int MSIEXEC_TIMEOUT_SEC = 600;
inline constexpr int SERVICE_COMMAND_TIMEOUT_SEC = 60;
inline constexpr int TASKKILL_TIMEOUT_SEC = 30;
inline constexpr int MSI_RESTART_NEEDED = 3010;
inline constexpr int SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr std::array<int, 3> SERVICE_OK_CODES{0, 1060, 1072};
inline constexpr std::array<std::pair<int, std::string_view>, 3> MSI_OK{{
    {0, "removed"},
    {3010, "removed - restart needed to finish"},
    {1605, "was not installed any more"},
}};
inline constexpr std::array<std::pair<int, std::string_view>, 3> MSI_EXPLAIN{{
    {1618, "another installation is in progress on this machine - try again when it has finished"},
    {1603, "the uninstaller failed (see its log)"},
    {1602, "the uninstall was cancelled"},
}};
// Windows' own limit on key depth; delete_tree goes no deeper.
inline constexpr std::size_t MAX_KEY_DEPTH = 512;

// ------------------------------------------------- registry view and GUIDs

// A text that is not a GUID of the right length ("not a GUID: %r").
class NotAGuid : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The Windows Installer's packed form: 32 upper-case characters.
std::string pack_guid(std::string_view guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string unpack_guid(std::string_view packed);

// Raw bytes of a value that is neither text nor an integer.
struct RegBytes {
  std::string bytes;
  bool operator==(const RegBytes&) const = default;
};
// Text for REG_SZ and REG_EXPAND_SZ (not expanded), integers for REG_DWORD
// and REG_QWORD, raw bytes otherwise.
using RegData = std::variant<std::string, std::uint64_t, RegBytes>;

// A non-zero number or non-empty text.
bool truthy(const std::optional<RegData>& data);

// HKLM as the cleanup reads and deletes it. Keys that cannot be opened read
// as absent, empty or nothing; only delete_tree logs.
class Registry {
 public:
  // The machine's hive.
  Registry();
  explicit Registry(std::shared_ptr<Hklm> hklm);
  bool exists(std::string_view path) const;
  std::optional<RegData> value(std::string_view path, std::string_view name = "") const;
  std::vector<std::string> subkeys(std::string_view path) const;
  std::vector<std::string> value_names(std::string_view path) const;
  // Deletes the key and everything below it, depth first, at most
  // MAX_KEY_DEPTH levels down; true when the key is gone afterwards.
  bool delete_tree(std::string_view path) const;

 private:
  std::shared_ptr<Hklm> hklm_;
};

// ----------------------------------------------------------- path texts

// Looks a variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment, names compared without regard to letter case.
std::optional<std::string> environment_variable(std::string_view name);
// %NAME%, $NAME and ${NAME} replaced by Windows' rules: unset variables stay,
// %% and $$ stand for one % or $, text in single quotes is copied.
std::string expand_vars(std::string_view text, const EnvLookup& lookup);
// The text after the last '\', '/' or drive colon.
std::string file_name_part(std::string_view path);
// Windows path rules: "." and ".." collapsed, "/" as "\".
std::string normpath(std::string_view path);
// Made absolute (against the working folder when relative), normalised and
// lower-cased: two spellings of one file compare equal.
std::string normalise_for_compare(std::string_view path);
// `folder` and `name` joined with "/", never doubled.
std::string join_path(std::string_view folder, std::string_view name);

// -------------------------------------------------------------- discovery

std::vector<Record> products(const Registry& reg);
std::optional<std::string> dll_of(const Registry& reg, std::string_view clsid);
bool is_talvenor_dll(const std::optional<std::string>& dll);
std::string generation_of(const std::optional<std::string>& dll);
std::vector<Record> old_registrations(const Registry& reg);

// ---------------------------------------------------------------- actions

struct RunResult {
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};
// A child program that did not end within its time-out.
class RunTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Runs one console program: argument vector and time-out in seconds.
// Throws RunTimeout, or another error when the program cannot start.
using Runner = std::function<RunResult(const std::vector<std::string>& argv, double timeout_sec)>;
using PathTest = std::function<bool(const std::string& path)>;
// Deletes one file; throws std::system_error when the system refuses.
using PathAction = std::function<void(const std::string& path)>;

// The built-in runner: argument vector, no shell, null input, output and
// error apart, the whole process group ended on time-out.
RunResult run(const std::vector<std::string>& argv, double timeout_sec);
// The System32 folder of the program-data layer.
std::string system32();
// Deletion at the next restart: Linux has none, so always false.
bool delete_at_reboot(const std::string& path);
// The file system's tests, used when none are given.
bool file_exists(const std::string& path);
void delete_file(const std::string& path);
// <program data>/TalvenorDurer/legacy_cp
std::string default_log_dir();

Record uninstall_product(const Record& product, core::JobContext& ctx, const Runner& run, const std::string& log_dir);
Record remove_service(const std::string& name, core::JobContext& ctx, const Runner& run);
std::set<std::string> remaining_dlls(const Registry& reg);

// --------------------------------------------------- detection and removal

struct DetectOptions {
  std::shared_ptr<const Registry> reg;  // null: the machine's hive
  PathTest exists;                      // empty: the file system
  std::string system32;                 // empty: system32()
};
Record detect(const DetectOptions& options = {});

struct RemoveOptions {
  std::shared_ptr<const Registry> reg;  // null: the machine's hive
  Runner run;                           // empty: run()
  PathTest exists;                      // empty: the file system
  PathAction delete_file;               // empty: unlink
  PathTest delete_at_reboot;            // empty: delete_at_reboot()
  std::string system32;                 // empty: system32()
  std::string log_dir;                  // empty: default_log_dir()
};

// The removal failed; the text is for the user.
class LegacyRemovalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Record remove(core::JobContext& ctx, const RemoveOptions& options = {});

}  // namespace talvenor::local::legacy_cp
