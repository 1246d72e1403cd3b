/*
 * Picks where an installer comes from and where it may be stored. installer_source turns a
 * database row into an address and a local name, refusing anything off the allowed update hosts.
 * new_private_dir makes a fresh owner-only folder for the file, under private_base when no base is
 * given, and cleanup_old_dirs clears such folders later. A mutex-guarded map records the paths
 * this process registered with their digests, so is_own and own_digest know only what
 * register_download was told in the same run.
 */
#include "update/private_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <system_error>

#include "core/logging.h"
#include "core/http_client.h"
#include "core/pytext.h"
#include "update/release_catalog.h"
#include "update/update_hosts.h"
#include "update/url_safety.h"

namespace talvenor::update {
namespace fs = std::filesystem;

namespace {

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.private_download"); }

std::mutex g_own_lock;  // guards g_own
// Keyed by normalised path; the value is a lower-case digest, or empty text when the file was
// registered without one.
std::map<std::string, std::string> g_own;

// Purely lexical after absolute(): links are not resolved, and a relative path depends on the
// working directory at the time of the call.
std::string normalised(const fs::path& p) { return fs::absolute(p).lexically_normal().string(); }

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Eight draws give four digits each, lowest nibble first, so the result is always 32 characters
// and matches the pattern cleanup_old_dirs looks for.
std::string random_hex32() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    unsigned v = rd();
    for (int k = 0; k < 4; ++k) {
      out.push_back(hex[v & 15]);
      v >>= 4;
    }
  }
  return out;
}

}  // namespace

void check_trusted_dir(const fs::path& path) {
  if (is_link(path)) throw UntrustedDownload(path.string() + " is a reparse point; not downloading into it");
  struct stat st {};
  // lstat reads the entry itself, so a link cannot lend its target's owner to this check.
  if (::lstat(path.c_str(), &st) != 0)
    throw fs::filesystem_error("cannot read the owner", path, std::error_code(errno, std::generic_category()));
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    throw UntrustedDownload(path.string() + " is owned by " + std::to_string(st.st_uid) +
                            ", not SYSTEM/Administrators; not downloading into it");
}

fs::path private_base() {
  const char* local = std::getenv("LOCALAPPDATA");
  fs::path base = local && *local ? fs::path(local) / "TalvenorDurer" / "updates" : cache_dir({"updates"});
  // The folder must exist before check_trusted_dir can read its owner, and the check comes before
  // ensure_private_dir so that a refused folder is not restricted.
  fs::create_directories(base);
  check_trusted_dir(base);
  ensure_private_dir(base);
  return base;
}

fs::path new_private_dir(const fs::path& base_in) {
  fs::path base = base_in.empty() ? private_base() : base_in;
  fs::path path = base / (std::string(DIR_PREFIX) + random_hex32());
  // mkdir fails when the name is already taken, even by a link, so success means the folder is new
  // and empty.
  if (::mkdir(path.c_str(), 0700) != 0)
    throw fs::filesystem_error("cannot create folder", path, std::error_code(errno, std::generic_category()));
  return path;
}

int cleanup_old_dirs(const fs::path& base_in, const fs::path& keep) {
  static const std::regex kDirRe("^upd-[0-9a-f]{32}$");
  fs::path base;
  std::vector<fs::path> entries;
  try {
    base = base_in.empty() ? private_base() : base_in;
    // The paths are collected first, so nothing is removed while the directory is still being
    // walked.
    for (const auto& e : fs::directory_iterator(base)) entries.push_back(e.path());
  } catch (const std::exception&) {
    return 0;
  }
  int count = 0;
  for (const auto& full : entries) {
    std::string name = full.filename().string();
    if (!std::regex_match(name, kDirRe)) continue;
    // Compared as text, not normalised: `keep` has to be spelled as `base` joined with the folder
    // name, the way new_private_dir returns it.
    if (!keep.empty() && full.string() == keep.string()) continue;
    if (is_link(full)) continue;
    std::error_code ec;
    if (!fs::is_directory(full, ec)) continue;
    fs::remove_all(full, ec);
    if (ec) {
      log().debug("could not remove old update folder %s: %s", full.string(), ec.message());
      continue;
    }
    ++count;
  }
  return count;
}

void register_download(const fs::path& path, std::optional<std::string_view> sha256_hex) {
  std::string digest(sha256_hex.value_or(""));
  for (char& c : digest)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::lock_guard lock(g_own_lock);
  // Registering a path again replaces its digest.
  g_own[normalised(path)] = digest;
}

bool is_own(const fs::path& path) {
  if (path.empty()) return false;
  std::lock_guard lock(g_own_lock);
  return g_own.count(normalised(path)) != 0;
}

std::optional<std::string> own_digest(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  std::lock_guard lock(g_own_lock);
  auto it = g_own.find(normalised(path));
  if (it == g_own.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- installer sources

std::optional<std::string> bare_name(std::optional<std::string_view> filepath) {
  if (!filepath || filepath->empty()) return std::nullopt;
  const auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The stricter first character rules out hidden names such as ".hidden" and names like "-a" that
  // read as options.
  if (!alnum(filepath->front())) return std::nullopt;
  for (char c : *filepath) {
    if (!alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return std::nullopt;
  }
  if (filepath->find("..") != std::string_view::npos) return std::nullopt;
  return std::string(*filepath);
}

InstallerSource installer_source(std::optional<std::string_view> filepath,
                                 std::optional<std::string_view> channel_url) {
  if (!filepath || filepath->empty()) return {};
  if (core::pytext::lower(filepath->substr(0, 8)) == "https://") {
    auto canonical = strict_https(*filepath);
    if (!canonical || !update_url_allowed(*canonical)) return {};
    std::string_view rest = *canonical;
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view last = rest.substr(rest.rfind('/') + 1);
    last = last.substr(0, last.find('?'));
    auto name = bare_name(last);
    if (!name) return {};
    return {*canonical, *name};
  }
  auto name = bare_name(filepath);
  if (!name || !channel_url || channel_url->empty() || !update_url_allowed(channel_url)) return {};
  auto base = strict_https(channel_url);
  if (!base) return {};
  auto parts = core::http::urlsplit(*base);
  if (!parts) return {};
  std::string path = parts->path;
  static constexpr std::string_view kDatabase = "/installer_database.json";
  // Erases one character less than the constant, keeping the slash: "/ch/installer_database.json"
  // becomes "/ch/". The match is case-sensitive.
  if (path.ends_with(kDatabase)) path.erase(path.size() - (kDatabase.size() - 1));
  if (!path.ends_with("/")) path += "/";
  // Rebuilt from scheme, host and path only, so the channel's query and fragment are dropped. The
  // address gets the encoded name, the local file the plain one: "a%2Bb.msi" and "a+b.msi".
  return {parts->scheme + "://" + parts->netloc + path + percent_encode(*name), *name};
}

}  // namespace talvenor::update
