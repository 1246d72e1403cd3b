// Program-data folder: where the agent keeps its state, logs and databases.
//
// The folder is $PROGRAMDATA joined with "TalvenorDurer". Callers disagree on
// what happens when PROGRAMDATA is missing, so each rule has its own name:
//
//   UnsetToDefault        unset -> /var/lib; a set value (even an empty one) is
//                         used as it stands (most callers, the service's logs
//                         included).
//   UnsetOrEmptyToDefault unset or empty -> /var/lib (machine identity).
//   EitherCaseToDefault   PROGRAMDATA, else ProgramData (each only when set and
//                         not empty), else /var/lib (the badge name cache).
//   ProviderLog           unset, empty or PROVIDER_LOG_ROOT_MAX_CHARS long or
//                         longer -> /var/lib (the credential provider's logs).
//
// Programs the system names in the Windows system folder
// (C:\Windows\System32\<file>) map to <root>/Windows/System32/<file>.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace talvenor::platform {

inline constexpr std::string_view PROGRAM_DATA_ENV = "PROGRAMDATA";
inline constexpr std::string_view PROGRAM_DATA_ENV_MIXED_CASE = "ProgramData";
inline constexpr std::string_view DEFAULT_PROGRAM_DATA = "/var/lib";
inline constexpr std::string_view PROGRAM_DATA_FOLDER_NAME = "TalvenorDurer";
inline constexpr std::string_view WINDOWS_FOLDER_NAME = "Windows";
inline constexpr std::string_view SYSTEM32_FOLDER_NAME = "System32";
// A PROGRAMDATA of this many characters or more is ignored by ProviderLog.
inline constexpr std::size_t PROVIDER_LOG_ROOT_MAX_CHARS = 260;

enum class ProgramDataRule {
  UnsetToDefault,
  UnsetOrEmptyToDefault,
  EitherCaseToDefault,
  ProviderLog,
};

// The program-data root (what PROGRAMDATA stands for), from the process
// environment, under `rule`.
std::filesystem::path program_data_root(ProgramDataRule rule = ProgramDataRule::UnsetToDefault);

// The root joined with "TalvenorDurer". An empty root under UnsetToDefault
// gives the relative path "TalvenorDurer", as a plain path join does.
std::filesystem::path program_data_dir(ProgramDataRule rule = ProgramDataRule::UnsetToDefault);

// Pure forms for tests and for callers that already hold the values.
// `env_value` is std::nullopt when the variable is unset.
std::filesystem::path resolve_program_data_root(ProgramDataRule rule, const std::optional<std::string>& env_value);
// EitherCaseToDefault from both variables (std::nullopt when unset).
std::filesystem::path resolve_either_case_root(const std::optional<std::string>& upper_case_value,
                                               const std::optional<std::string>& mixed_case_value);
// ProviderLog without allocating (the provider's log writer reads it for
// every line): the variable's text, or "/var/lib". `env_value` is null when
// the variable is unset; the view points into it.
std::string_view provider_log_root(const char* env_value);
// The same from the process environment.
std::string_view provider_log_root();

// root / "TalvenorDurer".
std::filesystem::path join_program_data(const std::filesystem::path& root);

// The data folder as only its owner (root, for the service) reaches it:
// created 0700 when missing (missing parents as create_directories makes
// them); an existing one is narrowed to 0700 through its descriptor. One
// that is a link or no folder, of another account (root's included, and for
// root too), or writable by group or others is refused with
// std::system_error (EPERM, ENOTDIR), left as it is.
void make_private_data_folder(const std::filesystem::path& folder);
// The existing data folder opened without following a link (O_DIRECTORY |
// O_NOFOLLOW) and refused as make_private_data_folder refuses it; changes
// are made through the descriptor, never by path again.
UniqueFd open_data_folder(const std::filesystem::path& folder);

// A program of the Windows system folder: <root>/Windows/System32/<file>.
// The root follows UnsetOrEmptyToDefault, so an empty PROGRAMDATA never turns
// the path into one relative to the working folder.
std::filesystem::path system32_program_path(std::string_view file_name);
// Pure form: root / "Windows" / "System32" / file_name.
std::filesystem::path join_system32(const std::filesystem::path& root, std::string_view file_name);

// The running executable (/proc/self/exe) and its folder. Throws
// std::filesystem::filesystem_error when the link cannot be read.
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

}  // namespace talvenor::platform
