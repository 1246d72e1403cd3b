// Keeps the legacy computer-name program off the machine: every process of
// that name is ended and its program file in the Windows system folder is
// deleted. The bridge service's main loop calls this before its first pass and
// in every pass.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/processes.h"

namespace talvenor::bridge {

// Compared exactly (case-sensitive, whole name) with each executable name.
inline constexpr std::string_view LEGACY_NAME_SERVICE_PROCESS = "TalvenorComputerNameService.exe";

// C:\Windows\System32\TalvenorComputerNameService.exe on this machine.
std::filesystem::path legacy_name_service_program();

// Over the machine's processes and the program file above.
void disable_TalvenorComputerNameServiceExe() noexcept;

// Kills every listed process of that name (kernel threads, ended processes
// and names known only by their short fallback are passed over), then deletes
// `program_file`. Raises nothing: failures are logged and their trace written
// to standard error.
void disable_TalvenorComputerNameServiceExe(platform::Processes& processes,
                                            const std::filesystem::path& program_file) noexcept;

}  // namespace talvenor::bridge
