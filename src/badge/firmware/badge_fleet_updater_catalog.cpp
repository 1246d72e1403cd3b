// Firmware version order and the release channel's firmware catalog with its
// package cache.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "badge/firmware/badge_fleet_updater.h"
#include "core/json.h"
#include "core/pytext.h"
#include "core/bytes.h"
#include "settings/qdm_gate.h"
#include "update/release_catalog.h"
#include "update/url_safety.h"

namespace talvenor::badge {

namespace fs = std::filesystem;

const std::string RELEASE_BASE = std::string(update::RELEASE_BASE) + "/Firmware";

VersionKey version_key(std::optional<std::string_view> v) {
  VersionKey key;
  const std::string_view text = v.value_or(std::string_view{});
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '.' && text[end] != '+') ++end;
    const auto n = core::pytext::parse_int(text.substr(start, end - start));
    if (!n) break;
    key.push_back(*n);
    start = end + 1;
  }
  return key;
}

bool is_dev_version(std::optional<std::string_view> v) {
  const VersionKey key = version_key(v);
  return !key.empty() && key.back() == 0;
}

std::string _sha256(const std::string& path) { return update::sha256_of(path); }

namespace {

using Row = FirmwareCatalog::Row;

// Python's int() of a JSON value; a value it refuses is an error.
std::int64_t hw_int(const Row& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::out_of_range("hw_version out of range");
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw std::overflow_error("cannot convert float infinity or NaN hw_version to integer");
    const double t = std::trunc(d);
    if (!(t >= -9.2e18 && t <= 9.2e18)) throw std::out_of_range("hw_version out of range");
    return static_cast<std::int64_t>(t);
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (auto n = core::pytext::parse_int(s)) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: " + core::pytext::repr_str(s));
  }
  throw std::invalid_argument(std::string("int() argument must be a string or a number, not '") +
                              std::string(core::json::python_type_name(value)) + "'");
}

// A row's field, as Python's dict.get (a row that is not an object fails).
const Row* field(const Row& row, std::string_view key) {
  if (!row.is_object()) {
    throw std::invalid_argument(std::string("firmware row is not an object: '") +
                                std::string(core::json::python_type_name(row)) + "'");
  }
  const Row* v = core::json::member(row, key);
  return v;
}

bool is_set(const Row& row, std::string_view key) {
  const Row* v = field(row, key);
  return v != nullptr && core::json::truthy(*v);
}

bool version_is(const Row& row, std::string_view version) {
  const Row* v = field(row, "app_version");
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == version;
}

// The row's hardware version, none when absent or null.
std::optional<std::int64_t> row_hw(const Row& row) {
  const Row* v = field(row, "hw_version");
  if (v == nullptr || v->is_null()) return std::nullopt;
  return hw_int(*v);
}

