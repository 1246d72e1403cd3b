/*
 * Replaces files whole through a temporary one, reads them back, and sets up folders for their
 * owner alone. atomic_write goes through a fixed order: create the temporary, set its mode, write,
 * sync, close, rename, then sync the folder. Up to the rename a failure removes the temporary and
 * is thrown on. System call failures are turned into FileError by raise, which carries the errno
 * value along.
 */
#include "core/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <vector>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/logging.h"

namespace talvenor::core {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::string& what, const fs::path& path, int err) {
  return what + " '" + path.string() + "': " + std::strerror(err);
}

[[noreturn]] void raise(const std::string& what, const fs::path& path, int err) {
  throw FileError(what, path, err);
}

// The value is octal: a line with 0022 gives 022, and atomic_write's default mode becomes 0666 &
// ~022 = 0644.
mode_t current_umask() {
  // Read it from /proc: setting and restoring umask would briefly change it
  // for files other threads create meanwhile.
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned value = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return static_cast<mode_t>(value);
  }
  // Reached when /proc can't be opened or has no such line. The umask can be read here only by
  // setting it, so it is put back at once.
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// Owns one descriptor and closes it at the end of its scope, on a throw too; -1 means it holds
// none.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

private:
  int fd_;
};

void write_all(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may take less than it was given: if 4 of 10 bytes go, the next turn starts at the
    // fifth with 6 left. A signal before any byte went is simply retried.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise("cannot write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) raise("cannot open folder", dir, errno);
  // A rename changes the folder, so the folder needs its own sync to make the new name last.
  // EINVAL means this kind of file can't be synced, and is let pass.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) raise("cannot sync folder", dir, errno);
}

void make_parents(const fs::path& dir) {
  // A bare file name has an empty parent: the current folder, with nothing to create.
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) raise("cannot create folder", dir, ec.value());
}

}  // namespace

// The base is built before the members, so describe reads path before path_ takes its content.
FileError::FileError(const std::string& what, fs::path path, int error_number)
    : std::runtime_error(describe(what, path, error_number)), path_(std::move(path)), errno_(error_number) {}

void atomic_write(const fs::path& path, std::string_view data, mode_t mode) {
  AtomicWriteOptions o;
  o.mode = mode;
  atomic_write(path, data, o);
}

void atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  if (path.empty() || !path.has_filename()) raise("cannot write", path, EINVAL);
  fs::path dir = path.parent_path();
  if (options.create_parents) make_parents(dir);
  fs::path dir_for_sync = dir.empty() ? fs::path(".") : dir;

  // In the target's folder, because rename can't cross file systems. For a.txt the pattern is
  // .a.txt.tmp.XXXXXX.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated copy;
  // tmp is read from it afterwards.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  Fd fd(::mkostemp(buf.data(), O_CLOEXEC));
  if (fd.get() < 0) raise("cannot create temporary file for", path, errno);
  fs::path tmp(buf.data());

  try {
    // mkstemp creates 0600; give the final mode before the content lands so
    // the file is never more open than asked for.
    mode_t final_mode = options.mode ? *options.mode : (0666 & ~current_umask());
    if (::fchmod(fd.get(), final_mode) != 0) raise("cannot set mode of", tmp, errno);
    write_all(fd.get(), data, tmp);
    // Before the rename: otherwise a crash could leave the new name on content that never reached
    // the disk.
    if (options.durable && ::fsync(fd.get()) != 0) raise("cannot sync", tmp, errno);
    // Let go before closing: Linux frees the number even when close fails, and a second close from
    // the catch block could hit a file another thread has just opened.
    int raw = fd.release();
    if (::close(raw) != 0) raise("cannot close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) raise("cannot rename temporary file to", path, errno);
  } catch (...) {
    fd.reset();
    ::unlink(tmp.c_str());
    throw;
  }
  // The new name is in place: the new content is the file's state from now
  // on, so a failing folder sync is no failure of the write (a caller told of
  // one would undo in memory what stays on disk). It is logged instead.
  if (options.durable) {
    try {
      fsync_dir(dir_for_sync);
    } catch (const FileError& e) {
      logging::get_logger(ATOMIC_FILE_LOGGER).warning("%s replaced, durability not confirmed: %s", path.string(),
                                          std::string(e.what()));
    }
  }
}

std::string read_file(const fs::path& path) {
  auto r = read_file_if_exists(path);
  if (!r) raise("cannot open", path, ENOENT);
  return std::move(*r);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file is an empty result; a refused permission, say, still throws.
    if (errno == ENOENT) return std::nullopt;
    raise("cannot open", path, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) raise("cannot stat", path, errno);
  // Opening a folder read-only succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) raise("cannot read", path, EISDIR);
  std::string out;
  // The size is just a hint to save regrowing: the loop reads until read returns 0, so a file that
  // grows meanwhile, or reports size 0 as those in /proc do, is still read to its end.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise("cannot read", path, errno);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

void make_private_dir(const fs::path& path) {
  if (path.empty()) raise("cannot create folder", path, EINVAL);
  fs::path parent = path.parent_path();
  // With a trailing slash, as in a/b/, the parent is a/b itself, and make_parents would create the
  // private folder with the wider default mode.
  if (!parent.empty() && path.has_filename()) make_parents(parent);
  // Something already there is no error yet; the checks below decide whether it will do.
  if (::mkdir(path.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST)
    raise("cannot create folder", path, errno);
  // Look at what is there now, without following a link planted at the path.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) raise("cannot stat", path, errno);
  if (S_ISLNK(st.st_mode)) raise("refusing symbolic link as private folder", path, ELOOP);
  if (!S_ISDIR(st.st_mode)) raise("cannot create folder", path, ENOTDIR);
  if (st.st_uid != ::geteuid()) raise("private folder is owned by another user", path, EPERM);
  // mkdir honours umask, and an existing folder may be wider: set exactly.
  if ((st.st_mode & 07777) != PRIVATE_DIR_MODE && ::chmod(path.c_str(), PRIVATE_DIR_MODE) != 0)
    raise("cannot set mode of", path, errno);
}

}  // namespace talvenor::core
