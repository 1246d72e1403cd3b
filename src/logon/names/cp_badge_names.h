// Badge names for the logon tiles.
//
// The badge name cache keeps, per badge MAC, what the console said about the
// badge and its owner, what the badge's own credential said, and which PIV
// container it serves; it lives in cp_badge_names.json in the program-data
// folder. A badge nobody has named gets a generated two-word name (adjective
// and animal) from its MAC, in the logon screen's language; the display
// policy decides how much of a known owner's name a tile shows.
//
// The name functions are pure and callable from any thread; only the
// language look-up of friendly_name_for takes the language module's lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::logon::cp_badge_names {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.cp_badge_names";

inline constexpr std::int64_t SOFT_TTL_SEC = 3300;
inline constexpr std::int64_t HARD_TTL_SEC = 2592000;
inline constexpr double _AUTH_WARN_INTERVAL_SEC = 3600.0;
inline constexpr int _SCHEMA_VERSION = 1;
inline constexpr std::array<std::string_view, 5> _CONTENT_FIELDS = {"display", "subtitle", "sid",
                                                                     "badge_label", "owner"};
inline constexpr std::string_view _CREDENTIAL_FIELD = "credential";
inline constexpr std::string_view _PIV_CONTAINER_FIELD = "piv_container";
inline constexpr std::array<std::string_view, 2> CREDENTIAL_KINDS = {"piv", "fido"};
inline constexpr std::array<std::string_view, 4> _ROW_IDENTITY_FIELDS = {"name", "owner_display",
                                                                          "owner_upn", "owner_sid"};
inline constexpr int _NO_INFO_ANSWERS_TO_FORGET = 3;

// Name display policies; NAME_DISPLAY_POLICIES is the one list of valid words.
inline constexpr std::string_view NAME_DISPLAY_FULL = "full";
inline constexpr std::string_view NAME_DISPLAY_FIRST_INITIAL = "first_initial";
inline constexpr std::string_view NAME_DISPLAY_BADGE_LABEL = "badge_label";
inline constexpr std::string_view NAME_DISPLAY_NONE = "none";
inline constexpr std::array<std::string_view, 4> NAME_DISPLAY_POLICIES = {
    NAME_DISPLAY_FULL, NAME_DISPLAY_FIRST_INITIAL, NAME_DISPLAY_BADGE_LABEL, NAME_DISPLAY_NONE};

// ------------------------------------------------------------ word tables

// An adjective in its two forms; English words have the same text in both.
struct Adjective {
  std::string_view masculine;
  std::string_view feminine;
};
// An animal word; gender 'm' or 'f' where the language inflects the
// adjective by the animal's own gender, '\0' where the word stands as is.
struct Animal {
  std::string_view word;
  char gender = '\0';
};
using AdjectiveList = std::array<Adjective, 16>;
using AnimalList = std::array<std::string_view, 16>;
using GenderedAnimalList = std::array<Animal, 16>;

// Slovak: the adjective form follows the list (masculine with the first).
extern const AdjectiveList _ADJECTIVES;
extern const AnimalList _ANIMALS_M;
extern const AnimalList _ANIMALS_F;

// English, Czech and Ukrainian, in that order.
struct LanguageWords {
  std::string_view code;
  AdjectiveList adjectives;
  GenderedAnimalList first;
  GenderedAnimalList second;
};
extern const std::array<LanguageWords, 3> _WORDS_L10N;
// The entry of `code` ("en", "cs", "uk"), or null.
const LanguageWords* _words_for(std::string_view code) noexcept;

// ---------------------------------------------------------- record helpers

// "-" becomes ":", letters upper-cased (Unicode); nothing else changes.
std::string _norm(std::string_view mac);

// The entry's "credential" sub-record when it states a display or subtitle.
const Json* _credential_of(const Json& entry) noexcept;
// True when a content field holds a non-blank value.
bool _has_content(const Json& entry) noexcept;
// True when a known answer carries at least one content key (even empty).
bool _states_identity(const Json& data, bool known) noexcept;
// The cache file in the program-data folder (TalvenorDurer/cp_badge_names.json).
std::string _default_path();

// A record value as text the way the cache reads it: absent, null, false,
// zero and "" give ""; text as is; other values in Python's str() form.
std::string _field_text(const Json& entry, std::string_view key);
// The same for one value.
std::string _text_of(const Json& value);

// Raised by the console call when the console refuses to name badges for
// want of a valid credential.
class NameResolveAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ------------------------------------------------------------ the cache

