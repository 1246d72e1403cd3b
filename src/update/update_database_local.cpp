// Firmware databases built from packages on a local disk, for the release
// tool: package names read for their versions, folders of packages, and
// release archives unpacked into a work folder.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/pytext.h"
#include "update/update_database.h"

namespace talvenor::update {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// zip_discard returns nothing and cannot report a failure, which suits a deleter that must not
// throw.
struct ArchiveCloser {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }  // read-only: nothing to write
};
// A member has to be closed before its archive. extract_member holds it only for the length of one
// call, while extract_all keeps the archive open around that call.
struct MemberCloser {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

// Copies the text out of the archive, so the message stays valid after unwinding has discarded the
// archive.
std::string libzip_error(zip_t* archive) { return zip_strerror(archive); }

// An empty folder adds no "/", since that would turn a relative name into one under the root.
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// posixpath.dirname / basename.
std::string dirname(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = path.substr(0, slash + 1);
  // A head made of slashes alone is the root and stays whole: "/p.zip" gives "/", while "a//p.zip"
  // gives "a".
  if (head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return head;
}
std::string basename(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes one line whatever its length, unlike pformat_list, which breaks long lists.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + core::pytext::repr_str(items[i]);
  return out + "]";
}

// Prepares names for pformat_list, which expects items already in literal form.
std::vector<std::string> quoted(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(core::pytext::repr_str(i));
  return out;
}

// Collects a folder's entries before matching, so its own matches come ahead of those from its
// subfolders. Only a failure to open the folder is passed over; an error while stepping through
// the entries throws.
void walk(const std::string& folder, const std::vector<std::string>& patterns, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;  // an unreadable folder is skipped
  std::vector<std::string> files;
  std::vector<std::string> folders;
  for (const auto& entry : it) {
    std::error_code e2;
    const std::string name = entry.path().filename().string();
    // is_directory looks through links, so a link to a folder lands here and is dropped, neither
    // matched as a file nor entered. This also keeps a link to a parent folder from causing
    // endless recursion.
    if (entry.is_directory(e2)) {
      if (!entry.is_symlink(e2)) folders.push_back(name);
    } else {
      files.push_back(name);
    }
  }
  for (const auto& pattern : patterns) {
    for (const auto& name : files) {
      // A name that fits two patterns is added twice, once for each.
      if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) out.push_back(join(folder, name));
    }
  }
  for (const auto& sub : folders) walk(join(folder, sub), patterns, out);
}

// Sole owner of a descriptor, with -1 meaning that it holds none. Declaring the moves removes the
// copies, so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then lose it.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it; from then on the caller must close it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Takes the error number as an argument because cleanup before the throw, such as the close in
// regular_names, may overwrite errno.
[[noreturn]] void raise_at(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// The folder `name` under `parent`, made when missing; a link there is never
// followed, so a link left in a reused work folder cannot lead outside it.
Fd open_folder_at(int parent, const std::string& name, const fs::path& shown) {
  // EEXIST also covers a file or a link of that name. The open below sorts these out: O_DIRECTORY
  // refuses the file and O_NOFOLLOW the link.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) raise_at("cannot create folder", shown, errno);
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) raise_at("cannot open folder", shown, errno);
  return fd;
}

// The folder `rel` ("a/b") under `root`, each step opened as above.
Fd open_folders(int root, const std::string& rel, const fs::path& shown) {
  // Works on a duplicate, because `current` is closed at each step and the caller's `root` must
  // stay open. An empty `rel` simply returns this duplicate.
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) raise_at("cannot open folder", shown, errno);
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(start, slash - start);
    // The child is opened relative to its parent's descriptor before the assignment closes the
    // parent. Going by descriptors instead of a full path means that renaming a folder already
    // passed cannot redirect later steps.
    if (!part.empty()) current = open_folder_at(current.get(), part, shown);
    start = slash + 1;
  }
  return current;
}

