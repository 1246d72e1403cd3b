// What the settings window's Status page, support switches and saves work out without a
// widget: the plain-text dump of the agent state, the facts and layer rows of the Status
// cards, the wording of sections, counts and complaints, the diagnostics stamp, the values a
// machine save keeps and the switch values a save sends. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

// A state document whose present field has another form than the one read (a list where a
// map is read, a section name that is not a text).
class StateShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Section name -> the words a user reads for it.
const std::map<std::string, std::string>& section_words_table();

// Python's truth of a JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const Json& value);

// The words of each section ("credential_provider" -> "sign-in screen"; an unknown name
// with its underscores as blanks) joined by ", ". Elements take their text form; null or
// an empty list gives "".
std::string section_words(const Json& sections);
std::string section_words(const std::vector<std::string>& sections);
// "1 section", "0 sections", "3 sections".
std::string plural(long long count, std::string_view noun);

// A complaint in plain words: a known section name (optionally "." and a setting key) that
// is followed by ":" or " " becomes "Bridge" or "Bridge > Connect distance"; anything else
// comes back as its text form unchanged. Linear in the text.
std::string plain_complaint(const Json& text);
std::string plain_complaint_text(std::string_view text);

// The fixed-width dump of the state: lines joined by "\n", none after the last.
// StateShapeError for a present field of another form.
std::string status_dump(const Json& state, std::string_view host);

// One row of the "This PC" card's facts grid.
struct Fact {
  std::string label;
  std::string value;
  std::string muted;
  bool operator==(const Fact&) const = default;
};
struct ThisPc {
  std::string header;               // "<host>  ·  Talvenor Durer <version>"
  std::optional<std::string> run;   // "run <boot_id>"
  std::vector<Fact> facts;
};
ThisPc this_pc(const Json& state, std::string_view host);

// The "Sign-in screen" card: chip, its tone and the note.
struct LogonCard {
  std::string chip;
  std::string tone;
  std::string text;
};
LogonCard logon_card(const Json& state);

// One numbered row of "Where settings come from".
struct LayerEntry {
  std::string title;
  std::string about;
  std::string chip;
  std::string tone;
  std::vector<std::pair<std::string, std::string>> lines;  // (text, colour)
  std::vector<Json> ignored;
  std::string key;  // empty: no key line
};
// Always four: QDM, this machine, Group Policy, this session.
std::vector<LayerEntry> layer_entries(const Json& state);

// "%Y-%m-%d %H:%M %z" of the local time, with ±hhmm written ±hh:mm.
std::string diagnostics_stamp(std::time_t when);
// The colon rule alone: a stamp ending in a sign and four digits gets ":" before the last two.
std::string colon_offset(std::string stamp);
// The copied text: the dump, the settings text when there is one, the stamp line.
std::string diagnostics_copy(const std::string& raw, const std::optional<std::string>& settings_text,
                             const std::string& stamp);
// Lines of a text: its line feeds plus one.
std::size_t line_count(std::string_view text);

// The document for the machine's own layer: a key that Group Policy and the machine both
// state, sent with the value in force, keeps the machine's own value. Sections that are not
// maps pass through.
Json own_values(const Json& document, const Json& state);

// A whole number in decimal with an optional sign, after Python's strip; none otherwise
// (also beyond 64 bits).
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// A switch as the save reads it: its description, its tick and its editor's value.
struct KnobRead {
  Json knob;
  bool use = false;
  std::variant<bool, std::string> value;
};
// The switch text that is not a whole number, worded for the error box.
class KnobValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// name -> whole number, or null to clear; KnobValueError at the first bad text.
Json knob_values(const std::vector<KnobRead>& reads);

// The support switch page's pieces for one description.
bool knob_is_switch(const Json& knob);  // choices == [0, 1]
std::string knob_note(const Json& knob);
// The pill: (text, tone) from the tick, the stored value (null: none) and the editor value.
std::pair<std::string, std::string> knob_pill(bool use, const Json& current, bool is_switch,
                                              const std::variant<bool, std::string>& editor);

}  // namespace talvenor::ui::settings_ui
