/*
 * Holds the logic of one update-policy card without any widgets. make_card reads the state into a
 * CardState and keeps a second copy of the form, rows and lock; card_changed, unlock_card and
 * reset_card alter it as the user works, and paint_card derives the texts, notes and disabled
 * flags from it without changing it. Two kinds of lock run through all of this: Group Policy locks
 * single keys and stays, while the QDM lock covers the whole card and can be lifted. The version
 * cache belongs to the caller; paint_card only reads it and says when a fetch is wanted.
 */
#include "ui/settings_ui_policy_card.h"

#include <algorithm>

#include "settings/update_rules.h"
#include "ui/settings_ui_check.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_update_policy.h"
#include "ui/settings_ui_vocab.h"
#include "ui/ui_theme.h"
#include "update/update_hosts.h"

namespace talvenor::ui::settings_ui {

namespace rules = settings::update_rules;
using lookup_detail::entry;
using lookup_detail::join;
using lookup_detail::map_entry;

namespace {

std::string value_text(const Json& value) {
  // Null becomes empty text, and a string is taken without the quotes that dump would add.
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string form_text(const Json& form, std::string_view key) { return value_text(entry(form, key)); }

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool locked(const Locks& locks, std::string_view key) {
  for (const auto& [k, on] : locks)
    if (k == key) return on;
  return false;
}

// Two levels of nothing: a null pointer means the pair has no entry yet, while an empty optional
// inside means there is an entry but it holds no list.
const std::optional<std::vector<std::string>>* cached(const VersionCache& versions, const std::string& section,
                                                      const std::string& channel) {
  auto it = versions.find({section, channel});
  return it == versions.end() ? nullptr : &it->second;
}

std::string card_title(std::string_view section) { return lookup_detail::word_of(UPDATE_CARD_TITLES, section); }

}  // namespace

CardState make_card(const Json& state, std::string_view section, const Text& installed, const PolicyRows& rows) {
  const update::HostListsReadOnce once;  // the summary and the refused note judge the same address
  CardState card;
  card.section = std::string(section);
  card.source = update_policy_source(state, section);
  card.form = update_form(state, section, installed);
  card.form0 = card.form;
  const Json& machine = map_entry(map_entry(map_entry(state, "registry"), "local"), "overlay");
  const Json& session = map_entry(map_entry(state, "overrides"), "overrides");
  // A value in either the machine overlay or the session overrides makes the policy the card's
  // own.
  card.own = !_policy_part(machine, section).empty() || !_policy_part(session, section).empty();
  const Json gpo = update_group_policy_part(state, section);
  for (const auto& [key, value] : gpo.items()) card.gpo.insert(key);
  bool qdm = false;
  for (const auto& [key, layer] : update_key_sources(state, section)) qdm = qdm || layer == "qdm";
  // Own values outrank the QDM lock: a card that has some starts unlocked even if QDM also sets a
  // key.
  card.qdm_locked = !card.own && qdm;
  // Kept with form0 and rows0, so that reset_card can undo edits without reading the state again.
  card.qdm_locked0 = card.qdm_locked;
  card.rows = rows;
  card.rows0 = rows;
  card.installed = installed;
  auto [summary, why] = update_card_summary(state, section);
  card.summary = std::move(summary);
  card.why = std::move(why);
  card.refused = update_refused_channel_note(state, section);
  return card;
}

Locks card_locks(const CardState& card) {
  Locks locks;
  for (std::size_t i = 0; i < rules::POLICY_KEYS.size(); ++i) {
    const std::string key(rules::POLICY_KEYS[i]);
    // A Group Policy key is locked whatever qdm_locked says, so unlocking the card never frees it.
    locks[i] = {key, card.gpo.count(key) ? true : card.qdm_locked};
  }
  return locks;
}

std::vector<std::string> locked_keys(const Locks& locks) {
  std::vector<std::string> keys;
  for (const auto& [key, on] : locks)
    if (on) keys.push_back(key);
  return keys;
}

std::vector<std::string> visible_keys(const Json& form) {
  const std::string mode = form_text(form, "mode");
  if (mode == "hold") return {"mode"};
  if (mode == "pinned") return {"mode", "target_version", "channel_url"};
  // Any mode other than hold and pinned, an empty one included, shows the channel but no version.
  return {"mode", "channel_url"};
}

std::string channel_code(std::string_view label) {
  for (const auto& [code, text] : UPDATE_CHANNEL_CHOICES)
    if (text == label) return std::string(code);
  // A label that is not in the table is taken as the custom channel; channel_label does the same
  // for an unknown code.
  return std::string(CUSTOM_CHANNEL);
}

std::string channel_label(std::string_view code) {
  if (auto label = lookup(UPDATE_CHANNEL_CHOICES, code)) return std::string(*label);
  return std::string(CUSTOM_CHANNEL_LABEL);
}

bool card_changed(CardState& card, const Json& form) {
  // The form is stored even when the change is then ignored, so the card keeps matching what is on
  // screen.
  card.form = form;
  // While the card is being filled, changes do not count as edits.
  if (card.filling) return false;
  const Locks locks = card_locks(card);
  if (std::all_of(locks.begin(), locks.end(), [](const auto& l) { return l.second; })) return false;
  const Json policy = update_policy_from_form(card.section, form);
  for (auto& [key, row] : card.rows) {
    // Rows set by Group Policy keep their tick and value, since the form does not decide them.
    if (card.gpo.count(key)) continue;
    const Json* value = core::json::member(policy, key);
    // The rows follow the policy made from the form: a key the policy lacks is unticked and
    // blanked, so a value from an earlier mode does not linger.
    row.ticked = value != nullptr;
    row.value = value != nullptr ? value_text(*value) : "";
  }
  card.edited = true;
  // An edit after a reset ends the reset, so the form is previewed and checked as a policy again.
  card.reset = false;
  return true;
}

bool unlock_card(CardState& card, const Json& form) {
  // Must come before card_changed, which ignores the form while every key is locked.
  card.qdm_locked = false;
  return card_changed(card, form);
}

Json reset_card(CardState& card, const Json& state) {
  // With no own values there is nothing to remove, so a reset just goes back to the copies from
  // make_card, the QDM lock included.
  if (!card.own) {
    for (auto& [key, row] : card.rows) {
      auto it = card.rows0.find(key);
      if (it != card.rows0.end()) row = it->second;
    }
    card.form = card.form0;
    card.edited = false;
    card.reset = false;
    card.qdm_locked = card.qdm_locked0;
    return card.form;
  }
  for (auto& [key, row] : card.rows) row.ticked = false;
  const Json qdm = _qdm_update_policy(state, card.section);
  Json inherited = qdm.is_object() ? qdm : Json::object();
  const Json gpo = update_group_policy_part(state, card.section);
  // Group Policy is written over QDM, so it wins where both set the same key.
  for (const auto& [key, value] : gpo.items()) inherited[key] = value;
  // The mode is decided from the inherited values alone, so the form shows what would apply once
  // the card's own values are gone.
  const std::string mode = rules::decide(card.section, inherited).mode;
  card.form = update_form(state, card.section, card.installed, inherited, mode);
  // Dropping own values is itself a change, so the card counts as edited as well as reset.
  card.edited = true;
  card.reset = true;
  bool console = false;
  for (std::string_view key : rules::POLICY_KEYS) {
    if (card.gpo.count(std::string(key))) continue;
    const Json* value = core::json::member(qdm, key);
    // The QDM lock comes back only if QDM sets a real value for some key that Group Policy leaves
    // open; a null does not count.
    console = console || (value != nullptr && !value->is_null());
  }
  card.qdm_locked = console;
  return card.form;
}

std::string_view tone_colour(std::string_view tone) {
  if (tone == OK) return ui_theme::OK;
  if (tone == WARN) return ui_theme::WARN;
  if (tone == BAD) return ui_theme::DANGER;
  return ui_theme::TEXT_2;
}

PolicyCardPaint paint_card(const CardState& card, const Json& state, const VersionCache& versions) {
  const update::HostListsReadOnce once;  // the preview and the notes judge addresses against one reading
  PolicyCardPaint paint;
  const std::string& section = card.section;
  const Json& form = card.form;
  const Locks locks = card_locks(card);
  const std::vector<std::string> visible = visible_keys(form);
  // Only the keys this mode shows are asked. In hold mode a locked mode is enough, even if the
  // hidden keys are free.
  const bool all_locked =
      std::all_of(visible.begin(), visible.end(), [&](const std::string& key) { return locked(locks, key); });
  std::vector<std::string> gpo_shown;
  for (std::string_view key : rules::POLICY_KEYS) {
    const std::string k(key);
    if (card.gpo.count(k) && std::find(visible.begin(), visible.end(), k) != visible.end()) gpo_shown.push_back(k);
  }
  const std::string mode = form_text(form, "mode");
  const std::string channel = form_text(form, "channel");

  paint.pill = card.edited ? "edited" : card.source;
  // In other words, a reset is offered when the card is not QDM-locked, not already reset, and has
  // either edits or own values to drop.
  paint.reset_shown = !(card.qdm_locked || card.reset || (!card.edited && !card.own));
  paint.summary = card.edited ? "Now: " + card.summary : card.summary;

  // The refused channel is named only where the channel is locked, and it then takes the place of
  // the hold reason.
  if (card.refused && !card.refused->empty() && locked(locks, "channel_url")) {
    paint.warning = {{*card.refused, std::string(ui_theme::DANGER)}};
  } else if (card.why && !card.why->empty()) {
    paint.warning = {{"Held because " + plain_hold_reason(card.why) + ".", std::string(ui_theme::WARN)}};
  }

  if (card.edited) {
    // Stays null after a reset, since the card then leaves no policy of its own to preview.
    Json document = nullptr;
    if (!card.reset) {
      document = update_policy_from_form(section, form);
      // Group Policy's keys are taken out, so the document has only what this card itself would
      // set.
      for (const std::string& key : card.gpo) document.erase(key);
    }
    std::string words = update_preview(state, section, document);
    std::optional<Note> missing;
    if (!card.reset && !locked(locks, "target_version")) {
      const auto* entry_ = cached(versions, section, channel);
      // No cache entry and an entry without a list both reach the note as "no list".
      missing = update_version_note(section, form, entry_ != nullptr ? *entry_ : std::nullopt);
    }
    // rfind with position 0 is a prefix test. The warning is added only to a preview that begins
    // with "Pinned".
    if (missing && words.rfind("Pinned", 0) == 0) {
      words += " - but " + channel + " does not list " + trimmed(form_text(form, "version")) + ", so nothing installs";
    }
    paint.preview = "After saving: " + words + ".";
  }

  // gpo_shown is a subset of the visible keys, so this holds only if Group Policy sets every key
  // on show. One sentence then replaces both lock lines.
  const bool gpo_all = !gpo_shown.empty() && std::all_of(visible.begin(), visible.end(), [&](const std::string& key) {
    return card.gpo.count(key) > 0;
  });
  if (gpo_all) {
    paint.locks.push_back({"Read-only here - change it in Group Policy.", false});
  } else {
    if (!gpo_shown.empty()) {
      std::vector<std::string> words;
      for (const std::string& key : gpo_shown) words.push_back(lookup_detail::word_of(UPDATE_KEY_WORDS, key));
      paint.locks.push_back({"Group Policy sets the " + _and_list(words) + " - change " +
                                 (words.size() == 1 ? "it" : "them") + " in Group Policy.",
                             false});
    }
    if (card.qdm_locked) {
      // Worded as "the rest" only when a Group Policy line stands above it.
      paint.locks.push_back(
          {gpo_shown.empty() ? "Read-only here - change it in QDM." : "The rest is set by QDM - change it in QDM.",
           true});
    }
  }

  paint.mode_disabled = locked(locks, "mode");
  paint.version_disabled = locked(locks, "target_version");
  paint.custom_disabled = locked(locks, "channel_url");
  // The channel choice and the custom address both feed channel_url, so they share one lock.
  paint.channel_disabled = locked(locks, "channel_url");

  std::optional<std::vector<std::string>> listed;
  if (mode == "pinned") {
    paint.version_shown = true;
    // A custom channel has no list to choose from, and a locked version needs none.
    if (channel != CUSTOM_CHANNEL && !locked(locks, "target_version")) {
      const auto* entry_ = cached(versions, section, channel);
      if (entry_ != nullptr) listed = *entry_;
      paint.version_values = listed.value_or(std::vector<std::string>{});
      // Only a missing entry asks for a fetch. An entry without a list does not, so a repaint does
      // not repeat a fetch that failed and was stored that way.
      paint.fetch = entry_ == nullptr;
    }
  }
  paint.channel_row = mode != "hold";
  paint.custom_entry = paint.channel_row && channel == CUSTOM_CHANNEL;

  // If every shown field is locked, notes on the form are left out because nothing can be changed
  // here.
  if (!all_locked) {
    Notes notes = update_form_notes(section, form, locked_keys(locks));
    // `listed` is still empty unless the mode is pinned and a cached list was found above.
    if (auto on_channel = update_version_note(section, form, listed)) notes.push_back(*on_channel);
    for (const auto& [tone, text] : notes) paint.notes.emplace_back(text, std::string(tone_colour(tone)));
  }
  return paint;
}

std::optional<std::string> card_doubt(const CardState& card) {
  // Unedited cards would save nothing new, and a reset removes values instead of setting them, so
  // neither is checked.
  if (!card.edited || card.reset) return std::nullopt;
  const Text problem = update_card_problem(card.section, card.form, locked_keys(card_locks(card)));
  if (!problem || problem->empty()) return std::nullopt;
  return card_title(card.section) + ": " + *problem;
}

std::string gate_text(const std::vector<std::string>& doubts, bool export_) {
  // Two doubts A and B give "- A" and "- B" as separate paragraphs, followed by the question for
  // an export or a save.
  return "On the Updates page:\n\n- " + join(doubts, "\n\n- ") + (export_ ? "\n\nExport anyway?" : "\n\nSave anyway?");
}

std::optional<std::int64_t> fetch_hw_version(std::string_view section, const Json& state) {
  if (section != rules::FIRMWARE) return std::nullopt;
  const Json* served = _served_bridge(map_entry(state, "topology"));
  const Json& hw = served != nullptr ? entry(*served, "hw_version_integer") : lookup_detail::null_value();
  // A missing, zero or non-integer hardware version, or no serving bridge, gives 200, the same
  // default that pin_targets uses.
  if (hw.is_number_integer() && hw.get<std::int64_t>() != 0) return hw.get<std::int64_t>();
  return DEFAULT_HW_VERSION;
}

std::optional<std::vector<std::string>> listed_from_reply(std::string_view section, bool ok, const Json& reply,
                                                          const Text& installed) {
  // A failed fetch gives no list, which is kept apart from a good reply that lists nothing.
  if (!ok || !reply.is_object()) return std::nullopt;
  return update_listed_versions(section, entry(reply, "releases"), installed);
}

}  // namespace talvenor::ui::settings_ui
