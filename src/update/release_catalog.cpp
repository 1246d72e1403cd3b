/*
 * Finds out what a release channel offers and brings its files in verified. channel_source turns a
 * channel name or address into a ChannelSource, whose database_url, file_url and installer give
 * the addresses and whose http_get gives the getter to use with them. fetch_json reads the
 * database, and download_verified streams a file to disk, keeping it only when its SHA-256
 * matches. Requests made without a getter of their own go through _http_get, which uses the
 * process-wide transport if set_transport installed one. Version comparison, the firmware line
 * check and the MSI signature check stand apart from this path, and failures along it mostly
 * surface as CatalogError.
 */
#include "update/release_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/bytes.h"
#include "core/logging.h"
#include "core/pkey.h"
#include "core/pytext.h"
#include "platform/program_data.h"
#include "settings/qdm_gate.h"
#include "update/firmware_source.h"
#include "update/private_download.h"
#include "update/security_keys.h"
#include "update/update_hosts.h"
#include "update/url_safety.h"

namespace talvenor::update {
namespace fs = std::filesystem;
namespace http = core::http;

namespace {

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.release_catalog"); }

std::string py_quoted(std::optional<std::string_view> v) {
  return v ? core::pytext::repr_str(*v) : std::string("None");
}

// Absent and blank text both come out empty, so callers need one test for "not given".
std::string text_of(std::optional<std::string_view> v) {
  return v ? std::string(core::pytext::strip(*v)) : std::string();
}

// One version piece as a number: digits with an optional minus sign and
// white space around; none otherwise. Saturates beyond 64 bits.
std::optional<std::int64_t> read_piece(std::string_view piece) {
  std::string_view t = core::pytext::strip(piece);
  bool neg = false;
  if (!t.empty() && t.front() == '-') {
    neg = true;
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before v * 10 + 9 could overflow. Once saturated, v stays above this limit, so further
    // digits leave it at the maximum, though a non-digit still rejects the piece.
    if (v > (INT64_MAX - 9) / 10) {
      v = INT64_MAX;
    } else {
      v = v * 10 + (c - '0');
    }
  }
  return neg ? -v : v;
}

std::string hex_of(const unsigned char* d, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

// Owns one OpenSSL digest context, hence no copying. hex() finalises the digest, so it is called
// once, after the last update().
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx, p, n) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, d, &n) != 1) throw std::runtime_error("SHA-256 final failed");
    return hex_of(d, n);
  }
};

std::mutex g_transport_mu;  // guards g_transport
// Shared and const: a request in progress holds its own reference, so replacing the transport does
// not destroy the getter it is running.
std::shared_ptr<const Getter> g_transport;

}  // namespace

// None also serves as the test for an unknown kind in channel_url_refusal and channel_source.
std::optional<std::string> database_name(std::string_view kind) {
  if (kind == KIND_BRIDGE) return std::string("firmware_database.json");
  if (kind == KIND_DURER) return std::string("installer_database.json");
  return std::nullopt;
}

// ---------------------------------------------------------------- versions

