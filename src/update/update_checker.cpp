// UpdateChecker: construction, the signing key, the installer database and
// version texts.
#include "update/update_checker.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/pytext.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"
#include "settings/qdm_gate.h"
#include "update/release_catalog.h"
#include "update/update_checker_text.h"

namespace talvenor::update {

namespace fs = std::filesystem;
namespace http = core::http;
using nlohmann::ordered_json;

MissingPublicKey::MissingPublicKey()
    : std::runtime_error(
          "MSI signature verification requires a public key; no public_key_pem/public_key_path was supplied to "
          "UpdateChecker.") {}

std::string value_text(const ordered_json& value) { return core::pytext::str(core::pytext::PyValue(value)); }

namespace checker_text {

void say(std::string_view line) { platform::print_stdout(line); }

// Writes an error as Python's OSError prints: ENOENT on /tmp/x gives "[Errno 2] No such file or
// directory: '/tmp/x'". An empty path leaves out the colon and the path.
std::string os_error(int err, const fs::path& path) {
  std::string out = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) out += ": " + core::pytext::repr_str(path.string());
  return out;
}

// Only codes of the generic and system categories are errno values, so an error of another
// category keeps its own text. Of an operation on two paths, such as a rename, the message names
// the first alone.
std::string fs_error(const fs::filesystem_error& e) {
  if (e.code().category() == std::generic_category() || e.code().category() == std::system_category())
    return os_error(e.code().value(), e.path1());
  return e.what();
}

std::string error_text(const std::exception& e) {
  if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) return fs_error(*f);
  return e.what();
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is copied before the next call can change it. The stream is not bound to set it, and a
    // code of zero would read as success, so zero becomes ENOENT.
    int err = errno;
    throw fs::filesystem_error("open", path, std::error_code(err ? err : ENOENT, std::generic_category()));
  }
  std::ostringstream buf;
  // An empty file sets the fail bit on buf, not on in, so it comes back as an empty text rather
  // than an error.
  buf << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("read", path, std::error_code(EIO, std::generic_category()));
  return buf.str();
}

}  // namespace checker_text

using checker_text::error_text;
using checker_text::say;

// The steps build on each other: the ledger path is settled first, its folder is made, and only
// then is the ledger read. Failures of the loads and of the folders are printed, not thrown, so a
// checker can exist without a key, a database or a saved ledger.
UpdateChecker::UpdateChecker(UpdateCheckerOptions options)
    : database_url(options.database_url),
      cache_dir(options.cache_dir),
      max_install_attempts(options.max_install_attempts),
      attempt_expiry_hours(options.attempt_expiry_hours),
      clock_(options.clock ? options.clock : &core::system_clock()),
      http_get_(std::move(options.http_get)),
      timeout_sec_(options.timeout_sec) {
  if (cache_dir && cache_dir->empty()) cache_dir.reset();
  if (options.install_attempts_file && !options.install_attempts_file->empty()) {
    install_attempts_file = *options.install_attempts_file;
  } else if (cache_dir) {
    install_attempts_file = (fs::path(*cache_dir) / DEFAULT_ATTEMPTS_FILE_NAME).string();
  } else {
    install_attempts_file = (platform::program_data_dir() / DEFAULT_ATTEMPTS_FILE_NAME).string();
  }
  say("Using install attempts file: " + install_attempts_file);

  if (cache_dir) {
    std::error_code ec;
    if (!fs::is_directory(*cache_dir, ec)) {
      try {
        fs::create_directories(*cache_dir);
        say("Created cache directory: " + *cache_dir);
      } catch (const fs::filesystem_error& e) {
        say("Warning: Could not create cache directory " + *cache_dir + ": " + checker_text::fs_error(e));
        cache_dir.reset();
      }
    }
  }

  const fs::path folder = fs::path(install_attempts_file).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      try {
        fs::create_directories(folder);
        say("Created directory for install attempts file: " + folder.string());
      } catch (const fs::filesystem_error& e) {
        say("Warning: Could not create directory for install attempts file " + folder.string() + ": " +
            checker_text::fs_error(e));
      }
    }
  }

  load_install_attempts();

  // The text wins over the path. When the text does not load, the path is not tried and the
  // checker stays without a key.
  if (options.public_key_pem && !options.public_key_pem->empty()) {
    load_public_key_from_string(*options.public_key_pem);
  } else if (options.public_key_path && !options.public_key_path->empty()) {
    load_public_key(*options.public_key_path);
  }

  if (options.database_path && !options.database_path->empty()) {
    load_database_from_file(*options.database_path);
  } else if (database_url && !database_url->empty()) {
    const std::string url = *database_url;
    load_database_from_url(url);
  }
}

double UpdateChecker::now() const { return clock_->time(); }

http::Response UpdateChecker::get(const std::string& url, const http::RequestOptions& options) const {
  // A transport given in the options replaces the HTTP client and with it the transport guard.
  if (http_get_) return http_get_(url, options);
  return http::get(settings::transport_guard(), url, options);
}

// The key member is assigned only when both the read and the PEM parse succeed, so a failed call
// leaves an earlier key in use.
bool UpdateChecker::load_public_key(const std::string& key_path) {
  try {
    const std::string pem = checker_text::read_whole(key_path);
    public_key = core::pkey::load_public_pem(pem);
    say("Public key loaded from " + key_path);
    return true;
  } catch (const std::exception& e) {
    say("Error loading public key: " + error_text(e));
    return false;
  }
}