// Writes one member's bytes to `name` in the folder `dir`, replacing a file
// of that name (a link left there is replaced, never followed).
void extract_member(zip_t* archive, zip_uint64_t index, int dir, const std::string& name, const fs::path& dest) {
  // Whatever kind of entry the archive declares, its bytes go into a regular file with mode 0644
  // less the umask. An entry marked as a symbolic link therefore becomes a file holding the link's
  // target text.
  std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(archive, index, 0));
  if (!member) throw std::runtime_error(libzip_error(archive));
  struct stat st{};
  // The open below would fail on a link, so a link is removed first. ENOENT from unlinkat is
  // accepted, as the name is then already free. A regular file is left in place for O_TRUNC to
  // empty.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
      ::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    raise_at("cannot write member", dest, errno);
  }
  // O_NOFOLLOW still matters after the check above: a link created in between makes the open fail
  // instead of being written through.
  const Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) raise_at("cannot write member", dest, errno);
  char buf[65536];
  while (true) {
    const zip_int64_t n = zip_fread(member.get(), buf, sizeof buf);
    if (n < 0) throw std::runtime_error(zip_file_strerror(member.get()));
    if (n == 0) break;
    // write may take fewer bytes than offered: if 40000 of 65536 are taken, the next round offers
    // the remaining 25536. An interrupted call is repeated with `done` unchanged.
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        raise_at("cannot write member", dest, errno);
      }
      done += w;
    }
  }
}

// Unpacks the archive into the folder `into` (opened as `into_fd`).
void extract_all(const std::string& archive_path, int into_fd, const fs::path& into) {
  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  // There is no archive object to ask for its error here, so the text comes from the code through
  // a temporary zip_error_t. It is copied before zip_error_fini releases that object.
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error(archive_path + ": " + text);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // Entries are written in archive order, so when two names confine to the same path, the later
  // one replaces the earlier.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) throw std::runtime_error(libzip_error(archive.get()));
    const std::string name = raw;
    const auto rel = confined_member_name(name);
    if (!rel) continue;
    const fs::path dest = into / *rel;
    // The raw name is tested because confinement drops the trailing separator: "dir/" has already
    // become "dir" in `rel`, which looks like a file.
    if (name.ends_with('/') || name.ends_with('\\')) {
      (void)open_folders(into_fd, *rel, dest);
      continue;
    }
    // "inner/ignored.zip" splits into "inner" and "ignored.zip". The parent folders are made here,
    // so an archive needs no entries of its own for them. A name without "/" goes straight into
    // the top folder.
    const auto slash = rel->rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel->substr(0, slash);
    const std::string leaf = slash == std::string::npos ? *rel : rel->substr(slash + 1);
    const Fd dir = open_folders(into_fd, parent, dest.parent_path());
    extract_member(archive.get(), static_cast<zip_uint64_t>(i), dir.get(), leaf, dest);
  }
}

// Resolves against the current working folder, then tidies "." and ".." as text without consulting
// links.
std::string absolute_normal(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

// The regular file `name` in the folder `dir`, never through a link (a FIFO
// planted there does not block the open).
Fd open_regular_at(int dir, const std::string& name, const fs::path& shown) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) raise_at("cannot open file", shown, errno);
  struct stat st{};
  // The type is asked of the open descriptor rather than the name, so the answer holds for the
  // very file the caller goes on to read.
  if (::fstat(fd.get(), &st) != 0) raise_at("cannot open file", shown, errno);
  if (!S_ISREG(st.st_mode)) raise_at("not a regular file", shown, EINVAL);
  return fd;
}

// The regular files directly in the folder open as `dir`, in directory
// order; links and everything else are passed over.
std::vector<std::string> regular_names(int dir, const fs::path& shown) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
  // `dir` stays usable for the fstatat calls below.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) raise_at("cannot read folder", shown, errno);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    // Saved before close can change errno. After a failed fdopendir the duplicate still belongs to
    // this function.
    const int err = errno;
    ::close(copy);
    raise_at("cannot read folder", shown, err);
  }
  // The duplicate shares its read position with `dir`, hence the rewind that follows: the listing
  // starts at the first entry even if the folder was read before.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  ::rewinddir(d);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // An entry that cannot be examined, for example because it has just vanished, is left out
    // instead of failing the listing.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  return names;
}

// What a package record states about a file's contents; both values must describe the same file.
struct Digest {
  std::string sha256;
  std::uint64_t size = 0;
};

