// The Updates page: one update-policy card for the bridge firmware and one for the agent.
// A card edits its section through hidden setting rows that the window's save collects;
// its state is a settings_ui::CardState that the card's Tk variables and widgets mirror.
#include <algorithm>

#include "core/json.h"
#include "settings/update_rules.h"
#include "ui/settings_ui_check.h"
#include "ui/settings_ui_policy_card.h"
#include "ui/settings_ui_update_card.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace rules = settings::update_rules;
namespace theme = ui_theme;

namespace {

// Padding for Tk's -pady or -padx as a two-part list: space on the first side and none on the
// second. top(10) gives {10 0}, which is 10 pixels above with -pady, or 10 to the left with -padx.
tk::Value top(int px) { return tk::Value::list({tk::num(px), "0"}); }
tk::Value below(int px) { return tk::Value::list({"0", tk::num(px)}); }

// Text for a Tk variable or label. Null becomes the empty string and a string comes out bare,
// without JSON quotes; anything else is dumped, so 3 gives "3" and true gives "true".
std::string text_of(const LinkJson& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Looks up an object member, falling back to one shared empty object when the key is absent or
// holds another type, so lookups can be chained without checks. The result is a reference into
// map, so map has to outlive it.
const LinkJson& member_or_empty(const LinkJson& map, std::string_view key) {
  static const LinkJson empty = LinkJson::object();
  const LinkJson* found = core::json::member(map, key);
  return found != nullptr && found->is_object() ? *found : empty;
}

// Keeps "no version known" apart from an empty version: a missing or null member gives nullopt,
// not "".
su::Text version_text(const LinkJson* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return text_of(*value);
}

// Like member_or_empty, but for a value of any type: a missing key yields a shared null, which
// text_of then turns into "". The reference lasts only as long as map does.
const LinkJson& entry(const LinkJson& map, std::string_view key) {
  static const LinkJson none;
  const LinkJson* found = core::json::member(map, key);
  return found != nullptr ? *found : none;
}

bool packed(tk::Interp& tk, const std::string& path) { return tk.winfo("manager", path) == "pack"; }

// Takes a widget out of the layout without destroying it, so its options stay and it can be packed
// again. Packing it again puts it last among its siblings unless a position is given.
void forget(tk::Interp& tk, const std::string& path) { tk.call({"pack", "forget", path}); }

using CardHandler = void (SettingsWindow::*)(const std::shared_ptr<PolicyCard>&);

// What a section's card showed at its last paint, in the interpreter's slot of this name and the
// section's: a rebuilt card is another card and starts unpainted.
constexpr std::string_view PAINTED_SLOT = "settings_window.policy_card_painted.";
// The weak pointer lets a painter tell whether the stored paint belongs to the card in hand,
// without the interpreter's slot keeping a replaced card alive.
struct PaintedCard {
  std::weak_ptr<PolicyCard> card;
  std::optional<su::PolicyCardPaint> paint;
};

// A callback that hands the card, while it lives, to one of its handlers.
std::function<void()> hand_card(SettingsWindow* window, std::weak_ptr<PolicyCard> weak, CardHandler handler) {
  // Locking gives the handler a shared pointer for its whole run, so the card survives even if the
  // handler's work drops it from the table. Once the card is gone the callback does nothing. The
  // window is held as a plain pointer and must outlive the callback.
  return [window, weak = std::move(weak), handler] {
    if (auto card = weak.lock()) (window->*handler)(card);
  };
}

}  // namespace

void SettingsWindow::_build_updates_tab(const std::string& book) {
  const std::string inner = _scrolling_page(book, "Updates");
  // A local copy of the state. The bridge pointer and the member references taken below point into
  // it, so it has to stay in scope until both versions have been read.
  const LinkJson st = held.state;
  interp_->pack(_note(inner,
                      "How this PC keeps the bridge firmware and the Talvenor Durer up to date on its own. To install "
                      "an update right now, use Install updates."),
                {"-anchor", "w", "-pady", below(_px(10))});
  const std::vector<su::Row> rows = su::build_rows(st);
  const LinkJson* bridge = su::_served_bridge(member_or_empty(st, "topology"));
  const su::Text firmware = bridge != nullptr ? version_text(core::json::member(*bridge, "fw_version")) : std::nullopt;
  const su::Text durer = version_text(core::json::member(member_or_empty(st, "durer"), "version"));
  _update_policy_card(inner, std::string(rules::FIRMWARE), rows, firmware);
  _update_policy_card(inner, std::string(rules::DURER), rows, durer);
  interp_->pack(_note(inner,
                      "Save on this machine keeps these after a restart. Apply until restart is lost when the agent "
                      "restarts - and an agent update restarts it.",
                      std::string(theme::MUTED)),
                {"-anchor", "w", "-pady", top(_px(2))});
}

// Builds one section's card in a fixed order: the hidden row variables, the card state computed
// from them, the widgets, the write traces, the entry in the card table, and last the first paint.
// Parts whose showing depends on state are created here but left unpacked for _paint_update_card
// to place.
void SettingsWindow::_update_policy_card(const std::string& parent, const std::string& section,
                                         const std::vector<su::Row>& rows, const su::Text& installed) {
  tk::Interp& tk = *interp_;
  const LinkJson st = held.state;
  auto card = std::make_shared<PolicyCard>();
  // Callbacks get a weak pointer, so the commands and traces kept by the interpreter don't hold a
  // replaced card in memory.
  auto hand = [this, weak = std::weak_ptr<PolicyCard>(card)](CardHandler handler) {
    return hand_card(this, weak, handler);
  };
  auto hand_event = [hand](CardHandler handler) {
    return [fn = hand(handler)](const tk::Event&) {
      fn();
      return tk::Flow::proceed;
    };
  };

  su::PolicyRows pairs;
  // Pairs each policy key with its setting row. A key without a row is skipped and gets no
  // variables, which is why _write_card_rows must cope with keys it can't find.
  for (std::string_view key : rules::POLICY_KEYS) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const su::Row& r) { return r.field->section == section && r.field->key == key; });
    if (it == rows.end()) continue;
    const su::Row& row = *it;
    std::string shown = text_of(row.effective);
    // A mode that is not among the field's choices is remembered raw in _unlisted, while the
    // variable holds its formatted text. A field with no choice list at all makes any non-null
    // mode count as unlisted; a null mode skips this and shows as "".
    if (key == "mode" && !row.effective.is_null()) {
      bool listed = false;
      if (row.field->choices)
        for (const auto& choice : *row.field->choices) listed = listed || choice.value == row.effective;
      if (!listed) {
        _unlisted[{section, "mode"}] = row.effective;
        shown = su::format_value(*row.field, row.effective);
      }
    }
    const std::string use = tk.variable(row.ticked() ? "1" : "0", parent);
    const std::string var = tk.variable(shown, parent);
    // The same two variables go to held.widgets and to card->rowvars. That sharing is the link
    // between card and save: what the card writes through rowvars is what the window's widget list
    // holds.
    held.widgets.push_back({row.field, use, var, false});
    card->rowvars[std::string(key)] = {use, var};
    // Read back from the variables rather than from the row, so the card starts from exactly what
    // the hidden row now holds.
    pairs[std::string(key)] = {tk.get_bool(use), tk.get_text(var)};
  }
  card->st = su::make_card(st, section, installed, pairs);
  const LinkJson& form = card->st.form;

  card->box = tk.create("ttk::frame", child(parent, "card"),
                        {"-style", theme::CARD, "-padding",
                         tk::Value::list({tk::num(_px(18)), tk::num(_px(14)), tk::num(_px(18)), tk::num(_px(14))})});
  tk.pack(card->box, {"-fill", "x", "-anchor", "w", "-pady", below(_px(12))});
  const std::string head = tk.create("ttk::frame", child(card->box, "head"));
  tk.pack(head, {"-fill", "x"});
  tk.pack(tk.create("ttk::label", child(head, "title"),
                    {"-text", std::string(su::lookup(su::UPDATE_CARD_TITLES, section).value_or(section)), "-font",
                     theme::FONT_H3}),
          {"-side", "left"});
  card->pill = tk.create("ttk::label", child(head, "pill"));
  tk.pack(card->pill, {"-side", "left", "-padx", top(_px(10))});
  card->reset_button =
      tk.create("ttk::button", child(head, "reset"), {"-text", "Reset", "-style", theme::SMALL_BUTTON});
  tk.configure(card->reset_button,
               {"-command", tk.command(hand(&SettingsWindow::_reset_update_card), card->reset_button)});

  const std::string body_frame = tk.create("ttk::frame", child(card->box, "body"));
  tk.pack(body_frame, {"-fill", "x", "-pady", top(_px(8))});
  card->summary_label = tk.create(
      "ttk::label", child(body_frame, "summary"),
      {"-text", card->st.summary, "-font", theme::FONT_STRONG, "-wraplength", tk::num(_px(660)), "-justify", "left"});
  tk.pack(card->summary_label, {"-anchor", "w"});
  // The warning and preview labels start empty and unpacked; the painter decides which of them
  // show and in what order.
  card->why_label = _note(body_frame, "", std::string(theme::WARN), 660);
  card->preview = tk.create("ttk::label", child(body_frame, "preview"),
                            {"-text", "", "-font", theme::FONT_STRONG, "-wraplength", tk::num(_px(660)), "-justify",
                             "left", "-foreground", theme::INFO});
  // Created before the choices but not packed. The painter later inserts it with -before
  // card->choices, so the choices frame must stay packed.
  card->lock = tk.create("ttk::frame", child(card->box, "lock"));

  card->mode_var = tk.variable(text_of(entry(form, "mode")), card->box);
  card->version_var = tk.variable(text_of(entry(form, "version")), card->box);
  // The channel variable holds the label the user sees, not the code. channel_label converts on
  // the way in and _update_card_form converts back with channel_code, so nothing else should treat
  // this variable's text as a code.
  card->channel_var = tk.variable(su::channel_label(text_of(entry(form, "channel"))), card->box);
  card->custom_var = tk.variable(text_of(entry(form, "custom_url")), card->box);

  card->choices = tk.create("ttk::frame", child(card->box, "choices"));
  tk.pack(card->choices, {"-fill", "x", "-pady", top(_px(10))});
  for (const su::ModeChoice& choice : su::UPDATE_MODE_CHOICES) {
    const std::string line = tk.create("ttk::frame", child(card->choices, "line"));
    tk.pack(line, {"-fill", "x", "-pady", top(_px(2))});
    const std::string radio = tk.create("ttk::radiobutton", child(line, "radio"),
                                        {"-text", choice.label, "-value", choice.mode, "-variable", card->mode_var});
    tk.configure(radio, {"-command", tk.command(hand(&SettingsWindow::_update_card_changed), radio)});
    tk.pack(radio, {"-side", "left"});
    card->radios.push_back(radio);
    // The version box is a child of the pinned choice's line so that it can sit beside that radio
    // button. It is created only when this mode is met in the loop, and the painter relies on
    // card->version_entry being there.
    if (choice.mode == "pinned") {
      card->version_entry =
          tk.create("ttk::combobox", line + ".update_version", {"-textvariable", card->version_var, "-width", "12"});
      tk.bind(card->version_entry, "<<ComboboxSelected>>", hand_event(&SettingsWindow::_update_card_changed));
    }
    tk.pack(tk.create("ttk::label", child(card->choices, "help"),
                      {"-text", choice.help, "-foreground", theme::MUTED, "-font", theme::FONT_SMALL}),
            {"-anchor", "w", "-padx", top(_px(26))});
  }

  // The channel row, the address entry and the notes frame are left unpacked here; the painter
  // packs those that apply, in that order, at the foot of the card.
  card->channel_row = tk.create("ttk::frame", child(card->box, "channel"));
  tk.pack(tk.create("ttk::label", child(card->channel_row, "caption"), {"-text", "Channel"}), {"-side", "left"});
  std::vector<std::string> labels;
  std::vector<tk::Value> values;
  for (const auto& [code, label] : su::UPDATE_CHANNEL_CHOICES) labels.emplace_back(label);
  labels.emplace_back(su::CUSTOM_CHANNEL_LABEL);
  for (const auto& label : labels) values.emplace_back(label);
  card->combo = tk.create("ttk::combobox", card->channel_row + ".update_channel",
                          {"-textvariable", card->channel_var, "-state", "readonly", "-values", tk::Value::list(values),
                           "-width", tk::num(_combo_width(labels))});
  tk.pack(card->combo, {"-side", "left", "-padx", top(_px(10))});
  tk.bind(card->combo, "<<ComboboxSelected>>", hand_event(&SettingsWindow::_update_card_changed));
  card->custom_entry =
      tk.create("ttk::entry", child(card->box, "custom"), {"-textvariable", card->custom_var, "-width", "60"});
  card->notes = tk.create("ttk::frame", child(card->box, "notes"));

  // Typed text has no command or selection event, so these two variables are watched for writes.
  // Mode and channel report through the radio command and the combobox event instead. The traces
  // come after the variables have their first values, so building the card doesn't count as an
  // edit.
  tk.trace_write(card->version_var, hand(&SettingsWindow::_update_card_changed), card->box);
  tk.trace_write(card->custom_var, hand(&SettingsWindow::_update_card_changed), card->box);

  // One card per section: a rebuilt page replaces the card in its old place. Registering comes
  // before painting because a paint may start a fetch, whose reply finds the card through this
  // table.
  auto& table = held.update_policy_cards;
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == section; });
  if (it != table.end()) {
    it->second = card;
  } else {
    table.emplace_back(section, card);
  }
  _paint_update_card(card);
}