bool UpdateChecker::load_public_key_from_string(std::string_view pem_string) {
  const std::string pem(pem_string);
  say("Loading public key from string: " + pem);
  try {
    public_key = core::pkey::load_public_pem(pem);
  } catch (const std::exception& e) {
    say(std::string("Error loading public key from string: ") + e.what());
    say("PEM data (first 100 chars): " + pem.substr(0, 100));
    return false;
  }
  // The key is already stored here, so a failure to print it is reported without turning the
  // result into false.
  try {
    say("Loaded public key: " + core::pkey::public_pem(public_key));
  } catch (const std::exception& e) {
    say(std::string("Could not print loaded public key: ") + e.what());
  }
  say("Public key loaded from string");
  return true;
}

bool UpdateChecker::load_database_from_file(const std::string& file_path) {
  try {
    const std::string text = checker_text::read_whole(file_path);
    core::json::ParseOptions po;
    po.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
    auto parsed = core::json::parse(text, po);
    if (!parsed) throw std::runtime_error(parsed.error);
    database = std::move(*parsed.value);
    say("Database loaded from " + file_path);
    return true;
  } catch (const std::exception& e) {
    say("Error loading database from file: " + error_text(e));
    return false;
  }
}

bool UpdateChecker::load_database_from_url(const std::string& given) {
  std::string url = given;
  if (!url.ends_with(INSTALLER_DATABASE_NAME)) {
    if (!url.ends_with('/')) url += '/';
    url += INSTALLER_DATABASE_NAME;
    say("Adjusted URL to: " + url);
  }
  say("Attempting to download database from: " + url);
  http::Response r;
  try {
    http::RequestOptions o;
    o.timeout = http::Seconds(timeout_sec_);
    o.allow_redirects = true;
    o.max_response_bytes = DATABASE_MAX_BYTES;
    r = get(url, o);
  } catch (const http::ConnectionError& e) {
    say("URL Error loading database from " + url + ": " + e.what());
    return false;
  } catch (const http::Timeout& e) {
    say("URL Error loading database from " + url + ": " + e.what());
    return false;
  } catch (const std::exception& e) {
    say("Error loading database from URL " + url + ": " + e.what());
    return false;
  }
  if (r.status_code >= 400) {
    say("HTTP Error loading database from " + url + ": " + std::to_string(r.status_code) + " " + r.reason);
    return false;
  }
  // This comes before the parse because the excerpt below steps over characters by their lead and
  // continuation bytes and needs valid UTF-8.
  if (!platform::is_valid_utf8(r.content)) {
    say("Error loading database from URL " + url + ": 'utf-8' codec can't decode the response body");
    return false;
  }
  auto parsed = core::json::parse(r.content);
  if (!parsed) {
    say("Error parsing JSON from " + url + ": " + parsed.error);
    // The first 100 characters, not bytes: the body is valid UTF-8 here.
    std::size_t end = 0;
    // Each round takes one lead byte and then its continuation bytes, those of the form 10xxxxxx.
    // The bytes C3 A9 count as one character, so the cut never falls inside one.
    for (int n = 0; end < r.content.size() && n < 100; ++n) {
      ++end;
      while (end < r.content.size() && (static_cast<unsigned char>(r.content[end]) & 0xC0) == 0x80) ++end;
    }
    say("First 100 characters of response: " + r.content.substr(0, end) + "...");
    return false;
  }
  database = std::move(*parsed.value);
  say("Database loaded successfully from " + url);
  // Stored only on success and with the file name added, so get_base_url works from the address
  // this database was requested from.
  database_url = url;
  return true;
}

// Gives the folder of the database address, with scheme and host kept and the query dropped: a
// path of /a/b/installer_database.json gives /a/b/ after the host. The answer is none when there
// is no address or it does not split.
std::optional<std::string> UpdateChecker::get_base_url() const {
  if (!database_url || database_url->empty()) return std::nullopt;
  const auto parts = http::urlsplit(*database_url);
  if (!parts) return std::nullopt;
  std::string path = parts->path;
  const auto semi = path.find(';', path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  if (semi != std::string::npos) path.erase(semi);
  const auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  if (!dir.starts_with('/')) dir.insert(dir.begin(), '/');
  return parts->scheme + "://" + parts->netloc + dir;
}

// Takes one part per round up to the next dot: "1.2.10" gives {1, 2, 10}, so 10 ranks above 9 as a
// number. One bad part refuses the whole text.
std::optional<VersionTuple> parse_version_parts(std::string_view version_str) {
  VersionTuple out;
  std::string_view rest = version_str;
  while (true) {
    const auto dot = rest.find('.');
    const auto n = core::pytext::parse_int(rest.substr(0, dot));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) break;
    // After a trailing dot the rest is empty and the loop runs once more, so "1.2." is refused for
    // its empty last part.
    rest.remove_prefix(dot + 1);
  }
  return out;
}

// Missing and empty texts give zeros silently, an unreadable one gives zeros with a warning.
// Vectors compare element by element and a shorter prefix ranks lower: {1, 2} is below {1, 2, 0}.
VersionTuple UpdateChecker::_parse_version(std::optional<std::string_view> version_str) const {
  if (!version_str || version_str->empty()) return {0, 0, 0};
  if (auto parts = parse_version_parts(*version_str)) return *parts;
  say("Warning: Could not parse version string '" + std::string(*version_str) + "'");
  return {0, 0, 0};
}

}  // namespace talvenor::update
