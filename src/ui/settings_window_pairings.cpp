// The badges this PC remembers, with their forget, find and message actions, and the badge
// message dialog.
#include <algorithm>
#include <map>
#include <memory>

#include "core/json.h"
#include "ui/flow_row.h"
#include "ui/settings_ui_devices.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace theme = ui_theme;

namespace {

// Shows the remembered badges as a table with action buttons, and runs the dialog that writes a
// message to one of them. _build_pairings_table turns the pairings in held.state into rows and
// maps generated item ids to badge texts; the button handlers find the selected badge through that
// map and start a job with it. The two forget actions ask for confirmation first. The message
// action goes through _ask_badge_message, which waits until its window is gone and returns a value
// only when Send accepted the text.
const std::string TITLE(settings_ui::_WINDOW_TITLE);
// The placeholder's item id; badge items are "badge<index>", so no badge key can clash with it.
constexpr const char* PLACEHOLDER_ID = "placeholder";

tk::Value pair(int a, int b) { return tk::Value::list({tk::num(a), tk::num(b)}); }

}  // namespace

void SettingsWindow::_build_pairings_table(const std::string& inner) {
  tk::Interp& tk = *interp_;
  // A state without pairings is passed on as a default LinkJson, which gives no rows and so the
  // placeholder.
  const LinkJson* pairings = core::json::member(held.state, "pairings");
  const std::vector<settings_ui::PairingRow> rows = settings_ui::pairing_rows(pairings ? *pairings : LinkJson());

  const std::string box = tk.create("ttk::frame", child(inner, "pairings"));
  tk.grid(box, {"-row", "0", "-column", "0", "-columnspan", "5", "-sticky", "we", "-pady", pair(0, 6)});
  tk.pack(tk.create("ttk::label", box + ".heading", {"-text", "Badges this PC remembers", "-font", theme::FONT_H2}),
          {"-anchor", "w"});
  tk.pack(tk.create("ttk::label", box + ".help",
                    {"-text",
                     "Pairing gives a PC that QDM does not manage an encrypted link to a badge: this PC shows six "
                     "digits, the badge holder types them on the badge. A remembered badge connects without the code "
                     "until the date below. Forgetting here deletes only this PC's ticket; the badge's other PCs keep "
                     "theirs - Setup > Organisation > Forget all PCs on the badge ends those.",
                     "-wraplength", tk::num(_px(760)), "-justify", "left", "-foreground", theme::TEXT_2}),
          {"-anchor", "w", "-pady", pair(2, 6)});

  // No rows still give a height of 3, four rows give 4, and 25 rows give 10 with the rest reached
  // by scrolling.
  const int height = std::clamp(static_cast<int>(rows.size()), 3, 10);
  const std::string tree =
      tk.create("ttk::treeview", box + ".table",
                {"-columns", tk::Value::list({"paired", "until", "status"}), "-selectmode", "browse", "-height",
                 tk::num(height)});
  // The width is set before the measuring starts, so a Tcl error there leaves a usable column.
  int paired_width = _px(110);
  try {
    paired_width = std::max(_px(96), tk.call_int({"font", "measure", "TkHeadingFont", "Paired on"}) + _px(24));
  } catch (const tk::TclError&) {
  }
  // A whole MAC address in the table's font, past the tree's indent.
  int badge_width = _px(150);
  try {
    std::string font = tk.call({"ttk::style", "lookup", "Treeview", "-font"});
    if (font.empty()) font = "TkDefaultFont";
    int digit = 0;
    // In a proportional font the digits differ in width, so the widest one stands for all twelve.
    for (const char c : std::string_view("0123456789ABCDEF"))
      digit = std::max(digit, tk.call_int({"font", "measure", font, std::string(1, c)}));
    const int colon = tk.call_int({"font", "measure", font, ":"});
    int indent = _px(20);
    const std::string given = tk.call({"ttk::style", "lookup", "Treeview", "-indent"});
    // The style may give the indent as a Tk distance with a unit; fpixels turns it into pixels,
    // and _px(20) stays the least.
    if (!given.empty()) indent = std::max(indent, static_cast<int>(tk.call_double({"winfo", "fpixels", ".", given})));
    // An address has 12 digits and 5 colons. At a scale of 1, with digits 9 wide, colons 4 and an
    // indent of 20, this is 108 + 20 + 20 + 12 = 160; with digits 8 wide it is 148 and the 150 set
    // above stays.
    badge_width = std::max(badge_width, 12 * digit + 5 * colon + indent + _px(12));
  } catch (const tk::TclError&) {
  }
  // "#0" is Tk's built-in tree column, filled by an item's -text, while the other three take
  // -values in order. Spare width goes to the two stretching columns.
  const std::vector<std::tuple<std::string, std::string, int, bool>> columns = {
      {"#0", "Badge", badge_width, false},
      {"paired", "Paired on", paired_width, false},
      {"until", "Remembered until", _px(220), true},
      {"status", "Status", _px(250), true},
  };
  for (const auto& [column, heading, width, stretch] : columns) {
    tk.call({tree, "heading", column, "-text", heading, "-anchor", "w"});
    tk.call({tree, "column", column, "-width", tk::num(width), "-stretch", stretch ? "1" : "0"});
  }
  // Item ids are generated: agent keys may repeat, be empty or read "none".
  auto badges = std::make_shared<std::map<std::string, std::string>>();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& v = rows[i].values;
    const std::string id = "badge" + std::to_string(i);
    tk.call({tree, "insert", "", "end", "-id", id, "-text", v[0], "-values", tk::Value::list({v[1], v[2], v[3]})});
    (*badges)[id] = v[0];
  }
  if (rows.empty()) {
    // This item gets no entry in badges, so selecting it counts as selecting nothing.
    tk.call({tree, "insert", "", "end", "-id", PLACEHOLDER_ID, "-text", "(none)", "-values",
             tk::Value::list({"", "", "no badge remembers this PC"})});
  }
  tk.pack(tree, {"-fill", "x"});

  // Copied into _forget_all, so its question names the number of rows at the time the table was
  // built.
  const std::size_t count = rows.size();
  // Answers the selected row's badge, or tells the user to select one and answers nothing, so
  // callers just return. The handlers outlive this method, and the shared pointer they copy keeps
  // the map alive with them.
  auto _selected_badge = [this, tree, badges]() -> std::optional<std::string> {
    std::vector<std::string> selection;
    // A failed query leaves the selection empty and ends in the same hint as no selection.
    try {
      selection = interp_->call_list({tree, "selection"});
    } catch (const tk::TclError&) {
    }
    for (const std::string& id : selection) {
      if (auto it = badges->find(id); it != badges->end()) return it->second;
    }
    dialogs_->info(TITLE, "Select a badge in the list first.", root_);
    return std::nullopt;
  };
  auto _forget_selected = [this, _selected_badge] {
    const auto badge = _selected_badge();
    if (!badge) return;
    if (!dialogs_->ask_yes_no(TITLE,
                              "Forget badge " + *badge +
                                  " on this PC?\n\nThis PC deletes its ticket: the badge's next connect here needs "
                                  "the code again. The badge's other PCs are not affected.",
                              root_))
      return;
    // What goes out as "mac" is the text of the Badge column, not the pairing's key, which may be
    // shared by several rows.
    _start_job("forget_pairing", true, {{"mac", *badge}});
  };
  auto _forget_all = [this, count] {
    if (count == 0) {
      dialogs_->info(TITLE, "This PC remembers no badge.", root_);
      return;
    }
    if (!dialogs_->ask_yes_no(TITLE,
                              "Forget all " + std::to_string(count) +
                                  " badge(s) on this PC?\n\nEvery badge then needs the code again to connect here.",
                              root_))
      return;
    _start_job("forget_all_pairings");
  };
  auto _find_selected = [this, _selected_badge] {
    if (const auto badge = _selected_badge()) _start_job("find_badge", true, {{"mac", *badge}, {"seconds", 30}});
  };
  auto _message_selected = [this, _selected_badge] {
    const auto badge = _selected_badge();
    if (!badge) return;
    // Events keep running while the dialog is open. The badge was copied before that, so a changed
    // selection does not change who gets the message.
    const auto message = _ask_badge_message(*badge);
    if (!message) return;
    _start_job("message_badge", true,
               {{"mac", *badge}, {"text", message->text}, {"needs_ack", message->needs_ack},
                {"urgent", message->urgent}});
  };

  const std::string buttons = tk.create("ttk::frame", box + ".buttons");
  tk.pack(buttons, {"-anchor", "w", "-fill", "x", "-pady", pair(6, 0)});
  const std::vector<std::tuple<const char*, int, std::function<void()>>> specs = {
      {"Forget the selected badge", 0, _forget_selected},
      {"Forget all badges", 8, _forget_all},
      {"Find the selected badge", 24, _find_selected},
      {"Send a message...", 8, _message_selected},
  };
  std::vector<std::string> row;
  std::vector<int> gaps;
  for (const auto& [text, gap, run] : specs) {
    const std::string button = tk.create("ttk::button", child(buttons, "button"), {"-text", text});
    // The command is registered with the button's path, so the button has to be created first and
    // configured afterwards.
    tk.configure(button, {"-command", tk.command(run, button)});
    row.push_back(button);
    gaps.push_back(gap);
  }
  // A narrow window puts the last buttons on a second line; the box takes its width from
  // the table and texts above, not from this row.
  FlowRow::make(tk, buttons, std::move(row), std::move(gaps), 6, FlowRow::Asks::widest_item);
}

