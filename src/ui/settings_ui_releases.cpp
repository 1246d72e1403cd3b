/*
 * Turns release lists held as JSON into labelled version choices, update recommendations and hint
 * texts, and fetches those lists through a caller-supplied lister. Each walk over a list goes
 * through rows_of and version_of, which set what counts as an empty list, a versionless row or a
 * bad shape. Bridge functions additionally keep to the firmware line of the installed version.
 * fetch_update_lists collects lists by channel key, then feeds them to recommend_update and
 * _released to decide whether the DEV list is worth a further request. The state kept between
 * calls is constant: empty JSON values and a word table, each built on first use.
 */
#include "ui/settings_ui_releases.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "core/json.h"
#include "core/pytext.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace catalog = update;

namespace {

// Static, so that list_of can hand out a reference to null that stays valid after the call.
const Json& lookup_null() {
  static const Json none;
  return none;
}

// The result refers either to the shared empty array or to the argument itself, so the argument
// must outlive the loop over it. Null reads as an empty list; any other non-list throws.
const Json& rows_of(const Json& releases) {
  static const Json none = Json::array();
  if (releases.is_null()) return none;
  if (!releases.is_array()) throw std::invalid_argument("a release list is not a list: " + quoted(releases));
  return releases;
}

// The row's version, or none when it has none (absent, null or empty).
Version version_of(const Json& row) {
  if (!row.is_object()) throw std::invalid_argument("a release row is not a map: " + quoted(row));
  const Json* version = core::json::member(row, "version");
  if (version == nullptr || version->is_null()) return std::nullopt;
  if (!version->is_string()) throw std::invalid_argument("a release version is not a text: " + quoted(*version));
  if (version->get_ref<const std::string&>().empty()) return std::nullopt;
  return version->get<std::string>();
}

bool known(const Version& current) { return current && !current->empty(); }

// Negative when a is older than b, 0 when equal, positive when newer.
int compare(const std::string& a, const Version& b) {
  return catalog::compare_versions(a, b ? std::optional<std::string_view>(*b) : std::nullopt);
}

std::optional<std::int64_t> line_of(const Version& version) {
  return catalog::firmware_line(version ? std::optional<std::string_view>(*version) : std::nullopt);
}

// A version read once: the bridge listings compare every row with the installed version and
// with the best so far, and reading a version is most of what a row costs.
catalog::VersionKey key_of(const Version& version) {
  return catalog::version_key(version ? std::optional<std::string_view>(*version) : std::nullopt);
}

// As catalog::compare_versions, over keys already read (missing pieces count as 0).
int compare_keys(const catalog::VersionKey& a, const catalog::VersionKey& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter key is padded with zeros: {1, 4} equals {1, 4, 0}, while {1, 4} against {1, 4,
    // 2} gives -1 at the third piece.
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// As catalog::firmware_line, over a key already read.
std::optional<std::int64_t> line_of_key(const catalog::VersionKey& key) {
  // A key that is empty, or starts with a negative or placeholder piece, belongs to no line.
  // Callers treat that as "line unknown", not as a line of its own.
  if (key.empty() || key[0] < 0 || key[0] == catalog::VERSION_PLACEHOLDER) return std::nullopt;
  return key[0];
}

std::string_view suffix_for(int order) { return order == 0 ? " (installed)" : order > 0 ? " (newer)" : " (older)"; }

std::string suffix(const std::string& version, const Version& current) {
  if (!known(current)) return "";
  return std::string(suffix_for(compare(version, current)));
}

}  // namespace

std::vector<Choice> version_choices(const Json& releases, const Version& current) {
  std::vector<Choice> out;
  for (const Json& row : rows_of(releases)) {
    const Version version = version_of(row);
    if (!version) continue;
    out.emplace_back(*version, *version + suffix(*version, current));
  }
  return out;
}

// Matching is on text, not on version keys. The build suffix is cut at the first '+' and white
// space is stripped after that, so "1.4.81 +7" is looked up as "1.4.81". Without a '+', find gives
// npos and the whole text is kept.
bool _not_recommended(const Json& version) {
  std::string text = core::json::truthy(version) ? plain_text(version) : std::string();
  text = std::string(core::pytext::strip(std::string_view(text).substr(0, text.find('+'))));
  return std::find(_PLACEHOLDER_FIDO_BUILDS.begin(), _PLACEHOLDER_FIDO_BUILDS.end(), text) !=
         _PLACEHOLDER_FIDO_BUILDS.end();
}

// Choices keep the order of the list. The preselected label is the first recommended build newer
// than the installed one in that order, which need not be the highest version; with no installed
// version it is the first recommended build.
BridgeChoices bridge_version_choices(const Json& releases, const Version& current) {
  const catalog::VersionKey current_key = key_of(current);
  const auto line = line_of_key(current_key);
  const bool have_current = known(current);
  BridgeChoices out;
  std::string newer, installed;
  for (const Json& row : rows_of(releases)) {
    const Version version = version_of(row);
    if (!version) continue;
    const catalog::VersionKey key = key_of(version);
    // With a known line, a row whose own line cannot be read differs from it too and is counted as
    // hidden. With an unknown line nothing is hidden.
    if (line && line_of_key(key) != line) {
      ++out.hidden;
      continue;
    }
    const bool not_recommended = _not_recommended(Json(*version));
    // The 0 used when nothing is installed is only a filler: the suffix and the installed match
    // below both test have_current first.
    const int order = have_current ? compare_keys(key, current_key) : 0;
    std::string label = *version;
    if (have_current) label += suffix_for(order);
    if (not_recommended) label += " (not recommended)";
    // The label is copied here with its suffixes complete, because select has to equal the text of
    // a choice exactly, and before it is moved into the list below.
    if (newer.empty() && !not_recommended && (!have_current || order > 0)) newer = label;
    if (installed.empty() && have_current && order == 0) installed = label;
    out.choices.emplace_back(*version, std::move(label));
  }
  // The installed build is the fallback even when it is not recommended. If neither was found,
  // select stays empty.
  out.select = !newer.empty() ? newer : installed;
  return out;
}

Version newest_newer_bridge_build(const Json& releases, const Version& current) {
  const catalog::VersionKey current_key = key_of(current);
  const auto line = line_of_key(current_key);
  // Without a line there is no telling which builds suit this bridge, so none is offered.
  if (!line) return std::nullopt;
  Version best;
  catalog::VersionKey best_key;
  for (const Json& row : rows_of(releases)) {
    const Version version = version_of(row);
    if (!version) continue;
    catalog::VersionKey key = key_of(version);
    if (line_of_key(key) != line || _not_recommended(Json(*version))) continue;
    if (compare_keys(key, current_key) <= 0) continue;
    // Strictly greater, so of two builds that compare equal the first listed stays. best_key must
    // change together with best, as later rows are measured against it.
    if (!best || compare_keys(key, best_key) > 0) {
      best = version;
      best_key = std::move(key);
    }
  }
  return best;
}

// The list of the named channel is not read here: the text takes it as given that the caller found
// nothing newer there.
std::string newer_elsewhere_hint(std::string_view channel, const Version& current, const Json& elsewhere) {
  if (!elsewhere.is_null() && !elsewhere.is_object()) {
    throw std::invalid_argument("the other channels' lists are not a map: " + quoted(elsewhere));
  }
  Version best;
  std::string best_channel;
  std::vector<std::string> searched{std::string(channel)};
  for (const std::string_view other : HINT_CHANNELS) {
    if (other == channel) continue;
    const Json* list = core::json::member(elsewhere, other);
    if (list == nullptr || list->is_null()) continue;
    // A channel counts as searched once it has a list, even an empty one; channels with a missing
    // or null list are not named in the hint.
    searched.emplace_back(other);
    const Version found = newest_newer_bridge_build(*list, current);
    // On equal versions the channel that comes first in HINT_CHANNELS is named.
    if (found && (!best || compare(*found, best) > 0)) {
      best = found;
      best_channel = std::string(other);
    }
  }
  const std::string where(channel);
  if (best) return "Nothing newer on " + where + ". Newest for this bridge: " + *best + " on " + best_channel + ".";
  std::string place = searched.back();
  if (searched.size() > 1) {
    std::string head;
    // Joins all but the last name with commas: for A, B and C, head becomes "A, B" and place "A, B
    // or C".
    for (std::size_t i = 0; i + 1 < searched.size(); ++i) head += (i ? ", " : "") + searched[i];
    place = head + " or " + searched.back();
  }
  return "Nothing newer on " + place + ".";
}

// ---------------------------------------------------------------- release lists and recommendation

namespace {

const Json& lists_map(const Json& lists) {
  if (!lists.is_object()) throw std::invalid_argument("the release lists are not a map: " + quoted(lists));
  return lists;
}
// A channel without a list gives null, which rows_of then reads as no rows.
const Json& list_of(const Json& lists, std::string_view key) {
  const Json* list = core::json::member(lists, key);
  return list != nullptr ? *list : lookup_null();
}

}  // namespace

Lister channel_lister(ListReleases list_releases) {
  // The closure owns the request function, so the lister may outlive the caller's copy. Exactly
  // one of channel and channel address is passed on; the other is none.
  return [list_releases = std::move(list_releases)](std::string_view kind, std::string_view channel, const Json& hw) {
    if (is_channel_url(Json(std::string(channel)))) return list_releases(kind, std::nullopt, hw, std::string(channel));
    return list_releases(kind, std::string(channel), hw, std::nullopt);
  };
}

Json channel_params(const Json& channel) {
  Json out = Json::object();
  out[is_channel_url(channel) ? "channel_url" : "channel"] = channel;
  return out;
}

// Gives the first key that is a channel address, holds a list, and is left unchanged by
// channel_key for this kind. Requiring a list skips keys whose value is a record, such as that of
// a failed policy fetch. Null lists give none here instead of throwing.
std::optional<std::string> _policy_in(const std::optional<std::string>& kind, const Json& lists) {
  if (!kind || kind->empty() || lists.is_null()) return std::nullopt;
  for (const auto& [key, value] : lists_map(lists).items()) {
    if (!is_channel_url(Json(key)) || !value.is_array()) continue;
    if (channel_key(*kind, Json(key)) == key) return key;
  }
  return std::nullopt;
}

bool _lists_version(const Json& releases, const Version& version) {
  for (const Json& row : rows_of(releases)) {
    // Rows that are not maps are passed over here, since version_of would throw on them.
    if (!row.is_object()) continue;
    const Version listed = version_of(row);
    // Equality is by version comparison, not by text, so 1.4 and 1.4.0 count as the same version.
    if (listed && catalog::compare_versions(*listed, version ? std::optional<std::string_view>(*version)
                                                             : std::nullopt) == 0) {
      return true;
    }
  }
  return false;
}

// For kinds other than the bridge, each row with a version passes. Bridge rows must also share the
// installed line, be recommended and not exclude the hardware.
std::vector<std::string> _device_builds(std::string_view kind, const Version& current, const Json& releases,
                                        const Json& hw) {
  const bool bridge = kind == "bridge";
  const auto line = bridge ? line_of(current) : std::nullopt;
  std::vector<std::string> out;
  for (const Json& row : rows_of(releases)) {
    if (!row.is_object()) continue;
    const Version version = version_of(row);
    if (!version) continue;
    if (bridge) {
      if (!line || line_of(version) != line || _not_recommended(Json(*version))) continue;
      const Json* hws = core::json::member(row, "hw_versions");
      // The hardware filter applies only when the hardware version is known and the row names a
      // non-empty list. With hardware 2, a row for [1, 3] is dropped, while a row without
      // hw_versions is kept.
      if (!hw.is_null() && hws != nullptr && hws->is_array() && !hws->empty() &&
          std::find(hws->begin(), hws->end(), hw) == hws->end()) {
        continue;
      }
    }
    out.push_back(*version);
  }
  return out;
}

Version _newest(const std::vector<std::string>& versions) {
  Version best;
  for (const std::string& v : versions) {
    // The first of equal versions is kept; an empty input gives none.
    if (!best || compare(v, best) > 0) best = v;
  }
  return best;
}

// Picks the highest build above the installed version, along with the channel that lists it. Null
// means either nothing newer or an installed version that cannot be judged.
Json recommend_update(std::string_view kind, const Version& current, const Json& lists_in, const Json& hw) {
  const Json& lists = lists_map(lists_in);
  if (!current || core::pytext::strip(*current).empty()) return nullptr;
  if (kind == "bridge" && !line_of(current)) return nullptr;
  const auto policy = _policy_in(std::string(kind), lists);
  std::vector<std::string> channels;
  // A listed policy channel replaces the standard channels, so a newer build on a standard channel
  // is not recommended beside it.
  if (policy) {
    channels.push_back(*policy);
  } else {
    for (const std::string_view c : UPDATE_CHANNELS) channels.emplace_back(c);
  }
  Json rec = nullptr;
  for (const std::string& channel : channels) {
    for (const std::string& version : _device_builds(kind, current, list_of(lists, channel), hw)) {
      if (compare(version, current) <= 0) continue;
      // Strictly greater, so a version published on several channels is credited to the first in
      // UPDATE_CHANNELS order.
      if (rec.is_null() || compare(version, rec["version"].get<std::string>()) > 0) {
        rec = Json{{"version", version}, {"channel", channel}};
      }
    }
  }
  return rec;
}

bool _released(const Json& lists_in, const Version& current, const std::optional<std::string>& kind) {
  const Json& lists = lists_map(lists_in);
  std::vector<std::string> channels(UPDATE_CHANNELS.begin(), UPDATE_CHANNELS.end());
  // Here the policy channel is searched in addition to the standard ones, unlike in
  // recommend_update: a version counts as released wherever it is listed.
  if (auto policy = _policy_in(kind, lists)) channels.push_back(*policy);
  for (const std::string& channel : channels) {
    if (_lists_version(list_of(lists, channel), current)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- fetching

namespace {

// The code point at byte `i` of UTF-8 text and its length in bytes; a stray
// byte is a code point of its own (never white space).
std::size_t next_code_point(std::string_view text, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  cp = c;
  if (c < 0x80) return 1;
  // The lead byte's top bits give the length: 0xC2 >> 5 is 6, so 2 bytes. Continuation bytes and
  // other unfit leads give 0. A sequence running past the end is also treated as a stray byte,
  // which keeps the loop below inside the text.
  const std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    // Moves the byte into the surrogate range, 0xDC80 to 0xDCFF, where no white space lies.
    cp = 0xDC00 + c;
    return 1;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For C2 A0
  // the value starts as 2, then (2 << 6) | 0x20 gives 0xA0, the no-break space.
  char32_t value = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) {
      cp = 0xDC00 + c;
      return 1;
    }
    value = (value << 6) | (cc & 0x3F);
  }
  cp = value;
  return n;
}

// Besides the blank and 9 to 13, the separators 0x1C to 0x1F count, as they do in Python's split.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

std::string _collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, run = 0;  // run: where the current stretch without white space began
  // Appends the stretch from run to end, with one blank before it unless it is the first. Empty
  // stretches add nothing, so leading, trailing and repeated white space vanish. In "a  b" the
  // first blank flushes "a", the second flushes nothing, and the end adds " b".
  auto flush = [&](std::size_t end) {
    if (end == run) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(run, end - run));
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    bool space = false;
    if (c < 0x80) {
      space = ascii_space(c);
    } else {
      char32_t cp = 0;
      n = next_code_point(text, i, cp);
      space = core::pytext::is_space(cp);
    }
    if (space) {
      flush(i);
      run = i + n;
    }
    i += n;
  }
  // The last stretch has no white space after it to trigger its flush.
  flush(text.size());
  return out;
}

namespace {

// The reply's rows: a blank reply, a missing entry or a blank entry give [].
Json rows_of_reply(const Json& reply) {
  if (!reply.is_object()) return Json::array();
  const Json* rows = core::json::member(reply, "releases");
  if (rows == nullptr || !core::json::truthy(*rows)) return Json::array();
  return *rows;
}

}  // namespace

bool _unreachable(std::string_view text) {
  // One pass: at each byte only the words that begin with it are compared.
  static const std::array<std::vector<std::string_view>, 256> by_first = [] {
    std::array<std::vector<std::string_view>, 256> out;
    // front() needs each word to be non-empty. The words are compared with lowered text, so they
    // must be in lower case themselves to match.
    for (const std::string_view word : _UNREACHABLE_WORDS) out[static_cast<unsigned char>(word.front())].push_back(word);
    return out;
  }();
  const std::string lowered = core::pytext::lower(text);
  const std::string_view view(lowered);
  for (std::size_t i = 0; i < view.size(); ++i) {
    for (const std::string_view word : by_first[static_cast<unsigned char>(view[i])]) {
      // compare clips at the end of the text, so a word longer than what remains does not match
      // and nothing is read beyond it.
      if (view.compare(i, word.size(), word) == 0) return true;
    }
  }
  return false;
}

std::string _error_text(const std::exception& error) {
  std::string text = error.what();
  if (!text.empty()) return text;
  int status = 0;
  // __cxa_demangle returns malloc memory, hence std::free as the deleter. typeid on the reference
  // gives the thrown object's real class, not std::exception. If demangling fails, the raw type
  // name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string full = status == 0 && name ? name.get() : typeid(error).name();
  const std::size_t colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

std::string update_error_reason(std::string_view error) {
  // Collapsing comes first, so that line breaks or doubled blanks neither split a phrase
  // _unreachable looks for nor hide the ". " that ends a sentence.
  const std::string text = _collapse_space(error);
  if (text.empty()) return "no answer";
  if (_unreachable(text)) return "the release server could not be reached. Check this PC's internet or proxy access";
  // A dot ends the sentence only when a blank follows: "Build 1.4 failed. Retry" gives "Build 1.4
  // failed". Without such a dot the whole text is taken, and the loop below drops its closing
  // dots.
  std::string first = text.substr(0, text.find(". "));
  while (!first.empty() && first.back() == '.') first.pop_back();
  if (lookup_detail::code_points(first) <= 140) return first;
  // The collapsed text holds no white space but single blanks.
  std::string cut = lookup_detail::first_code_points(first, 137);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "...";
}

// Asks the policy channel first, then the standard channels in order, and the DEV channel only as
// a last resort. Failures of the lister derived from std::exception end up in the result instead
// of being thrown on.
FetchResult fetch_update_lists(std::string_view kind, const Json& hw, const Lister& lister, const Version& current,
                               const Version& policy) {
  FetchResult out{Json::object(), std::nullopt};
  const bool standard = policy && std::find(UPDATE_CHANNELS.begin(), UPDATE_CHANNELS.end(), *policy) != UPDATE_CHANNELS.end();
  // A policy is asked separately only when it is not a standard channel, which the loop below
  // covers anyway, and when channel_key leaves it unchanged for this kind, so the stored key is
  // one _policy_in can find again.
  const bool ask_policy = policy && !policy->empty() && !standard && channel_key(kind, Json(*policy)) == *policy;
  // Evaluated at each call because the lists fill up as the function runs. An empty list counts as
  // listed too.
  auto policy_listed = [&] { return ask_policy && out.lists.contains(*policy); };

  if (ask_policy) {
    try {
      // The right side of an assignment is evaluated first, so a lister that throws leaves no
      // entry behind. policy_listed relies on that.
      out.lists[*policy] = rows_of_reply(lister(kind, *policy, hw));
    } catch (const std::exception& e) {
      // The failure's own text: an empty one is "no answer", never a type name.
      const std::string text = e.what();
      if (nothing_published(Json(text))) {
        out.lists[*policy] = Json::array();
      } else {
        // The failure goes under a key of its own, so the policy channel stays absent from the
        // lists and the standard channels decide.
        out.lists[std::string(POLICY_FAILED)] =
            Json{{"channel", *policy}, {"reason", update_error_reason(text)}, {"unreachable", _unreachable(text)}};
      }
    }
  }
  for (const std::string_view channel : UPDATE_CHANNELS) {
    try {
      out.lists[std::string(channel)] = rows_of_reply(lister(kind, channel, hw));
    } catch (const std::exception& e) {
      const std::string text = _error_text(e);
      if (nothing_published(Json(text))) {
        out.lists[std::string(channel)] = Json::array();
        continue;
      }
      // The first real failure stops the fetching, and the lists gathered so far are returned. It
      // is reported only when no policy list was obtained, since with one the recommendation does
      // not need the standard channels.
      if (!policy_listed()) out.error = text;
      return out;
    }
  }
  if (policy_listed()) return out;
  if (!current || core::pytext::strip(*current).empty()) return out;
  if (kind == "bridge" && !line_of(current)) return out;
  if (!recommend_update(kind, current, out.lists, hw).is_null()) return out;
  // DEV is asked only when the installed version is readable, nothing newer was found and no
  // fetched list contains it. With 1.5.0 installed and lists ending at 1.4.9 the request is made;
  // if 1.5.0 is listed it is not.
  if (_released(out.lists, current, std::string(kind))) return out;
  try {
    out.lists["DEV"] = rows_of_reply(lister(kind, "DEV", hw));
  } catch (const std::exception& e) {
    // A DEV list that cannot be had is left out; only nothing-published counts as empty.
    if (nothing_published(Json(std::string(e.what())))) out.lists["DEV"] = Json::array();
  }
  return out;
}

}  // namespace talvenor::ui::settings_ui