// The digest and size of one regular file of the folder, from one descriptor.
Digest digest_at(int dir, const std::string& name, const fs::path& shown) {
  const Fd fd = open_regular_at(dir, name, shown);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) raise_at("cannot open file", shown, errno);
  return {sha256_of_fd(fd.get()), static_cast<std::uint64_t>(st.st_size)};
}

// The packages of one folder (opened as `dir`, named `directory`).
FirmwareDatabase read_folder(int dir, const std::string& directory) {
  // The names come from a listing through `dir` and are opened again through `dir`. The text in
  // `directory` serves only for the recorded paths and for messages.
  const std::vector<std::string> names = regular_names(dir, directory);
  std::vector<std::string> packages;
  std::optional<std::string> tool;
  for (const auto& n : names) {
    if (n.ends_with(".zip")) packages.push_back(n);
    // The first match in directory order becomes the tool. Any name containing "nrfutil.exe"
    // counts, in either case, so "NRFUTIL.EXE" does too.
    if (!tool && core::pytext::lower(n).find("nrfutil.exe") != std::string::npos) tool = n;
  }
  FirmwareDatabase db;
  db.remote_root_endpoint = directory;
  print_line(pformat_list(quoted(packages)));
  std::optional<Digest> tool_digest;
  // The tool is hashed once and shared by the folder's packages. The loop below runs only when
  // there are packages, so `tool_digest` is set whenever it is dereferenced there.
  if (tool && !packages.empty()) tool_digest = digest_at(dir, *tool, join(directory, *tool));
  for (const auto& name : packages) {
    FirmwareInfo info = extract_info(name);
    const std::string path = join(directory, name);
    const Digest digest = digest_at(dir, name, path);
    // Replaces the bare name that extract_info stored with the joined path.
    info.filepath = path;
    // The name of the folder holding the package: "zip_tmp/Bridge_1.4/p.zip" gives "Bridge_1.4".
    info.root_package_name = basename(dirname(path));
    info.sha256_digest = digest.sha256;
    if (tool) {
      info.nrf_util_path = join(directory, *tool);
      info.nrf_util_sha256_digest = tool_digest->sha256;
    }
    info.size = digest.size;
    db.add_firmware(std::move(info));
  }
  return db;
}

}  // namespace

int open_regular_no_links(const fs::path& path) {
  // Resolves ".." as text, so "a/../b.zip" opens "b.zip" without visiting "a". A leading ".." in a
  // relative path remains and is opened as an ordinary step.
  const fs::path normal = path.lexically_normal();
  Fd current(::open(normal.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) raise_at("cannot open folder", path, errno);
  std::vector<std::string> parts;
  for (const auto& part : normal.relative_path()) {
    const std::string p = part.string();
    if (!p.empty() && p != ".") parts.push_back(p);
  }
  // "/" and "." leave no parts and so name no file. The check also protects the `parts.size() - 1`
  // steps and `parts.back()` below.
  if (parts.empty()) raise_at("not a regular file", path, EINVAL);
  // Walks the folders, leaving the last part for open_regular_at, which applies the checks for a
  // file.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) raise_at("cannot open folder", path, errno);
    current = std::move(next);
  }
  return open_regular_at(current.get(), parts.back(), path).release();
}

FirmwareInfo extract_info(std::string_view filename) {
  static const std::regex sd(R"(SD_(\d+\.\d+\.\d+))");
  static const std::regex app(R"(APP_(\d+\.\d+\.\d+)\+([a-f0-9]+))");
  // The hardware number follows "HW_", eight hex digits and "_", or "BL_n_", and must itself be
  // followed by "." or "_". "boot_BL_3_2.zip" gives 2 and "APP_1.2.3+0123abcd_5.zip" gives 5. The
  // leftmost match counts.
  static const std::regex hw(R"((HW|[a-f0-9]{8}|BL_\d{1,3})_(\d+)[\._])");
  static const std::regex bl(R"(BL_(\d+))");
  static const std::regex dg(R"(_(dg|no_dg))");
  // The matches hold iterators into the searched text, so it needs a string that lives as long as
  // `m`.
  const std::string name(filename);
  FirmwareInfo info;
  info.filepath = name;
  std::smatch m;
  // Digits that parse_int cannot turn into a number give null, the same as a missing field.
  const auto number = [](const std::string& digits) -> json {
    auto n = core::pytext::parse_int(digits);
    return n ? json(*n) : json(nullptr);
  };
  if (std::regex_search(name, m, sd)) info.sd_version = m[1].str();
  if (std::regex_search(name, m, app)) {
    info.app_version = m[1].str();
    info.commit_hash = m[2].str();
  }
  if (std::regex_search(name, m, hw)) info.hw_version = number(m[2].str());
  if (std::regex_search(name, m, bl)) info.bl_version = number(m[1].str());
  // In "_no_dg" the search matches at the first underscore, before it can reach the "_dg" inside,
  // so the result is false. With neither form present the field stays null, which differs from
  // false.
  if (std::regex_search(name, m, dg)) info.bl_downgradable = m[1].str() == "dg";
  return info;
}

