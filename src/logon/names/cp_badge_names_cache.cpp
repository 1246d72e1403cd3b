// The badge name cache: its file, console answers, sign-in identities and
// look-ups.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/pytext.h"
#include "logon/names/cp_badge_names.h"
#include "logon/names/cp_badge_names_log.h"

namespace talvenor::logon::cp_badge_names {

namespace pytext = core::pytext;
namespace fs = std::filesystem;

namespace {

// A cache file beyond this size is refused as unreadable (a full cache of
// ten thousand badges is a few megabytes).
constexpr std::size_t MAX_FILE_BYTES = 32u * 1024u * 1024u;
// This is appended to the whole file name, so cp_badge_names.json is moved to
// cp_badge_names.json.bad in the same folder.
constexpr std::string_view REJECTED_SUFFIX = ".bad";

using detail::LOG_DEBUG;
using detail::LOG_INFO;
using detail::LOG_WARNING;

// The result points into the given object, so it goes stale once that member is erased or the
// entry is replaced.
const Json* member(const Json& object, std::string_view key) { return core::json::member(object, key); }

// A stored time read as Python's float() would: numbers (and booleans) as
// they are, a text holding a decimal number; nullopt otherwise.
std::optional<double> as_number(const Json& v) {
  // A JSON boolean does not count as a number in this library, which is why it gets a branch of
  // its own below.
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) return pytext::parse_float(v.get_ref<const std::string&>());
  // Null, arrays and objects end here. The callers choose what an unreadable time means: load()
  // treats it as no time at all, the look-ups as an age of zero.
  return std::nullopt;
}

// `float(value or 0)`: absent and falsy values are 0; nullopt when unreadable.
std::optional<double> time_or_zero(const Json& entry, std::string_view key) {
  // The two results differ in effect. A missing or zero time becomes 1970 and so looks far too old
  // under a time limit, while an unreadable one such as "soon" gives nullopt, which callers do not
  // count as expired.
  const Json* v = member(entry, key);
  if (v == nullptr || !core::json::truthy(*v)) return 0.0;
  return as_number(*v);
}

// Whole seconds of a clock reading, range-checked (int() of a float).
std::int64_t whole_seconds(double t) {
  // NaN and the infinities have no whole-second value, so they become 0.
  if (!std::isfinite(t)) return 0;
  const double whole = std::trunc(t);
  // Converting a double outside the 64-bit range is undefined in C++. The bound sits just under
  // 2^63, about 9.22e18, so the cast below stays in range.
  if (whole >= 9.2e18 || whole <= -9.2e18) return 0;
  return static_cast<std::int64_t>(whole);
}

// `value or ""`: the value when truthy, else the empty text.
Json value_or_empty(const Json* v) {
  // The result is a copy of whatever type was stored. A null display becomes "", but a non-empty
  // number stays a number.
  if (v == nullptr || !core::json::truthy(*v)) return "";
  return *v;
}

// An entry that does not mention "known" counts as known. That is why the sign-in recorders write
// an explicit false into entries they create.
bool known_flag(const Json& entry) {
  const Json* v = member(entry, "known");
  return v == nullptr || core::json::truthy(*v);
}

// An entry reduced to its sign-in records and "known".
Json reduced(const Json& entry) {
  // Names, resolved_at and the strike count are left out. Without a resolved_at the entry takes
  // the "no time" branch of load() when it is read back.
  Json out = Json::object();
  for (std::string_view key : {_CREDENTIAL_FIELD, _PIV_CONTAINER_FIELD, std::string_view("known")}) {
    // A missing "known" stays missing instead of turning into null, because known_flag() reads a
    // missing flag as true and a null one as false.
    if (const Json* v = member(entry, key)) out[std::string(key)] = *v;
  }
  return out;
}

}  // namespace

BadgeNameCache::BadgeNameCache() : BadgeNameCache(Options{}) {}

