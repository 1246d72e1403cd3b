/*
 * Turns the agent's state document into a plain-text report and prints it in a form the terminal's
 * encoding can show. The report is collected as a list of lines in a fixed order: the state of
 * each settings layer, the settings by schema group, badge sign-in readiness, the device tree and
 * a legend; they are joined at the end. Small readers fetch members from the JSON and answer a
 * missing or mistyped one with an empty value, so an incomplete state still gives a report.
 * Printing checks the locale first and replaces what cannot be shown with question marks.
 */
#include "ui/settings_report.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/pytext.h"
#include "platform/std_streams.h"
#include "settings/settings_schema.h"
#include "ui/settings_ui_devices.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_values.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_report {

namespace pytext = core::pytext;
namespace su = settings_ui;

namespace {

// One shared static object, so the readers below can return a reference that stays valid even when
// the member does not exist.
const LinkJson& empty_object() {
  static const LinkJson v = LinkJson::object();
  return v;
}

const LinkJson& empty_list() {
  static const LinkJson v = LinkJson::array();
  return v;
}

// A member as it stands; null when it is missing or `parent` is not an object.
const LinkJson& member_or_null(const LinkJson& parent, std::string_view key) {
  static const LinkJson none;
  if (!parent.is_object()) return none;
  auto it = parent.find(key);
  return it == parent.end() ? none : *it;
}

// A member read as an object; missing, null, empty or not an object: {}.
const LinkJson& object_at(const LinkJson& parent, std::string_view key) {
  if (!parent.is_object()) return empty_object();
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return empty_object();
  return *it;
}

// Anything but an array gives the empty list, so callers can loop over the result without a check
// of their own.
const LinkJson& list_at(const LinkJson& parent, std::string_view key) {
  if (!parent.is_object()) return empty_list();
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_array()) return empty_list();
  return *it;
}

// A value as `%s` writes it; empty when it is missing, empty or false.
std::string text_at(const LinkJson& parent, std::string_view key) {
  if (!parent.is_object()) return "";
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "";
  // Zero counts as empty, as false does, so a version of 0 shows up as "?" in the report.
  if (it->is_number()) return it->get<double>() == 0 ? "" : pytext::dumps(*it);
  return it->empty() ? "" : pytext::dumps(*it);
}

std::string or_mark(std::string text) { return text.empty() ? "?" : text; }

// Strings go out without quotation marks; other values are written as JSON text, so an odd entry
// in a list still shows.
std::string item_text(const LinkJson& item) { return item.is_string() ? item.get<std::string>() : pytext::dumps(item); }

std::string join(const LinkJson& list, std::string_view sep) {
  std::string out;
  // A flag and not `out.empty()`, because a first item may itself be empty: "" and "a" must give
  // ", a".
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += sep;
    first = false;
    out += item_text(item);
  }
  return out;
}

// A source without a letter gives a space, not an empty string, so the columns after the mark stay
// in line.
std::string mark_of(const std::string& source) {
  if (source == "session") return "S";
  if (source == "policy") return "G";
  if (source == "machine") return "M";
  return " ";
}

// Decides by value, not by type: a missing member, null, 0 or an empty list is false, while any
// other number is true.
bool truthy(const LinkJson& parent, std::string_view key) {
  if (!parent.is_object()) return false;
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return true;
}

}  // namespace

