// The system installer's mutex: our layer for opening "Global\_MSIExecute",
// which exists while Windows Installer runs an installation.
//
// Linux: dpkg's front-end lock (/var/lib/dpkg/lock-frontend), held by apt,
// dpkg and every other package front end while they change the system. The
// lock is only looked at (F_OFD_GETLK), never taken.
#pragma once

#include <filesystem>

namespace talvenor::platform {

inline constexpr const char* DPKG_FRONTEND_LOCK = "/var/lib/dpkg/lock-frontend";

// Whether another process holds a lock on `lock_file`. A file that is
// missing or cannot be opened means no installer runs.
bool installer_busy(const std::filesystem::path& lock_file = DPKG_FRONTEND_LOCK) noexcept;

}  // namespace talvenor::platform