// Returns null when the section has no card, so callers must check.
std::shared_ptr<PolicyCard> SettingsWindow::_policy_card(const std::string& section) const {
  for (const auto& [name, card] : held.update_policy_cards)
    if (name == section) return card;
  return nullptr;
}

// Reads the card's form from its Tk variables, which hold the user's latest input. All four
// members are strings, and an empty field gives "" rather than a missing key.
LinkJson SettingsWindow::_update_card_form(const PolicyCard& card) {
  tk::Interp& tk = *interp_;
  LinkJson form = LinkJson::object();
  form["mode"] = tk.get_text(card.mode_var);
  form["version"] = tk.get_text(card.version_var);
  form["channel"] = su::channel_code(tk.get_text(card.channel_var));
  form["custom_url"] = tk.get_text(card.custom_var);
  return form;
}

// Pushes a form into the card's variables, the reverse of _update_card_form. The variables change
// one at a time, and writing the version fires its trace while the channel and address are still
// old; the filling flag makes _update_card_changed ignore such half-filled forms.
void SettingsWindow::_fill_update_card(PolicyCard& card, const LinkJson& form) {
  tk::Interp& tk = *interp_;
  card.st.filling = true;
  try {
    tk.set_var(card.mode_var, text_of(entry(form, "mode")));
    tk.set_var(card.version_var, text_of(entry(form, "version")));
    tk.set_var(card.channel_var, su::channel_label(text_of(entry(form, "channel"))));
    tk.set_var(card.custom_var, text_of(entry(form, "custom_url")));
  } catch (...) {
    // Cleared on failure too, since a flag left set would make the card ignore later edits. The
    // stored form is replaced only after all four writes succeed.
    card.st.filling = false;
    throw;
  }
  card.st.filling = false;
  card.st.form = form;
}

