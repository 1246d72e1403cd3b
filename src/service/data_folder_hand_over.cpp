#include "service/data_folder_hand_over.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "service/service_command_line.h"

namespace talvenor::service {

namespace {

[[noreturn]] void fail(int e, const std::string& what) { throw std::system_error(e, std::generic_category(), what); }

// Opens what `name` names in `dirfd` as a folder, never through a link.
int open_folder_at(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string account_text(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) {
    text = std::string(pw->pw_name) + " (" + text + ")";
  }
  return text;
}

// Folder handover depth: our tree is a few levels deep; anything deeper is not ours.
constexpr int kHandOverDepth = 16;
// The former account's tree is removed in at most this many passes: a process of its own that
// goes on making entries in it only leaves it behind.
constexpr int kRemovePasses = 3;

// The names in the open folder `dirfd`, in order.
std::vector<std::string> names_in(int dirfd, const std::string& shown) {
  const int listing = ::dup(dirfd);
  if (listing < 0) fail(errno, "dup " + shown);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int e = errno;
    ::close(listing);
    fail(e, "list " + shown);
  }
  // The copy shares its offset with `dirfd`, which an earlier listing may have left at the end.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// What root must not take over in its data folder, empty for a plain file or folder: the
// account that owned the folder could have planted it to have root open, create or change a
// file of its choosing (a link, or a file with a second name the account reaches), or block on
// a FIFO or device.
std::string unfit_for_root(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device node";
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return "a file with another name elsewhere";
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "neither a file nor a folder";
  return {};
}

std::runtime_error unfit_entry_refusal(const std::string& folder, const std::string& entry, const std::string& what) {
  return std::runtime_error("the data folder " + folder + " holds " + entry + ", " + what +
                            ", which root does not take over: remove it first");
}

// Why root does not take `st` (an entry under the data folder) from `previous`, empty when it does.
std::string refused_for_root(const struct stat& st, std::optional<uid_t> previous) {
  if (st.st_uid != 0 && !(previous && st.st_uid == *previous)) {
    return "an entry of " + account_text(st.st_uid) + ", neither root's nor the unit's former account's";
  }
  return unfit_for_root(st);
}

// The data folder opened without following a link; an empty descriptor while it does not exist.
platform::UniqueFd open_existing_data_folder(const std::filesystem::path& folder) {
  platform::UniqueFd fd(open_folder_at(AT_FDCWD, folder.c_str()));
  if (fd.get() >= 0 || errno == ENOENT) return fd;
  if (errno == ELOOP || errno == ENOTDIR) {
    throw std::runtime_error("the data folder " + folder.string() + " is a link or no folder: refused");
  }
  fail(errno, "open " + folder.string());
}

// For a hand-over to root, the first entry below the open folder `dirfd` that root does not
// take, depth first, with what it is; sets `not_roots` when an entry is not root's.
std::optional<std::pair<std::string, std::string>> first_refused_for_root(int dirfd, const std::string& shown,
                                                                          std::optional<uid_t> previous,
                                                                          bool& not_roots, int depth) {
  std::optional<std::pair<std::string, std::string>> first;
  for (const std::string& name : names_in(dirfd, shown)) {
    const std::string path = shown + "/" + name;
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    not_roots = not_roots || st.st_uid != 0;
    if (std::string what = refused_for_root(st, previous); !what.empty()) {
      if (!first) first = std::pair{path, std::move(what)};
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (depth >= kHandOverDepth) {
      if (!first) first = std::pair{path, std::string("a folder nested too deep")};
      continue;
    }
    const platform::UniqueFd sub(open_folder_at(dirfd, name.c_str()));
    if (sub.get() < 0) fail(errno, "open " + path);
    auto found = first_refused_for_root(sub.get(), path, previous, not_roots, depth + 1);
    if (!first) first = std::move(found);
    // Every entry is still looked at: one that is not root's makes a hand-over of the rest.
  }
  return first;
}

// ---------------------------------------------------------------- hand-over to an account

struct ToAccount {
  uid_t from, to;
  gid_t gid;
  std::vector<std::string> left;  // entries not handed over, for the message
};

// Gives what `from` owns inside the open folder `dirfd` to `to`, depth first; a subfolder
// becomes the account's only after its walk, so the account can plant nothing in a folder whose
// entries root still changes.
void hand_over_entries(int dirfd, const std::string& shown, ToAccount& h, int depth) {
  for (const std::string& name : names_in(dirfd, shown)) {
    const std::string path = shown + "/" + name;
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (st.st_uid != h.from) {
      h.left.push_back(path + " (" + account_text(st.st_uid) + ")");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kHandOverDepth) {
        h.left.push_back(path + " (too deep)");
        continue;
      }
      const platform::UniqueFd sub(open_folder_at(dirfd, name.c_str()));
      if (sub.get() < 0) fail(errno, "open " + path);
      hand_over_entries(sub.get(), path, h, depth + 1);
      if (::fchown(sub.get(), h.to, h.gid) != 0) fail(errno, "chown " + path);
    } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      // A second name elsewhere could be anyone's file: its owner stays.
      h.left.push_back(path + " (" + std::to_string(st.st_nlink) + " links)");
    } else if (::fchownat(dirfd, name.c_str(), h.to, h.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(errno, "chown " + path);
    }
  }
}

// ---------------------------------------------------------------- hand-over to root

struct ToRoot {
  std::optional<uid_t> previous;
  gid_t gid;
  std::string folder;  // the data folder, for a refusal
  std::string set_aside;
};

void copy_bytes(int in, int out, off_t size, const std::string& shown) {
  // Only what the file held when it was opened: a writer that goes on appending holds no copy.
  off_t done = 0;
  bool plain = false;
  char buf[1 << 16];
  while (done < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - done, 1 << 30));
    ssize_t n = -1;
    if (!plain) {
      n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      n = ::read(in, buf, std::min(sizeof buf, want));
      if (n > 0) {
        for (ssize_t w = 0; w < n;) {
          const ssize_t m = ::write(out, buf + w, static_cast<std::size_t>(n - w));
          if (m < 0 && errno == EINTR) continue;
          if (m <= 0) fail(m < 0 ? errno : EIO, "write a copy of " + shown);
          w += m;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "copy " + shown);
    if (n == 0) break;  // shortened meanwhile
    done += n;
  }
}

// Copies the open folder `from` into the empty folder of root's `to`, depth first. Each entry is
// opened without following a link and checked on its descriptor before a byte is read, so what
// the former account swaps in meanwhile is refused, never followed.
void copy_for_root(int from, int to, const std::string& shown, const ToRoot& r, int depth) {
  const std::vector<std::string> names = names_in(from, shown);
  const bool sets_aside = depth == 0 && std::binary_search(names.begin(), names.end(), QCM_FOLDER_NAME);
  for (const std::string& name : names) {
    const std::string path = shown + "/" + name;
    struct stat st{};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (std::string what = refused_for_root(st, r.previous); !what.empty()) {
      throw unfit_entry_refusal(r.folder, path, what);
    }
    // A folder set aside earlier gives way to the one set aside now.
    if (sets_aside && name == r.set_aside) continue;
    const std::string target = depth == 0 && name == QCM_FOLDER_NAME ? r.set_aside : name;
    // O_NONBLOCK: a FIFO swapped in after the look is opened without a writer, then refused.
    const platform::UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP || errno == ENXIO) throw unfit_entry_refusal(r.folder, path, "a link or a socket");
      fail(errno, "open " + path);
    }
    if (::fstat(in.get(), &st) != 0) fail(errno, "stat " + path);
    if (std::string what = refused_for_root(st, r.previous); !what.empty()) {
      throw unfit_entry_refusal(r.folder, path, what);
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kHandOverDepth) throw unfit_entry_refusal(r.folder, path, "a folder nested too deep");
      if (::mkdirat(to, target.c_str(), 0700) != 0) fail(errno, "make a copy of " + path);
      const platform::UniqueFd sub(open_folder_at(to, target.c_str()));
      if (sub.get() < 0) fail(errno, "open the copy of " + path);
      if (::fchown(sub.get(), 0, r.gid) != 0 || ::fchmod(sub.get(), 0700) != 0) fail(errno, "chmod the copy of " + path);
      copy_for_root(in.get(), sub.get(), path, r, depth + 1);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      (void)::futimens(sub.get(), times);  // only what a listing shows
      continue;
    }
    const platform::UniqueFd out(
        ::openat(to, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) fail(errno, "make a copy of " + path);
    if (::fchown(out.get(), 0, r.gid) != 0) fail(errno, "chown the copy of " + path);
    copy_bytes(in.get(), out.get(), st.st_size, path);
    // Its mode, less what group and others may write and any set-id bit.
    if (::fchmod(out.get(), st.st_mode & 0755) != 0) fail(errno, "chmod the copy of " + path);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out.get(), times);  // rotation and clean-up go by the times
  }
}

