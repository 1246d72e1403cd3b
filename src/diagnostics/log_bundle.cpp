/*
 * Packs log files and other diagnostic files of the data folder into one zip archive and reports
 * the entry names, the size and the SHA-256. build_bundle() runs the steps in order under one
 * mutex: export the event logs if asked for, list the candidates, write the archive, check its
 * size, hash it and remove the export again. The listing goes mostly by name; what is really read
 * is decided on opening, where links and anything but regular files are refused. A candidate that
 * cannot be opened is logged and skipped, while a failure of the archive itself throws and the
 * output file is removed.
 */
#include "diagnostics/log_bundle.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zip.h>

#include "core/bytes.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/pytext.h"
#include "platform/program_data.h"

namespace talvenor::diagnostics::log_bundle {
namespace {

namespace fs = std::filesystem;
namespace py = core::pytext;

core::logging::Logger& log() { return _log(); }

// One build at a time: builds share the export folder of the data folder.
std::mutex& build_mutex() {
  static std::mutex mu;
  return mu;
}

bool contains_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Entry names of a folder, sorted by byte value; a listing failure throws.
std::vector<std::string> sorted_names(const fs::path& dir) {
  // A folder is listed in no defined order; sorting makes the order of the archive's entries
  // repeatable.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Rotated files count as well: "a.log" and "a.log.1" match, "a.logs" does not.
bool is_log_name(const std::string& name) {
  return name.ends_with(".log") || name.find(".log.") != std::string::npos;
}

// The first `limit` code points of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point, so only other bytes are counted. The cut
    // falls on the first byte of code point limit + 1, which leaves the last kept one whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// The repair comes first because first_chars() relies on valid UTF-8, and the strip comes before
// the cut so that leading blanks do not use up the 200 code points.
std::string stderr_text(const std::string& raw) {
  std::string valid = py::replace_invalid_utf8(raw);
  return first_chars(std::string(py::strip(valid)), 200);
}

// The 22-byte end record of a zip archive without entries.
void write_empty_archive(const fs::path& out_path) {
  static constexpr std::array<char, 22> kEnd = {'P', 'K', 5, 6};
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(kEnd.data(), kEnd.size());
  // Closed before the check, so that a write that fails only when the buffer is flushed is noticed
  // too.
  out.close();
  if (!out) {
    throw BundleFileError("could not write archive " + out_path.string() + ": " + std::generic_category().message(errno ? errno : EIO));
  }
}

// Returned as a copy, because the text belongs to the archive and goes away with it.
std::string libzip_error(zip_t* archive) { return zip_strerror(archive); }

// Drops an archive without writing its pending changes. This is what happens to an open archive
// when an exception leaves write_archive().
struct ArchiveDiscard {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};

// At most this many candidates are open at once: the archive is closed and
// reopened between batches, as libzip reads each file only at close.
constexpr std::size_t kOpenFilesPerBatch = 32;

// Owns one file descriptor, with -1 for none, and closes it on destruction. It can be moved but
// not copied, so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The data folder and its subfolders, each opened once; a subfolder that is a
// link is not followed, so nothing outside the data folder is reached.
class Folders {
 public:
  // O_NOFOLLOW is absent here, so the data folder's own path may be a link. The errno is saved at
  // once, because get() reports it later, after other calls may have changed it.
  explicit Folders(const fs::path& root) : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    root_errno_ = root_.get() < 0 ? errno : 0;
  }

  // The descriptor of the folder `rel` (relative, "" for the data folder) or
  // -1 with errno set.
  int get(const fs::path& rel) {
    if (root_.get() < 0) {
      errno = root_errno_;
      return -1;
    }
    if (rel.empty()) return root_.get();
    // Failures are remembered like successes: a folder that could not be opened is not tried
    // again, and its first errno is given back.
    const std::string key = rel.generic_string();
    if (auto it = subs_.find(key); it != subs_.end()) {
      errno = it->second.second;
      return it->second.first.get();
    }
    // Opens the path one folder at a time, because O_NOFOLLOW covers only the last component. For
    // "a/b" it opens "a" from the data folder and then "b" from the descriptor of "a".
    int parent = get(rel.parent_path());
    int err = errno;
    Fd fd;
    if (parent >= 0) {
      fd = Fd(::openat(parent, rel.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      err = fd.get() < 0 ? errno : 0;
    }
    auto& slot = subs_[key];
    slot = {std::move(fd), err};
    errno = err;
    // The descriptor stays owned by the map; callers may use it while this object lives but must
    // not close it.
    return slot.first.get();
  }

 private:
  Fd root_;
  int root_errno_ = 0;
  std::map<std::string, std::pair<Fd, int>> subs_;
};

// The candidate opened without following a link, when it is a regular file;
// nullptr with the reason in `err` otherwise.
std::FILE* open_candidate(Folders& folders, const fs::path& rel, int& err) {
  const int dir = folders.get(rel.parent_path());
  if (dir < 0) {
    err = errno ? errno : EIO;
    return nullptr;
  }
  // Non-blocking: a FIFO planted under a log name must not stall the build.
  Fd fd(::openat(dir, rel.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    err = errno;
    return nullptr;
  }
  // Asks the open descriptor and not the path, so the file that is checked is the very file that
  // will be read.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  // On success the FILE owns the descriptor, which is why it is released below; on failure `fd`
  // still owns and closes it.
  std::FILE* fp = ::fdopen(fd.get(), "rb");
  if (fp == nullptr) {
    err = errno;
    return nullptr;
  }
  (void)fd.release();
  return fp;
}

std::unique_ptr<zip_t, ArchiveDiscard> open_archive(const fs::path& out_path, int flags) {
  int code = 0;
  std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open(out_path.c_str(), flags, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text is copied before zip_error_fini() frees what it points to.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw BundleFileError("could not create archive " + out_path.string() + ": " + text);
  }
  return archive;
}

// Writes the candidates into the archive; unreadable files, links and what
// is not a regular file are skipped.
std::vector<std::string> write_archive(const fs::path& out_path, const std::vector<fs::path>& candidates,
                                       const fs::path& data_dir) {
  auto archive = open_archive(out_path, ZIP_CREATE | ZIP_TRUNCATE);
  Folders folders(data_dir);
  std::vector<std::string> names;
  std::size_t open_now = 0;  // files held by the archive until it closes
  for (const auto& path : candidates) {
    // With 70 readable candidates the archive is closed before the 33rd and the 65th, and the last
    // 6 are written by the close at the end.
    if (open_now == kOpenFilesPerBatch) {
      if (zip_close(archive.get()) != 0) {
        throw BundleFileError("could not write archive " + out_path.string() + ": " + libzip_error(archive.get()));
      }
      (void)archive.release();
      // Opened without ZIP_TRUNCATE this time, which would throw away the batches already written.
      // The release above is needed because a successful zip_close() has already freed the old
      // handle.
      archive = open_archive(out_path, ZIP_CREATE);
      open_now = 0;
    }
    const fs::path rel = path.lexically_relative(data_dir);
    std::string name = rel.generic_string();
    // Opened here so an unreadable file is skipped now and cannot fail the
    // archive when libzip reads it at close.
    int err = 0;
    // An empty relative path, or one that starts with "..", does not name a file inside the data
    // folder. It is skipped without an attempt to open it, and `err` = 0 is then logged as EINVAL.
    std::FILE* fp = rel.empty() || name.starts_with("..") ? nullptr : open_candidate(folders, rel, err);
    if (fp == nullptr) {
      log().warning("log_bundle: skipped %s (%s)", path.string(), std::generic_category().message(err ? err : EINVAL));
      continue;
    }
    // The length -1 means up to the end of the file. From here on the source owns `fp` and closes
    // it; only when no source could be made is it closed by hand.
    zip_source_t* source = zip_source_filep(archive.get(), fp, 0, -1);
    if (source == nullptr) {
      std::fclose(fp);
      log().warning("log_bundle: skipped %s (%s)", path.string(), libzip_error(archive.get()));
      continue;
    }
    ++open_now;
    // A successful add hands the source over to the archive. After a failed one it still belongs
    // to this function and must be freed.
    zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      log().warning("log_bundle: skipped %s (%s)", path.string(), libzip_error(archive.get()));
      continue;
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) != 0) {
      throw BundleFileError("could not set compression for " + path.string() + ": " + libzip_error(archive.get()));
    }
    names.push_back(std::move(name));
  }
  // libzip leaves no file behind when it closes an archive without entries, and build_bundle()
  // needs one to measure and hash, so the empty archive is written by hand.
  if (names.empty()) {
    archive.reset();
    write_empty_archive(out_path);
    return names;
  }
  // This is where libzip reads the files of the last batch, so read errors can surface here. A
  // failed close leaves the handle valid, and the unique_ptr discards it.
  if (zip_close(archive.get()) != 0) {
    throw BundleFileError("could not write archive " + out_path.string() + ": " + libzip_error(archive.get()));
  }
  (void)archive.release();
  return names;
}

// Writes `bytes` to `name` in the folder `dir` (replaced, never through a
// link); 0, or the errno of the failure.
int write_at(int dir, const std::string& name, std::string_view bytes) {
  // The file is readable and writable by its owner only when it is created here. O_NONBLOCK keeps
  // the open from waiting on a FIFO of that name.
  const Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  // A write may take only part of the bytes, so the loop goes on from `done`; an interrupted call
  // is simply repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// One call of the export tool; `argv` leaves out the program itself, which is put in front just
// before the run.
struct ExportRun {
  std::vector<std::string> argv;
  fs::path output;      // file whose existence adds it to the result
  bool writes_stdout;   // the text query: standard output goes to `output`
};

}  // namespace

fs::path _programdata_dir() { return platform::program_data_dir(); }

std::string event_log_query(double hours) {
  auto whole = static_cast<long long>(std::trunc(hours));
  return "*[System[TimeCreated[timediff(@SystemTime) <= " + std::to_string(whole * 3600 * 1000) + "]]]";
}

// Makes a channel name usable as a file name: "App/Operational" gives "App_Operational".
std::string channel_stem(std::string_view channel) {
  std::string stem(channel);
  for (char& c : stem) {
    if (c == '/' || c == '\\' || c == ' ') c = '_';
  }
  return stem;
}

// Throws only when the export folder cannot be prepared. The failure of a single run is logged and
// the next one goes on, so the result may be short or empty.
std::vector<fs::path> export_event_logs(const fs::path& root, double hours, const std::vector<std::string>& channels,
                                        std::chrono::milliseconds timeout) {
  const fs::path out_dir = root / EVENT_LOG_SUBDIR;
  // The export folder is opened without following a link, as the bundle's
  // reads are: a link planted under its name is refused, never written through.
  fs::create_directories(root);
  const Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) throw fs::filesystem_error("cannot open folder", root, std::error_code(errno, std::generic_category()));
  const std::string sub(EVENT_LOG_SUBDIR);
  // A folder left from an earlier run is fine; whether the name is really a folder and not a link
  // is settled by the open that follows.
  if (::mkdirat(root_fd.get(), sub.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create folder", out_dir, std::error_code(errno, std::generic_category()));
  }
  const Fd dir_fd(::openat(root_fd.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    throw fs::filesystem_error("cannot open folder", out_dir, std::error_code(errno, std::generic_category()));
  }
  const std::string query = "/q:" + event_log_query(hours);
  const std::optional<fs::path> tool = core::find_program_absolute("wevtutil");
  std::vector<fs::path> written;
  for (const auto& channel : channels) {
    const std::string stem = channel_stem(channel);
    const fs::path evtx = out_dir / (stem + ".evtx");
    const fs::path txt = out_dir / (stem + ".txt");
    // Two forms per channel: "epl" has the tool write the .evtx file itself, and "qe" prints at
    // most 1000 events as text, which is captured and stored as .txt.
    const std::array<ExportRun, 2> runs = {{
        {{"epl", channel, evtx.string(), query, "/ow:true"}, evtx, false},
        {{"qe", channel, query, "/f:text", "/c:1000"}, txt, true},
    }};
    for (const auto& run : runs) {
      if (!tool) {
        log().warning("log_bundle: event export failed for %s (%s)", channel, std::string("wevtutil not found"));
        continue;
      }
      std::vector<std::string> argv{tool->string()};
      argv.insert(argv.end(), run.argv.begin(), run.argv.end());
      core::ProcessOptions options;
      options.timeout = timeout;
      // Standard output becomes the .txt file, so error messages must not be mixed into it.
      options.separate_error = true;
      core::ProcessResult result;
      try {
        result = core::run_process(argv, options);
      } catch (const std::exception& e) {
        log().warning("log_bundle: event export failed for %s (%s)", channel, std::string(e.what()));
        continue;
      }
      if (result.timed_out) {
        log().warning("log_bundle: event export failed for %s (%s)", channel,
                      "timed out after " + std::to_string(timeout.count()) + " ms");
        continue;
      }
      // No exit code means that the process did not end by itself; the signal is named instead.
      if (!result.exit_code) {
        log().warning("log_bundle: event export failed for %s (%s)", channel,
                      "killed by signal " + std::to_string(result.signal.value_or(0)));
        continue;
      }
      if (*result.exit_code != 0) {
        log().debug("log_bundle: wevtutil rc=%d for %s (%s)", *result.exit_code, channel,
                    stderr_text(result.error_output));
        continue;
      }
      const std::string leaf = run.output.filename().string();
      if (run.writes_stdout) {
        if (const int err = write_at(dir_fd.get(), leaf, result.output); err != 0) {
          log().warning("log_bundle: could not write %s (%s)", run.output.string(), std::generic_category().message(err));
          continue;
        }
      }
      struct stat st{};
      // An exit code of 0 does not prove that there is a file, so only an existing regular file is
      // reported; a link under that name is not.
      if (::fstatat(dir_fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        written.push_back(run.output);
      }
    }
  }
  log().info("log_bundle: exported %d event-log file(s) to %s", static_cast<long long>(written.size()), out_dir.string());
  return written;
}

// Lets no standard exception out: build_bundle() also calls it while handling a failure, and a new
// exception would replace the one being reported.
void _discard_event_logs(const fs::path& root) {
  const fs::path dir = root / EVENT_LOG_SUBDIR;
  try {
    std::error_code ec;
    fs::remove_all(dir, ec);  // file errors are ignored
  } catch (const std::exception& e) {
    log().debug("log_bundle: could not remove %s", dir.string() + " (" + e.what() + ")");
  }
}

// Returns the newest incident files, oldest first, and at most CP_INCIDENTS_MAX_FILES of them.
// Files that are too large or cannot be examined are left out; a missing folder, or an error while
// listing it, gives an empty result and not a partial one.
std::vector<fs::path> _cp_incident_files(const fs::path& root) {
  const fs::path dir = root / CP_INCIDENTS_SUBDIR;
  std::vector<std::tuple<fs::file_time_type, std::string, fs::path>> kept;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    const fs::path path = it->path();
    std::string name = path.filename().string();
    if (!name.ends_with(".json")) continue;
    std::error_code sec;
    // A link is no incident file: it could name any file of the machine.
    fs::file_status status = fs::symlink_status(path, sec);
    if (sec || !fs::is_regular_file(status)) continue;
    std::uintmax_t size = fs::file_size(path, sec);
    if (sec || size > CP_INCIDENT_MAX_BYTES) continue;
    fs::file_time_type mtime = fs::last_write_time(path, sec);
    if (sec) continue;
    kept.emplace_back(mtime, std::move(name), path);
  }
  if (ec) return {};
  // Sorts by modification time and then by name, so equal times still give a fixed order. The
  // newest files are at the end, and `first` skips the surplus at the front.
  std::sort(kept.begin(), kept.end());
  std::size_t first = kept.size() > CP_INCIDENTS_MAX_FILES ? kept.size() - CP_INCIDENTS_MAX_FILES : 0;
  std::vector<fs::path> out;
  for (std::size_t i = first; i < kept.size(); ++i) out.push_back(std::get<2>(kept[i]));
  return out;
}

// The order of the result follows the blocks below, not the order of the words in `include`; a
// word that no block knows adds nothing. A folder that exists but cannot be listed makes
// sorted_names() throw.
std::vector<fs::path> _candidate_files(const std::vector<std::string>& include, const fs::path& root) {
  std::vector<fs::path> files;
  auto _maybe = [&](std::string_view name) {
    fs::path path = root / name;
    std::error_code ec;
    // exists() follows links, so a link to an existing file is listed here and is refused only by
    // open_candidate().
    if (fs::exists(path, ec)) files.push_back(std::move(path));
  };
  if (contains_word(include, "logs")) {
    std::error_code ec;
    if (fs::exists(root, ec)) {
      // Subfolders with a matching name are listed too; they are skipped with a warning when the
      // archive is written.
      for (const auto& name : sorted_names(root)) {
        if (is_log_name(name)) files.push_back(root / name);
      }
    }
    for (auto& path : _cp_incident_files(root)) files.push_back(std::move(path));
  }
  if (contains_word(include, "msi_install_attempts")) {
    _maybe("msi_install_attempts.json");
    _maybe("msi_install_attempts.json.bak");
  }
  if (contains_word(include, "enrollment")) _maybe("enrollment.json");
  if (contains_word(include, "crash_cache")) {
    _maybe("crash_report_cache.json");
    const fs::path local_db = root / "local_db";
    std::error_code ec;
    if (fs::is_directory(local_db, ec)) {
      for (const auto& name : sorted_names(local_db)) {
        // Compared in lower case, so "CrashDump.db" is found as well.
        if (py::lower(name).find("crash") != std::string::npos) files.push_back(local_db / name);
      }
    }
  }
  if (contains_word(include, "event_logs")) {
    const fs::path events = root / EVENT_LOG_SUBDIR;
    std::error_code ec;
    if (fs::is_directory(events, ec)) {
      for (const auto& name : sorted_names(events)) files.push_back(events / name);
    }
  }
  return files;
}

std::string _sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw BundleFileError("could not open " + path.string() + ": " + std::generic_category().message(errno ? errno : EIO));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init failed");
  std::vector<char> block(65536);
  while (true) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::streamsize got = in.gcount();
    // The last block is usually short and sets the stream's end flags, so its bytes are hashed
    // before the flags are looked at. A file of 70000 bytes is read as 65536 and then 4464.
    if (got > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got)) != 1) {
      throw std::runtime_error("sha256 update failed");
    }
    if (got == 0 || !in) break;
  }
  // Reaching the end also stops the loop, so only bad(), a real read error, counts as a failure.
  if (in.bad()) {
    throw BundleFileError("could not read " + path.string());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) throw std::runtime_error("sha256 final failed");
  return core::hex_encode(std::span<const std::uint8_t>(digest.data(), length));
}

