/*
 * Turns the agent's state document into a plain-text dump, card facts and layer rows, and works
 * out the values a save sends. The state readers go through map_or_empty and list_or_empty: a
 * falsy field reads as empty, while a truthy one of the wrong form throws StateShapeError and
 * abandons the whole result. Section names and complaints get their wording from one shared table,
 * which is read but never changed after it is built. No function keeps a result for another, so
 * they can be called in any order.
 */
#include "ui/settings_ui_status.h"

#include <algorithm>
#include <map>

#include "core/json.h"
#include "core/json_values.h"
#include "core/pytext.h"
#include "settings/registry_settings.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_rows.h"
#include "ui/ui_theme.h"

namespace talvenor::ui::settings_ui {

namespace py = core::pytext;
namespace theme = ui_theme;
using lookup_detail::entry;

// Built on the first call and kept for the life of the program, so callers may hold the reference.
// The two users treat a name not listed here differently: section_words falls back to the name
// with blanks, plain_complaint_text leaves the whole text alone.
const std::map<std::string, std::string>& section_words_table() {
  static const std::map<std::string, std::string> table = {
      {"credential_provider", "sign-in screen"}, {"bridge_settings", "bridge"},
      {"fw_policy", "bridge firmware updates"},  {"durer_update_policy", "durer updates"},
      {"machine_settings", "cloud"},             {"badgelink_pairing", "badge pairing"},
  };
  return table;
}

namespace {

// `x or {}` for a field read as a map; a present, truthy field of another form fails.
const Json& map_or_empty(const Json& holder, std::string_view key) {
  const Json& v = holder.is_object() ? entry(holder, key) : lookup_detail::null_value();
  // Truth is tested before form, so 0, "" or [] also passes as an empty map; only something like
  // [1] or "x" reaches the throw. The result refers into the holder or to a shared empty map, so
  // the holder must outlive it.
  if (!truthy(v)) return lookup_detail::empty_map();
  if (!v.is_object()) throw StateShapeError(std::string(key) + " is not a map");
  return v;
}

// `x or []` for a field read as a list.
const Json& list_or_empty(const Json& holder, std::string_view key) {
  // Static because a reference to it is returned; a plain local would be gone by the time the
  // caller loops over it.
  static const Json empty = Json::array();
  const Json& v = holder.is_object() ? entry(holder, key) : lookup_detail::null_value();
  if (!truthy(v)) return empty;
  if (!v.is_array()) throw StateShapeError(std::string(key) + " is not a list");
  return v;
}

// ", ".join(names): every name must be a text.
std::string join_names(const Json& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // One name of another form fails the whole join. section_words(const Json&) is more lenient
    // and takes the text form of each element.
    if (!names[i].is_string()) throw StateShapeError("a section name is not a text");
    if (i) out += ", ";
    out += names[i].get<std::string>();
  }
  return out;
}

// Code points of UTF-8 text ("%-16s" pads by them).
std::size_t code_points(std::string_view text) {
  std::size_t points = 0;
  // Continuation bytes have the top bits 10 and add 0, so a two-byte letter such as C3 A9 counts
  // once.
  for (unsigned char c : text) points += (c & 0xC0) != 0x80;
  return points;
}

// Callers test truthy first, because null has no length and would throw here. A map counts its
// keys, a text its code points; a number such as 5 throws.
std::size_t length_of(const Json& v) {
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) return code_points(v.get_ref<const std::string&>());
  throw StateShapeError("registry_writes has no length");
}

bool lower_or_underscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// The bound is checked before the index, so a name that runs to the very end of the text counts as
// not followed.
bool follows(std::string_view s, std::size_t i) { return i < s.size() && (s[i] == ':' || s[i] == ' '); }

}  // namespace

bool truthy(const Json& v) { return core::json::truthy(v); }

std::string section_words(const std::vector<std::string>& sections) {
  std::string out;
  const auto& table = section_words_table();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out += ", ";
    auto it = table.find(sections[i]);
    if (it != table.end()) {
      out += it->second;
    } else {
      std::string words = sections[i];
      std::replace(words.begin(), words.end(), '_', ' ');
      out += words;
    }
  }
  return out;
}

