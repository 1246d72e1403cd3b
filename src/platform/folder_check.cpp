#include "platform/folder_check.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace talvenor::platform {

std::string account_text(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  struct passwd entry{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

std::optional<FolderRefusal> folder_refusal(const std::filesystem::path& dir, const struct stat& st,
                                            const FolderRule& rule) {
  if (S_ISLNK(st.st_mode)) return FolderRefusal{EPERM, "refusing symlinked folder " + dir.string()};
  if (!S_ISDIR(st.st_mode)) return FolderRefusal{ENOTDIR, "not a folder: " + dir.string()};
  const uid_t me = ::geteuid();
  if (st.st_uid != me && !(rule.root_may_own && st.st_uid == 0)) {
    if (!rule.name_the_owner) {
      return FolderRefusal{EPERM, "refusing folder owned by uid " + std::to_string(st.st_uid) + ": " + dir.string()};
    }
    return FolderRefusal{EPERM, "refusing folder " + dir.string() + ": it is owned by " + account_text(st.st_uid) +
                                    ", not by this process's " + account_text(me) +
                                    "; run this as that account"};
  }
  if (st.st_mode & rule.refused_write_bits) {
    if (rule.refused_write_bits == S_IWOTH) return FolderRefusal{EPERM, "refusing world-writable folder " + dir.string()};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return FolderRefusal{EPERM, "refusing folder " + dir.string() + ": writable by group or others (mode " +
                                    std::string(mode) + ")"};
  }
  return std::nullopt;
}

}  // namespace talvenor::platform