VersionKey version_key(std::optional<std::string_view> version) {
  // An absent version gives an empty key, whereas empty text still has one unreadable piece and
  // gives {-1}.
  VersionKey key;
  if (!version) return key;
  std::string_view t = core::pytext::strip(*version);
  std::size_t start = 0;
  while (true) {
    auto dot = t.find('.', start);
    std::string_view piece = t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Build metadata is cut from each piece: "1.0.692+x64" gives {1, 0, 692}.
    piece = piece.substr(0, piece.find('+'));
    if (piece.starts_with("$(")) {
      key.push_back(VERSION_PLACEHOLDER);
    } else if (auto n = read_piece(piece)) {
      key.push_back(*n);
    } else {
      // An unreadable piece ranks below zero, so "1.x" comes before "1" and "1.0".
      key.push_back(-1);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return key;
}

int compare_versions(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  VersionKey ka = version_key(a), kb = version_key(b);
  std::size_t n = std::max(ka.size(), kb.size());
  // Missing pieces count as zero, which makes "1.2" equal to "1.2.0". Pieces compare as numbers,
  // so "1.10" is newer than "1.9".
  ka.resize(n, 0);
  kb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (ka[i] != kb[i]) return ka[i] < kb[i] ? -1 : 1;
  }
  return 0;
}

std::optional<std::int64_t> firmware_line(std::optional<std::string_view> version) {
  VersionKey k = version_key(version);
  if (k.empty() || k[0] < 0 || k[0] == VERSION_PLACEHOLDER) return std::nullopt;
  return k[0];
}

// None means the firmware may be flashed as far as the line goes; otherwise the text is the reason
// to show. The bridge's own version is judged first, so an unknown current version refuses every
// target. From "1.9", a target of "1.12" passes and "2.0" is refused, and so is a step down to a
// lower line.
std::optional<std::string> firmware_line_refusal(std::optional<std::string_view> version,
                                                 std::optional<std::string_view> current) {
  auto target = firmware_line(version);
  auto line = firmware_line(current);
  if (!line) {
    std::string shown = current && !current->empty() ? std::string(*current) : std::string("none");
    return core::pytext::format(
        "The bridge does not report a firmware version (%s), so its firmware line cannot be checked. Not flashing.",
        shown);
  }
  if (!target) return py_quoted(version) + " is not a bridge firmware version.";
  if (*target != *line) {
    return core::pytext::format(
        "%s is on the %d.x firmware line and the bridge runs %s on the %d.x line. A bridge never changes firmware "
        "line: there is no way back. Not flashing.",
        std::string(version.value_or("None")), *target, std::string(*current), *line);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- channels

std::string normalize_channel(std::optional<std::string_view> channel) {
  // White space and case do not matter: " stable " is looked up as "STABLE". The returned spelling
  // is the one in CHANNELS, which channel_url puts into the path.
  std::string name = core::pytext::upper(text_of(channel));
  for (const auto& c : CHANNELS)
    if (c == name) return c;
  std::string all;
  for (const auto& c : CHANNELS) all += (all.empty() ? "" : ", ") + c;
  throw CatalogError("Unknown release channel " + py_quoted(channel) + ". Choose one of " + all + ".");
}

std::string channel_url(std::string_view kind, std::optional<std::string_view> channel, std::string_view base) {
  std::string folder;
  if (kind == KIND_BRIDGE) {
    folder = "Firmware";
  } else if (kind == KIND_DURER) {
    folder = "Durer";
  } else {
    throw CatalogError("Unknown release kind " + py_quoted(kind));
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Throws on an unknown channel, so only a listed name can end up in the address.
  std::string name = normalize_channel(channel);
  return std::string(base) + "/" + folder + "/" + name + "/";
}

std::string file_url(std::string_view channel_root, std::string_view relpath) {
  // The parts are joined as they are, so the root must end in a slash. Slashes in the relative
  // path stay unencoded and keep their meaning as folders.
  return std::string(channel_root) + percent_encode(relpath, "/");
}

// ---------------------------------------------------------------- getters

http::RequestOptions request_options(const GetRequest& request) {
  http::RequestOptions o;
  o.timeout = http::Seconds(request.timeout_sec);
  o.allow_redirects = request.allow_redirects;
  o.max_response_bytes = request.max_bytes;
  o.headers = request.headers;
  o.on_body = request.on_body;
  o.on_body_head = request.on_body_head;
  o.cancel = request.cancel;
  o.pace_floor = request.pace_floor;
  if (request.deadline) {
    // What is left of it (whole milliseconds): the hops of one fetch share it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - std::chrono::steady_clock::now());
    // A deadline already past is sent as 0.001 seconds, never as zero or a negative time; 1500 ms
    // left is sent as 1.5.
    o.deadline = http::Seconds(std::max<std::int64_t>(left.count(), 1) / 1000.0);
  }
  return o;
}

// An empty getter clears the override, and _http_get goes back to the real client.
void set_transport(Getter transport) {
  auto next = transport ? std::make_shared<const Getter>(std::move(transport)) : nullptr;
  std::lock_guard lock(g_transport_mu);
  g_transport = std::move(next);
}

http::Response _http_get(const std::string& url, const GetRequest& request) {
  std::shared_ptr<const Getter> t;
  {
    // Only the pointer is copied under the lock. The request runs after it is released, so a slow
    // fetch holds up neither other requests nor set_transport.
    std::lock_guard lock(g_transport_mu);
    t = g_transport;
  }
  if (t) return (*t)(url, request);
  return http::get(settings::transport_guard(), url, request_options(request));
}

// Wraps a getter so that the first address and each redirect target is checked against the hosts
// allowed for the kind before it is requested. An empty `raw` means _http_get, looked up at each
// hop.
Getter guarded_get(std::string kind, Getter raw) {
  return [kind = std::move(kind), raw = std::move(raw)](const std::string& url, const GetRequest& request) {
    std::string here = url;
    GetRequest hop = request;
    // The transport must hand redirects back; if it followed them itself, their targets would be
    // fetched unchecked.
    hop.allow_redirects = false;
    // The hops are one download: a slow one leaves the next no fresh window.
    if (hop.pace_floor && !hop.pace_floor->run) hop.pace_floor = http::shared_across_hops(*hop.pace_floor);
    // The limit counts redirects, so up to REDIRECT_LIMIT + 1 requests are made. If the last of
    // them redirects again, the loop ends and the error below is thrown.
    for (int i = 0; i <= REDIRECT_LIMIT; ++i) {
      if (!channel_url_allowed(kind, here)) {
        if (here == url) throw CatalogError(url + " is not on an allowed update host. Not fetching it.");
        throw CatalogError(url + " redirected to " + here +
                           ", which is not https on an allowed update host. Not following it.");
      }
      http::Response r = raw ? raw(here, hop) : _http_get(here, hop);
      // A getter may leave the status at 0, which is read as success; fetch_json and
      // download_verified do the same.
      int status = r.status_code == 0 ? 200 : r.status_code;
      if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return r;
      auto location = r.headers.get("Location");
      if (!location || location->empty()) throw CatalogError(here + " redirected with no address to go to.");
      here = http::urljoin(here, *location);
    }
    throw CatalogError(url + " redirected more than " + std::to_string(REDIRECT_LIMIT) +
                       " times. Not following it.");
  };
}

nlohmann::ordered_json fetch_json(const std::string& url, const Getter& get) {
  http::Response r;
  GetRequest request;
  request.max_bytes = DATABASE_MAX_BYTES;
  try {
    r = get ? get(url, request) : _http_get(url, request);
  } catch (const CatalogError&) {
    // A refusal from guarded_get already says what is wrong; the handler below would report it as
    // an unreachable server.
    throw;
  } catch (const std::exception& e) {
    throw CatalogError(core::pytext::format(
        "The release server could not be reached (%s). Check this machine's internet access.", std::string(e.what())));
  }
  int status = r.status_code == 0 ? 200 : r.status_code;
  // Has its own exception type, so a caller can tell an empty channel from a server in trouble.
  if (status == 403 || status == 404)
    throw NothingPublished(core::pytext::format("Nothing is published there (%s answered %d).", url, status));
  if (status != 200) throw CatalogError(core::pytext::format("The release server answered %d for %s.", status, url));
  try {
    return r.json();
  } catch (const std::exception& e) {
    throw CatalogError(core::pytext::format("The release database at %s is not readable JSON (%s).", url,
                                            std::string(e.what())));
  }
}

// ---------------------------------------------------------------- sources

bool channel_url_allowed(std::string_view kind, std::optional<std::string_view> url) {
  if (kind == KIND_BRIDGE) return firmware_url_allowed(url);
  if (kind == KIND_DURER) return update_url_allowed(url);
  // An unknown kind has no allowed hosts at all.
  return false;
}

// None means the address is acceptable. The checks run from the general to the particular, so the
// user reads the first cause that applies; the host list comes last, once the form of the address
// is known to be good.
std::optional<std::string> channel_url_refusal(std::string_view kind, std::optional<std::string_view> url) {
  std::string u = text_of(url);
  if (!database_name(kind)) return "Unknown release kind " + py_quoted(kind);
  if (u.empty()) return std::string("Enter the channel's address.");
  auto fixed = strict_https(u);
  // strict_https only says no, so the tests in this block work out which reason to give, with a
  // general message for what is left.
  if (!fixed) {
    std::string l = core::pytext::lower(u);
    if (l.starts_with("http://"))
      return std::string("The channel must use https://, not http://: an update channel decides what this PC installs.");
    if (!l.starts_with("https://")) return std::string("Enter the channel's full address, starting with https://.");
    if (u.find('@') != std::string::npos) return std::string("A channel address cannot carry a user name or password.");
    return u +
           " is not a plain https address (it has a space, a backslash, a character outside ASCII or a malformed port).";
  }
  auto parts = http::urlsplit(u);
  // The search for '#' also catches an address ending in a bare "#", where the parsed fragment is
  // empty.
  if (!parts || !parts->fragment.empty() || u.find('#') != std::string::npos)
    return std::string("A channel address cannot have a #fragment.");
  // Every segment is looked at, the last one included: "/a/../b/" is refused at its third piece,
  // after the empty one before the first slash and "a".
  std::string_view path = parts->path;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return std::string("A channel address cannot contain . or .. folders.");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (channel_url_allowed(kind, *fixed)) return std::nullopt;
  std::string host = host_of(*fixed);
  std::string server = host_of(RELEASE_BASE);
  if (kind == KIND_DURER) {
    return host + " is not an allowed agent update host. A channel must be on " + server +
           ", on a host a local administrator listed in DurerUpdateHosts, or be this PC's QDM release proxy "
           "(.../release/durer/...).";
  }
  return host + " is not an allowed bridge firmware host. A channel must be on " + server +
         " or on a host a local administrator listed in FirmwareHosts.";
}

bool is_channel_url(std::optional<std::string_view> channel) {
  std::string l = core::pytext::lower(text_of(channel));
  return l.starts_with("https://") || l.starts_with("http://");
}

std::string ChannelSource::host() const {
  auto p = http::urlsplit(root);
  return p && p->hostname ? *p->hostname : std::string();
}

std::string ChannelSource::database_url() const {
  std::string out = root + database_name(kind).value_or("");
  if (!query.empty()) out += "?" + query;
  return out;
}

// A named channel joins the path to its root without further checks. A custom agent channel goes
// through installer(), which takes a bare name or a full address on an allowed host. A custom
// bridge channel accepts a relative path that plain_relpath admits and that stays below the root.
std::string ChannelSource::file_url(std::string_view relpath) const {
  if (!custom) return update::file_url(root, relpath);
  if (kind == KIND_DURER) return installer(relpath).first;
  std::string rel;
  try {
    rel = plain_relpath(relpath);
  } catch (const UntrustedFirmwareSource& e) {
    throw CatalogError(std::string("The channel's database is refused: ") + e.what() + ".");
  }
  std::string url = update::file_url(root, rel);
  // Checked again on the finished address, because this is what will be fetched.
  if (!url.starts_with(root) || !channel_url_allowed(kind, url))
    throw CatalogError("The channel's database names " + py_quoted(relpath) +
                       ", which leaves the channel. Not downloading it.");
  return url;
}

std::pair<std::string, std::string> ChannelSource::installer(std::string_view relpath) const {
  // Returns the address to fetch and the local file name as a pair, for named and custom channels
  // alike. The relative path comes from the database, so a missing address or a name that is not
  // bare is an error here, not an empty result.
  auto [url, name] = installer_source(relpath, root);
  if (!url || !name || url->empty() || name->empty() || bare_name(*name) != name) {
    throw CatalogError("The channel's database names " + py_quoted(relpath) +
                       ", which is not a plain file name on an allowed update host. Not downloading it.");
  }
  return {*url, *name};
}

Getter ChannelSource::http_get() const {
  // A custom channel has each hop checked by guarded_get. A named channel uses _http_get directly,
  // with the redirect setting of the request.
  if (custom) return guarded_get(kind);
  return [](const std::string& url, const GetRequest& request) { return _http_get(url, request); };
}

// Takes either a channel name or an address. The root of the result ends in a slash, which
// file_url and database_url rely on.
ChannelSource channel_source(std::string_view kind, std::optional<std::string_view> channel,
                             std::optional<std::string_view> url, std::string_view base) {
  auto dbname = database_name(kind);
  if (!dbname) throw CatalogError("Unknown release kind " + py_quoted(kind));
  std::string u = text_of(url);
  if (u.empty()) {
    std::string name = normalize_channel(channel);
    return ChannelSource{std::string(kind), name, channel_url(kind, name, base), "", false};
  }
  if (!text_of(channel).empty()) throw CatalogError("Name a channel or give a channel address, not both.");
  if (auto refusal = channel_url_refusal(kind, u)) throw CatalogError(*refusal);
  // Both steps have succeeded inside channel_url_refusal already, so the values are present here.
  auto parts = http::urlsplit(*strict_https(u));
  std::string path = parts->path.empty() ? std::string("/") : parts->path;
  std::string tail = "/" + *dbname;
  // Accepts the address of the database itself in place of its folder. The slash stays:
  // "/ch/installer_database.json" becomes "/ch/".
  if (path.ends_with(tail)) path.erase(path.size() - dbname->size());
  if (!path.ends_with("/")) path += "/";
  std::string root = "https://" + parts->netloc + path;
  // The root was rebuilt from its parts and may differ from the address checked above, so it has
  // to pass on its own.
  if (!channel_url_allowed(kind, root)) throw CatalogError(root + " is not an allowed channel folder.");
  // The address of a standard channel becomes that named channel. With a query it stays custom,
  // since a named source has no query to send.
  if (parts->query.empty()) {
    for (const auto& c : CHANNELS) {
      if (root == channel_url(kind, c, base)) return ChannelSource{std::string(kind), c, root, "", false};
    }
  }
  std::string name = parts->query.empty() ? root : root + "?" + parts->query;
  return ChannelSource{std::string(kind), name, root, parts->query, true};
}

// ---------------------------------------------------------------- downloads

std::string sha256_of(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw fs::filesystem_error("cannot open file", path, std::error_code(errno, std::generic_category()));
  // Closes the descriptor on every way out, including the exceptions below. It holds the address
  // of `fd`, so `fd` must not change or go out of scope first.
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  Sha256 sha;
  std::vector<unsigned char> buf(HASH_BLOCK_BYTES);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("cannot read file", path, std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

// pread with its own offset hashes from the first byte and leaves the descriptor's position alone.
// The descriptor must be seekable, and it stays open for the caller.
std::string sha256_of_fd(int fd) {
  Sha256 sha;
  std::vector<unsigned char> buf(HASH_BLOCK_BYTES);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read file");
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return sha.hex();
}

bool verify_msi_signature(std::optional<std::string_view> sha256_hex, std::optional<std::string_view> signature_b64,
                          std::optional<std::string_view> public_key_pem) {
  // A missing digest or signature counts as a failed check. Bad input and failures thrown as
  // standard exceptions return false as well, with the reason only in the debug log.
  if (!sha256_hex || sha256_hex->empty() || !signature_b64 || signature_b64->empty()) return false;
  std::string failure;
  try {
    const auto key = core::pkey::load_public_pem(public_key_pem.value_or(MSI_UPDATE_PUBLIC_KEY_PEM));
    if (key.type() != core::pkey::KeyType::kEc) {
      failure = "not an EC key: " + key.type_name();
    } else if (auto sig = core::base64_decode_lenient(*signature_b64); !sig.bytes) {
      failure = sig.reason;
    } else {
      // The signature covers the 32 digest bytes, not their hex text, so 64 digits are decoded
      // first. No file is read here: the caller has to make sure the digest is that of the file it
      // will install.
      const std::string digest = core::pytext::bytes_fromhex(*sha256_hex);
      if (digest.size() != 32) {
        failure = "the digest is " + std::to_string(digest.size()) + " bytes, not 32";
      } else if (core::pkey::verify_prehashed(key, digest, *sig.bytes)) {
        return true;
      } else {
        failure = "the signature does not match";
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log().debug("release_catalog: signature check failed: %s", failure);
  return false;
}

// A file that is not there is no error, and a failed removal is ignored.
void _remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Returns `dest` only when its content has the wanted SHA-256, either because it was there already
// or after a download into a ".part" file beside it. Each failure from the request onwards removes
// the partial file. An empty getter means _http_get, and an empty progress callback is allowed.
fs::path download_verified(const std::string& url, const fs::path& dest, std::optional<std::string_view> sha256_hex,
                           std::optional<std::uint64_t> size, const Progress& progress, const Getter& get) {
  // Lower case, because sha256_of and hex_of write lower-case digits and the digests are compared
  // as text.
  std::string wanted = core::pytext::lower(sha256_hex.value_or(""));
  if (wanted.empty())
    throw CatalogError("The release database gives no SHA-256 for " + url + ", so it cannot be verified.");
  // absolute() gives a bare file name a parent folder to create.
  fs::create_directories(fs::absolute(dest).parent_path());
  {
    std::error_code ec;
    if (fs::exists(dest, ec)) {
      try {
        // A matching copy is used without any request, and progress is reported once as complete.
        if (sha256_of(dest) == wanted) {
          if (progress) {
            auto n = static_cast<std::uint64_t>(fs::file_size(dest));
            progress(n, n);
          }
          return dest;
        }
      } catch (const fs::filesystem_error&) {
        // An unreadable old copy is simply downloaded again.
      }
    }
  }
  fs::path part = dest;
  part += ".part";
  // A stated size bounds the read; otherwise the general download bound.
  const std::uint64_t bound = size ? std::min<std::uint64_t>(*size, DOWNLOAD_MAX_BYTES) : DOWNLOAD_MAX_BYTES;
  GetRequest request;
  request.max_bytes = static_cast<std::size_t>(bound);
  std::optional<std::uint64_t> total = size;
  // The body goes to a file of our own as it arrives, hashed on the way: it
  // is never held whole in memory. A link or stale file in its place goes.
  _remove_quietly(part);
  // O_EXCL makes the open fail if something took the name after the removal, and O_NOFOLLOW
  // refuses a link, so the bytes go to a new file readable only by its owner.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw CatalogError(core::pytext::format("Download interrupted: %s (cannot open %s: %s)", url, part.string(),
                                            std::string(std::strerror(errno))));
  }
  struct Closer {
    int fd;
    ~Closer() {
      // -1 marks a descriptor already closed, so the explicit close further down is not repeated.
      if (fd >= 0) ::close(fd);
    }
  } fd_guard{fd};
  Sha256 sha;
  std::uint64_t done = 0;
  bool streamed = false;
  // Writes a piece of the body, hashes it and reports progress, in steps of at most DOWNLOAD_CHUNK
  // bytes.
  auto take = [&](std::string_view body) {
    for (std::size_t off = 0; off < body.size(); off += DOWNLOAD_CHUNK) {
      const std::size_t n = std::min(DOWNLOAD_CHUNK, body.size() - off);
      // `done` never exceeds `bound`, so the subtraction cannot wrap. With a bound of 10 and 8
      // bytes written, a chunk of 3 is refused before any of it reaches the file.
      if (n > bound - done) throw std::length_error("more than " + std::to_string(bound) + " bytes");
      // write may take only part of the data, so the loop goes on from where it stopped.
      for (std::size_t w = 0; w < n;) {
        const ssize_t k = ::write(fd, body.data() + off + w, n - w);
        if (k < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error("cannot write " + part.string() + ": " + std::strerror(errno));
        }
        w += static_cast<std::size_t>(k);
      }
      sha.update(body.data() + off, n);
      done += n;
      if (progress) progress(done, total);
    }
  };
  // What the body callback threw is the download's failure, not the server's.
  std::exception_ptr body_error;
  request.on_body_head = [&](int, const http::Headers& headers) {
    // A size stated by the database wins over the server's header. The total feeds only the
    // progress callback; the read limit was fixed before the request.
    if (total) return;
    if (auto cl = headers.get("Content-Length")) {
      if (auto n = core::pytext::parse_int(*cl); n && *n >= 0) total = static_cast<std::uint64_t>(*n);
    }
  };
  request.on_body = [&](std::string_view chunk) {
    streamed = true;
    try {
      take(chunk);
    } catch (...) {
      // Kept aside because the transport may turn what is thrown here into an error of its own.
      // The handler after the request prefers this one.
      body_error = std::current_exception();
      throw;
    }
  };
  http::Response r;
  try {
    r = get ? get(url, request) : _http_get(url, request);
  } catch (const std::exception& e) {
    _remove_quietly(part);
    if (body_error) {
      try {
        std::rethrow_exception(body_error);
      } catch (const std::exception& cause) {
        throw CatalogError(core::pytext::format("Download interrupted: %s (%s)", url, std::string(cause.what())));
      }
    }
    // Thrown on unchanged, so the reason guarded_get gave for refusing an address is not wrapped
    // in a second message.
    if (dynamic_cast<const CatalogError*>(&e)) throw;
    throw CatalogError(core::pytext::format("Download failed: %s (%s)", url, std::string(e.what())));
  }
  int status = r.status_code == 0 ? 200 : r.status_code;
  if (status != 200) {
    // The body of an error answer may already have been streamed into the partial file.
    _remove_quietly(part);
    throw CatalogError(core::pytext::format("Download failed: the server answered %d for %s.", status, url));
  }
  // Covers getters that never call on_body_head, so that progress has a total before the body is
  // taken below.
  if (!total) {
    if (auto cl = r.headers.get("Content-Length")) {
      if (auto n = core::pytext::parse_int(*cl); n && *n >= 0) total = static_cast<std::uint64_t>(*n);
    }
  }
  std::string digest;
  try {
    // A getter that does not stream hands the whole body back instead.
    if (!streamed) take(r.content);
    // The guard gives up the descriptor before the close, so it is closed once even if this
    // throws. The result matters because a delayed write error can surface only here.
    const int closing = std::exchange(fd_guard.fd, -1);
    if (::close(closing) != 0) throw std::runtime_error("cannot write " + part.string() + ": " + std::strerror(errno));
    digest = sha.hex();
  } catch (const std::exception& e) {
    _remove_quietly(part);
    throw CatalogError(core::pytext::format("Download interrupted: %s (%s)", url, std::string(e.what())));
  }
  if (digest != wanted) {
    _remove_quietly(part);
    throw CatalogError(core::pytext::format(
        "The downloaded file does not match the release database (SHA-256 %s..., expected %s...). It was deleted.",
        digest.substr(0, 12), wanted.substr(0, 12)));
  }
  // Until this point an older file at `dest` was left alone. The partial file is in the same
  // folder, so the rename moves a complete, verified file into place without copying.
  _remove_quietly(dest);
  fs::rename(part, dest);
  return dest;
}

fs::path ensure_private_dir(const fs::path& path) {
  fs::create_directories(path);
  // Work on the folder itself, never on what a link in its place points to.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    // Only root hands the folder over to root; another account leaves the owner as it is. The mode
    // is set only if this worked, and the first error is kept, since close may change errno.
    if (::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) err = errno;
    if (err == 0 && ::fchmod(fd, 0700) != 0) err = errno;
    ::close(fd);
  }
  if (err != 0) {
    log().warning("release_catalog: could not restrict %s", path.string());
    // Thrown as well as logged, so private_base does not return a folder that could not be
    // restricted.
    throw fs::filesystem_error("could not restrict folder", path, std::error_code(err, std::generic_category()));
  }
  return path;
}

fs::path cache_dir(std::initializer_list<std::string_view> parts) {
  fs::path p = platform::program_data_dir();
  // The parts are only joined here; private_base creates and checks the folder it gets from this.
  for (auto part : parts) p /= part;
  return p;
}

}  // namespace talvenor::update