// Copies the card state's rows into the hidden variables: first the tick as "1" or "0", then the
// value. A key that had no setting row when the card was built is passed over.
void SettingsWindow::_write_card_rows(const PolicyCard& card) {
  for (const auto& [key, row] : card.st.rows) {
    auto it = card.rowvars.find(key);
    if (it == card.rowvars.end()) continue;
    interp_->set_var(it->second.first, row.ticked ? "1" : "0");
    interp_->set_var(it->second.second, row.value);
  }
}

// Common handler for the radios, both comboboxes and the two traces. card_changed takes the fresh
// form into the state and returns false when there is nothing to do, which ends the call before
// any writing. Otherwise the rows are written before the paint, so the hidden settings already
// match what the card shows.
void SettingsWindow::_update_card_changed(const std::shared_ptr<PolicyCard>& card) {
  if (card->st.filling) return;
  if (!su::card_changed(card->st, _update_card_form(*card))) return;
  _write_card_rows(*card);
  _paint_update_card(card);
}

// Runs from the button on a lock line. It follows the same path as an edit, but the state change
// is unlock_card's, and a false result leaves rows and widgets untouched.
void SettingsWindow::_unlock_update_card(const std::shared_ptr<PolicyCard>& card) {
  if (!su::unlock_card(card->st, _update_card_form(*card))) return;
  _write_card_rows(*card);
  _paint_update_card(card);
}

