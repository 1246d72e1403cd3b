// Release catalog: release kinds and channels, version ordering, channel
// sources, the guarded fetch and verified downloads.
//
// Every refusal or failure meant for a user is a CatalogError whose text is
// shown unchanged. Everything here runs on the caller's thread and keeps no
// state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"

namespace talvenor::update {

class CatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The release server answered 403 or 404.
class NothingPublished : public CatalogError {
 public:
  using CatalogError::CatalogError;
};

inline constexpr std::string_view KIND_DURER = "durer";
inline constexpr std::string_view KIND_BRIDGE = "bridge";
inline const std::vector<std::string> CHANNELS = {"STABLE", "BETA", "ALPHA", "DEV"};
inline constexpr std::string_view RELEASE_BASE = "https://releases.talvenor.invalid";

inline constexpr double HTTP_TIMEOUT_SEC = 20.0;
inline constexpr int REDIRECT_LIMIT = 5;
inline constexpr std::size_t DOWNLOAD_CHUNK = 65536;
inline constexpr std::size_t HASH_BLOCK_BYTES = 1048576;
// Upper bound of a channel database document.
inline constexpr std::size_t DATABASE_MAX_BYTES = 8u * 1024u * 1024u;
// Upper bound of the rows of a firmware database: eight megabytes of empty
// rows would otherwise make millions of records, kept as long as the list is.
inline constexpr std::size_t FIRMWARE_DATABASE_MAX_ROWS = 10000;
// Upper bound of a download whose size nobody states.
inline constexpr std::size_t DOWNLOAD_MAX_BYTES = 256u * 1024u * 1024u;

// Database file name of a release kind; none for an unknown kind.
std::optional<std::string> database_name(std::string_view kind);

// ---------------------------------------------------------------- versions

using VersionKey = std::vector<std::int64_t>;
inline constexpr std::int64_t VERSION_PLACEHOLDER = 999999;

VersionKey version_key(std::optional<std::string_view> version);
int compare_versions(std::optional<std::string_view> a, std::optional<std::string_view> b);
std::optional<std::int64_t> firmware_line(std::optional<std::string_view> version);
std::optional<std::string> firmware_line_refusal(std::optional<std::string_view> version,
                                                 std::optional<std::string_view> current);

// ---------------------------------------------------------------- channels

std::string normalize_channel(std::optional<std::string_view> channel);
std::string channel_url(std::string_view kind, std::optional<std::string_view> channel,
                        std::string_view base = RELEASE_BASE);
// channel_root followed by relpath percent-encoded ("/" kept).
std::string file_url(std::string_view channel_root, std::string_view relpath);

// ---------------------------------------------------------------- getters

struct GetRequest {
  double timeout_sec = HTTP_TIMEOUT_SEC;
  bool allow_redirects = true;
  // Longest body accepted; a longer one fails the request.
  std::size_t max_bytes = DOWNLOAD_MAX_BYTES;
  // Extra request header fields.
  core::http::Headers headers;
  // Streams a 2xx answer's body (see core::http::RequestOptions).
  std::function<void(std::string_view chunk)> on_body;
  std::function<void(int status, const core::http::Headers& headers)> on_body_head;
  // A stop requested here abandons the request (core::http::Cancelled).
  std::stop_token cancel;
  // When the whole fetch, every hop, must be done (core::http::Timeout after
  // it); none: no overall bound, only the stall bound of `timeout_sec`.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A floor on the pace of the fetch, its hops together (core::http::TooSlow
  // under it); none: no floor.
  std::optional<core::http::PaceFloor> pace_floor;
};
// The HTTP client's options for `request`: every field it carries.
core::http::RequestOptions request_options(const GetRequest& request);
// One HTTP GET. The client's errors propagate.
using Getter = std::function<core::http::Response(const std::string& url, const GetRequest& request)>;

// The plain getter: one GET through the HTTP client with the process's
// transport guard (or the transport set below).
core::http::Response _http_get(const std::string& url, const GetRequest& request = {});
// Replaces what _http_get sends its requests through (empty: the HTTP
// client with the process's transport guard). For tests and for callers
// that bring their own trust.
void set_transport(Getter transport);

// A getter that fetches only addresses allowed for `kind` and follows
// redirects itself (at most REDIRECT_LIMIT), checking every hop. `raw`
// defaults to _http_get.
Getter guarded_get(std::string kind, Getter raw = {});

nlohmann::ordered_json fetch_json(const std::string& url, const Getter& get = {});

// ---------------------------------------------------------------- sources

bool channel_url_allowed(std::string_view kind, std::optional<std::string_view> url);
std::optional<std::string> channel_url_refusal(std::string_view kind,
                                               std::optional<std::string_view> url);
bool is_channel_url(std::optional<std::string_view> channel);

struct ChannelSource {
  std::string kind;
  std::string name;
  std::string root;
  std::string query;
  bool custom = false;

