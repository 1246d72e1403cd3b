// UpdateChecker: the choice of installer, its verified download into a
// fresh private folder and the release signature check.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/bytes.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "update/private_download.h"
#include "update/release_catalog.h"
#include "update/update_checker.h"
#include "update/update_checker_text.h"

namespace talvenor::update {

namespace fs = std::filesystem;
namespace http = core::http;
using checker_text::error_text;
using checker_text::say;
using nlohmann::ordered_json;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(UPDATE_CHECKER_LOGGER); }

// Joins the numeric parts with dots, so {1, 0, 692} becomes "1.0.692". check_for_update reports
// this rebuilt form as the latest version when nothing newer exists, so it can differ from the
// text the caller passed.
std::string join_version(const VersionTuple& t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(t[i]);
  }
  return out;
}

// The quoted form of a database value inside a message (Python's repr).
std::string quoted(const ordered_json& value) { return core::pytext::repr(core::pytext::PyValue(value)); }

// Accepts digits of either case. The cast to unsigned char is needed because isxdigit is undefined
// for negative char values.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Writes the body in blocks of INSTALLER_BLOCK_BYTES, as they fill.
class BlockFile {
 public:
  explicit BlockFile(const fs::path& path) : path_(path) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and 0600 keeps
    // the file to its owner.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    buffer_.reserve(INSTALLER_BLOCK_BYTES);
  }
  // Covers the paths that never reach finish(), such as an exception or an HTTP error. Bytes still
  // in the buffer are dropped, not written.
  ~BlockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  // Appends; calls on_block for every block written out.
  template <class OnBlock>
  void append(std::string_view chunk, OnBlock&& on_block) {
    // The buffer is never full at the top of the loop, so each pass takes at least one byte. With
    // 10 bytes free, a chunk of one block plus 15 bytes tops up and writes the first block, fills
    // and writes a second, and leaves 5 bytes buffered.
    while (!chunk.empty()) {
      const std::size_t take = std::min(chunk.size(), INSTALLER_BLOCK_BYTES - buffer_.size());
      buffer_.append(chunk.data(), take);
      chunk.remove_prefix(take);
      if (buffer_.size() == INSTALLER_BLOCK_BYTES) {
        flush();
        on_block();
      }
    }
  }
  template <class OnBlock>
  void finish(OnBlock&& on_block) {
    // The short last block counts as a whole one for the callback, so blocks times block size can
    // exceed the real length. An empty body makes no callback here.
    if (!buffer_.empty()) {
      flush();
      on_block();
    }
    // A write error may surface only at close, so the result is checked. The descriptor is set to
    // -1 on both outcomes, or the destructor would close the same number a second time.
    if (::close(fd_) != 0) {
      fd_ = -1;
      throw fs::filesystem_error("close", path_, std::error_code(errno, std::generic_category()));
    }
    fd_ = -1;
  }

 private:
  void flush() {
    const char* p = buffer_.data();
    std::size_t n = buffer_.size();
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated, and any other error throws.
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw fs::filesystem_error("write", path_, std::error_code(errno, std::generic_category()));
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    buffer_.clear();
  }

  fs::path path_;
  int fd_ = -1;
  std::string buffer_;
};

