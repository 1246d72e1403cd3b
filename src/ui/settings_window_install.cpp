// The Install updates page and the generic update card.
#include "core/json.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_check.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace theme = ui_theme;

// Builds the page from top to bottom in pack order: intro, shared notice, bridge cards, agent
// card, last operation. Painting comes last because it works on the notice and cards stored in
// held by the steps before it.
void SettingsWindow::_build_install_tab(const std::string& book) {
  tk::Interp& tk = *interp_;
  const std::string inner = _scrolling_page(book, "Install updates");
  held.install_inner = inner;
  // A copy, so the pointers taken into it below stay valid even if held.state is replaced while
  // the page is being built.
  const LinkJson st = held.state;
  const LinkJson* topo = st.is_object() ? core::json::member(st, "topology") : nullptr;
  // A missing or falsy topology turns into an empty object, so the code below never follows a null
  // pointer.
  const LinkJson topology = topo != nullptr && core::json::truthy(*topo) ? *topo : LinkJson::object();
  std::vector<LinkJson> bridges;
  if (core::json::truthy(topology))
    for (const LinkJson* bridge : settings_ui::_present_bridges(topology)) bridges.push_back(*bridge);
  // Cards of an earlier build name widgets of that earlier page. They are dropped before the new
  // ones register, otherwise a bridge that has gone would keep its entry.
  held.update_cards = UpdateCards{};

  const std::string intro = _note(inner, settings_ui::install_intro(st), std::string(theme::TEXT_2), 740);
  tk.pack(intro, {"-anchor", "w", "-pady", _pads(0, 10)});

  UpdateNotice notice;
  // The frame is packed at once, though still empty, to hold the notice's place above the cards.
  // Text, row and detail are only created here and stay invisible until a paint packs them.
  notice.frame = tk.create("ttk::frame", child(inner, "notice"));
  tk.pack(notice.frame, {"-fill", "x", "-anchor", "w"});
  notice.text = tk.create("ttk::label", child(notice.frame, "text"),
                          {"-text", "", "-wraplength", tk::num(_px(700)), "-justify", "left", "-foreground",
                           theme::TEXT_2});
  notice.row = tk.create("ttk::frame", child(notice.frame, "row"));
  const std::string again =
      tk.create("ttk::button", child(notice.row, "again"),
                {"-text", "Try again", "-command", tk.command([this] { _check_updates(std::string("*")); }, notice.frame)});
  tk.pack(again, {"-side", "left"});
  notice.error = tk.create("ttk::button", child(notice.row, "error"),
                           {"-text", "Show the error", "-style", theme::SMALL_BUTTON, "-command",
                            tk.command([this] { _toggle_error("*"); }, notice.frame)});
  tk.pack(notice.error, {"-side", "left", "-padx", _pads(8, 0)});
  notice.detail = tk.create("ttk::label", child(notice.frame, "detail"),
                            {"-text", "", "-wraplength", tk::num(_px(700)), "-justify", "left", "-foreground",
                             theme::TEXT_2, "-font", theme::FONT_SMALL});
  held.update_notice = notice;

  if (bridges.empty()) {
    const std::string card =
        tk.create("ttk::frame", child(inner, "nobridge"),
                  {"-style", theme::CARD, "-padding",
                   tk::Value::list({tk::num(_px(16)), tk::num(_px(12)), tk::num(_px(16)), tk::num(_px(12))})});
    tk.pack(card, {"-fill", "x", "-anchor", "w", "-pady", _pads(0, 10)});
    tk.pack(tk.create("ttk::label", child(card, "title"), {"-text", "Bridge", "-font", theme::FONT_H3}),
            {"-anchor", "w"});
    tk.pack(_note(card, "No bridge is plugged in."), {"-anchor", "w", "-pady", _pads(6, 0)});
  }
  for (const LinkJson& bridge : bridges) _bridge_card(inner, bridge);

  const LinkJson* durer = st.is_object() ? core::json::member(st, "durer") : nullptr;
  const LinkJson* version = durer != nullptr && durer->is_object() ? core::json::member(*durer, "version") : nullptr;
  // An absent or non-string version is passed on as an empty string, the same value _update_card
  // shows as "Version unknown".
  _durer_card(inner, version != nullptr && version->is_string() ? version->get<std::string>() : std::string());
  _last_operation(inner, st);

  // Checks start only when the user is looking at this page. Built in the background it is just
  // painted from what held already knows, and no request goes out.
  if (_current_tab() == "Install updates") {
    _check_updates();
  } else {
    _paint_all();
  }
}

