// Field pages laid out from the settings schema: one card per display group (guests inside
// their host's card), the advanced settings of the page folded away behind one button.
#include <algorithm>
#include <array>
#include <memory>

#include "ui/settings_ui_render.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace theme = ui_theme;

namespace {

// Lays out one page of setting fields: an intro note or the pairings table in row 0, cards from
// row 1 and, where the plan has fold sections, a button with a frame below it. _build_field_tab
// gets row indices from field_page_plan, pick turns them into rows, and _field_card or the fold's
// filler passes these to _field_rows_into. The filler waits in held.fold_pending under build
// generation and page title until an opening or _finish_folds runs it. held.advanced_open holds
// the titles of open folds, so a later build of the page starts in the same state.
tk::Value pads(int a, int b) { return tk::Value::list({tk::num(a), tk::num(b)}); }

// Copies the chosen rows in the order of the indices, which are not range-checked: they must come
// from a plan made from these same rows. The fold keeps such copies because its filler can run
// long after the caller's rows are gone.
std::vector<su::Row> pick(const std::vector<su::Row>& rows, const std::vector<std::size_t>& indices) {
  std::vector<su::Row> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(rows[i]);
  return out;
}

}  // namespace

// Group cards and the fold's card share these minimum widths, so their rows line up; column 3
// alone has weight and takes the spare width.
void SettingsWindow::_row_columns(const std::string& card) {
  interp_->call({"grid", "columnconfigure", card, "0", "-minsize", tk::num(_px(220))});
  interp_->call({"grid", "columnconfigure", card, "1", "-minsize", tk::num(_px(320))});
  interp_->call({"grid", "columnconfigure", card, "2", "-minsize", tk::num(_px(180))});
  interp_->call({"grid", "columnconfigure", card, "3", "-weight", "1"});
}

int SettingsWindow::_field_rows_into(const std::string& card, const std::vector<su::Row>& members, int line) {
  for (const su::RowSlot& slot : su::row_slots(members)) {
    // A slot with mode_second joins two members in a single row; both numbers are indices into
    // members.
    if (slot.mode_second) {
      _build_mode_row(card, {members[slot.row], members[*slot.mode_second]}, line);
    } else {
      _build_field_row(card, members[slot.row], line);
    }
    line += 2;
  }
  return line;
}

void SettingsWindow::_field_card(const std::string& parent, int gridrow, const std::string& group,
                                 const std::vector<su::Row>& members) {
  tk::Interp& tk = *interp_;
  const auto [title, lead] = su::group_title(group);
  const std::string card =
      tk.create("ttk::frame", child(parent, "card"),
                {"-style", theme::CARD, "-padding",
                 tk::Value::list({tk::num(_px(16)), tk::num(_px(12)), tk::num(_px(16)), tk::num(_px(4))})});
  tk.grid(card, {"-row", tk::num(gridrow), "-column", "0", "-sticky", "we", "-pady", pads(0, _px(12))});
  _row_columns(card);
  tk.grid(tk.create("ttk::label", card + ".title", {"-text", title, "-font", theme::FONT_H3}),
          {"-row", "0", "-column", "0", "-columnspan", "3", "-sticky", "w"});
  if (!lead.empty()) {
    tk.grid(tk.create("ttk::label", card + ".lead",
                      {"-text", lead, "-foreground", theme::TEXT_2, "-wraplength", tk::num(_px(700)), "-justify",
                       "left"}),
            {"-row", "1", "-column", "0", "-columnspan", "3", "-sticky", "w", "-pady", pads(_px(2), 0)});
  }
  _field_rows_into(card, members, 2);
}