// Construction reads no file; the first method that needs the map loads it. A time limit of 0
// switches that limit off, and an empty clock option falls back to the system clock.
BadgeNameCache::BadgeNameCache(Options options)
    : path_(options.path.empty() ? _default_path() : std::move(options.path)),
      soft_(options.soft_ttl),
      hard_(options.hard_ttl),
      clock_(options.clock ? std::move(options.clock) : WallClock([] { return core::system_clock().time(); })),
      use_credential_(options.use_credential) {}

// ------------------------------------------------------------ map helpers

Json* BadgeNameCache::find(const std::string& key) {
  // The pointer is good until the entry is erased or load() swaps the map, so it must be used
  // under the same hold of lock_.
  const auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

// A new entry is an empty object at the end of the map. The caller has to fill it before letting
// go of lock_, or other threads would see it blank.
Json& BadgeNameCache::get_or_create(const std::string& key) {
  if (Json* e = find(key)) return *e;
  badges_.emplace_back(key, Json::object());
  // The index keeps iterators into badges_, so both must change together, and badges_ must be a
  // container whose other iterators survive an insert or erase.
  index_[key] = std::prev(badges_.end());
  return badges_.back().second;
}

// An existing entry is overwritten where it stands, so a refreshed badge keeps its place in the
// map and in the saved file.
void BadgeNameCache::put(const std::string& key, Json entry) { get_or_create(key) = std::move(entry); }

void BadgeNameCache::erase(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  // The list element goes first, because its iterator is stored in the index entry that the next
  // line destroys.
  badges_.erase(it->second);
  index_.erase(it);
}

// The caller holds lock_ here and load() takes it again, so lock_ has to be a mutex that one
// thread may lock twice.
void BadgeNameCache::ensure_loaded() {
  if (!loaded_) load();
}

// The copy is made under the lock, in map order, so the caller can read it later without holding
// anything.
Json BadgeNameCache::snapshot() {
  std::lock_guard lock(lock_);
  ensure_loaded();
  Json out = Json::object();
  for (const auto& [key, entry] : badges_) out[key] = entry;
  return out;
}

// ------------------------------------------------------------ file

bool BadgeNameCache::load() {
  std::lock_guard lock(lock_);
  // Set before reading, so a missing or broken file is tried once and not again on each look-up.
  // An explicit load() call still reads the file again.
  loaded_ = true;
  std::optional<std::string> text;
  std::string error;
  try {
    text = core::read_file_if_exists(path_);
    // The limit is applied to the text after it is read and before it is parsed.
    if (text && text->size() > MAX_FILE_BYTES) error = "file larger than " + std::to_string(MAX_FILE_BYTES) + " bytes";
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty() && !text) {
    // No file is not a rejection, so save() may create one without moving anything aside.
    rejected_file_ = false;
    detail::log(LOG_DEBUG, "cp_names: no cache at %s", path_);
    return false;
  }
  core::json::ParseResult doc;
  if (error.empty()) {
    core::json::ParseOptions options;
    // Bad UTF-8 makes the whole file unreadable instead of being replaced character by character,
    // so altered names never enter the map.
    options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
    doc = core::json::parse(*text, options);
    if (!doc) error = doc.error;
  }
  if (!error.empty()) {
    // The flag makes the next save() move this file aside first. The map in memory is left as it
    // was.
    rejected_file_ = true;
    detail::log(LOG_WARNING, "cp_names: unreadable cache at %s (%s) \xe2\x80\x94 continuing with no names", path_, error);
    return false;
  }
  const Json& root = *doc.value;
  const Json* version = member(root, "version");
  // The version is compared as a number, so 1 and 1.0 both pass while the text "1" does not. The
  // object test also turns away a root such as [1, 2].
  if (!root.is_object() || version == nullptr || !version->is_number() ||
      version->get<double>() != static_cast<double>(_SCHEMA_VERSION)) {
    rejected_file_ = true;
    detail::log(LOG_WARNING, "cp_names: cache schema %r not understood \xe2\x80\x94 ignoring",
                  version ? pytext::PyValue(*version) : pytext::PyValue());
    return false;
  }
  // From here the file is understood. Even if "badges" turns out to be missing or an array, a
  // later save may write over it.
  rejected_file_ = false;
  const Json* badges = member(root, "badges");
  if (badges == nullptr || !badges->is_object()) return false;

  // One clock reading serves all entries, so they are judged against the same moment.
  const double now = clock_();
  // The new map is built on the side and swapped in at the end, which also drops unsaved changes
  // in memory.
  Entries kept;
  std::unordered_map<std::string, Entries::iterator> index;
  for (const auto& [name, entry] : badges->items()) {
    if (!entry.is_object()) continue;
    std::optional<double> resolved;
    if (const Json* r = member(entry, "resolved_at"); r && !r->is_null()) resolved = as_number(*r);
    Json value;
    // No readable time means the names cannot be aged, so they are dropped. The entry survives
    // only for its credential or PIV container, cut down to those and "known".
    if (!resolved) {
      const Json* piv = member(entry, _PIV_CONTAINER_FIELD);
      if (_credential_of(entry) == nullptr && !(piv && piv->is_object())) continue;
      value = reduced(entry);
    } else if (hard_ != 0 && now - *resolved > hard_) {
      // Past the hard limit a credential is needed to keep the entry; a PIV container alone is not
      // enough here. The comparison is strict, so an entry exactly hard_ seconds old is kept
      // whole.
      if (_credential_of(entry) == nullptr) continue;
      value = reduced(entry);
    } else {
      value = entry;
    }
    const std::string key = _norm(name);
    // Two spellings of one badge, such as aa-bb-cc-dd-ee-01 and AA:BB:CC:DD:EE:01, meet in one
    // key. The later value wins but takes the place of the first.
    if (const auto it = index.find(key); it != index.end()) {
      it->second->second = std::move(value);
    } else {
      kept.emplace_back(key, std::move(value));
      index[key] = std::prev(kept.end());
    }
  }
  // Both parts move together. The iterators in the new index point at elements of kept and must
  // stay valid as those pass into badges_.
  badges_ = std::move(kept);
  index_ = std::move(index);
  detail::log(LOG_INFO, "cp_names: loaded %d badge name(s) from %s", static_cast<std::int64_t>(badges_.size()), path_);
  return true;
}

// Returns true when the path is free to be written, whether the file was renamed or had already
// gone. The caller holds lock_.
bool BadgeNameCache::move_rejected_aside() {
  const std::string aside = path_ + std::string(REJECTED_SUFFIX);
  if (std::rename(path_.c_str(), aside.c_str()) == 0) {
    detail::log(LOG_WARNING, "cp_names: moved the cache this agent could not read from %s to %s", path_, aside);
    rejected_file_ = false;
    return true;
  }
  // errno is copied at once, since a later library call may change it.
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) {  // no file (any more): nothing to lose
    rejected_file_ = false;
    return true;
  }
  // The flag stays set on this path, so the next save tries the move again.
  detail::log(LOG_WARNING, "cp_names: could not move the unreadable cache %s to %s (%s) \xe2\x80\x94 not saving over it", path_,
                aside, std::string(std::strerror(err)));
  return false;
}