std::string section_words(const Json& sections) {
  std::vector<std::string> names;
  if (sections.is_array()) {
    for (const Json& s : sections) names.push_back(plain_text(s));
  } else if (sections.is_object()) {
    // A map stands for its keys, as when Python loops over a dict.
    for (const auto& kv : sections.items()) names.push_back(kv.key());
  } else if (truthy(sections)) {
    // Other falsy forms, such as null or "", fall through and give an empty text; a non-empty text
    // or a nonzero number is refused.
    throw StateShapeError("sections is not a list");
  }
  return section_words(names);
}

std::string plural(long long count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string plain_complaint(const Json& text) { return plain_complaint_text(plain_text(text)); }

std::string plain_complaint_text(std::string_view s) {
  // The section is the whole leading run (a shorter one is followed by a name character,
  // never ":" or " "); likewise the key.
  std::size_t end = 0;
  while (end < s.size() && lower_or_underscore(s[end])) ++end;
  // The text opens with something that cannot start a section name, such as a capital or a digit.
  if (end == 0) return std::string(s);
  std::string_view section = s.substr(0, end);
  std::optional<std::string_view> key;
  std::size_t rest = 0;
  if (end < s.size() && s[end] == '.') {
    std::size_t k = end + 1;
    while (k < s.size() && key_char(s[k])) ++k;
    // Refuses an empty key ("fw_policy.: x") and a key that runs into another character
    // ("fw_policy.a-b: x"). The text then comes back whole, never half translated.
    if (k == end + 1 || !follows(s, k)) return std::string(s);
    key = s.substr(end + 1, k - end - 1);
    rest = k;
  } else {
    // With "fw_policy2: x" the run stops at the 2, which is neither ":" nor a blank, so the text
    // stays as it is.
    if (!follows(s, end)) return std::string(s);
    rest = end;
  }
  const auto& table = section_words_table();
  auto it = table.find(std::string(section));
  // This is what spares ordinary sentences: "the value is bad" gives the section "the", followed
  // by a blank, but the table does not hold it.
  if (it == table.end()) return std::string(s);
  std::string out;
  out.reserve(it->second.size() + s.size() + 64);
  out = it->second;
  // The table words are lower case for use inside a sentence, and here they open one. "fw_policy:
  // bad" becomes "Bridge firmware updates: bad".
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (key) {
    // The raw key stands in when the schema has no field of that name, so a complaint about an
    // unknown setting still says which one.
    std::string label(*key);
    for (const settings::settings_schema::Field* f : settings::settings_schema::fields_for(section)) {
      if (f->key == *key) {
        label = f->label;
        break;
      }
    }
    out += " > " + label;
  }
  // rest points at the ":" or blank itself, so the original separator is kept and none is added.
  out.append(s.substr(rest));
  return out;
}

std::string status_dump(const Json& st, std::string_view host) {
  if (!st.is_object() && truthy(st)) throw StateShapeError("the state is not a map");
  // Lines go straight into the text, each after a line feed but the first.
  std::string out;
  out.reserve(2048);
  bool first = true;
  // Both captures are by reference, so code after a call can go on appending to out and extend the
  // line just added; the bridge setting rows below do that for their padding and value.
  auto add = [&out, &first](std::string_view a, std::string_view b = {}) {
    if (!first) out += '\n';
    first = false;
    out.append(a).append(b);
  };
  const Json& durer = map_or_empty(st, "durer");
  const Json& version = entry(durer, "version");
  const Json& boot = entry(durer, "boot_id");
  add("Machine            " + std::string(host));
  add("Durer version      " + (truthy(version) ? plain_text(version) : std::string("(unknown)")));
  add("Durer run id       " + (truthy(boot) ? plain_text(boot) : std::string("?")));
  add("");
  add("SETTINGS LAYERS, lowest first. Each one beats the one above it.");
  add("");
  add(std::string("1 QDM              ") + (truthy(entry(st, "qdm")) ? "answered" : "nothing held"));
  for (const Json& c : list_or_empty(st, "qdm_complaints")) add("    ignored        " + plain_text(c));
  add("");
  const Json& registry = map_or_empty(st, "registry");
  auto layer = [&add](const Json& layer_doc, const char* number) {
    const Json& error = entry(layer_doc, "error");
    // Read before the error is looked at, so a malformed sections field throws even for a refused
    // layer. A refusal replaces the sections line, but the complaints are listed either way.
    const Json& sections = list_or_empty(layer_doc, "sections");
    if (truthy(error)) {
      add(std::string("  ") + number + " REFUSED        " + plain_text(error));
    } else if (!sections.empty()) {
      add("    sections       " + join_names(sections));
    } else {
      add("    sections       (nothing set)");
    }
    for (const Json& c : list_or_empty(layer_doc, "complaints")) add("    ignored        " + plain_text(c));
  };
  const std::string local_path =
      "HKLM\\" + std::string(settings::registry_settings::LOCAL_KEY) + "\\" +
      std::string(settings::registry_settings::VALUE_NAME);
  const std::string policy_path =
      "HKLM\\" + std::string(settings::registry_settings::POLICY_KEY) + "\\" +
      std::string(settings::registry_settings::VALUE_NAME);
  add("2 This machine     " + local_path);
  layer(map_or_empty(registry, "local"), "2");
  add("");
  add("3 Group Policy     " + policy_path);
  layer(map_or_empty(registry, "policy"), "3");
  add("");
  const Json& ov = map_or_empty(st, "overrides");
  add(std::string("4 This session     ") + (truthy(entry(ov, "active")) ? "IN FORCE" : "nothing set"));
  const Json& set_by = entry(ov, "set_by");
  add("    set by         " + (truthy(set_by) ? plain_text(set_by) : std::string("-")));
  // Joined first so that an empty list can be shown as "-" instead of a bare label.
  const std::string sections = join_names(list_or_empty(ov, "sections"));
  add("    sections       " + (sections.empty() ? std::string("-") : sections));
  add(std::string("    claims the CP  ") +
                  (truthy(entry(ov, "claims_credential_provider")) ? "yes" : "no"));
  add("");
  const Json& plan = map_or_empty(st, "cp_plan");
  add(std::string("Logon screen plan  ") + (truthy(entry(plan, "enabled")) ? "enabled" : "disabled"));
  const Json& writes = entry(plan, "registry_writes");
  add("  registry values  " + std::to_string(truthy(writes) ? length_of(writes) : 0));
  const Json& bridges = list_or_empty(st, "bridges");
  for (const Json& b : bridges) {
    // Stricter than this_pc, which skips a bridge that is not a map.
    if (!b.is_object()) throw StateShapeError("a bridge is not a map");
    add("");
    const Json& device = entry(b, "device_id");
    add("Bridge             " + plain_text(truthy(device) ? device : entry(b, "connection_id")));
    const Json& settings = map_or_empty(b, "settings");
    // Pointers into the state, so nothing is copied for the sort; they hold because the document
    // is not changed meanwhile.
    std::vector<std::pair<const std::string*, const Json*>> keys;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
      if (it.key() != "raw_settings" && it.key() != "additional_settings") keys.emplace_back(&it.key(), &it.value());
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [k, v] : keys) {
      add("  ", *k);
      const std::size_t points = code_points(*k);
      // Keys are filled to 16 columns and one more blank always follows: "mode" gets 12 + 1
      // blanks, a key of 20 code points just the one. The test also keeps the unsigned subtraction
      // from wrapping.
      if (points < 16) out.append(16 - points, ' ');
      out += ' ';
      out += plain_text(*v);
    }
  }
  if (bridges.empty()) {
    add("");
    add("Bridge             none connected");
  }
  return out;
}

