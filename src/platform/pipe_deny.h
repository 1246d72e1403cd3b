// Accounts a pipe's name refuses before their connect reaches its listener
// (Windows: deny entries in the pipe's access list). On Linux an access list
// on the socket file: a refused account's connect fails at once with EACCES
// and takes no place in the listener's queue. Root passes any list.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace talvenor::platform::pipe {

// Sets the accounts the socket at `socket` refuses to `uids` (empty: none),
// the others keeping what its mode gives them. False, with `*error_number`,
// when the list cannot be set (a file system without access lists:
// EOPNOTSUPP).
bool set_denied_accounts(const std::filesystem::path& socket, const std::vector<uid_t>& uids,
                         int* error_number = nullptr) noexcept;

}  // namespace talvenor::platform::pipe