BundleResult build_bundle(const fs::path& out_path, const std::optional<std::vector<std::string>>& include,
                          const std::optional<fs::path>& root, std::uintmax_t max_bytes, double event_log_hours) {
  // Held until the export folder is removed again; a second build running beside this one could
  // otherwise lose its exported files halfway.
  std::lock_guard lock(build_mutex());
  const fs::path data_dir = root && !root->empty() ? *root : _programdata_dir();
  // A missing `include` means the default words, but an empty list is taken as given and leads to
  // an archive without entries.
  const std::vector<std::string> words = include ? *include : DEFAULT_INCLUDE;
  const bool events = contains_word(words, "event_logs");
  if (events) {
    try {
      export_event_logs(data_dir, event_log_hours);
    } catch (const std::exception& e) {
      // A failed export does not stop the build; the bundle is then made from the remaining files.
      log().warning("log_bundle: event log export failed: %s", std::string(e.what()));
    }
  }
  // Has to come after the export, because the event files are found by listing their folder and
  // not through the export's return value.
  const std::vector<fs::path> candidates = _candidate_files(words, data_dir);
  BundleResult result;
  try {
    result.archived = write_archive(out_path, candidates, data_dir);
    result.size = fs::file_size(out_path);
    // The size is known only once the archive is complete. Exactly `max_bytes` is still accepted;
    // anything larger throws and the handler below deletes the file.
    if (result.size > max_bytes) {
      throw BundleFileError("bundle exceeds max_bytes=" + std::to_string(max_bytes) + ": got " +
                            std::to_string(result.size));
    }
    result.sha256 = _sha256_of(out_path);
  } catch (...) {
    std::error_code ec;
    // Uses the overload with an error code, so that a failed removal cannot hide the exception
    // being passed on.
    fs::remove(out_path, ec);
    if (events) _discard_event_logs(data_dir);
    throw;
  }
  if (events) _discard_event_logs(data_dir);
  return result;
}

}  // namespace talvenor::diagnostics::log_bundle