// Opens a modal dialog and returns the message, or nothing after Cancel, a close of the window, or
// refusals that were followed by either.
std::optional<SettingsWindow::BadgeMessage> SettingsWindow::_ask_badge_message(const std::string& badge) {
  tk::Interp& tk = *interp_;
  const std::string dlg = tk.create("toplevel", child(root_, "message"));
  tk.call({"wm", "title", dlg, "Message to badge " + badge});
  tk.call({"wm", "transient", dlg, root_});
  tk.call({"wm", "resizable", dlg, "0", "0"});
  tk.pack(tk.create("ttk::label", dlg + ".lead",
                    {"-text", "Shown on the badge's screen, under this PC's name.", "-foreground", theme::TEXT_2}),
          {"-anchor", "w", "-padx", "12", "-pady", pair(12, 4)});
  const std::string text =
      tk.create("text", dlg + ".text", {"-width", "56", "-height", "8", "-wrap", "word", "-font", theme::FONT_TEXT});
  tk.pack(text, {"-padx", "12"});
  const std::string counter = tk.create("ttk::label", dlg + ".counter");
  tk.pack(counter, {"-anchor", "e", "-padx", "12"});
  const std::string ack = tk.variable(tk::Value("0"), dlg);
  const std::string urgent = tk.variable(tk::Value("0"), dlg);
  tk.pack(tk.create("ttk::checkbutton", dlg + ".ack", {"-text", "Ask the holder to confirm reading it", "-variable", ack}),
          {"-anchor", "w", "-padx", "12", "-pady", pair(4, 0)});
  tk.pack(tk.create("ttk::checkbutton", dlg + ".urgent",
                    {"-text", "Urgent: the badge sounds its alarm until it is pressed", "-variable", urgent}),
          {"-anchor", "w", "-padx", "12"});
  const std::string row = tk.create("ttk::frame", dlg + ".buttons");
  tk.pack(row, {"-anchor", "e", "-padx", "12", "-pady", "12"});

  // Shared with the Send handler, which fills it while this method waits below. It stays empty on
  // the other ways out.
  auto result = std::make_shared<std::optional<BadgeMessage>>();
  // A Tk text widget ends its content with a newline of its own, so "end" hands message_body one
  // more than the user typed.
  auto _body = [this, text] { return settings_ui::message_body(interp_->call({text, "get", "1.0", "end"})); };
  auto _counted = [this, _body, counter] {
    const auto count = settings_ui::message_count(_body());
    interp_->configure(counter,
                       {"-text", count.text, "-foreground", count.over ? theme::DANGER : theme::TEXT_2});
  };
  auto _send = [this, _body, dlg, ack, urgent, result] {
    const std::string body = _body();
    // A refused text leaves the dialog open with its content, so the user can correct it and press
    // Send again.
    if (const auto refusal = settings_ui::message_refusal(body)) {
      dialogs_->info(TITLE, *refusal, dlg);
      return;
    }
    *result = BadgeMessage{body, interp_->get_bool(ack), interp_->get_bool(urgent)};
    // Comes after the result is stored: the text and both ticks are read while the widgets still
    // exist, and the destroy is what ends the wait.
    interp_->destroy({dlg});
  };
  const std::string send = tk.create("ttk::button", row + ".send", {"-text", "Send"});
  tk.configure(send, {"-command", tk.command(_send, send)});
  tk.pack(send, {"-side", "left"});
  const std::string cancel = tk.create("ttk::button", row + ".cancel", {"-text", "Cancel"});
  tk.configure(cancel, {"-command", tk.command([this, dlg] { interp_->destroy({dlg}); }, cancel)});
  tk.pack(cancel, {"-side", "left", "-padx", pair(8, 0)});
  // On release the key's character is already in the widget; on a press binding the count could
  // lag one key behind.
  tk.bind(text, "<KeyRelease>", [_counted](const tk::Event&) {
    _counted();
    return tk::Flow::proceed;
  });
  // Fills the counter before the first key, since the label was created without a text.
  _counted();
  tk.call({"focus", text});
  try {
    tk.call({"grab", "set", dlg});
  } catch (const tk::TclError&) {  // not viewable yet on a slow display: modal without the grab
  }
  // Runs a nested event loop until dlg is destroyed, and the handlers above run inside it. If dlg
  // stayed open, this call would not return.
  tk.call({"tkwait", "window", dlg});
  return *result;
}

}  // namespace talvenor::ui
