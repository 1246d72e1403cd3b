/*
 * Turns a JSON list of firmware packages, handed over as a value or fetched over HTTP, into
 * records, picks those that fit a device's versions, and brings a chosen package into a local
 * cache under a SHA-256 check. Record members stay as the JSON they came in;
 * version_string_to_tuple decodes them when a search compares or ranks them, so a malformed
 * version surfaces at search time and not at load time. A search filters the list to positions,
 * and the best match is the one with the greatest key among those. The variant stored in the
 * database decides how versions are read and which search arguments are allowed.
 */
#include "update/update_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>

#include "core/json.h"
#include "core/pytext.h"
#include "update/firmware_source.h"

namespace talvenor::update {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Both limits are in seconds; a package download gets twice the time of the database document.
inline constexpr double DATABASE_TIMEOUT_SEC = 30.0;
inline constexpr double PACKAGE_TIMEOUT_SEC = 60.0;

// The value as Python's str() writes it.
std::string plain(const json& v) {
  // Text comes out bare here, while literal() quotes it. The two call each other: arrays go from
  // here to literal(), and numbers and booleans come back the other way.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return core::pytext::repr_float(v.get<double>());
  if (v.is_null()) return "None";
  return literal(v);
}

// Reads one version part as Python's int() would for plain decimals: surrounding white space and
// one leading sign are accepted. A blank part, a lone sign, any other character or a value too
// large gives no result.
std::optional<std::int64_t> read_int(std::string_view part) {
  // Plain digits, the common case, need no white-space strip.
  if (!part.empty() && part.size() < 19 &&
      std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most 18 digits get here, so the value stays below 10^18 and needs no overflow test.
    std::int64_t v = 0;
    for (char c : part) v = v * 10 + (c - '0');
    return v;
  }
  std::string_view t = core::pytext::strip(part);
  bool neg = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, as signed overflow is undefined. The limit is
    // 922337203685477579, so with a last digit of 9 the largest accepted value is
    // 9223372036854775799, just under INT64_MAX.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// The order here is the order of members that as_row() writes. Each name must also be known to
// field(), whose result is dereferenced there without a null test.
const std::array<const char*, 12> kFields = {"filepath", "sd_version", "app_version", "commit_hash",
                                             "hw_version", "bl_version", "bl_downgradable", "sha256_digest",
                                             "nrf_util_path", "nrf_util_sha256_digest", "size",
                                             "root_package_name"};

// The pointer leads into the record itself, so from_row() can assign through it; it is valid as
// long as the record is. An unknown name gives nullptr, which from_row() turns into an error.
json* field(FirmwareInfo& f, std::string_view name) {
  if (name == "filepath") return &f.filepath;
  if (name == "sd_version") return &f.sd_version;
  if (name == "app_version") return &f.app_version;
  if (name == "commit_hash") return &f.commit_hash;
  if (name == "hw_version") return &f.hw_version;
  if (name == "bl_version") return &f.bl_version;
  if (name == "bl_downgradable") return &f.bl_downgradable;
  if (name == "sha256_digest") return &f.sha256_digest;
  if (name == "nrf_util_path") return &f.nrf_util_path;
  if (name == "nrf_util_sha256_digest") return &f.nrf_util_sha256_digest;
  if (name == "size") return &f.size;
  if (name == "root_package_name") return &f.root_package_name;
  return nullptr;
}

// The cast only lets both overloads share one lookup; nothing is written through it. The name must
// be a known one, since a null result would be dereferenced.
const json& field(const FirmwareInfo& f, std::string_view name) {
  return *field(const_cast<FirmwareInfo&>(f), name);
}

// Python truthiness of a JSON value.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A greater-than test on a record's version; the record's value must decode.
bool greater(const json& record_value, const VersionTuple& wanted, const char* what, DatabaseVariant variant) {
  // A record version that does not decode throws and so ends the whole search, where the equality
  // tests in applicable_positions() merely skip the record. Equal versions are not greater: (1, 2,
  // 3) fails against (1, 2, 3), and (1, 10, 0) passes against (1, 9, 5) because parts compare as
  // numbers.
  auto mine = version_string_to_tuple(record_value, variant);
  if (!mine) throw std::runtime_error(std::string("cannot compare the package's ") + what + " " + plain(record_value));
  return *mine > wanted;
}

std::string arguments_line(const FirmwareSearch& s, DatabaseVariant variant) {
  std::string line = "hw_version=" + literal(s.hw_version) + " sd_version=" + literal(s.sd_version) +
                     " app_version=" + literal(s.app_version) + " bl_version=" + literal(s.bl_version) +
                     " bl_only=" + (s.bl_only ? "True" : "False") + " no_bl=" + (s.no_bl ? "True" : "False");
  if (variant == DatabaseVariant::bridge) line += " exact_app_version=" + literal(s.exact_app_version);
  return line;
}

// For the badge variant the argument is treated as if it did not exist, with the wording of
// Python's TypeError. The operation name is passed in so that the message names the call the user
// made.
void refuse_exact_app_version(const FirmwareSearch& s, DatabaseVariant variant, const char* operation) {
  if (variant == DatabaseVariant::badge && !s.exact_app_version.is_null())
    throw std::invalid_argument(std::string(operation) + "() got an unexpected keyword argument 'exact_app_version'");
}

}  // namespace

void print_line(const std::string& line) {
  static std::mutex mu;  // keeps lines of concurrent callers whole
  std::lock_guard lock(mu);
  // Flushed per line, so progress shows at once even when the output is a pipe.
  std::cout << line << '\n' << std::flush;
}

// Lays a list out on one line up to 80 bytes, brackets included; at 81 it puts one item on each
// line, indented by a space to stand under the first. A list of one item is never split.
std::string pformat_list(const std::vector<std::string>& items) {
  std::string one = "[";
  for (std::size_t i = 0; i < items.size(); ++i) one += (i ? ", " : "") + items[i];
  one += "]";
  if (one.size() <= 80 || items.size() < 2) return one;
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\n " : "") + items[i];
  return out + "]";
}

std::string literal(const json& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return core::pytext::repr_str(v.get<std::string>());
  if (v.is_array()) {
    std::string out = "(";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + literal(v[i]);
    // A one-element tuple needs its trailing comma in Python: [5] becomes (5,) while [1, 2]
    // becomes (1, 2).
    if (v.size() == 1) out += ",";
    return out + ")";
  }
  return plain(v);
}

// Accepts dotted text, an array of integers, a single integer or a boolean. Null gives no result
// silently, as it means no version; other values that cannot be decoded also print a line. One bad
// part refuses the whole version, so a partial tuple is never returned.
std::optional<VersionTuple> version_string_to_tuple(const json& version, DatabaseVariant variant) {
  if (version.is_null()) return std::nullopt;
  if (version.is_array()) {
    VersionTuple t;
    for (const auto& e : version) {
      if (!e.is_number_integer()) {
        print_line("Error while decoding version string " + plain(version) + ": not a tuple of integers");
        return std::nullopt;
      }
      t.push_back(e.get<std::int64_t>());
    }
    return t;
  }
  if (version.is_boolean()) return VersionTuple{version.get<bool>() ? 1 : 0};
  if (version.is_number_integer()) return VersionTuple{version.get<std::int64_t>()};
  if (!version.is_string()) {
    print_line("Error while decoding version string " + plain(version) + ": not a text");
    return std::nullopt;
  }
  const std::string& text = version.get_ref<const std::string&>();
  VersionTuple t;
  std::size_t start = 0;
  // Cuts the text at its dots. For "1.20" the first pass takes "1" and moves start to 2, the
  // second finds no dot, takes "20" and ends. A trailing dot leaves an empty last part, which
  // read_int() refuses.
  while (true) {
    auto dot = text.find('.', start);
    std::string_view part = std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Tested before read_int(), which would refuse the part and with it the whole version. In the
    // bridge variant "1.$(X)" thus decodes to 1 followed by VERSION_PLACEHOLDER; in the badge
    // variant it is an error.
    if (variant == DatabaseVariant::bridge && part.starts_with("$(")) {
      t.push_back(VERSION_PLACEHOLDER);
    } else if (auto n = read_int(part)) {
      t.push_back(*n);
    } else {
      print_line("Error while decoding version string " + text + ": invalid literal for int() with base 10: " +
                 core::pytext::repr_str(part));
      return std::nullopt;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return t;
}

// Strict about member names but not about value types: an unknown member throws, a missing one
// keeps its default, and values are stored as they are. Code that uses a member therefore has to
// test its type first.
FirmwareInfo FirmwareInfo::from_row(const json& row) {
  if (!row.is_object()) throw std::invalid_argument("a firmware database row is not an object");
  FirmwareInfo f;
  for (auto it = row.begin(); it != row.end(); ++it) {
    json* slot = field(f, it.key());
    if (slot == nullptr) throw std::invalid_argument("unexpected member " + core::pytext::repr_str(it.key()) +
                                                     " in a firmware database row");
    *slot = it.value();
  }
  return f;
}


nlohmann::ordered_json FirmwareInfo::as_row() const {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  for (const char* name : kFields) {
    const json& v = field(*this, name);
    bool version = std::string_view(name) == "sd_version" || std::string_view(name) == "app_version";
    // An sd_version or app_version that is empty or zero is written as null. Other values pass
    // through text because json and ordered_json are different types.
    row[name] = version && !truthy(v) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json::parse(v.dump());
  }
  return row;
}

std::string FirmwareInfo::str() const {
  std::string out = "FirmwareInfo(";
  bool first = true;
  for (const char* name : {"root_package_name", "sd_version", "app_version", "commit_hash", "hw_version",
                           "bl_version", "bl_downgradable"}) {
    const json& v = field(*this, name);
    // Null members are left out, so a record with two known versions reads like
    // FirmwareInfo(app_version=1.2.3, hw_version=7). Paths, digests and size are not shown at all.
    if (v.is_null()) continue;
    out += (first ? "" : ", ") + std::string(name) + "=" + plain(v);
    first = false;
  }
  return out + ")";
}

// Returns the absolute path of a file whose digest matches the database, or throws. A root
// starting with "http" allows a download into the cache; with any other root the file must already
// lie under the cache directory, and root plays no part in the path.
std::string download_file_if_needed(const std::string& root, const std::string& cache, const json& filepath,
                                    const json& sha256_digest, std::optional<std::uint64_t> size) {
  bool remote = !root.empty() && root.starts_with("http");
  std::optional<std::string_view> rel;
  if (filepath.is_string()) rel = filepath.get_ref<const std::string&>();
  fs::path local;
  if (remote) {
    require_firmware_url(root);
    local = confined_path(cache, rel);
  } else {
    if (!rel) throw UntrustedFirmwareSource("empty path in the firmware database");
    local = fs::path(cache) / fs::path(std::string(*rel));
  }
  // A digest that is not text becomes empty, and the test below then never accepts the cached
  // copy.
  std::string wanted = sha256_digest.is_string() ? sha256_digest.get<std::string>() : std::string();
  std::error_code ec;
  bool have = fs::exists(local, ec);
  std::string digest;
  if (have) {
    try {
      digest = sha256_of(local);
    } catch (const fs::filesystem_error&) {
      // An unreadable cached file counts as stale, so the remote case downloads it again. The
      // local case hashes it once more further down, outside this handler, so a repeated error
      // reaches the caller.
      digest.clear();
    }
  }
  if (!(have && !wanted.empty() && digest == wanted)) {
    if (remote) {
      fs::create_directories(local.parent_path());
      std::string url = update::file_url(root, *rel);
      // ':' stays as it is in a package address.
      for (std::size_t p; (p = url.find("%3A")) != std::string::npos;) url.replace(p, 3, ":");
      print_line("remote_root_endpoint=" + core::pytext::repr_str(root) + " filepath=" + core::pytext::repr_str(*rel));
      print_line("Downloading " + url + " to " + local.string());
      GetRequest request;
      request.timeout_sec = PACKAGE_TIMEOUT_SEC;
      // The size from the database can only lower the limit: the smaller of it and
      // DOWNLOAD_MAX_BYTES applies, and DOWNLOAD_MAX_BYTES alone when no size is known.
      request.max_bytes = size ? static_cast<std::size_t>(std::min<std::uint64_t>(*size, DOWNLOAD_MAX_BYTES))
                               : DOWNLOAD_MAX_BYTES;
      core::http::Response r = guarded_get(std::string(KIND_BRIDGE))(url, request);
      // Written under a temporary name: a copy that fails its check never
      // takes the place of the file.
      fs::path part = local;
      part += ".part";
      {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(r.content.data(), static_cast<std::streamsize>(r.content.size()));
        // Closed before the test because buffered bytes may be written only now; a full disk would
        // otherwise go unnoticed.
        out.close();
        if (!out) {
          _remove_quietly(part);
          throw std::runtime_error("cannot write " + part.string());
        }
      }
      ::chmod(part.c_str(), 0600);
      // Hashes the file as written, not the bytes in memory, so damage on the way to the disk is
      // caught too.
      digest = sha256_of(part);
      if (digest != wanted) {
        _remove_quietly(part);
      } else {
        // The temporary file lies in the same directory, so the rename stays on one file system
        // and replaces a stale copy in one step.
        fs::rename(part, local);
      }
    } else {
      digest = sha256_of(local);
    }
    // Reached by both cases. After a failed download the temporary file is already gone and an
    // older cached copy is still in place, but the caller gets the error and not that copy's path.
    if (digest != wanted) {
      std::string line = "Error: sha256 digest of downloaded file " + local.string() +
                         " does not match expected sha256 digest " + plain(sha256_digest);
      print_line(line);
      throw std::runtime_error(line);
    }
  }
  return fs::absolute(local).lexically_normal().string();
}

std::string FirmwareInfo::filepath_local(const std::string& root, const std::string& cache) const {
  std::optional<std::uint64_t> bound;
  // A negative, fractional or missing size sets no bound, which leaves the general download limit
  // in force.
  if (size.is_number_integer() && size.get<std::int64_t>() >= 0) bound = size.get<std::uint64_t>();
  return download_file_if_needed(root, cache, filepath, sha256_digest, bound);
}

std::string FirmwareInfo::nrf_util_path_local(const std::string& root, const std::string& cache) const {
  std::optional<std::string_view> d;
  if (nrf_util_sha256_digest.is_string()) d = nrf_util_sha256_digest.get_ref<const std::string&>();
  // Comes before the download, so a digest it refuses stops the call before any file is fetched.
  // The same digest is then checked against the file itself.
  require_pinned_nrfutil(d);
  return download_file_if_needed(root, cache, nrf_util_path, nrf_util_sha256_digest);
}

FirmwareKey best_firmware_key(const FirmwareInfo& f) { return firmware_key(f, DatabaseVariant::bridge); }

// Builds the sort key from app_version, bl_version and sd_version, in that order. A missing or
// undecodable version counts as zeros, so such a package still gets a key but ranks below one with
// a real version: no app_version gives (0, 0, 0), which loses to (0, 0, 1).
FirmwareKey firmware_key(const FirmwareInfo& f, DatabaseVariant variant) {
  auto or_default = [variant](const json& v, VersionTuple d) {
    if (v.is_null()) return d;
    auto t = version_string_to_tuple(v, variant);
    return t ? *t : d;
  };
  return {or_default(f.app_version, {0, 0, 0}), or_default(f.bl_version, {0}), or_default(f.sd_version, {0, 0, 0})};
}

nlohmann::ordered_json FirmwareDatabase::as_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& f : firmware_list) out.push_back(f.as_row());
  return out;
}

namespace {

// Shared by from_dict() and from_remote_endpoint(), so a list that is too long gives the same
// error whichever of them notices it.
std::invalid_argument too_many_rows() {
  return std::invalid_argument("the firmware database is not a list of packages: it has more than " +
                               std::to_string(FIRMWARE_DATABASE_MAX_ROWS) + " rows");
}

}  // namespace

FirmwareDatabase FirmwareDatabase::from_dict(const json& rows, DatabaseVariant variant) {
  FirmwareDatabase db;
  db.variant = variant;
  if (!rows.is_array()) {
    // An empty object and an empty text stand for an empty database; null and other values that
    // are not arrays are refused.
    if (rows.is_object() && rows.empty()) return db;
    if (rows.is_string() && rows.get_ref<const std::string&>().empty()) return db;
    throw std::invalid_argument("the firmware database is not a list of packages");
  }
  // Counted before any record is built. After this, one bad row throws out of from_row() and no
  // partial database is returned.
  if (rows.size() > FIRMWARE_DATABASE_MAX_ROWS) throw too_many_rows();
  for (const auto& row : rows) db.add_firmware(FirmwareInfo::from_row(row));
  return db;
}

FirmwareDatabase FirmwareDatabase::from_remote_endpoint(const std::string& endpoint_in, DatabaseVariant variant,
                                                        std::stop_token cancel) {
  print_line("Downloading from enpoint " + endpoint_in);
  require_firmware_url(endpoint_in);
  std::string endpoint = endpoint_in;
  // The file name is appended directly, so "fw" becomes "fw/firmware_database.json" for the bridge
  // variant. For the badge variant the endpoint is used as given and must already end with a
  // slash.
  if (variant == DatabaseVariant::bridge && !endpoint.ends_with("/")) endpoint += "/";
  GetRequest request;
  request.timeout_sec = DATABASE_TIMEOUT_SEC;
  request.max_bytes = DATABASE_MAX_BYTES;
  request.cancel = std::move(cancel);
  core::http::Response r = guarded_get(std::string(KIND_BRIDGE))(endpoint + "firmware_database.json", request);
  print_line("Response: <Response [" + std::to_string(r.status_code) + "]>");
  // Bounded as every other answer from the network: a document nested past
  // the limit is refused before it is built, as one of the wrong shape is.
  // Its rows are counted there too, so a longer list is never built.
  core::json::ParseResult parsed = core::json::parse(r.content, {.max_array_items = FIRMWARE_DATABASE_MAX_ROWS});
  // Tested before the general parse failure, so that a list that is too long is reported as such
  // and not as unreadable JSON.
  if (parsed.too_many_items) throw too_many_rows();
  if (!parsed) throw std::invalid_argument("the firmware database is not readable JSON: " + parsed.error);
  FirmwareDatabase db = from_dict(json(*parsed.value), variant);
  // Keeps the endpoint with any slash added above, not the caller's text.
  db.remote_root_endpoint = endpoint;
  return db;
}

std::vector<FirmwareInfo> FirmwareDatabase::applicable_firmwares(const FirmwareSearch& in) const {
  std::vector<FirmwareInfo> out;
  for (std::size_t i : applicable_positions(in)) out.push_back(firmware_list[i]);
  return out;
}

// Returns indexes into firmware_list in ascending order, valid until the list changes. A record
// must pass all the tests in the loop; a wanted version that is null sets no condition, except
// hw_version, which is required.
std::vector<std::size_t> FirmwareDatabase::applicable_positions(const FirmwareSearch& in) const {
  refuse_exact_app_version(in, variant, "applicable_firmwares");
  FirmwareSearch s = in;
  // Decodes text in a working copy, so the line printed next shows tuples. Text that does not
  // decode becomes null and from then on acts like an argument that was not given.
  for (json* v : {&s.bl_version, &s.hw_version, &s.app_version, &s.sd_version, &s.exact_app_version}) {
    if (v->is_string()) {
      auto t = version_string_to_tuple(*v, variant);
      *v = t ? json(*t) : json(nullptr);
    }
  }
  print_line("Searching for appl FW " + arguments_line(s, variant));
  auto value = [this](const json& v) { return version_string_to_tuple(v, variant); };
  std::optional<VersionTuple> hw, sd, app, bl, exact_app;
  // Tests for truth, not just for null: an integer 0 counts as not given, while the text "0" has
  // become the array [0] above and does count.
  if (truthy(s.hw_version)) hw = value(s.hw_version);
  if (!s.sd_version.is_null()) sd = value(s.sd_version);
  if (!s.app_version.is_null()) app = value(s.app_version);
  if (!s.bl_version.is_null()) bl = value(s.bl_version);
  if (!s.exact_app_version.is_null()) exact_app = value(s.exact_app_version);

  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < firmware_list.size(); ++at) {
    const FirmwareInfo& f = firmware_list[at];
    // Without a wanted hardware version nothing matches, and neither does a record that names
    // none.
    if (!hw || f.hw_version.is_null()) continue;
    if (f.hw_version.is_number_integer()) {
      // An integer hardware version is the one-part tuple (n).
      if (hw->size() != 1 || (*hw)[0] != f.hw_version.get<std::int64_t>()) continue;
    } else {
      auto fhw = value(f.hw_version);
      if (!fhw || *fhw != *hw) continue;
    }
    // A record without sd_version passes, unlike one without app_version or bl_version, which
    // fails when that version is asked for.
    if (sd && !f.sd_version.is_null() && !greater(f.sd_version, *sd, "sd_version", variant)) continue;
    // An exact version takes the place of the newer-than test: when both are given, app_version is
    // not looked at.
    if (exact_app) {
      if (f.app_version.is_null()) continue;
      auto fa = value(f.app_version);
      if (!fa || *fa != *exact_app) continue;
    } else if (app) {
      if (f.app_version.is_null() || !greater(f.app_version, *app, "app_version", variant)) continue;
    }
    if (bl) {
      if (f.bl_version.is_null()) continue;
      // The flag switches bl_version from strictly newer to equal; it has no effect when no
      // bl_version is wanted.
      if (s.exact_bl_version) {
        auto fb = value(f.bl_version);
        if (!fb || *fb != *bl) continue;
      } else if (!greater(f.bl_version, *bl, "bl_version", variant)) {
        continue;
      }
    }
    // Applies only when the caller set a value. A record whose member is null or not a boolean
    // fails even when false is wanted.
    if (s.bl_downgradable && !(f.bl_downgradable.is_boolean() && f.bl_downgradable.get<bool>() == *s.bl_downgradable))
      continue;
    // bl_only keeps records with neither app_version nor sd_version, and no_bl on the next line
    // drops those with a bl_version. With both set, only records lacking all three remain.
    if (s.bl_only && !(f.app_version.is_null() && f.sd_version.is_null())) continue;
    if (s.no_bl && !f.bl_version.is_null()) continue;
    out.push_back(at);
  }
  std::string list = "[";
  for (std::size_t i = 0; i < out.size(); ++i) list += (i ? ", " : "") + firmware_list[out[i]].str();
  print_line("Candidates: " + list + "]");
  return out;
}

std::optional<FirmwareInfo> FirmwareDatabase::search_best_firmware(const FirmwareSearch& s) const {
  // Checked here as well as in applicable_positions(), so that the error names this method.
  refuse_exact_app_version(s, variant, "search_best_firmware");
  print_line("Searching for best FW " + arguments_line(s, variant));
  std::optional<std::size_t> best;
  FirmwareKey best_key;
  for (std::size_t at : applicable_positions(s)) {
    FirmwareKey k = firmware_key(firmware_list[at], variant);
    // The strict comparison keeps the earliest record among equal keys, so the order of the
    // database decides ties.
    if (!best || k > best_key) {
      best = at;
      best_key = std::move(k);
    }
  }
  if (!best) return std::nullopt;
  return firmware_list[*best];
}

}  // namespace talvenor::update