// Removes the entry `name` of the open folder `dirfd` and all it holds, through descriptors
// opened without following a link. False when something is left (made meanwhile, or a failure).
bool remove_tree(int dirfd, const std::string& name, int depth) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
  if (depth > kHandOverDepth + 1) return false;
  for (int pass = 0; pass < kRemovePasses; ++pass) {
    {
      const platform::UniqueFd sub(open_folder_at(dirfd, name.c_str()));
      if (sub.get() < 0) return errno == ENOENT;
      std::vector<std::string> names;
      try {
        names = names_in(sub.get(), name);
      } catch (const std::system_error&) {
        return false;
      }
      for (const std::string& n : names) {
        if (!remove_tree(sub.get(), n, depth + 1)) return false;
      }
    }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
  }
  return false;
}

// A name for a new entry of the open folder `dirfd` beside `base`, made by `make` (false on
// EEXIST), of random letters.
std::string fresh_name(const std::string& base, const std::function<bool(const std::string&)>& make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) fail(errno, "getrandom");
    std::string name = base;
    for (unsigned char b : bytes) name += "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36];
    if (make(name)) return name;
  }
  fail(EEXIST, "make a folder beside " + base);
}

HandOverReport hand_over_to_root(DataFolderPlan& plan) {
  const std::string shown = plan.folder.string();
  const std::string base = plan.folder.filename().string();
  const platform::UniqueFd parent(::open(plan.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) fail(errno, "open " + plan.folder.parent_path().string());
  struct stat before{};
  if (::fstat(plan.fd.get(), &before) != 0) fail(errno, "stat " + shown);
  const uid_t former = plan.previous.value_or(before.st_uid);
  ToRoot r{plan.previous, plan.gid, shown, set_aside_qcm_name(former)};

  const std::string staging = fresh_name(base + ".hand-over-", [&](const std::string& n) {
    if (::mkdirat(parent.get(), n.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) fail(errno, "mkdir " + (plan.folder.parent_path() / n).string());
    return false;
  });
  const std::string staged = (plan.folder.parent_path() / staging).string();
  try {
    const platform::UniqueFd to(open_folder_at(parent.get(), staging.c_str()));
    struct stat made{};
    if (to.get() < 0 || ::fstat(to.get(), &made) != 0 || made.st_uid != 0) fail(EPERM, "open " + staged);
    if (::fchown(to.get(), 0, plan.gid) != 0 || ::fchmod(to.get(), 0700) != 0) fail(errno, "chmod " + staged);
    copy_for_root(plan.fd.get(), to.get(), shown, r, 0);
    // The copy is on disk before it takes the folder's name.
    if (::syncfs(to.get()) != 0) fail(errno, "sync " + staged);
    // The folder checked is the one replaced: the parent is root's, so no one renames it meanwhile.
    struct stat now{};
    if (::fstatat(parent.get(), base.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != before.st_ino ||
        now.st_dev != before.st_dev) {
      throw std::runtime_error("the data folder " + shown + " was replaced meanwhile: not handed over");
    }
    if (::renameat2(parent.get(), staging.c_str(), parent.get(), base.c_str(), RENAME_EXCHANGE) != 0) {
      fail(errno, "put the copy of " + shown + " in its place");
    }
  } catch (...) {
    remove_tree(parent.get(), staging, 0);
    throw;
  }
  HandOverReport report;
  plan.fd = platform::UniqueFd(open_folder_at(parent.get(), base.c_str()));
  struct stat aside{};
  if (plan.fd.get() >= 0 && ::fstatat(plan.fd.get(), r.set_aside.c_str(), &aside, AT_SYMLINK_NOFOLLOW) == 0) {
    report.notes.push_back("Set aside: the local HTTPS service's certificate and key that " + account_text(former) +
                           " left, now in " + (plan.folder / r.set_aside).string() +
                           "; the service makes a fresh pair at its next start");
  }
  if (!remove_tree(parent.get(), staging, 0)) {
    report.left.push_back(staged + " (the former account's copy of the data folder: delete it)");
  }
  return report;
}

// ---------------------------------------------------------------- run locks

// The pids that hold a lock on the file `st` names, as the kernel lists them.
std::vector<pid_t> lock_holders(const struct stat& st) {
  std::vector<pid_t> pids;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos) continue;  // one waiting, not holding
    std::istringstream words(line);
    std::string id, kind, mode, access, pid, file;
    if (!(words >> id >> kind >> mode >> access >> pid >> file)) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) != 3) continue;
    if (major_no != major(st.st_dev) || minor_no != minor(st.st_dev) || inode != st.st_ino) continue;
    try {
      const long n = std::stol(pid);
      if (n > 0) pids.push_back(static_cast<pid_t>(n));
    } catch (const std::exception&) {
      // An open-file lock has no pid.
    }
  }
  return pids;
}