ThisPc this_pc(const Json& st, std::string_view host) {
  ThisPc pc;
  const Json& durer = map_or_empty(st, "durer");
  const Json& version = entry(durer, "version");
  pc.header = std::string(host) + "  \u00b7  Talvenor Durer " +
              (truthy(version) ? plain_text(version) : std::string("version unknown"));
  const Json& boot = entry(durer, "boot_id");
  if (truthy(boot)) pc.run = "run " + plain_text(boot);

  std::vector<std::pair<Json, Json>> fallback;  // device_id -> fw_version, later wins
  for (const Json& t : list_or_empty(map_or_empty(st, "topology"), "bridges")) {
    // Entries without a usable device_id are left out, so a bridge that has no id of its own
    // cannot pick up their firmware.
    if (!t.is_object() || !truthy(entry(t, "device_id"))) continue;
    fallback.emplace_back(entry(t, "device_id"), entry(t, "fw_version"));
  }
  std::vector<const Json*> bridges;
  // Filtered before the rows are built, so both the choice between "Bridge" and "Bridges" and the
  // "None connected" row count only real maps.
  for (const Json& b : list_or_empty(st, "bridges")) {
    if (b.is_object()) bridges.push_back(&b);
  }
  for (std::size_t i = 0; i < bridges.size(); ++i) {
    const Json& b = *bridges[i];
    const Json& device = entry(b, "device_id");
    const Json& conn = entry(b, "connection_id");
    const std::string name = truthy(device) ? plain_text(device) : truthy(conn) ? plain_text(conn) : "unnamed";
    const Json& settings = map_or_empty(b, "settings");
    std::vector<std::string> roles;
    for (const auto& [key, words] : {std::pair{"smartcard_bridge_enabled", "smartcard sign-in"},
                                     std::pair{"fido_bridge_enabled", "FIDO security key"}}) {
      const Json& v = entry(settings, key);
      // Only a JSON true counts; 1 or "true" does not give the bridge the role.
      if (v.is_boolean() && v.get<bool>()) roles.emplace_back(words);
    }
    Json firmware = entry(b, "fw_version");
    if (!truthy(firmware)) {
      firmware = nullptr;
      // Searched from the back, so the last topology entry for a device decides. The search stops
      // there even if that entry has no version, and the row then says "firmware unknown".
      for (auto it = fallback.rbegin(); it != fallback.rend(); ++it) {
        if (core::json::values_equal(it->first, device)) {
          firmware = it->second;
          break;
        }
      }
    }
    std::string muted = truthy(firmware) ? "firmware " + plain_text(firmware) : std::string("firmware unknown");
    if (!roles.empty()) {
      muted += ", ";
      // With both roles the text reads like "firmware 1.2, smartcard sign-in and FIDO security
      // key".
      for (std::size_t r = 0; r < roles.size(); ++r) muted += (r ? " and " : "") + roles[r];
    }
    // Only the first row carries the label; the rows below leave it empty and read as part of the
    // same group.
    const std::string label = i == 0 ? (bridges.size() > 1 ? "Bridges" : "Bridge") : "";
    pc.facts.push_back({label, name, muted});
  }
  if (bridges.empty()) pc.facts.push_back({"Bridge", "None connected", ""});
  return pc;
}