// Removes a fresh private folder whose download was not accepted.
void drop_folder(const fs::path& folder) {
  // The error_code overload reports a failed removal without a filesystem_error, and the code is
  // ignored: the caller is already returning a failure, often from inside a catch handler.
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

// Returns a copy of the entry for this architecture whose version is highest and strictly above
// best. The parameter starts as the floor and then holds the running maximum: from 1.0.692,
// entries 1.0.900 and 1.0.800 yield 1.0.900.
std::optional<ordered_json> UpdateChecker::choose(std::string_view arch, VersionTuple best,
                                                  const std::function<void()>& on_none_for_arch) {
  if (!database || !core::json::truthy(*database)) {
    say("Error: No database loaded");
    return std::nullopt;
  }
  // These pointers refer into the database, which must not change until the chosen entry is copied
  // at the return.
  std::vector<const ordered_json*> entries;
  // A database that is valid JSON but no array leaves the list empty and ends in the "No
  // installers found" answer.
  if (database->is_array()) {
    for (const auto& e : *database) {
      const auto* a = core::json::member(e, "arch");
      if (a && a->is_string() && a->get_ref<const std::string&>() == arch) entries.push_back(&e);
    }
  }
  if (entries.empty()) {
    say("No installers found for architecture: " + std::string(arch));
    // Lets the caller tell "no entry for this architecture" from "nothing newer", since both
    // return nullopt. get_best_version passes an empty function, hence the test.
    if (on_none_for_arch) on_none_for_arch();
    return std::nullopt;
  }
  const ordered_json* chosen = nullptr;
  for (const auto* e : entries) {
    const auto* v = core::json::member(*e, "version");
    if (!v || !core::json::truthy(*v)) continue;
    VersionTuple t;
    if (v->is_string()) {
      t = _parse_version(v->get_ref<const std::string&>());
    } else {
      // A version such as the number 2 is not converted. It counts as 0.0.0, which cannot beat the
      // floor get_best_version sets.
      say("Warning: Could not parse version string '" + value_text(*v) + "'");
      t = {0, 0, 0};
    }
    // The parts compare as numbers from the left, so {1, 0, 1000} beats {1, 0, 900}. The strict
    // comparison keeps the earlier entry when two have equal versions.
    if (t > best) {
      best = std::move(t);
      chosen = e;
    }
  }
  if (!chosen) return std::nullopt;
  return *chosen;
}

// Returns nullopt when there is no database or no entry for the architecture. Otherwise the result
// either carries an installer or names the current version as the latest.
std::optional<UpdateCheckResult> UpdateChecker::check_for_update(std::string_view current_version,
                                                                 std::string_view arch) {
  // choose() makes the same test, but its nullopt would leave none_for_arch false here, and a
  // missing database would be reported as being up to date.
  if (!database || !core::json::truthy(*database)) {
    say("Error: No database loaded");
    return std::nullopt;
  }
  const VersionTuple current = _parse_version(current_version);
  bool none_for_arch = false;
  auto best = choose(arch, current, [&] { none_for_arch = true; });
  if (none_for_arch) return std::nullopt;
  UpdateCheckResult r;
  r.current_version = std::string(current_version);
  if (best) {
    // The version has to be read before best is moved into the result below. The key exists
    // because choose() skips entries without a version.
    r.latest_version = value_text((*best)["version"]);
    r.update_available = true;
    r.installer = std::move(best);
  } else {
    r.latest_version = join_version(current);
  }
  return r;
}

std::optional<ordered_json> UpdateChecker::get_best_version(std::string_view arch) {
  // The floor is exclusive, so an entry with version 0.0.0 is never returned.
  return choose(arch, {0, 0, 0}, {});
}

void UpdateChecker::report_progress(std::int64_t block_num, std::int64_t block_size, std::int64_t total_size) const {
  // An unknown length arrives as -1 and gives no progress output at all.
  if (total_size <= 0) return;
  // The product is exact as an integer; one division as a double.
  const __int128 product = static_cast<__int128>(block_num) * block_size * 100;
  double percent = static_cast<double>(product) / static_cast<double>(total_size);
  // The last block is usually short: with 65536-byte blocks and a 100000-byte file, block 2
  // computes to 131.072 and is cut to 100.
  if (percent > 100.0) percent = 100.0;
  // Prints only when a block lands exactly on a multiple of ten. Of 1024 blocks, number 512 gives
  // 50.0 and prints, while 513 gives 50.09765625 and does not.
  if (std::fmod(percent, 10.0) == 0.0) say(core::pytext::format("Download progress: %.1f%%", percent));
}

// Refusals before the folder is created have nothing to clean up. From then on each failure
// handled here drops the folder and returns nullopt, while on success the folder stays with the
// returned path.
std::optional<fs::path> UpdateChecker::download_installer(const ordered_json& installer) {
  if (!installer.is_object() || installer.empty()) {
    say("Error: No installer information provided");
    return std::nullopt;
  }
  const auto* filepath = core::json::member(installer, "filepath");
  if (!filepath || !core::json::truthy(*filepath)) {
    say("Error: No filepath in installer information");
    return std::nullopt;
  }
  std::optional<std::string_view> fp;
  if (filepath->is_string()) fp = filepath->get_ref<const std::string&>();
  std::optional<std::string_view> base;
  if (database_url) base = *database_url;
  const InstallerSource source = installer_source(fp, base);
  if (!source.url || !source.name) {
    say("Error: installer filepath " + quoted(*filepath) +
        " is neither a bare file name nor an https URL on an allowed update host; refusing it");
    log().error("installer filepath %r refused (not a bare name or an allowed https URL)",
                core::pytext::PyValue(*filepath));
    return std::nullopt;
  }
  const auto* digest = core::json::member(installer, "sha256_digest");
  // Only presence is required here. A digest of the wrong length gets through and fails the
  // comparison after the download.
  if (!digest || !digest->is_string() || digest->get_ref<const std::string&>().empty()) {
    say("Error: the installer entry has no sha256_digest; refusing it");
    return std::nullopt;
  }
  // The comparison below is plain text against lower-case hex, so an upper-case digest from the
  // database has to be folded first.
  const std::string expected = core::pytext::lower(digest->get_ref<const std::string&>());

  fs::path folder;
  try {
    folder = new_private_dir();
  } catch (const std::exception& e) {
    say("Error: no private download folder: " + error_text(e));
    return std::nullopt;
  }
  const fs::path local = folder / *source.name;
  const std::string& url = *source.url;
  say("Downloading " + url + " to " + local.string());
  try {
    // Declared inside the try block so that unwinding closes the file before a catch handler
    // removes its folder.
    BlockFile file(local);
    std::int64_t blocks = 0;
    std::int64_t total = -1;
    // Captures both counters by reference, so a total set later by the header callback is seen by
    // each following block.
    const auto on_block = [&] { report_progress(++blocks, INSTALLER_BLOCK_BYTES, total); };
    http::RequestOptions o;
    o.timeout = http::Seconds(timeout_sec_);
    o.allow_redirects = true;
    o.max_response_bytes = DOWNLOAD_MAX_BYTES;  // the streamed installer's bound, and an error answer's
    o.on_body_head = [&](int, const http::Headers& headers) {
      if (auto cl = headers.get("Content-Length")) {
        // A Content-Length that does not parse or is negative leaves the total at -1, and the
        // download goes on without progress lines.
        if (auto n = core::pytext::parse_int(*cl); n && *n >= 0) total = *n;
      }
      report_progress(0, INSTALLER_BLOCK_BYTES, total);
    };
    o.on_body = [&](std::string_view chunk) { file.append(chunk, on_block); };
    const http::Response r = get(url, o);
    if (r.status_code >= 400) {
      say("HTTP Error downloading " + url + ": " + std::to_string(r.status_code) + " " + r.reason);
      drop_folder(folder);
      return std::nullopt;
    }
    // Must come before the hash is taken: until then the tail of the body exists only in the
    // buffer.
    file.finish(on_block);
  } catch (const http::ConnectionError& e) {
    say("URL Error downloading " + url + ": " + e.what());
    drop_folder(folder);
    return std::nullopt;
  } catch (const http::Timeout& e) {
    say("URL Error downloading " + url + ": " + e.what());
    drop_folder(folder);
    return std::nullopt;
  } catch (const std::exception& e) {
    // Takes what the two network handlers above do not, such as the filesystem_error from
    // BlockFile. Being the broadest handler, it has to stay last.
    say("Error downloading installer: " + error_text(e));
    drop_folder(folder);
    return std::nullopt;
  }
  try {
    // Hashes the file read back from disk, so the check covers what was stored and not merely what
    // was received.
    const std::string got = sha256_of(local);
    if (got != expected) {
      say("Downloaded installer hash mismatch. Expected: " + expected + ", Got: " + got);
      drop_folder(folder);
      return std::nullopt;
    }
    // Runs only after the digest matched. If it throws, the folder is dropped as well.
    register_download(local, expected);
  } catch (const std::exception& e) {
    say("Error downloading installer: " + error_text(e));
    drop_folder(folder);
    return std::nullopt;
  }
  return local;
}

// Ties the signature to the file in two steps: the file's own hash must equal the entry's digest,
// then the signature must verify over that hash. A missing key throws, while the refusals below
// return false.
bool UpdateChecker::verify_signature(const ordered_json& installer, const std::string& local_path) {
  if (!public_key) throw MissingPublicKey();
  const auto refuse = [&](const std::string& reason) {
    std::string where = local_path;
    // The lambda also serves the refusal of an entry that is no object, so it checks the type
    // before looking for a filepath and otherwise logs the local path.
    if (installer.is_object()) {
      const auto* fp = core::json::member(installer, "filepath");
      if (fp && core::json::truthy(*fp)) where = value_text(*fp);
    }
    log().error("MSI update refused (signature check): %s [%s]", reason, where);
    say("MSI update refused (signature check): " + reason);
    return false;
  };
  if (!installer.is_object()) return refuse("no installer entry to verify against");
  const auto* sig = core::json::member(installer, "digital_signature");
  if (!sig || !sig->is_string() || sig->get_ref<const std::string&>().empty())
    return refuse("the installer entry has no digital_signature");
  const auto* digest = core::json::member(installer, "sha256_digest");
  if (!digest || !digest->is_string() || !is_hex64(digest->get_ref<const std::string&>()))
    return refuse("the installer entry has no valid sha256_digest");
  const std::string& stored = digest->get_ref<const std::string&>();
  std::string actual;
  try {
    // Hashes again even for a file download_installer accepted, because the caller may pass any
    // path and the content may have changed since.
    actual = sha256_of(local_path);
  } catch (const std::exception& e) {
    return refuse("cannot read the downloaded installer: " + error_text(e));
  }
  if (actual != core::pytext::lower(stored))
    return refuse("file SHA-256 " + actual + " does not match the database's " + stored);
  const auto raw_sig = core::base64_decode(sig->get_ref<const std::string&>());
  if (!raw_sig) return refuse("digital_signature is not valid base64");
  // The signature covers the 32 raw digest bytes, not their 64 hex characters.
  const auto digest_bytes = core::hex_decode(actual);
  bool ok = false;
  // The key's type alone selects the scheme; the entry has no say in it. A digest that failed to
  // decode leaves ok false and is refused below.
  switch (public_key.type()) {
    case core::pkey::KeyType::kEc:
      ok = digest_bytes && core::pkey::verify_prehashed(public_key, *digest_bytes, *raw_sig);
      break;
    case core::pkey::KeyType::kRsa:
      ok = digest_bytes && core::pkey::verify_prehashed_pkcs1(public_key, *digest_bytes, *raw_sig);
      break;
    default:
      return refuse("unsupported public key type " + public_key.type_name());
  }
  if (!ok) return refuse("digital_signature does not verify against the pinned release key");
  std::string what = local_path;
  const auto* fp = core::json::member(installer, "filepath");
  if (fp && core::json::truthy(*fp)) what = value_text(*fp);
  log().info("MSI signature verified for %s", what);
  say("Signature verification successful");
  return true;
}

}  // namespace talvenor::update