// The title does more than label the tab: it selects the pairings table and is the key in
// held.advanced_open and held.fold_pending, so two pages with a fold must not share one.
void SettingsWindow::_build_field_tab(const std::string& book, const std::string& title,
                                      const std::vector<std::string>& groups, const std::vector<su::Row>& rows) {
  tk::Interp& tk = *interp_;
  const std::string inner = _scrolling_page(book, title);
  tk.call({"grid", "columnconfigure", inner, "0", "-weight", "1"});
  const su::FieldPagePlan plan = su::field_page_plan(groups, rows);
  if (title == "Pairing") {
    _build_pairings_table(inner);
    tk.call({"grid", "rowconfigure", inner, "0", "-pad", tk::num(_px(12))});
  } else {
    tk.grid(_note(inner, std::string(su::FIELD_PAGE_INTRO)),
            {"-row", "0", "-column", "0", "-sticky", "w", "-pady", pads(0, _px(10))});
  }
  // After the loop this is the first free row: with three cards in rows 1 to 3, the button goes in
  // row 4 and the fold's frame in row 5.
  int gridrow = 1;
  for (const su::FieldCard& card : plan.cards) _field_card(inner, gridrow++, card.group, pick(rows, card.rows));
  // A page without advanced settings ends here and leaves nothing in fold_pending or open_fold.
  if (plan.fold.empty()) return;

  // What the fold's operations keep of this build.
  struct Fold {
    int gen = 0;
    std::string title, frame, toggle;
    std::vector<std::pair<std::string, std::vector<su::Row>>> sections;
    int count = 0;
  };
  // Shared rather than copied, because the callbacks below outlive this call and take their
  // pointer before fold->toggle has been set.
  auto fold = std::make_shared<Fold>();
  fold->gen = held.tab_gen;
  fold->title = title;
  fold->count = plan.count;
  for (const su::FoldSection& section : plan.fold) fold->sections.emplace_back(section.heading, pick(rows, section.rows));
  if (!held.advanced_open) held.advanced_open.emplace();
  fold->frame = tk.create("ttk::frame", child(inner, "fold"));
  tk.call({"grid", "columnconfigure", fold->frame, "0", "-weight", "1"});

  const FoldKey key{fold->gen, title};
  // Fillers of other build generations are dropped; those of other pages from this same generation
  // stay.
  std::erase_if(held.fold_pending, [&](const auto& entry) { return entry.first.first != fold->gen; });
  // Builds the fold's content at most once: it removes its own entry first, and a call that finds
  // no entry returns at once. The erase also destroys the stored function, so code that runs the
  // stored filler has to call a copy of it.
  auto _fill = [this, fold, key] {
    auto it = std::find_if(held.fold_pending.begin(), held.fold_pending.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it == held.fold_pending.end()) return;
    held.fold_pending.erase(it);
    tk::Interp& tk = *interp_;
    if (!widget_exists(tk, fold->frame)) return;  // its page went
    tk.grid(_note(fold->frame, std::string(su::ADVANCED_INTRO)),
            {"-row", "0", "-column", "0", "-sticky", "w", "-pady", pads(0, _px(8))});
    const std::string card =
        tk.create("ttk::frame", child(fold->frame, "card"),
                  {"-style", theme::CARD, "-padding",
                   tk::Value::list({tk::num(_px(16)), tk::num(_px(8)), tk::num(_px(16)), tk::num(_px(4))})});
    tk.grid(card, {"-row", "1", "-column", "0", "-sticky", "we", "-pady", pads(0, _px(12))});
    _row_columns(card);
    // A heading sits on line and its rows start one below. A first section of two slots has its
    // heading on 0 and rows on 1 and 3, so the next heading lands on 5.
    int line = 0;
    for (const auto& [heading, members] : fold->sections) {
      tk.grid(tk.create("ttk::label", child(card, "heading"), {"-text", heading, "-font", theme::FONT_H3}),
              {"-row", tk::num(line), "-column", "0", "-columnspan", "3", "-sticky", "w", "-pady",
               pads(line == 0 ? 0 : _px(8), 0)});
      line = _field_rows_into(card, members, line + 1);
    }
  };
  // A second build with the same generation and title replaces the entry instead of adding
  // another. The entry must be in place before the _fill call at the end, which does nothing
  // without it.
  std::erase_if(held.fold_pending, [&](const auto& entry) { return entry.first == key; });
  held.fold_pending.emplace_back(key, _fill);

  auto is_open = [this, fold] { return held.advanced_open && held.advanced_open->count(fold->title) > 0; };
  // Changes the remembered set first, since the button text at the end is worked out from is_open.
  auto _toggle = [this, fold, is_open, _fill] {
    tk::Interp& tk = *interp_;
    if (!held.advanced_open) held.advanced_open.emplace();
    if (is_open()) {
      held.advanced_open->erase(fold->title);
      // Unlike "grid forget", "grid remove" remembers the row, column and sticky options, so the
      // bare grid call in the other branch puts the frame back where it was.
      tk.call({"grid", "remove", fold->frame});
    } else {
      held.advanced_open->insert(fold->title);
      _fill();
      tk.grid(fold->frame);
    }
    tk.configure(fold->toggle, {"-text", su::fold_button_text(is_open(), fold->count)});
  };
  // Opens but never closes, so _reveal can call it repeatedly. The key is the frame's path, which
  // _reveal meets while climbing from a widget inside the fold.
  open_fold[fold->frame] = [is_open, _toggle] {
    if (!is_open()) _toggle();
  };
  const std::string frame = fold->frame;
  tk.bind(
      fold->frame, "<Destroy>",
      [this, frame](const tk::Event& e) {
        // Dropping the entry with its frame keeps _reveal from toggling a fold that no longer
        // exists.
        if (e.widget == frame) open_fold.erase(frame);
        return tk::Flow::proceed;
      },
      true);

  fold->toggle = tk.create("ttk::button", child(inner, "more"),
                           {"-text", su::fold_button_text(is_open(), fold->count), "-command",
                            tk.command(std::function<void()>(_toggle), inner)});
  tk.grid(fold->toggle, {"-row", tk::num(gridrow), "-column", "0", "-sticky", "w", "-pady", pads(_px(2), _px(12))});
  // Gridded even when the fold starts closed, so that the removal below has options to remember.
  tk.grid(fold->frame, {"-row", tk::num(gridrow + 1), "-column", "0", "-sticky", "we"});
  if (is_open()) {
    _fill();
  } else {
    tk.call({"grid", "remove", fold->frame});
  }
}

}  // namespace talvenor::ui