// The badge name cache. Every operation normalises its MAC, holds the
// re-entrant lock while it reads or changes the map, and loads the file first
// when nothing was loaded yet (the first load counts, whatever it finds).
// Logs and saves happen after the lock is released; save() takes it again for
// its whole write.
class BadgeNameCache {
 public:
  // Wall-clock seconds (the cache stores its times).
  using WallClock = std::function<double()>;
  // MACs in, console rows out (a JSON array, or anything else for none).
  using ApiCall = std::function<Json(const std::vector<std::string>&)>;

  struct Options {
    std::string path;  // empty: _default_path()
    double soft_ttl = static_cast<double>(SOFT_TTL_SEC);
    double hard_ttl = static_cast<double>(HARD_TTL_SEC);
    WallClock clock;  // empty: the system wall clock
    bool use_credential = true;
  };

  BadgeNameCache();
  explicit BadgeNameCache(Options options);
  BadgeNameCache(const BadgeNameCache&) = delete;
  BadgeNameCache& operator=(const BadgeNameCache&) = delete;

  const std::string& path() const { return path_; }

  // Reads the file; true when it was read and accepted.
  bool load();
  // Writes the whole map atomically; false when writing failed.
  bool save();

  // Merges console answers (MAC -> answer); the number of entries stored.
  int update(const Json& entries, bool persist = true);
  // Removes a badge; true when it had an entry.
  bool forget(std::string_view mac, bool persist = true);

  // Sign-in identities.
  bool record_credential_identity(std::string_view mac, std::string_view kind,
                                  std::string_view subtitle = "", std::string_view display = "",
                                  bool persist = true);
  bool record_piv_container(std::string_view mac, std::string_view container, bool persist = true);
  int forget_piv_containers();
  std::string piv_container(std::string_view mac);
  std::optional<Json> credential(std::string_view mac);
  std::set<std::string> piv_container_owners(std::string_view container);
  void set_use_credential(bool enabled);
  // The credential names standing in for an entry, or none; drops an expired
  // credential record from the entry. Call with the lock held.
  std::optional<Json> _credential_fallback(Json& entry);

  // Reading and the console refresh.
  std::optional<Json> lookup(std::string_view mac);
  std::set<std::string> known_macs();
  std::set<std::string> stale_macs();
  int refresh_from_qdm(const std::vector<std::string>& macs, const ApiCall& api_call = {});

  // The map as a JSON object in its order (tests and diagnostics).
  Json snapshot();

 private:
  using Entries = std::list<std::pair<std::string, Json>>;

  void ensure_loaded();  // lock held
  // The usable credential record, or null; drops an expired one. Lock held.
  const Json* fresh_credential(Json& entry);
  static Json fallback_record(const Json& credential);
  Json* find(const std::string& key);  // lock held
  Json& get_or_create(const std::string& key);  // lock held
  void put(const std::string& key, Json entry);  // lock held; keeps an entry's place
  void erase(const std::string& key);  // lock held
  // Moves a rejected file aside before the first save after the rejection.
  bool move_rejected_aside();  // lock held
  std::string render(double now) const;  // lock held

  std::string path_;
  double soft_;
  double hard_;
  WallClock clock_;
  bool use_credential_;
  std::recursive_mutex lock_;  // guards everything below
  Entries badges_;
  std::unordered_map<std::string, Entries::iterator> index_;
  bool loaded_ = false;
  // The last load refused an existing file (unreadable, or another schema):
  // it is moved aside before anything overwrites it.
  bool rejected_file_ = false;
  double auth_warned_at_ = 0.0;
};

// ------------------------------------------------------ generated names

struct NameSlots {
  int adjective = 0;  // 0..15
  bool feminine = false;
  int animal = 0;  // 0..15
  bool operator==(const NameSlots&) const = default;
};

// The slots a MAC's SHA-256 selects; none for an empty MAC.
std::optional<NameSlots> _name_slots(std::string_view mac);
// The generated name in `lang` (exact code; anything but sk/en/cs/uk is en);
// absent `lang` is the logon screen's effective language. "" for an empty MAC.
std::string friendly_name_for(std::string_view mac, std::optional<std::string_view> lang = std::nullopt);
// The words of `slots` in `lang`, first letter upper-cased.
std::string _name_in(const NameSlots& slots, std::string_view lang);

// First name and initial of the last ("First L."), also for a UPN or DOMAIN\user.
std::string abbreviate_person(std::string_view name);

// Shapes a looked-up record by the policy into exactly "display",
// "subtitle" and "sid". A null, empty or non-object entry comes back as is.
Json apply_name_display(std::string_view policy, const Json& entry, std::string_view mac = "");

}  // namespace talvenor::logon::cp_badge_names