// The outer object is written by hand and each entry by the Python-style writer, which together
// give the text of json.dumps with an indent of 2. Changing a space or comma here breaks that
// match. The caller holds lock_.
std::string BadgeNameCache::render(double now) const {
  pytext::DumpOptions entry_options;
  entry_options.indent = 2;
  std::string out = "{\n  \"version\": ";
  out += std::to_string(_SCHEMA_VERSION);
  out += ",\n  \"updated_at\": ";
  out += std::to_string(whole_seconds(now));
  out += ",\n  \"badges\": ";
  // Python writes an empty object as {} on one line, so the empty map needs its own ending.
  if (badges_.empty()) {
    out += "{}\n}";
    return out;
  }
  out += "{";
  std::string body;
  bool first = true;
  for (const auto& [key, entry] : badges_) {
    // The comma goes in front of each entry but the first, which leaves none after the last.
    out += first ? "\n    " : ",\n    ";
    first = false;
    pytext::dumps_append(out, Json(key));
    out += ": ";
    body.clear();
    pytext::dumps_append(body, entry, entry_options);
    // The entry sits two levels deep: every further line gets four more spaces.
    for (char c : body) {
      // JSON escapes line breaks inside text values, so a raw one in body is layout only. A member
      // indented by 2 ends up at 6, and the closing brace at 4.
      out += c;
      if (c == '\n') out += "    ";
    }
  }
  out += "\n  }\n}";
  return out;
}