std::string _as_text(const LinkJson& state, std::string_view host) {
  std::vector<std::string> lines;
  lines.push_back("Talvenor agent settings on " + std::string(host));
  const LinkJson& durer = object_at(state, "durer");
  lines.push_back(pytext::format("  agent %s, run %s", or_mark(text_at(durer, "version")), or_mark(text_at(durer, "boot_id"))));
  const LinkJson& overrides = object_at(state, "overrides");
  lines.push_back(pytext::format("  this session   : %s", truthy(overrides, "active")
                                                             ? "IN FORCE - " + or_mark(text_at(overrides, "set_by"))
                                                             : std::string("nothing set")));
  const LinkJson& registry = object_at(state, "registry");
  // The titles are padded with spaces so that the colons of these lines stand under each other.
  for (const auto& [key, title] : {std::pair<const char*, const char*>{"local", "this machine  "},
                                   std::pair<const char*, const char*>{"policy", "Group Policy  "}}) {
    const LinkJson& layer = object_at(registry, key);
    // An error wins over the sections: a refused layer shows only its refusal, even if sections
    // are listed. Its complaints follow in either case.
    const std::string error = text_at(layer, "error");
    const LinkJson& sections = list_at(layer, "sections");
    if (!error.empty())
      lines.push_back(pytext::format("  %s : REFUSED - %s", title, error));
    else if (!sections.empty())
      lines.push_back(pytext::format("  %s : %s", title, join(sections, ", ")));
    else
      lines.push_back(pytext::format("  %s : nothing set", title));
    for (const auto& complaint : list_at(layer, "complaints"))
      lines.push_back(pytext::format("      ! %s", item_text(complaint)));
  }
  for (const auto& complaint : list_at(state, "qdm_complaints"))
    lines.push_back(pytext::format("  QDM            : ! %s", item_text(complaint)));
  lines.push_back("");

  // `by_key` holds pointers into this vector, so it must not change or go away while the groups
  // are written.
  const auto rows = su::build_rows(state);
  // Views into the schema's own records, which outlive the report.
  using FieldKey = std::pair<std::string_view, std::string_view>;
  std::map<FieldKey, const su::Row*> by_key;
  // `emplace` keeps the first row if two share a section and key.
  for (const auto& row : rows) by_key.emplace(FieldKey(row.field->section, row.field->key), &row);
  // The schema sets the order of the report, not the rows. A field without a row is skipped, and a
  // group left with no rows gets no title either.
  for (const auto& [title, fields] : settings::settings_schema::groups()) {
    std::vector<std::string> group;
    for (const auto* field : fields) {
      auto it = by_key.find(FieldKey(field->section, field->key));
      if (it == by_key.end()) continue;
      const su::Row& row = *it->second;
      group.push_back(pytext::format("  %s %-42s %-22s %s", mark_of(row.source), field->label,
                                     su::format_value(*field, row.effective), row.origin_text()));
    }
    if (group.empty()) continue;
    lines.push_back(title);
    lines.insert(lines.end(), group.begin(), group.end());
    lines.push_back("");
  }

  const std::string method = su::logon_method(object_at(object_at(state, "effective"), "credential_provider"));
  // Null when the method in force matches no preset. The loop then lists every preset with what it
  // would need; otherwise it shows only the one in force.
  const su::Preset* in_force = su::find_preset(method);
  for (const auto& [name, preset] : su::PRESETS()) {
    if (in_force && name != method) continue;
    lines.push_back(pytext::format("Badge sign-in: %s%s", preset.label,
                                   in_force ? "" : " (not set up here - what it would need)"));
    for (const auto& check : su::readiness(state, name)) {
      const auto status = su::lookup(su::STATUS_TEXT, check.status);
      lines.push_back(pytext::format("  %-6s %-26s %s", status ? std::string(*status) : std::string("?"), check.title,
                                     check.detail));
    }
    lines.push_back("");
  }

  lines.push_back("Devices");
  const LinkJson& topology = member_or_null(state, "topology");
  const LinkJson& pairings = member_or_null(state, "pairings");
  // Views into `tree`'s identifiers, which live until the loop ends.
  const std::vector<su::TopologyRow> tree = su::topology_rows(topology, pairings);
  // The empty identifier is the root at level 0, so a top-level device gets level 1 and two
  // spaces, and its child level 2 and four.
  std::unordered_map<std::string_view, int> level{{"", 0}};
  for (const auto& row : tree) {
    auto parent = level.find(row.parent);
    // Relies on a parent coming before its children; a row whose parent has not been seen is shown
    // at the top level. The depth is taken before the next line inserts, since an insertion may
    // invalidate `parent`.
    const int depth = (parent == level.end() ? 0 : parent->second) + 1;
    level[row.id] = depth;
    std::string line(2 * static_cast<std::size_t>(depth), ' ');
    line += row.label;
    std::string values;
    for (const auto& v : row.values) {
      if (v.empty()) continue;
      if (!values.empty()) values += "  ";
      values += v;
    }
    if (!values.empty()) line += "  -  " + values;
    lines.push_back(line);
  }

  lines.push_back("");
  lines.push_back("S = set for this session only (lost when the agent restarts)");
  lines.push_back("M = saved on this machine    G = set by Group Policy");
  // Reserves the text plus one byte a line for the line breaks, one more than the join uses, so
  // the string does not grow while it is filled.
  std::size_t size = lines.size();
  for (const auto& line : lines) size += line.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string _as_text(const LinkJson& state) {
  // The buffer starts zeroed and the call is told one byte less than its size, so the text is
  // terminated even if a long name is cut without a closing zero.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw std::runtime_error("the host name could not be read");
  return _as_text(state, buf);
}

bool locale_is_utf8() {
  // The empty name takes the character type from the environment. A locale object of its own
  // leaves the process-wide locale untouched.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  // The returned text belongs to `loc`, so it is copied in lower case before the locale is freed.
  const std::string codeset = pytext::lower(nl_langinfo_l(CODESET, loc));
  freelocale(loc);
  return codeset == "utf-8" || codeset == "utf8";
}

std::string replace_unencodable(std::string_view text, bool ascii_only) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i++];
      continue;
    }
    // The length follows from the first byte. Continuation bytes, C0, C1 and anything above F4
    // cannot start a character and give 0.
    const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The first byte alone would let E0 80 80 through, so the whole sequence is checked; the
    // length test comes before it so that a sequence cut off at the end is not taken for a
    // character.
    if (len == 0 || i + len > text.size() || !pytext::is_valid_utf8(text.substr(i, len))) {
      out += '?';
      ++i;
      continue;
    }
    // A valid character becomes a single '?' however many bytes it has: C3 A9 gives one, not two.
    if (ascii_only)
      out += '?';
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

void _print_safely(const std::string& text) {
  const bool utf8 = locale_is_utf8();
  // Unchanged text needs both a UTF-8 locale and valid bytes. With a UTF-8 locale and some bad
  // bytes only those are replaced; in any other locale everything beyond ASCII is.
  const bool plain = utf8 && pytext::is_valid_utf8(text);
  if (!platform::print_stdout(plain ? text : replace_unencodable(text, !utf8)))
    throw std::runtime_error("standard output could not be written");
}

}  // namespace talvenor::ui::settings_report