// Whether `pid` runs in the unit `unit`, which its stop ends.
bool runs_in_unit(pid_t pid, const std::string& unit) {
  std::ifstream cgroup("/proc/" + std::to_string(pid) + "/cgroup");
  const std::string tail = "/" + unit;
  for (std::string line; std::getline(cgroup, line);) {
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

std::string holder_text(pid_t pid) {
  struct stat st{};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0) return "pid " + std::to_string(pid);
  return "pid " + std::to_string(pid) + " of " + account_text(st.st_uid);
}

}  // namespace

std::string set_aside_qcm_name(uid_t former) { return std::string(QCM_FOLDER_NAME) + ".former-" + std::to_string(former); }

DataFolderPlan check_data_folder(const std::filesystem::path& folder, uid_t uid, gid_t gid,
                                 std::optional<uid_t> previous) {
  DataFolderPlan plan;
  plan.folder = folder;
  plan.uid = uid;
  plan.gid = gid;
  plan.previous = previous;
  plan.fd = open_existing_data_folder(folder);
  if (plan.fd.get() < 0) return plan;
  const std::string shown = folder.string();
  struct stat st{};
  if (::fstat(plan.fd.get(), &st) != 0) fail(errno, "stat " + shown);
  const uid_t owner = st.st_uid;
  if (owner != uid && owner != 0 && !(previous && owner == *previous)) {
    throw std::runtime_error("the data folder " + shown + " belongs to " + account_text(owner) +
                             ", neither root nor the unit's account: not handed over");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error("the data folder " + shown + " may be written by other accounts: not handed over");
  }
  plan.changes_hands = owner != uid;
  if (uid != 0) return plan;
  // Root walks whatever the top says: a hand-over refused or cut short may have left the top root's.
  bool not_roots = false;
  const auto refused = first_refused_for_root(plan.fd.get(), shown, previous, not_roots, 0);
  plan.changes_hands = plan.changes_hands || not_roots;
  if (plan.changes_hands && refused) throw unfit_entry_refusal(shown, refused->first, refused->second);
  return plan;
}