// Three wordings from two facts: on, off with values still kept, and off with none. Both off cases
// share the chip and tone, so only the text tells them apart.
LogonCard logon_card(const Json& st) {
  const Json& plan = map_or_empty(st, "cp_plan");
  const Json& writes_v = entry(plan, "registry_writes");
  const long long writes = truthy(writes_v) ? static_cast<long long>(length_of(writes_v)) : 0;
  const bool on = truthy(entry(plan, "enabled"));
  LogonCard card{on ? "Enabled" : "Disabled", on ? "ok" : "unknown", ""};
  if (on) {
    card.text = "Badge sign-in is on. The agent keeps " + plural(writes, "registry value") +
                " for the Talvenor credential provider.";
  } else if (writes > 0) {
    card.text = "Badge sign-in is off on this PC's sign-in screen. The agent still keeps " +
                plural(writes, "registry value") + " for the Talvenor credential provider.";
  } else {
    card.text = "Badge sign-in is off on this PC's sign-in screen, and the agent writes no registry values for it.";
  }
  return card;
}

std::vector<LayerEntry> layer_entries(const Json& st) {
  const std::string text(theme::TEXT), text2(theme::TEXT_2), danger(theme::DANGER);
  std::vector<LayerEntry> out;
  // Copies the complaints, so the returned rows own them and may outlive the state.
  auto ignored_of = [](const Json& holder, std::string_view key) {
    std::vector<Json> items;
    for (const Json& c : list_or_empty(holder, key)) items.push_back(c);
    return items;
  };

  LayerEntry qdm_row{"QDM", "sent by Talvenor QDM", "Nothing received", "unknown", {}, ignored_of(st, "qdm_complaints"), ""};
  const Json& qdm = st.is_object() ? entry(st, "qdm") : lookup_detail::null_value();
  if (truthy(qdm)) {
    std::vector<std::string> sections;
    // A truthy qdm that is not a map does not throw here; it leaves the list empty and gives the
    // general "Sends settings." line.
    if (qdm.is_object()) {
      for (const auto& kv : qdm.items()) sections.push_back(kv.key());
      // Sorted by raw name, not by the words shown. For bridge_settings and fw_policy the line is
      // "Sends 2 sections: bridge, bridge firmware updates."
      std::sort(sections.begin(), sections.end());
    }
    qdm_row.chip = "In use";
    qdm_row.tone = "info";
    qdm_row.lines.emplace_back(
        sections.empty() ? std::string("Sends settings.")
                         : "Sends " + plural(static_cast<long long>(sections.size()), "section") + ": " +
                               section_words(sections) + ".",
        text);
  }
  out.push_back(std::move(qdm_row));

  const Json& registry = map_or_empty(st, "registry");
  const struct {
    const char* entry;
    const char* title;
    const char* about;
    std::string_view key;
  } registry_rows[] = {
      {"local", "This machine", "set with Save on this machine", settings::registry_settings::LOCAL_KEY},
      {"policy", "Group Policy", "set by your domain's Group Policy", settings::registry_settings::POLICY_KEY},
  };
  // Row order is part of the result: these two follow QDM and precede the session, matching the
  // lowest-first numbering of status_dump.
  for (const auto& r : registry_rows) {
    const Json& layer = map_or_empty(registry, r.entry);
    LayerEntry row{r.title, r.about, "Nothing set", "unknown", {}, ignored_of(layer, "complaints"),
                   "HKLM\\" + std::string(r.key)};
    const Json& error = entry(layer, "error");
    const Json& sections = list_or_empty(layer, "sections");
    // A refusal hides the section names, since none of them applies. The complaints were already
    // stored in the row above and stay.
    if (truthy(error)) {
      row.chip = "REFUSED";
      row.tone = "bad";
      row.lines.emplace_back("The whole document is ignored: " + plain_text(error), danger);
    } else if (!sections.empty()) {
      row.chip = "In use";
      row.tone = "info";
      row.lines.emplace_back(
          plural(static_cast<long long>(sections.size()), "section") + ": " + section_words(sections) + ".", text);
    }
    out.push_back(std::move(row));
  }

  const Json& ov = map_or_empty(st, "overrides");
  LayerEntry session{"This session", "set with Apply until restart", "Nothing set", "unknown", {}, {}, ""};
  if (truthy(entry(ov, "active"))) {
    session.chip = "In force";
    session.tone = "warn";
    const std::string words = section_words(entry(ov, "sections"));
    session.lines.emplace_back("Sets: " + (words.empty() ? std::string("nothing") : words) + ".", text);
    const Json& set_by = entry(ov, "set_by");
    if (truthy(set_by)) session.lines.emplace_back("Set by " + plain_text(set_by) + ".", text);
    if (truthy(entry(ov, "claims_credential_provider"))) {
      session.lines.emplace_back(
          "It sets sign-in screen values, so the agent manages this PC's sign-in screen even where QDM does not.",
          text);
    }
    // Added for every active session, after the lines that depend on its content, so it is always
    // the last one.
    session.lines.emplace_back(
        "Lost when the agent restarts. Clear both (on a settings page) ends it now, but also drops this machine's "
        "saved settings.",
        text2);
  }
  out.push_back(std::move(session));
  return out;
}