std::optional<std::string> confined_member_name(std::string_view member) {
  std::string name(member);
  // Done first, so that the share, drive and part rules below have one separator to look for.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = name;
  if (rest.starts_with("//")) {
    // A share: "//server/share/..." keeps only what follows the share.
    std::size_t server_end = rest.find('/', 2);
    // In "//srv/share/f" the server ends at 5 and the share at 11, which leaves "/f". If either
    // "/" is missing, nothing is left and the member is skipped.
    std::size_t share_end = server_end == std::string_view::npos ? server_end : rest.find('/', server_end + 1);
    rest = share_end == std::string_view::npos ? std::string_view() : rest.substr(share_end);
  } else if (rest.size() >= 2 && rest[1] == ':' &&
             ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);
  }
  std::string out;
  std::size_t start = 0;
  // The `<=` lets an empty rest, or one ending in "/", take a last pass with an empty part, which
  // is then dropped.
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view part = rest.substr(start, slash - start);
    // ".." is dropped, not resolved against the part before it: "a/../../b" becomes "a/b".
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> find_zip_files(const std::string& directory, const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  walk(directory, patterns, out);
  return out;
}

FirmwareDatabase FirmwareDatabase::from_directory(const std::string& directory) {
  // The folder named is followed; what it holds is read as regular files only.
  const Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) raise_at("cannot open folder", directory, errno);
  return read_folder(dir.get(), directory);
}

FirmwareDatabase FirmwareDatabase::from_raw_zip_files_directory(const std::string& directory) {
  const std::vector<std::string> patterns = {"Dongle*.zip", "Bridge_*.zip", "Cofferon*.zip"};
  const auto archives = find_zip_files(directory, patterns);
  print_line("Found zip files: " + quoted_list(archives));
  const fs::path work = "zip_tmp";
  // Relative to the current working folder, and kept from run to run: files left by earlier runs
  // are not cleared and can be listed again.
  const Fd work_fd = open_folder_at(AT_FDCWD, work.string(), work);
  FirmwareDatabase db;
  db.remote_root_endpoint = directory;
  for (const auto& archive : archives) {
    print_line("Extracting " + archive);
    // Only the last extension goes: "Bridge_1.4.zip" gives "Bridge_1.4". Archives with equal stems
    // share one folder, so the later one's listing includes packages unpacked from the earlier.
    const std::string stem = fs::path(basename(archive)).stem().string();
    const std::string into = join(work.string(), stem);
    const Fd into_fd = open_folder_at(work_fd.get(), stem, into);
    extract_all(archive, into_fd.get(), into);
    // Read through the folder the extraction wrote into: a link left in the
    // reused folder (or put there since) is never taken for a package.
    FirmwareDatabase part = read_folder(into_fd.get(), into);
    for (auto& f : part.firmware_list) db.firmware_list.push_back(std::move(f));
  }
  std::vector<std::string> shown;
  for (auto& f : db.firmware_list) {
    // Paths become absolute after all folders are read, so the records still work once the working
    // folder changes. A null tool path is left null.
    if (f.filepath.is_string()) f.filepath = absolute_normal(f.filepath.get<std::string>());
    if (f.nrf_util_path.is_string()) f.nrf_util_path = absolute_normal(f.nrf_util_path.get<std::string>());
    shown.push_back(f.str());
  }
  std::string list = "[";
  for (std::size_t i = 0; i < shown.size(); ++i) list += (i ? ", " : "") + shown[i];
  print_line("Final firmware list: " + list + "]");
  return db;
}

}  // namespace talvenor::update