void RunLocks::take(const DataFolderPlan& plan, const std::string& stopping_unit) {
  if (plan.fd.get() < 0) return;
  for (const char* unit : {SYSTEMD_UNIT_NAME, SECOND_HOST_UNIT_NAME}) {
    const std::string program(unit, std::string_view(unit).size() - std::string_view(".service").size());
    const std::string name = program + ".lock";
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) continue;
    const std::string shown = (plan.folder / name).string();
    // Opened as it is, never made: a run that starts meanwhile finds the folder root's.
    platform::UniqueFd fd(::openat(plan.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;
      fail(errno, "open " + shown);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) fail(errno, "stat " + shown);
    if (!S_ISREG(st.st_mode)) continue;  // the check refuses it
    int r;
    while ((r = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0) {
      names_.push_back(name);
      held_.push_back(std::move(fd));
      continue;
    }
    if (errno != EWOULDBLOCK) fail(errno, "lock " + shown);
    const std::vector<pid_t> holders = lock_holders(st);
    if (!stopping_unit.empty() && !holders.empty() &&
        std::all_of(holders.begin(), holders.end(), [&](pid_t p) { return runs_in_unit(p, stopping_unit); })) {
      continue;  // the service itself, which the stop ends
    }
    std::string who;
    for (pid_t p : holders) who += (who.empty() ? "" : ", ") + holder_text(p);
    if (who.empty()) who = "a process not known";
    throw std::runtime_error(program + " runs on the data folder " + plan.folder.string() + ": " + who + " holds " +
                             shown + "; stop it first, then run install again");
  }
}

HandOverReport hand_over_data_folder(DataFolderPlan& plan) {
  const std::string shown = plan.folder.string();
  HandOverReport report;
  if (plan.fd.get() < 0) {
    if (plan.folder.has_parent_path()) std::filesystem::create_directories(plan.folder.parent_path());
    if (::mkdir(plan.folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "mkdir " + shown);
    plan = check_data_folder(plan.folder, plan.uid, plan.gid, plan.previous);
    if (plan.fd.get() < 0) fail(ENOENT, "open " + shown);
  }
  if (plan.changes_hands && plan.uid == 0) {
    report = hand_over_to_root(plan);
    if (plan.fd.get() < 0) fail(errno, "open " + shown);
  } else if (plan.changes_hands) {
    struct stat st{};
    if (::fstat(plan.fd.get(), &st) != 0) fail(errno, "stat " + shown);
    ToAccount h{st.st_uid, plan.uid, plan.gid, {}};
    hand_over_entries(plan.fd.get(), shown, h, 0);
    report.left = std::move(h.left);
  }
  if (::fchown(plan.fd.get(), plan.uid, plan.gid) != 0) fail(errno, "chown " + shown);
  if (::fchmod(plan.fd.get(), 0700) != 0) fail(errno, "chmod " + shown);
  return report;
}

}  // namespace talvenor::service