std::string colon_offset(std::string stamp) {
  const std::size_t n = stamp.size();
  // The length test comes first because n - 5 would wrap on a shorter text. "+0200" becomes
  // "+02:00"; a stamp that already has the colon has no sign at that place and is unchanged, so a
  // second pass does no harm.
  if (n >= 5 && (stamp[n - 5] == '+' || stamp[n - 5] == '-') &&
      std::all_of(stamp.end() - 4, stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    stamp.insert(n - 2, ":");
  }
  return stamp;
}

std::string diagnostics_stamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[96];
  // strftime returns 0 when the result does not fit and leaves the buffer unspecified, so the text
  // is built from the returned length, not up to a terminator.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %z", &local);
  return colon_offset(std::string(buf, n));
}

std::string diagnostics_copy(const std::string& raw, const std::optional<std::string>& settings_text,
                             const std::string& stamp) {
  std::string text = raw;
  // Tests presence, not content: an empty settings text still adds its blank line.
  if (settings_text) text += "\n\n" + *settings_text;
  text += "\n\nCopied " + stamp;
  return text;
}

// An empty text counts as one line, and a closing line feed adds one: "a\n" gives 2.
std::size_t line_count(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

Json own_values(const Json& document, const Json& state) {
  const Json& registry = map_or_empty(state, "registry");
  const Json& policy = map_or_empty(map_or_empty(registry, "policy"), "overlay");
  const Json& machine = map_or_empty(map_or_empty(registry, "local"), "overlay");
  const Json& effective = map_or_empty(state, "effective");
  Json out = Json::object();
  // Comes after the layers are read, so a malformed state throws even when there is no document to
  // work on.
  if (!document.is_object()) return out;
  for (const auto& [section, values] : document.items()) {
    if (!values.is_object()) {
      out[section] = values;
      continue;
    }
    // Edited as a copy because the loop below is still walking values.
    Json copy = values;
    for (const auto& [key, value] : values.items()) {
      // Example: the machine states 5, policy 9, and 9 is in force. A document sending 9 just
      // echoes what was shown, so 5 is kept; without this the save would write the policy's value
      // into the machine's layer. A sent 7 differs from 9 and goes through as the user's own edit.
      if (_states(policy, section, key) && _states(machine, section, key) &&
          core::json::values_equal(value, _dig(effective, section, key))) {
        copy[key] = _dig(machine, section, key);
      }
    }
    out[section] = std::move(copy);
  }
  return out;
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::string_view s = py::strip(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign ends here. Only one sign is removed, so "+-5" fails in the digit loop.
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number, so INT64_MIN fits.
  std::int64_t acc = 0;
  constexpr std::int64_t lowest = INT64_MIN;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero,
    // which makes the limit exact: with acc at -922337203685477580 a digit 8 lands on INT64_MIN
    // and passes, while a 9 is refused.
    if (acc < (lowest + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!negative) {
    // The positive range is one shorter, so negating INT64_MIN would overflow: 9223372036854775808
    // is refused, but the same digits with a minus are accepted.
    if (acc == lowest) return std::nullopt;
    return -acc;
  }
  return acc;
}

Json knob_values(const std::vector<KnobRead>& reads) {
  Json values = Json::object();
  for (const KnobRead& r : reads) {
    const std::string name = plain_text(entry(r.knob, "name"));
    // The tick outranks the editor: text left in an unticked switch is not even parsed, so it
    // cannot raise an error.
    if (!r.use) {
      values[name] = nullptr;
      continue;
    }
    if (const bool* b = std::get_if<bool>(&r.value)) {
      // Sent as the number 1 or 0, not as a JSON boolean, so each value in the result is a whole
      // number or null.
      values[name] = *b ? 1 : 0;
      continue;
    }
    const std::string text(py::strip(std::get<std::string>(r.value)));
    // A ticked switch with blank text clears the value just as an unticked one does.
    if (text.empty()) {
      values[name] = nullptr;
      continue;
    }
    const auto number = parse_whole_number(text);
    if (!number) {
      // Thrown out of the loop, so the values gathered so far are dropped and the caller never
      // gets a partial set.
      throw KnobValueError(plain_text(entry(r.knob, "label")) + ": " + py::repr_str(text) +
                           " is not a whole number. Type one, or Reset the switch to clear it.");
    }
    values[name] = *number;
  }
  return values;
}

bool knob_is_switch(const Json& knob) {
  const Json& choices = entry(knob, "choices");
  return choices.is_array() && core::json::values_equal(choices, Json::array({0, 1}));
}

std::string knob_note(const Json& knob) {
  const Json& note_v = entry(knob, "note");
  std::string note = truthy(note_v) ? plain_text(note_v) : std::string();
  const Json& def = entry(knob, "default");
  // Tests for null rather than truth, because 0 is a real default and must still be named, as
  // "Default: off." for a switch or "Default: 0." otherwise.
  if (!def.is_null()) {
    const std::string sentence =
        "Default: " + (knob_is_switch(knob) ? std::string(truthy(def) ? "on" : "off") : plain_text(def)) + ".";
    note = note.empty() ? sentence : note + " " + sentence;
  }
  return note;
}

std::pair<std::string, std::string> knob_pill(bool use, const Json& current, bool is_switch,
                                              const std::variant<bool, std::string>& editor) {
  const std::pair<std::string, std::string> changed = PILL_CHANGED;
  // Compares the page with what is stored: unticked with nothing stored is the default, while
  // unticked with a stored value is a change, since saving would clear it.
  if (!use) return current.is_null() ? std::pair{pill_text("default"), pill_tone("default")} : changed;
  if (current.is_null()) return changed;
  // Both sides are brought to text before comparing. A checkbox gives "True" or "False", and a
  // stored 1 of a switch is spelled "True" to match; for a number, stored 30 against typed "30"
  // gives the machine pill and "31" the changed one.
  const std::string shown = std::holds_alternative<bool>(editor) ? (std::get<bool>(editor) ? "True" : "False")
                                                                 : std::get<std::string>(editor);
  const std::string stored = is_switch ? (truthy(current) ? "True" : "False") : plain_text(current);
  return shown == stored ? std::pair{pill_text("machine"), pill_tone("machine")} : changed;
}

}  // namespace talvenor::ui::settings_ui