// Here the state drives the widgets, so the variables have to be refilled as well. The fill must
// come before the paint: painting reads the form back from the variables and would otherwise
// restore the values from before the reset.
void SettingsWindow::_reset_update_card(const std::shared_ptr<PolicyCard>& card) {
  const LinkJson form = su::reset_card(card->st, held.state);
  _write_card_rows(*card);
  _fill_update_card(*card, form);
  _paint_update_card(card);
}

// Brings the card's widgets in line with its state: it takes the current form from the variables,
// has paint_card work out what should show, and applies the parts that differ from the last paint.
// Callers change the state first and then call this.
void SettingsWindow::_paint_update_card(const std::shared_ptr<PolicyCard>& card) {
  tk::Interp& tk = *interp_;
  card->st.form = _update_card_form(*card);
  su::PolicyCardPaint paint = su::paint_card(card->st, held.state, held.update_versions);
  auto hand = [this, weak = std::weak_ptr<PolicyCard>(card)](CardHandler handler) {
    return hand_card(this, weak, handler);
  };
  // Only this painter configures and packs the card's widgets, so a part that would show what
  // the last paint of this same card showed is left alone: a keystroke changes the preview and
  // little else. Until this paint ends the card counts as unpainted, so a Tk error part-way
  // repaints all next time.
  const std::string slot = std::string(PAINTED_SLOT) + card->st.section;
  std::optional<su::PolicyCardPaint> last;
  // The cast is unchecked, so slots under this name must hold nothing but a PaintedCard. An
  // expired weak pointer locks to null, which doesn't equal the card, so a paint left by an
  // earlier card is not used.
  if (auto held_paint = std::static_pointer_cast<PaintedCard>(tk.slot(slot)); held_paint) {
    if (held_paint->card.lock() == card) last = std::move(held_paint->paint);
  }
  tk.set_slot(slot, nullptr);
  // Compares one member of the old and new paint. With no earlier paint it is true for each member
  // asked about, which gives a full first paint.
  auto changed = [&](auto member) { return !last || (*last).*member != paint.*member; };
  using P = su::PolicyCardPaint;

  if (changed(&P::pill)) _paint_update_pill(card->pill, paint.pill);
  if (changed(&P::reset_shown)) {
    if (!paint.reset_shown) {
      forget(tk, card->reset_button);
    } else if (!packed(tk, card->reset_button)) {
      tk.pack(card->reset_button, {"-side", "right"});
    }
  }
  if (changed(&P::summary)) tk.configure(card->summary_label, {"-text", paint.summary});

  // The warning and the preview sit in this order under the summary: a change of which of them
  // shows packs both again; a change of text alone configures it.
  if (!last || last->warning.has_value() != paint.warning.has_value() ||
      last->preview.has_value() != paint.preview.has_value()) {
    // Both are taken out first because pack appends. If the preview already showed and only a new
    // warning were packed, the warning would land below it; removing both and packing warning then
    // preview restores the order.
    forget(tk, card->why_label);
    forget(tk, card->preview);
    if (paint.warning) {
      tk.configure(card->why_label, {"-text", paint.warning->first, "-foreground", paint.warning->second});
      tk.pack(card->why_label, {"-anchor", "w", "-pady", top(_px(2))});
    }
    if (paint.preview) {
      tk.configure(card->preview, {"-text", *paint.preview});
      tk.pack(card->preview, {"-anchor", "w", "-pady", top(_px(4))});
    }
  } else {
    // This branch is reached only when old and new agree on which labels are present, so
    // last->warning has a value whenever paint.warning does, and the same holds for the preview.
    if (paint.warning && *paint.warning != *last->warning)
      tk.configure(card->why_label, {"-text", paint.warning->first, "-foreground", paint.warning->second});
    if (paint.preview && *paint.preview != *last->preview) tk.configure(card->preview, {"-text", *paint.preview});
  }

  if (changed(&P::locks)) {
    // The lock lines are rebuilt from nothing rather than matched one by one, since both their
    // number and their buttons can differ.
    _clear(card->lock);
    forget(tk, card->lock);
    for (const su::LockLine& line : paint.locks) {
      const std::string row = tk.create("ttk::frame", child(card->lock, "line"));
      tk.pack(row, {"-fill", "x", "-pady", top(_px(6))});
      tk.pack(tk.create("ttk::label", child(row, "text"), {"-text", line.text, "-foreground", theme::TEXT_2}),
              {"-side", "left"});
      if (line.takeover) {
        const std::string button = tk.create("ttk::button", child(row, "takeover"),
                                             {"-text", "Set it on this PC instead", "-style", theme::SMALL_BUTTON});
        tk.configure(button, {"-command", tk.command(hand(&SettingsWindow::_unlock_update_card), button)});
        tk.pack(button, {"-side", "left", "-padx", top(_px(10))});
      }
    }
    // Packing with -before puts the frame between the summary and the choices, where a plain pack
    // would append it at the end. With no locks the frame stays out of the layout.
    if (!paint.locks.empty()) tk.pack(card->lock, {"-fill", "x", "-before", card->choices});
  }

  // The ttk state command changes just the flags it names, so "!disabled" lifts the disabling and
  // leaves the chosen radio selected.
  if (changed(&P::mode_disabled))
    for (const std::string& radio : card->radios)
      tk.call({radio, "state", paint.mode_disabled ? "disabled" : "!disabled"});
  // Enabled means "normal" here, so a version can be typed as well as picked from the list.
  if (changed(&P::version_disabled))
    tk.configure(card->version_entry, {"-state", paint.version_disabled ? "disabled" : "normal"});
  if (changed(&P::custom_disabled))
    tk.call({card->custom_entry, "state", paint.custom_disabled ? "disabled" : "!disabled"});
  // Enabled means "readonly" here: the user picks from the list and can't type a label that
  // channel_code would have to make sense of.
  if (changed(&P::channel_disabled))
    tk.configure(card->combo, {"-state", paint.channel_disabled ? "disabled" : "readonly"});

  if (paint.version_shown) {
    if (changed(&P::version_shown) && !packed(tk, card->version_entry))
      tk.pack(card->version_entry, {"-side", "left", "-padx", top(_px(10))});
    // A paint that carries no values leaves the box's present list alone instead of emptying it.
    if (paint.version_values && changed(&P::version_values)) {
      std::vector<tk::Value> values(paint.version_values->begin(), paint.version_values->end());
      tk.configure(card->version_entry, {"-values", tk::Value::list(std::move(values))});
    }
    // Not tied to a change: each paint that wants a list asks for it, and _fetch_update_versions
    // drops the request when one is running or the answer is already held.
    if (paint.fetch) _fetch_update_versions(card, text_of(entry(card->st.form, "channel")));
  } else if (changed(&P::version_shown)) {
    forget(tk, card->version_entry);
  }

  // The channel row, the address box and the notes close the card in this order.
  auto paint_notes = [&] {
    _clear(card->notes);
    for (const auto& [text, colour] : paint.notes)
      tk.pack(_note(card->notes, text, colour, 660), {"-anchor", "w", "-pady", top(_px(2))});
    if (!paint.notes.empty()) tk.pack(card->notes, {"-fill", "x", "-pady", top(_px(4))});
  };
  // If the channel row appeared while the notes were packed, appending it would put it under them.
  // So a change in the row or the address entry unpacks all three and packs them again in order.
  if (changed(&P::channel_row) || changed(&P::custom_entry)) {
    forget(tk, card->channel_row);
    forget(tk, card->custom_entry);
    forget(tk, card->notes);
    if (paint.channel_row) tk.pack(card->channel_row, {"-anchor", "w", "-pady", top(_px(12))});
    if (paint.custom_entry) tk.pack(card->custom_entry, {"-anchor", "w", "-fill", "x", "-pady", top(_px(6))});
    paint_notes();
  } else if (changed(&P::notes)) {
    // The notes come last in the card, so they can be unpacked and packed again alone without
    // upsetting the order.
    forget(tk, card->notes);
    paint_notes();
  }
  tk.set_slot(slot, std::make_shared<PaintedCard>(PaintedCard{card, std::move(paint)}));
}