  bool operator==(const ChannelSource&) const = default;
  std::string host() const;
  std::string database_url() const;
  std::string file_url(std::string_view relpath) const;
  // (download address, bare file name) of an installer the agent database
  // names: a bare name inside this folder, or an https address on an allowed
  // update host. CatalogError otherwise.
  std::pair<std::string, std::string> installer(std::string_view relpath) const;
  // Guarded getter for a custom source, the plain getter otherwise.
  Getter http_get() const;
};

ChannelSource channel_source(std::string_view kind, std::optional<std::string_view> channel = {},
                             std::optional<std::string_view> url = {},
                             std::string_view base = RELEASE_BASE);

// ---------------------------------------------------------------- listings

// The integer a database value holds (numbers truncated toward zero, true
// and false as 1 and 0, decimal text with sign and white space), or none.
std::optional<std::int64_t> _int_or_none(const nlohmann::ordered_json& value);

// One row per firmware version of a firmware_database.json, newest first.
// CatalogError when `entries` is not an array.
nlohmann::ordered_json bridge_releases(const nlohmann::ordered_json& entries,
                                       const nlohmann::ordered_json& hw_version = nullptr);
// One row per installer of an installer_database.json for `arch` (rows
// without "arch" match every architecture), newest first.
nlohmann::ordered_json durer_releases(const nlohmann::ordered_json& entries, std::string_view arch = "x64");

// {"channel_url": name, "custom": true} for a custom source, else {}.
nlohmann::ordered_json _by_url(const ChannelSource& source);

struct ListingRequest {
  nlohmann::ordered_json hw_version;  // bridge listings only; echoed as given
  std::string base = std::string(RELEASE_BASE);
  Getter get;                          // empty: the plain getter
  std::optional<std::string> url;      // a custom channel address
};
nlohmann::ordered_json list_bridge_releases(std::optional<std::string_view> channel,
                                            const ListingRequest& request = {});
nlohmann::ordered_json list_durer_releases(std::optional<std::string_view> channel,
                                           const ListingRequest& request = {});

// ---------------------------------------------------------------- downloads

// True when `signature_b64` (DER ECDSA, base64, line breaks allowed) signs the
// 32 bytes that `sha256_hex` stands for under the P-256 key in
// `public_key_pem` (none: MSI_UPDATE_PUBLIC_KEY_PEM). Never throws.
bool verify_msi_signature(std::optional<std::string_view> sha256_hex, std::optional<std::string_view> signature_b64,
                          std::optional<std::string_view> public_key_pem = std::nullopt);

using Progress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Lower-case hex SHA-256 of a file, read in 1 MiB blocks. Throws
// std::filesystem::filesystem_error.
std::string sha256_of(const std::filesystem::path& path);
// The same of an open file, read from its start (pread: the offset stays).
std::string sha256_of_fd(int fd);

std::filesystem::path download_verified(const std::string& url, const std::filesystem::path& dest,
                                        std::optional<std::string_view> sha256_hex,
                                        std::optional<std::uint64_t> size = {},
                                        const Progress& progress = {}, const Getter& get = {});

void _remove_quietly(const std::filesystem::path& path);

// Creates the folder (and parents) and makes it private: owned by root when
// we run as root, mode 0700. Returns the path.
std::filesystem::path ensure_private_dir(const std::filesystem::path& path);

// The agent's program-data folder joined with the parts; creates nothing.
std::filesystem::path cache_dir(std::initializer_list<std::string_view> parts = {});

}  // namespace talvenor::update
