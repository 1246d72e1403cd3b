// One update-policy card of the Updates page as a plain value: its layer
// facts, its form and hidden policy rows, the edits, unlock and resets that
// move them, what a paint shows for them, and the doubt a save asks about.
// Pure: the window mirrors the value in its Tk variables and widgets.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/settings_ui_pins.h"
#include "ui/settings_ui_update_card.h"

namespace talvenor::ui::settings_ui {

// A hidden policy row: (ticked, value text).
struct RowPair {
  bool ticked = false;
  std::string value;
  bool operator==(const RowPair&) const = default;
};
using PolicyRows = std::map<std::string, RowPair>;  // policy key -> row

struct CardState {
  std::string section;
  std::string source;  // deciding layer word
  bool edited = false;
  bool reset = false;
  bool filling = false;
  bool own = false;
  std::set<std::string> gpo;  // policy keys Group Policy sets
  bool qdm_locked = false;
  bool qdm_locked0 = false;
  PolicyRows rows;
  PolicyRows rows0;
  Json form;  // {mode, version, channel, custom_url}, as the controls hold it
  Json form0;
  Text installed;
  std::string summary;
  Text why;
  Text refused;
};

// The card's layer facts, summary and first form from the state; `rows` are
// the hidden rows as the window made them (value texts already shown).
CardState make_card(const Json& state, std::string_view section, const Text& installed, const PolicyRows& rows);

// Policy key -> locked, in policy-key order.
using Locks = std::array<std::pair<std::string, bool>, 3>;
Locks card_locks(const CardState& card);
std::vector<std::string> locked_keys(const Locks& locks);
std::vector<std::string> visible_keys(const Json& form);

// The form read back for a channel label: the first code whose label is
// `label`, else CUSTOM_CHANNEL.
std::string channel_code(std::string_view label);
// The label shown for a code; CUSTOM_CHANNEL_LABEL for a code with none.
std::string channel_label(std::string_view code);

// A change of the controls to `form`. False (nothing changed, no repaint)
// while filling or with every key locked.
bool card_changed(CardState& card, const Json& form);
// Lifts the console lock, then handles `form` as a change.
bool unlock_card(CardState& card, const Json& form);
// Either reset; returns the form the controls are filled with.
Json reset_card(CardState& card, const Json& state);

// What one paint shows.
struct LockLine {
  std::string text;
  bool takeover = false;
  bool operator==(const LockLine&) const = default;
};
struct PolicyCardPaint {
  std::string pill;  // source word handed to the pill painter
  bool reset_shown = false;
  std::string summary;
  std::optional<std::pair<std::string, std::string>> warning;  // (text, colour)
  std::optional<std::string> preview;
  std::vector<LockLine> locks;
  bool mode_disabled = false, version_disabled = false, custom_disabled = false, channel_disabled = false;
  bool version_shown = false;
  // Set when the version box's list is refreshed from the cache.
  std::optional<std::vector<std::string>> version_values;
  bool fetch = false;  // ask for (section, channel)
  bool channel_row = false;
  bool custom_entry = false;
  std::vector<std::pair<std::string, std::string>> notes;  // (text, colour)
};
// Cache entry per (section, channel): absent not asked; none failed.
using VersionCache = std::map<std::pair<std::string, std::string>, std::optional<std::vector<std::string>>>;
PolicyCardPaint paint_card(const CardState& card, const Json& state, const VersionCache& versions);
// The note colour of a tone word.
std::string_view tone_colour(std::string_view tone);

// The card's doubt line ("<title>: <problem>"), or none.
std::optional<std::string> card_doubt(const CardState& card);
// The save gate's question for the doubts.
std::string gate_text(const std::vector<std::string>& doubts, bool export_);

// The hardware version a version list is asked with: none for the agent card.
std::optional<std::int64_t> fetch_hw_version(std::string_view section, const Json& state);
// What a finished version request caches: the listed versions, or none.
std::optional<std::vector<std::string>> listed_from_reply(std::string_view section, bool ok, const Json& reply,
                                                          const Text& installed);

}  // namespace talvenor::ui::settings_ui