// The lock is held through the file write, so two saves cannot interleave. A failure is logged and
// returned as false, with the map untouched.
bool BadgeNameCache::save() {
  std::lock_guard lock(lock_);
  // This must come before the write: a file this agent could not read is kept under another name,
  // not lost under a smaller map.
  if (rejected_file_ && !move_rejected_aside()) return false;
  try {
    const std::string text = render(clock_());
    const fs::path path(path_);
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    core::atomic_write(path, text);
    return true;
  } catch (const std::exception& e) {
    detail::log(LOG_WARNING, "cp_names: could not save cache to %s: %s", path_, std::string(e.what()));
    return false;
  }
}

// ------------------------------------------------------------ console answers

int BadgeNameCache::update(const Json& entries, bool persist) {
  // Each answer is turned into a complete new entry, which either replaces the cached one or, if
  // it says nothing, adds a strike to it. The return value counts replaced or added entries, not
  // strikes.
  const double now = clock_();
  int stored = 0;
  int kept = 0;
  // Log lines are collected under the lock and written after it is released, so logging does not
  // hold up other threads.
  struct Line {
    bool info;
    std::string key;
    bool known;
    std::int64_t misses;
  };
  std::vector<Line> lines;
  {
    std::lock_guard lock(lock_);
    ensure_loaded();
    if (entries.is_object()) {
      for (const auto& [mac, data] : entries.items()) {
        if (!data.is_object()) continue;
        const std::string key = _norm(mac);
        // Starting from an empty object means old names and an old "no_info" count do not carry
        // over: one real answer clears the strikes.
        Json fresh = Json::object();
        fresh["display"] = value_or_empty(member(data, "display"));
        fresh["subtitle"] = value_or_empty(member(data, "subtitle"));
        fresh["sid"] = value_or_empty(member(data, "sid"));
        const bool known = known_flag(data);
        fresh["known"] = known;
        std::int64_t resolved = whole_seconds(now);
        // The answer's own time is used if it is a non-zero number in range, so 12.9 is stored as
        // 12. A time of 0, null or text leaves the current time in place.
        if (const Json* r = member(data, "resolved_at"); r && r->is_number() && r->get<double>() != 0) {
          const double t = r->get<double>();
          if (std::isfinite(t) && std::fabs(t) < 9.2e18) resolved = whole_seconds(t);
        }
        fresh["resolved_at"] = resolved;
        for (std::string_view extra : {"badge_label", "owner"}) {
          // Presence is kept as well as value: a null owner is stored as "", while an absent one
          // stays absent.
          if (const Json* v = member(data, extra)) fresh[std::string(extra)] = value_or_empty(v);
        }
        Json* cached = find(key);
        if (cached != nullptr) {
          // Sign-in records come from the badge and not from the console, so they are copied over
          // before put() replaces the entry that holds them.
          if (const Json* cred = _credential_of(*cached)) fresh[std::string(_CREDENTIAL_FIELD)] = *cred;
          if (const Json* piv = member(*cached, _PIV_CONTAINER_FIELD); piv && piv->is_object()) {
            fresh[std::string(_PIV_CONTAINER_FIELD)] = *piv;
          }
        }
        // An answer is a strike only if it carries no names, does not state an identity, and would
        // wipe out cached names. With nothing worth keeping in the cache, it is stored straight
        // away.
        if (!_has_content(fresh) && !_states_identity(data, known) && cached != nullptr && _has_content(*cached)) {
          std::int64_t misses = 1;
          if (const Json* n = member(*cached, "no_info"); n && core::json::truthy(*n)) {
            const std::optional<double> v = as_number(*n);
            // A stored count of 1 gives 2. Text, negative or huge counts are ignored, leaving this
            // as the first miss.
            if (v && std::isfinite(*v) && *v >= 0 && *v < 1e9) misses = static_cast<std::int64_t>(*v) + 1;
          }
          if (misses < _NO_INFO_ANSWERS_TO_FORGET) {
            (*cached)["no_info"] = misses;
            ++kept;
            lines.push_back({false, key, known, misses});
            // The cached entry keeps its resolved_at, so strikes do not make old names look newer
            // to the hard limit.
            continue;
          }
          // The limit is reached, so control falls through and the blank entry replaces the names.
          lines.push_back({true, key, known, misses});
        }
        put(key, std::move(fresh));
        ++stored;
      }
    }
  }
  for (const Line& line : lines) {
    if (line.info) {
      detail::log(LOG_INFO, 
          "cp_names: %s answered nothing %d times running \xe2\x80\x94 dropping the cached owner (revoked, or out of "
          "this machine's resolve window for good)",
          line.key, line.misses);
    } else {
      detail::log(LOG_DEBUG, "cp_names: %s answered nothing (known=%s), strike %d of %d \xe2\x80\x94 keeping the cached name",
                  line.key, line.known, line.misses, _NO_INFO_ANSWERS_TO_FORGET);
    }
  }
  if (kept > 0) detail::log(LOG_INFO, "cp_names: kept %d cached name(s) an answer said nothing about", kept);
  // Strikes are saved too, so the count survives a restart. save() takes the lock again and writes
  // the map as it stands by then.
  if (persist && (stored > 0 || kept > 0)) save();
  return stored;
}