bool is_full(const Row& row) { return is_set(row, "sd_version") || is_set(row, "bl_version"); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

FirmwareCatalog::FirmwareCatalog(std::string channel_, std::string cache_dir_, CatalogTransport transport)
    : channel(std::move(channel_)), cache_dir(std::move(cache_dir_)), transport_(std::move(transport)) {}

core::http::Session FirmwareCatalog::_session() const {
  core::TransportGuardPtr guard = transport_.guard ? transport_.guard : settings::transport_guard();
  return core::http::Session(std::move(guard), transport_.session);
}

FirmwareCatalog& FirmwareCatalog::load() {
  const std::string url = transport_.base + "/" + channel + "/firmware_database.json";
  core::http::RequestOptions o;
  o.timeout = core::http::Seconds(CATALOG_LOAD_TIMEOUT_SEC);
  o.tls_context = transport_.tls_context;
  core::http::Session session = _session();
  const core::http::Response r = session.get(url, o);
  r.raise_for_status();
  return load_document(r.json());
}

FirmwareCatalog& FirmwareCatalog::load_document(const nlohmann::ordered_json& doc) {
  std::vector<Row> rows;
  if (doc.is_array()) {
    rows.assign(doc.begin(), doc.end());
  } else if (doc.is_object()) {
    if (const Row* list = core::json::member(doc, "firmwares")) {
      if (!list->is_array()) throw std::invalid_argument("firmware database: \"firmwares\" is not a list");
      rows.assign(list->begin(), list->end());
    }
  } else {
    throw std::invalid_argument("firmware database is neither a list nor an object");
  }
  _entries = std::move(rows);
  return *this;
}

std::vector<std::string> FirmwareCatalog::app_versions() const {
  std::vector<std::pair<VersionKey, std::string>> found;
  std::set<std::string> seen;
  for (const Row& row : _entries) {
    const Row* v = field(row, "app_version");
    if (v == nullptr || !core::json::truthy(*v)) continue;
    if (!v->is_string()) {
      throw std::invalid_argument(std::string("app_version is not text: '") +
                                  std::string(core::json::python_type_name(*v)) + "'");
    }
    const std::string& s = v->get_ref<const std::string&>();
    if (seen.insert(s).second) found.emplace_back(version_key(s), s);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::vector<std::int64_t> FirmwareCatalog::hw_for_version(std::string_view version) const {
  std::set<std::int64_t> hws;
  for (const Row& row : _entries) {
    if (!version_is(row, version)) continue;
    if (auto hw = row_hw(row)) hws.insert(*hw);
  }
  return {hws.begin(), hws.end()};
}

const FirmwareCatalog::Row* FirmwareCatalog::resolve_entry(std::string_view version, std::int64_t hw) const {
  // Every row is read, so a bad row fails the lookup wherever it stands.
  const Row* first = nullptr;
  const Row* app_only = nullptr;
  for (const Row& row : _entries) {
    if (!version_is(row, version)) continue;
    const auto h = row_hw(row);
    if (!h || *h != hw) continue;
    if (first == nullptr) first = &row;
    if (app_only == nullptr && !is_full(row)) app_only = &row;
  }
  return app_only != nullptr ? app_only : first;
}

std::string FirmwareCatalog::_url_of(const Row& row) const {
  const Row* path = field(row, "filepath");
  if (path == nullptr) throw std::out_of_range("'filepath'");
  if (!path->is_string()) {
    throw std::invalid_argument(std::string("quote() doesn't support '") +
                                std::string(core::json::python_type_name(*path)) + "' objects");
  }
  return transport_.base + "/" + channel + "/" + update::percent_encode(path->get_ref<const std::string&>(), "/");
}

std::optional<std::string> FirmwareCatalog::download_url(std::string_view version, std::int64_t hw) const {
  const Row* row = resolve_entry(version, hw);
  if (row == nullptr) return std::nullopt;
  return _url_of(*row);
}

std::string FirmwareCatalog::download(const std::string& version, std::int64_t hw) {
  const Row* row = resolve_entry(version, hw);
  if (row == nullptr) {
    throw std::invalid_argument("no firmware for v" + version + " hw" + std::to_string(hw) + " on channel " + channel);
  }
  // The version comes from the server's rows: it must not leave the cache folder.
  if (version.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw std::invalid_argument("unsafe version text for a cache file name: " + core::pytext::repr_str(version));
  }
  fs::create_directories(cache_dir);
  const std::string kind = is_full(*row) ? "full" : "app";
  const fs::path dir(cache_dir);
  const fs::path target = dir / ("badge_" + version + "_" + std::to_string(hw) + "_" + kind + ".zip");
  if (target.lexically_normal().parent_path() != (dir / "").lexically_normal().parent_path()) {
    throw std::invalid_argument("unsafe version text for a cache file name: " + core::pytext::repr_str(version));
  }
  const std::string path = target.string();
  const Row* digest = field(*row, "sha256_digest");
  const bool digest_set = digest != nullptr && core::json::truthy(*digest);
  auto digest_matches = [&] {
    return digest != nullptr && digest->is_string() && _sha256(path) == digest->get_ref<const std::string&>();
  };
  std::error_code ec;
  if (fs::is_regular_file(target, ec) && digest_matches()) return path;

  const std::string url = _url_of(*row);
  // Written under a temporary name and renamed into place, so a torn
  // download never carries the cache name.
  const fs::path part = dir / (".badge_" + std::to_string(hw) + "_" + core::uuid4().substr(0, 8) + ".part");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + part.string());
  core::http::RequestOptions o;
  o.timeout = core::http::Seconds(CATALOG_DOWNLOAD_TIMEOUT_SEC);
  o.tls_context = transport_.tls_context;
  o.max_response_bytes = core::http::DOWNLOAD_MAX_RESPONSE_BYTES;
  o.on_body = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t n = std::min(chunk.size(), CATALOG_BLOCK_BYTES);
      const ssize_t w = ::write(fd, chunk.data(), n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write " + part.string());
      }
      chunk.remove_prefix(static_cast<std::size_t>(w));
    }
  };
  try {
    core::http::Session session = _session();
    const core::http::Response r = session.get(url, o);
    r.raise_for_status();
  } catch (...) {
    ::close(fd);
    remove_quietly(part);
    throw;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    remove_quietly(part);
    throw std::system_error(err, std::generic_category(), "close " + part.string());
  }
  fs::rename(part, target, ec);
  if (ec) {
    remove_quietly(part);
    throw fs::filesystem_error("cannot move the package into the cache", part, target, ec);
  }
  if (digest_set && !digest_matches()) throw std::invalid_argument("sha256 mismatch for " + path);
  return path;
}

}  // namespace talvenor::badge
