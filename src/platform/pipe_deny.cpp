#include "platform/pipe_deny.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace talvenor::platform::pipe {

namespace {

// The kernel's POSIX access list as an extended attribute: a version, then
// entries sorted by tag and, for named accounts, by uid.
constexpr const char* ACL_ATTRIBUTE = "system.posix_acl_access";
constexpr std::uint32_t ACL_VERSION = 2;
constexpr std::uint16_t TAG_USER_OBJ = 0x01;
constexpr std::uint16_t TAG_USER = 0x02;
constexpr std::uint16_t TAG_GROUP_OBJ = 0x04;
constexpr std::uint16_t TAG_MASK = 0x10;
constexpr std::uint16_t TAG_OTHER = 0x20;
constexpr std::uint32_t NO_ID = 0xFFFFFFFFu;

struct Entry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

void put(std::vector<unsigned char>& out, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  out.insert(out.end(), p, p + n);
}

void put_entry(std::vector<unsigned char>& out, std::uint16_t tag, unsigned perm, std::uint32_t id) {
  const Entry e{tag, static_cast<std::uint16_t>(perm & 7u), id};
  put(out, &e.tag, sizeof e.tag);
  put(out, &e.perm, sizeof e.perm);
  put(out, &e.id, sizeof e.id);
}

}  // namespace

bool set_denied_accounts(const std::filesystem::path& socket, const std::vector<uid_t>& uids,
                         int* error_number) noexcept {
  const auto failed = [error_number](int err) {
    if (error_number) *error_number = err;
    return false;
  };
  if (uids.empty()) {
    if (::lremovexattr(socket.c_str(), ACL_ATTRIBUTE) == 0 || errno == ENODATA) return true;
    return failed(errno);
  }
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return failed(errno);
  if (!S_ISSOCK(st.st_mode)) return failed(ENOTSOCK);
  std::vector<uid_t> sorted = uids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const unsigned mode = st.st_mode;
  std::vector<unsigned char> acl;
  put(acl, &ACL_VERSION, sizeof ACL_VERSION);
  put_entry(acl, TAG_USER_OBJ, mode >> 6, NO_ID);
  for (const uid_t uid : sorted) {
    if (uid == st.st_uid) continue;  // the owner's entry is the mode's
    put_entry(acl, TAG_USER, 0, static_cast<std::uint32_t>(uid));
  }
  put_entry(acl, TAG_GROUP_OBJ, mode >> 3, NO_ID);
  // The mask is the group's bits, so the mode reads as before.
  put_entry(acl, TAG_MASK, mode >> 3, NO_ID);
  put_entry(acl, TAG_OTHER, mode, NO_ID);
  if (::lsetxattr(socket.c_str(), ACL_ATTRIBUTE, acl.data(), acl.size(), 0) != 0) return failed(errno);
  return true;
}

}  // namespace talvenor::platform::pipe