bool BadgeNameCache::forget(std::string_view mac, bool persist) {
  bool removed = false;
  {
    std::lock_guard lock(lock_);
    ensure_loaded();
    const std::string key = _norm(mac);
    // erase() does not report whether it found anything, so this has to be asked first. The whole
    // entry goes, sign-in records included.
    removed = find(key) != nullptr;
    erase(key);
  }
  if (removed && persist) save();
  return removed;
}

// ------------------------------------------------------------ sign-in identities

bool BadgeNameCache::record_credential_identity(std::string_view mac, std::string_view kind,
                                                std::string_view subtitle, std::string_view display,
                                                bool persist) {
  // The kind is checked before the badge, so a wrong kind is logged even when the badge is empty.
  bool valid_kind = false;
  for (std::string_view k : CREDENTIAL_KINDS) valid_kind = valid_kind || k == kind;
  if (!valid_kind) {
    detail::log(LOG_WARNING, "cp_badge_names: %r is not a credential kind", kind);
    return false;
  }
  const std::string key = _norm(mac);
  if (key.empty()) return false;
  const std::string sub(pytext::strip(subtitle));
  const std::string disp(pytext::strip(display));
  // One of the two texts is enough. This is tested before get_or_create(), so blank input adds no
  // entry.
  if (sub.empty() && disp.empty()) return false;
  {
    std::lock_guard lock(lock_);
    ensure_loaded();
    Json& entry = get_or_create(key);
    if (const Json* old = member(entry, _CREDENTIAL_FIELD); old && old->is_object()) {
      const Json* d = member(*old, "display");
      const Json* s = member(*old, "subtitle");
      const Json* k = member(*old, "kind");
      // The same identity again leaves the record as it is, seen_at included, so its age runs from
      // when these values were first recorded. An entry that was just created has no old record
      // and cannot leave by this path.
      if (d && *d == disp && s && *s == sub && k && *k == kind) return false;
    }
    Json record = Json::object();
    record["display"] = disp;
    record["subtitle"] = sub;
    record["kind"] = std::string(kind);
    record["seen_at"] = clock_();
    entry[std::string(_CREDENTIAL_FIELD)] = std::move(record);
    // Without this a new entry would count as known. One that the console has already answered for
    // keeps its flag.
    if (!entry.contains("known")) entry["known"] = false;
  }
  detail::log(LOG_INFO, "cp_badge_names: %s introduced itself via %s as %s", key, kind, sub.empty() ? disp : sub);
  if (persist) save();
  return true;
}

