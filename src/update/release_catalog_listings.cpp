// Release listings: a channel's database turned into the rows the settings
// window and the self-update choose from.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/json.h"
#include "core/pytext.h"
#include "update/release_catalog.h"

namespace talvenor::update {
namespace {

using Json = nlohmann::ordered_json;

// Python's str() of a value taken as text (2 -> "2", 2.0 -> "2.0", true -> "True").
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return core::pytext::str(core::pytext::PyValue(v));
}

// Forwards to the core lookup. A null result stands for "no such member", so each caller tests the
// pointer before reading through it.
const Json* member(const Json& row, std::string_view key) { return core::json::member(row, key); }

// A missing member and a falsy one count alike, so an installer row with "filepath": "" is skipped
// just like a row with no filepath.
bool present(const Json* v) { return v != nullptr && core::json::truthy(*v); }

// Keeps the member's JSON type, unlike text_of: a truthy number stays a number in the row, and
// only a missing or falsy value becomes "".
Json value_or_empty_text(const Json* v) { return present(v) ? *v : Json(""); }

// Needs a text "version" in each row, which both builders set through text_of. The keys are worked
// out once, then indices are sorted instead of rows: 1.9.0 and 1.10.0 give {1,9,0} and {1,10,0},
// so the order becomes 1, 0.
void sort_newest_first(Json& rows) {
  std::vector<Json> list(rows.begin(), rows.end());
  std::vector<VersionKey> keys;
  keys.reserve(list.size());
  for (const auto& r : list) keys.push_back(version_key(r["version"].get<std::string>()));
  std::vector<std::size_t> order(list.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Python's sorted(..., reverse=True): tuple order, equal keys keep database order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  Json out = Json::array();
  // Each index occurs once in the order, so no row is moved from twice.
  for (std::size_t i : order) out.push_back(std::move(list[i]));
  rows = std::move(out);
}

std::string last_segment(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A custom source is fetched through guarded_get, which checks the address and each redirect; a
// named one uses the caller's getter directly. A CatalogError from the fetch or the row builder
// goes on to the caller.
Json listing(const ChannelSource& source, std::string_view kind, const ListingRequest& request) {
  const Getter get = source.custom ? guarded_get(std::string(kind), request.get) : request.get;
  const Json database = fetch_json(source.database_url(), get);
  Json out = Json::object();
  out["kind"] = kind;
  out["channel"] = source.name;
  out["url"] = source.root;
  if (kind == KIND_BRIDGE) {
    // The argument is echoed with its own type: a filter given as "2" comes back as "2", though
    // the matching is done on integers.
    out["hw_version"] = request.hw_version;
    out["releases"] = bridge_releases(database, request.hw_version);
  } else {
    out["releases"] = durer_releases(database);
  }
  // Empty for a named channel. For a custom one the extra keys land after "releases", since
  // ordered_json keeps insertion order.
  const Json extra = _by_url(source);
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace

std::optional<std::int64_t> _int_or_none(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative when read as int64, so
    // 9223372036854775808 gives nothing.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The bound is 2^63, which a double holds exactly: 2^63 itself is refused and -2^63 is kept.
    // Casting a double outside that range, or a NaN, to int64 is undefined behaviour, so the check
    // must come before the cast.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return core::pytext::parse_int(value.get<std::string>());
  return std::nullopt;
}

// Groups the entries by version text, one row per version. A hw_version that does not read as an
// integer means no filter rather than no rows.
Json bridge_releases(const Json& entries, const Json& hw_version) {
  if (!entries.is_array()) throw CatalogError("The firmware database is not a list of packages.");
  const auto wanted = _int_or_none(hw_version);
  Json rows = Json::array();
  std::map<std::string, std::size_t> by_version;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const Json* fp = member(e, "filepath");
    const std::string path = present(fp) ? text_of(*fp) : std::string();
    const Json* root = member(e, "root_package_name");
    // Without a root name the first path segment stands in: "bridge_fw/2.1.0/app.zip" gives
    // "bridge_fw". With no slash, find returns npos and substr keeps the whole path.
    const std::string package = present(root) ? text_of(*root) : path.substr(0, path.find('/'));
    const std::string lowered = core::pytext::lower(package);
    if (!lowered.starts_with("dongle_") && !lowered.starts_with("bridge_")) continue;
    const Json* version = member(e, "app_version");
    if (!present(version)) continue;
    const Json* hw_member = member(e, "hw_version");
    // A flag and a value, not the optional itself: GCC 12 at -O3 warns that an optional
    // read past its check here may be unset.
    const auto hw_read = hw_member ? _int_or_none(*hw_member) : std::nullopt;
    const bool has_hw = hw_read.has_value();
    const auto hw = hw_read.value_or(0);
    // With a filter set, an entry whose hardware version is missing or unreadable is dropped too.
    // Without one it stays and adds nothing to hw_versions.
    if (wanted && (!has_hw || hw != *wanted)) continue;
    const std::string key = text_of(*version);
    // Maps the version to the index its row is about to take. An index stays valid when push_back
    // makes the array grow, where a pointer to the row would not. The first entry of a version
    // settles its commit and package; later ones add only hardware versions and files.
    auto [it, added] = by_version.try_emplace(key, rows.size());
    if (added) {
      Json row = Json::object();
      row["version"] = key;
      row["commit"] = value_or_empty_text(member(e, "commit_hash"));
      row["package"] = package;
      row["hw_versions"] = Json::array();
      row["files"] = Json::array();
      rows.push_back(std::move(row));
    }
    Json& row = rows[it->second];
    if (has_hw) {
      const Json value(hw);
      Json& versions = row["hw_versions"];
      if (std::find(versions.begin(), versions.end(), value) == versions.end()) versions.push_back(value);
    }
    // File names are not checked for duplicates, so two entries ending in the same name list it
    // twice.
    row["files"].push_back(last_segment(path));
  }
  // Must follow the grouping loop, because sorting moves the rows and the indices in by_version no
  // longer fit.
  sort_newest_first(rows);
  for (auto& row : rows) {
    std::vector<std::int64_t> hws = row["hw_versions"].get<std::vector<std::int64_t>>();
    std::sort(hws.begin(), hws.end());
    row["hw_versions"] = hws;
    std::vector<std::string> files = row["files"].get<std::vector<std::string>>();
    std::sort(files.begin(), files.end());
    row["files"] = files;
  }
  return rows;
}

// Gives one row per usable entry, without grouping: two entries of one version stay two rows. An
// empty arch turns the architecture filter off.
Json durer_releases(const Json& entries, std::string_view arch) {
  if (!entries.is_array()) throw CatalogError("The installer database is not a list.");
  const std::string want = core::pytext::lower(arch);
  Json rows = Json::array();
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    if (!want.empty()) {
      const Json* a = member(e, "arch");
      // An entry with no arch, or a null one, is taken as the wanted architecture and so passes.
      const std::string have = (a != nullptr && !a->is_null()) ? core::pytext::lower(text_of(*a)) : want;
      if (have != want) continue;
    }
    const Json* filepath = member(e, "filepath");
    const Json* version = member(e, "version");
    if (!present(filepath) || !present(version)) continue;
    const Json* digest = member(e, "sha256_digest");
    const Json* size = member(e, "size");
    Json row = Json::object();
    row["version"] = text_of(*version);
    row["filepath"] = text_of(*filepath);
    row["sha256"] = present(digest) ? core::pytext::lower(text_of(*digest)) : std::string();
    const auto n = size ? _int_or_none(*size) : std::nullopt;
    // Null marks a size that is absent or unreadable, such as "12 MB", and keeps it apart from a
    // real 0.
    row["size"] = n ? Json(*n) : Json(nullptr);
    row["signature"] = value_or_empty_text(member(e, "digital_signature"));
    row["signed_at"] = value_or_empty_text(member(e, "signature_timestamp"));
    rows.push_back(std::move(row));
  }
  sort_newest_first(rows);
  return rows;
}

Json _by_url(const ChannelSource& source) {
  if (!source.custom) return Json::object();
  // nlohmann reads a braced list of pairs that each start with a string as an object, not as an
  // array of arrays.
  return Json{{"channel_url", source.name}, {"custom", true}};
}

Json list_bridge_releases(std::optional<std::string_view> channel, const ListingRequest& request) {
  // An unset url stays nullopt, since channel_source wants either a name or an address and refuses
  // both together or neither.
  const auto url = request.url ? std::optional<std::string_view>(*request.url) : std::nullopt;
  return listing(channel_source(KIND_BRIDGE, channel, url, request.base), KIND_BRIDGE, request);
}

Json list_durer_releases(std::optional<std::string_view> channel, const ListingRequest& request) {
  const auto url = request.url ? std::optional<std::string_view>(*request.url) : std::nullopt;
  return listing(channel_source(KIND_DURER, channel, url, request.base), KIND_DURER, request);
}

}  // namespace talvenor::update
