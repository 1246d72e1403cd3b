// What a folder we keep things in must be before we use it: a real folder
// (not a link), owned by our own account (or root's, where the rule allows
// it), and not writable by the accounts the rule names. The pipe folder and
// the data folder are both checked by it, each under its own rule.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace talvenor::platform {

struct FolderRule {
  bool root_may_own = false;  // a folder of root's is accepted beside one of our own
  mode_t refused_write_bits = S_IWGRP | S_IWOTH;
  // A folder of another account is refused naming that account and saying
  // that the run must be made as it.
  bool name_the_owner = false;
};

// The pipe folder: ours or root's, not writable by others.
inline constexpr FolderRule PIPE_FOLDER_RULE{true, S_IWOTH, false};
// The data folder (logs, databases, keys): ours alone, root's included, and
// writable by nobody else.
inline constexpr FolderRule DATA_FOLDER_RULE{false, S_IWGRP | S_IWOTH, true};

struct FolderRefusal {
  int error_number = 0;  // EPERM; ENOTDIR for what is no folder
  std::string reason;
};

// Why `dir` is refused under `rule`; nothing when it is accepted. `st` is
// lstat's of `dir`, or fstat's of a descriptor opened with O_NOFOLLOW.
std::optional<FolderRefusal> folder_refusal(const std::filesystem::path& dir, const struct stat& st,
                                            const FolderRule& rule);

// "uid 65534 (nobody)", or "uid 65534" for a uid without an account name.
std::string account_text(uid_t uid);

}  // namespace talvenor::platform