bool BadgeNameCache::record_piv_container(std::string_view mac, std::string_view container, bool persist) {
  const std::string key = _norm(mac);
  const std::string name(pytext::strip(container));
  // Both texts are tested after trimming and before the lock, so a blank container neither creates
  // an entry nor triggers a load.
  if (key.empty() || name.empty()) return false;
  {
    std::lock_guard lock(lock_);
    ensure_loaded();
    Json& entry = get_or_create(key);
    if (const Json* old = member(entry, _PIV_CONTAINER_FIELD); old && old->is_object()) {
      const Json* c = member(*old, "container");
      // An unchanged container ends here with no write to disk, and keeps its first seen_at.
      if (c && *c == name) return false;
    }
    Json record = Json::object();
    record["container"] = name;
    record["seen_at"] = clock_();
    entry[std::string(_PIV_CONTAINER_FIELD)] = std::move(record);
    if (!entry.contains("known")) entry["known"] = false;
  }
  detail::log(LOG_INFO, "cp_badge_names: %s PIV container is %s", key, name);
  if (persist) save();
  return true;
}

// Several badges can hold the same container name, so the answer is a set and the caller must deal
// with none, one or many.
std::set<std::string> BadgeNameCache::piv_container_owners(std::string_view container) {
  std::set<std::string> owners;
  const std::string_view name = pytext::strip(container);
  if (name.empty()) return owners;
  std::lock_guard lock(lock_);
  ensure_loaded();
  for (const auto& [key, entry] : badges_) {
    const Json* piv = member(entry, _PIV_CONTAINER_FIELD);
    if (piv == nullptr || !piv->is_object()) continue;
    const Json* c = member(*piv, "container");
    // The type test must come first, because get_ref throws on a value that is not text. The
    // comparison is exact, so "Cont" and "cont" differ.
    if (c && c->is_string() && c->get_ref<const std::string&>() == name) owners.insert(key);
  }
  return owners;
}

// An empty text stands for an unknown badge, an empty key and a missing container alike.
std::string BadgeNameCache::piv_container(std::string_view mac) {
  const std::string key = _norm(mac);
  if (key.empty()) return {};
  std::lock_guard lock(lock_);
  ensure_loaded();
  const Json* entry = find(key);
  if (entry == nullptr) return {};
  const Json* piv = member(*entry, _PIV_CONTAINER_FIELD);
  if (piv == nullptr || !piv->is_object()) return {};
  return _field_text(*piv, "container");
}

std::optional<Json> BadgeNameCache::credential(std::string_view mac) {
  const std::string key = _norm(mac);
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(lock_);
  ensure_loaded();
  const Json* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  const Json* cred = _credential_of(*entry);
  if (cred == nullptr) return std::nullopt;
  // Returned as a copy of the stored record. Neither its age nor use_credential_ is looked at
  // here; lookup() applies both.
  return *cred;
}

int BadgeNameCache::forget_piv_containers() {
  int removed = 0;
  {
    std::lock_guard lock(lock_);
    ensure_loaded();
    for (auto& [key, entry] : badges_) {
      // The entry itself stays, even if little is left in it, so known_macs() still lists the
      // badge.
      if (entry.is_object() && entry.erase(std::string(_PIV_CONTAINER_FIELD)) > 0) ++removed;
    }
  }
  if (removed > 0) save();
  return removed;
}

void BadgeNameCache::set_use_credential(bool enabled) {
  int removed = 0;
  {
    std::lock_guard lock(lock_);
    const bool previous = use_credential_;
    use_credential_ = enabled;
    // Only the change from on to off does any work. Returning before ensure_loaded() means the
    // other cases do not touch the file.
    if (enabled || previous == enabled) return;
    ensure_loaded();
    for (auto& [key, entry] : badges_) {
      // Console names and PIV containers stay; just the credential record goes, and turning the
      // setting on again does not bring it back.
      if (entry.is_object() && entry.erase(std::string(_CREDENTIAL_FIELD)) > 0) ++removed;
    }
  }
  if (removed > 0) {
    detail::log(LOG_WARNING, 
        "cp_badge_names: credential-derived names turned off - forgot what %d badge(s) had said about their owners",
        removed);
    save();
  }
}