// Collects the doubts about cards the user has edited and not reset. A card whose window is gone
// is skipped, whether Tk answers something other than "1" or raises an error. The form is read
// again first, so the doubt is judged on what the fields hold now.
std::vector<std::string> SettingsWindow::_update_card_doubts() {
  std::vector<std::string> doubts;
  for (const auto& [section, card] : held.update_policy_cards) {
    if (!card->st.edited || card->st.reset) continue;
    try {
      if (interp_->winfo("exists", card->box) != "1") continue;
    } catch (const tk::TclError&) {
      continue;
    }
    card->st.form = _update_card_form(*card);
    if (auto doubt = su::card_doubt(card->st)) doubts.push_back(*doubt);
  }
  return doubts;
}

// True means go ahead. Without doubts the user is not asked; otherwise the answer to the question
// is returned. export_ affects only the wording.
bool SettingsWindow::_update_cards_ok(bool export_) {
  const std::vector<std::string> doubts = _update_card_doubts();
  if (doubts.empty()) return true;
  return dialogs_->ask_yes_no(std::string(su::_WINDOW_TITLE), su::gate_text(doubts, export_), root_,
                              Dialogs::Icon::warning, false);
}

// Asks for the releases of one section and channel, then repaints the section's card with the
// answer. Requests are keyed by that pair, so switching channel starts a new one while going back
// to an earlier channel uses the held result.
void SettingsWindow::_fetch_update_versions(const std::shared_ptr<PolicyCard>& card, const std::string& channel) {
  const std::string section = card->st.section;
  const std::pair<std::string, std::string> key{section, channel};
  if (held.update_versions_pending.count(key) || held.update_versions.count(key)) return;
  // Marked before the request starts, so repaints that happen while it runs don't send it again.
  held.update_versions_pending.insert(key);
  const std::string kind(su::lookup(su::_UPDATE_KIND, section).value_or(""));
  const std::optional<std::int64_t> hw = su::fetch_hw_version(section, held.state);
  const su::Text installed = card->st.installed;
  // The request captures copies and neither the window nor the card, so everything it needs from
  // held.state is read beforehand.
  _async([kind, channel, hw](ControlLink& link) { return link.list_releases(kind, channel, hw); },
         [this, key, installed](bool ok, const CallValue& value) {
           // Cleared for failures as well as successes, otherwise the pair would stay marked as
           // pending.
           held.update_versions_pending.erase(key);
           const LinkJson* reply = ok ? std::get_if<LinkJson>(&value) : nullptr;
           // A failed call, or a value that isn't JSON, is stored too, as what listed_from_reply
           // makes of no reply. The entry must be in place before the repaint: paint_card reads
           // it, and it stops the repaint from starting the same fetch again.
           held.update_versions[key] =
               su::listed_from_reply(key.first, reply != nullptr, reply != nullptr ? *reply : LinkJson(), installed);
           // The page may have been rebuilt while the request ran, so the card is looked up afresh
           // by section instead of being captured. It is painted from its current form, even if
           // the user has since chosen another channel.
           auto now = _policy_card(key.first);
           if (!now) return;
           // The card's window can be gone by the time the reply arrives. A Tk error here is
           // dropped; the stored list remains for the next paint.
           try {
             if (interp_->winfo("exists", now->box) != "1") return;
             _paint_update_card(now);
           } catch (const tk::TclError&) {
           }
         });
}

}  // namespace talvenor::ui