// Creates one card with all widgets it may ever need, registers it under `key` and paints it. The
// return value is the path of the empty drawer frame, which the caller fills with the version
// choice. Status, note, buttons and job widgets are left unpacked for the paint to show or hide.
std::string SettingsWindow::_update_card(const std::string& parent, const std::string& key, const std::string& kind,
                                         const std::string& title, const std::string& installed,
                                         const std::string& detail, const LinkJson& hw, const LinkJson& check_key,
                                         CardInstall install) {
  tk::Interp& tk = *interp_;
  const std::string frame =
      tk.create("ttk::frame", child(parent, "card"),
                {"-style", theme::CARD, "-padding",
                 tk::Value::list({tk::num(_px(16)), tk::num(_px(12)), tk::num(_px(16)), tk::num(_px(12))})});
  tk.pack(frame, {"-fill", "x", "-anchor", "w", "-pady", _pads(0, 10)});
  const std::string head = tk.create("ttk::frame", child(frame, "head"));
  tk.pack(head, {"-fill", "x"});
  tk.pack(tk.create("ttk::label", child(head, "title"), {"-text", title, "-font", theme::FONT_H3}), {"-side", "left"});
  const std::string chip = tk.create(
      "ttk::label", child(head, "chip"),
      {"-text", installed.empty() ? std::string("Version unknown") : "Installed " + installed, "-style",
       theme::chip_style(installed.empty() ? "unknown" : "info")});
  tk.pack(chip, {"-side", "left", "-padx", _pads(10, 0)});
  tk.pack(tk.create("ttk::label", child(head, "detail"), {"-text", detail, "-foreground", theme::TEXT_2}),
          {"-side", "left", "-padx", _pads(10, 0)});
  std::map<std::string, std::string> box;
  // One frame per section, packed now in this order. Widgets that are shown and hidden later live
  // inside them, so a section keeps its place however often its content is packed and forgotten.
  for (const char* name : {"job", "status", "note", "actions", "error", "toggle"}) {
    box[name] = tk.create("ttk::frame", child(frame, name));
    tk.pack(box[name], {"-fill", "x"});
  }
  // Shared ownership lets a check that is still running hold on to its card after a rebuild has
  // dropped it from held.
  auto card = std::make_shared<UpdateCard>();
  card->kind = kind;
  card->current = installed;
  card->hw = hw;
  card->check_key = check_key;
  card->install = std::move(install);
  card->job_line = tk.create("ttk::frame", child(box["job"], "line"));
  card->job_text = tk.create("ttk::label", child(card->job_line, "text"),
                             {"-text", "", "-wraplength", tk::num(_px(560)), "-justify", "left"});
  tk.pack(card->job_text, {"-side", "left", "-anchor", "w"});
  card->job_details = tk.create("ttk::button", child(card->job_line, "details"),
                                {"-text", "Show details", "-style", theme::SMALL_BUTTON, "-command",
                                 tk.command([this] { _show_details(true, true); }, frame)});
  card->job_step = tk.create("ttk::label", child(box["job"], "step"),
                             {"-text", "", "-wraplength", tk::num(_px(640)), "-justify", "left", "-foreground",
                              theme::TEXT_2});
  // With a maximum of 100 the bar takes a percentage as it is: 40 fills two fifths of its length.
  card->job_bar = tk.create("ttk::progressbar", child(box["job"], "bar"),
                            {"-mode", "determinate", "-maximum", "100", "-length", tk::num(_px(360))});
  card->status = tk.create("ttk::label", child(box["status"], "status"),
                           {"-text", "", "-wraplength", tk::num(_px(640)), "-justify", "left"});
  card->note = tk.create("ttk::label", child(box["note"], "note"),
                         {"-text", "", "-wraplength", tk::num(_px(640)), "-justify", "left", "-foreground",
                          theme::TEXT_2});
  // The button callbacks capture `key` by value, since they run long after the caller's string is
  // gone.
  card->primary = tk.create("ttk::button", child(box["actions"], "install"),
                            {"-text", "Install", "-style", theme::PRIMARY_BUTTON, "-command",
                             tk.command([this, key] { _install_recommended(key); }, frame)});
  card->retry = tk.create("ttk::button", child(box["actions"], "retry"),
                          {"-text", "Try again", "-command", tk.command([this, key] { _check_updates(key); }, frame)});
  card->error = tk.create("ttk::button", child(box["actions"], "error"),
                          {"-text", "Show the error", "-style", theme::SMALL_BUTTON, "-command",
                           tk.command([this, key] { _toggle_error(key); }, frame)});
  card->error_detail = tk.create("ttk::label", child(box["error"], "detail"),
                                 {"-text", "", "-wraplength", tk::num(_px(640)), "-justify", "left", "-foreground",
                                  theme::TEXT_2, "-font", theme::FONT_SMALL});
  card->toggle = tk.create("ttk::button", child(box["toggle"], "more"),
                           {"-text", "Choose another version", "-style", theme::SMALL_BUTTON, "-command",
                            tk.command([this, key] { _toggle_more(key); }, frame)});
  tk.pack(card->toggle, {"-side", "left", "-pady", _pads(10, 0)});
  // The drawer is a child of the card frame itself and is not packed here, so a new card has it
  // closed until _paint_more decides otherwise.
  card->more = tk.create("ttk::frame", child(frame, "drawer"),
                         {"-padding", tk::Value::list({"0", tk::num(_px(12)), "0", "0"})});

  // Covers a card that is made before any page build has set up the list.
  if (!held.update_cards) held.update_cards = UpdateCards{};
  UpdateCards& cards = *held.update_cards;
  // The list keeps the order of creation, hence the linear search. A known key has its card
  // replaced in place and keeps its position; only a new key is appended.
  auto it = std::find_if(cards.begin(), cards.end(), [&](const auto& entry) { return entry.first == key; });
  if (it != cards.end()) {
    it->second = card;
  } else {
    cards.emplace_back(key, card);
  }
  // Both paints receive nothing but the key, so the card has to be in the list before they run.
  _paint_more(key);
  _paint_card(key);
  return card->more;
}

// Tells whether a stored widget path still stands. An empty path is answered without asking Tk,
// and a Tcl error, as after the application is destroyed, counts as not existing, so callers need
// no handler of their own.
bool SettingsWindow::_exists(const std::string& path) {
  if (path.empty()) return false;
  try {
    return interp_->winfo("exists", path) == "1";
  } catch (const tk::TclError&) {
    return false;
  }
}

}  // namespace talvenor::ui