const Json* BadgeNameCache::fresh_credential(Json& entry) {
  const Json* cred = _credential_of(entry);
  if (cred == nullptr) return nullptr;
  double age = 0.0;
  // An unreadable seen_at leaves the age at 0, so the record counts as fresh. A missing or zero
  // one is measured from 1970 and expires under a hard limit.
  if (const std::optional<double> seen = time_or_zero(*cred, "seen_at")) age = clock_() - *seen;
  if (hard_ != 0 && age > hard_) {
    // cred points into the entry and is dead after this, hence the null return. The removal is in
    // memory and reaches the file with the next save.
    entry.erase(std::string(_CREDENTIAL_FIELD));
    return nullptr;
  }
  return cred;
}

// The age check runs first, so this can remove an expired record from the entry. The
// use_credential_ setting is not consulted here.
std::optional<Json> BadgeNameCache::_credential_fallback(Json& entry) {
  const Json* cred = fresh_credential(entry);
  if (cred == nullptr) return std::nullopt;
  return fallback_record(*cred);
}

Json BadgeNameCache::fallback_record(const Json& cred) {
  const std::string display = _field_text(cred, "display");
  const std::string subtitle = _field_text(cred, "subtitle");
  // With display "" and subtitle "ann@x", both display and owner come out as "ann@x", so a
  // credential holding just one name still fills the tile.
  const std::string shown = display.empty() ? subtitle : display;
  Json out = Json::object();
  out["display"] = shown;
  out["subtitle"] = subtitle;
  out["sid"] = "";
  out["owner"] = shown;
  out["from_credential"] = _field_text(cred, "kind");
  return out;
}

// ------------------------------------------------------------ reading

std::optional<Json> BadgeNameCache::lookup(std::string_view mac) {
  const std::string key = _norm(mac);
  std::lock_guard lock(lock_);
  ensure_loaded();
  Json* entry = find(key);
  // An entry stripped of its last member says nothing about the badge and is answered like an
  // unknown one.
  if (entry == nullptr || !entry->is_object() || entry->empty()) return std::nullopt;
  // The credential is checked (and an expired one dropped) on every look-up;
  // its record is built only when it is the answer.
  const Json* cred = use_credential_ ? fresh_credential(*entry) : nullptr;
  // Without usable console names the credential is the one possible answer. Names on an entry
  // marked not known are passed over too.
  if (!known_flag(*entry) || !_has_content(*entry)) {
    if (cred == nullptr) return std::nullopt;
    return fallback_record(*cred);
  }
  double age = 0.0;
  if (const std::optional<double> resolved = time_or_zero(*entry, "resolved_at")) age = clock_() - *resolved;
  // Here the whole entry is removed, credential included, and the look-up finds nothing. Both
  // entry and cred are dead after erase().
  if (hard_ != 0 && age > hard_) {
    erase(key);
    return std::nullopt;
  }
  Json out = Json::object();
  out["display"] = _field_text(*entry, "display");
  out["subtitle"] = _field_text(*entry, "subtitle");
  out["sid"] = _field_text(*entry, "sid");
  for (std::string_view extra : {"badge_label", "owner"}) {
    // The test is for presence, so a stored null label is returned as "" while an absent one is
    // left out of the answer.
    if (entry->contains(extra)) out[std::string(extra)] = _field_text(*entry, extra);
  }
  return out;
}

// Badges without any name are listed too, for example those known just by a PIV container.
std::set<std::string> BadgeNameCache::known_macs() {
  std::lock_guard lock(lock_);
  ensure_loaded();
  std::set<std::string> out;
  for (const auto& [key, entry] : badges_) out.insert(key);
  return out;
}

std::set<std::string> BadgeNameCache::stale_macs() {
  const double now = clock_();
  std::lock_guard lock(lock_);
  ensure_loaded();
  std::set<std::string> out;
  for (const auto& [key, entry] : badges_) {
    // A badge without names is due for a refresh whatever its age, even when the soft limit is 0.
    if (!_has_content(entry)) {
      out.insert(key);
      continue;
    }
    const std::optional<double> resolved = time_or_zero(entry, "resolved_at");
    // A time that cannot be read gives no age, so the badge is not reported. A missing time reads
    // as 0 and is.
    if (!resolved) continue;
    if (soft_ != 0 && now - *resolved > soft_) out.insert(key);
  }
  return out;
}

int BadgeNameCache::refresh_from_qdm(const std::vector<std::string>& macs, const ApiCall& api_call) {
  // Calling an empty std::function would throw, so this is tested before anything else.
  if (!api_call) {
    detail::log(LOG_DEBUG, "cp_names: refresh_from_qdm called with no api_call \xe2\x80\x94 skipping");
    return 0;
  }
  if (macs.empty()) return 0;
  Json rows;
  try {
    // The call runs without lock_, so look-ups go on while the console is slow. The badges are
    // passed on exactly as given, duplicates included.
    rows = api_call(macs);
  } catch (const NameResolveAuthError& e) {
    const double now = clock_();
    bool warn = false;
    {
      std::lock_guard lock(lock_);
      // Test and update happen under one lock, so two threads refused at the same moment give one
      // warning. Suppressed refusals do not move the time.
      if (now - auth_warned_at_ >= _AUTH_WARN_INTERVAL_SEC) {
        auth_warned_at_ = now;
        warn = true;
      }
    }
    if (warn) {
      detail::log(LOG_WARNING, 
          "cp_names: QDM refused badge-name resolution (%s). Every logon tile will show a generated name until this "
          "agent has a credential -- check enrollment state and HKLM\\SOFTWARE\\Talvenor\\Durer\\ApiAuthToken.",
          std::string(e.what()));
    }
    return 0;
  } catch (const std::exception&) {
    detail::log_exception(LOG_DEBUG, "cp_names: QDM resolve failed; serving cache as-is");
    return 0;
  }
  Json answers = Json::object();
  if (rows.is_array()) {
    for (const Json& row : rows) {
      if (!row.is_object()) continue;
      const Json* mac = member(row, "mac");
      if (mac == nullptr || !core::json::truthy(*mac)) continue;
      const std::string key = mac->is_string() ? mac->get<std::string>() : pytext::str(pytext::PyValue(*mac));
      Json answer = Json::object();
      const Json* known = member(row, "known");
      // A row that lacks "known" counts as not known, the opposite of known_flag(), so the flag is
      // always written out for update().
      answer["known"] = known != nullptr && core::json::truthy(*known);
      bool identity = false;
      // Presence counts, not value: a row with "name": null states that there is no name, while a
      // row without these fields states nothing and may become a strike.
      for (std::string_view f : _ROW_IDENTITY_FIELDS) identity = identity || row.contains(f);
      if (identity) {
        auto first_of = [&](std::string_view a, std::string_view b) -> Json {
          const Json* va = member(row, a);
          if (va && core::json::truthy(*va)) return *va;
          if (!b.empty()) {
            const Json* vb = member(row, b);
            if (vb && core::json::truthy(*vb)) return *vb;
          }
          return "";
        };
        // A row with name "Badge 4" and owner_display "Ann Lee" gives display "Badge 4" and
        // subtitle "Ann Lee". Without a name, both become "Ann Lee".
        answer["display"] = first_of("name", "owner_display");
        answer["subtitle"] = first_of("owner_display", "owner_upn");
        answer["sid"] = first_of("owner_sid", "");
        answer["badge_label"] = first_of("name", "");
        answer["owner"] = first_of("owner_display", "");
      }
      answers[key] = std::move(answer);  // a later row replaces an earlier one in its place
    }
  }
  // Keys are still as the console spelled them; update() normalises them. With no usable rows it
  // stores nothing, saves nothing and returns 0.
  return update(answers);
}

}  // namespace talvenor::logon::cp_badge_names
