// The Setup page: how badge sign-in stands on this PC for one sign-in preset, the readiness
// checks with their fixes, what the preset would change and the old provider's report.
// Every fill rebuilds the page from the state the window holds.
#include "core/json.h"
#include "core/pytext.h"
#include "local/legacy_cp.h"
#include "ui/settings_ui_check.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_setup.h"
#include "ui/settings_ui_setup_run.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace su = settings_ui;
namespace theme = ui_theme;

namespace {

tk::Value pad(int a, int b) { return tk::Value::list({tk::num(a), tk::num(b)}); }

const LinkJson& map_of(const LinkJson& map, std::string_view key) {
  static const LinkJson empty = LinkJson::object();
  const LinkJson* found = core::json::member(map, key);
  return found != nullptr && found->is_object() ? *found : empty;
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

}  // namespace

void SettingsWindow::_build_setup_tab(const std::string& book) {
  held.setup_inner = _scrolling_page(book, "Setup");
  _fill_setup();
}

const su::Preset& SettingsWindow::_setup_preset(const LinkJson& st) {
  if (held.setup_method) {
    if (const su::Preset* picked = su::find_preset(*held.setup_method)) return *picked;
  }
  return *su::find_preset(su::setup_method(st));
}

void SettingsWindow::_choose_method(const std::string& method) {
  if (su::find_preset(method) == nullptr) return;
  held.setup_method = method;
  _fill_setup();
}

void SettingsWindow::_fill_setup() {
  tk::Interp& tk = *interp_;
  if (!held.setup_inner) return;
  try {
    if (tk.winfo("exists", *held.setup_inner) != "1") return;
  } catch (const tk::TclError&) {
    return;
  }
  const std::string inner = *held.setup_inner;
  _clear(inner);
  const LinkJson st = held.state;
  const su::Preset& preset = _setup_preset(st);

  tk.pack(_bold(inner, "Badge sign-in on this machine"), {"-anchor", "w"});

  const std::string method_row = tk.create("ttk::frame", child(inner, "method"));
  tk.pack(method_row, {"-anchor", "w", "-pady", pad(2, 2)});
  tk.pack(tk.create("ttk::label", child(method_row, "caption"), {"-text", "Sign-in method:"}), {"-side", "left"});
  const std::string method_var = tk.variable(preset.method, method_row);
  held.setup_method_var = method_var;
  for (const auto& [key, p] : su::PRESETS()) {
    const std::string radio = tk.create("ttk::radiobutton", child(method_row, "radio"),
                                        {"-text", p.label, "-value", p.method, "-variable", method_var});
    tk.configure(
        radio, {"-command", tk.command([this, method_var] { _choose_method(interp_->get_text(method_var)); }, radio)});
    tk.pack(radio, {"-side", "left", "-padx", pad(8, 0)});
  }

  const LinkJson& provider = map_of(map_of(st, "effective"), "credential_provider");
  const LinkJson* enabled = core::json::member(provider, "credprov_enabled");
  const std::string in_force =
      enabled != nullptr && su::_as_switch(*enabled)
          ? "In force here: " + std::string(su::lookup(su::_METHOD_LABELS, su::logon_method(provider)).value_or("")) +
                "."
          : "No badge sign-in is set up here.";
  tk.pack(_note(inner, in_force, std::string(theme::TEXT)), {"-anchor", "w"});
  tk.pack(_note(inner, preset.lead), {"-anchor", "w", "-pady", pad(2, 6)});

  const LinkJson& legacy = map_of(map_of(st, "system"), "legacy_cp");
  const bool restart = su::legacy_restart_pending(st);
  const su::Lines plan = su::setup_plan(st, preset);
  const LinkJson* present_value = core::json::member(legacy, "present");
  const bool present = present_value != nullptr && core::json::truthy(*present_value);
  const LinkJson* files_value = core::json::member(legacy, "files");
  const bool files = files_value != nullptr && files_value->is_array() && !files_value->empty();

  if (!plan.empty()) {
    const std::string row = tk.create("ttk::frame", child(inner, "oneclick"));
    tk.pack(row, {"-fill", "x", "-anchor", "w", "-pady", pad(6, 12)});
    const std::string button =
        tk.create("ttk::button", child(row, "setup"), {"-text", "Set up this PC", "-style", theme::PRIMARY_BUTTON});
    tk.configure(button, {"-command", tk.command([this] { _set_up_pc(); }, button)});
    tk.pack(button, {"-side", "left", "-anchor", "n"});
    tk.pack(_note(row, su::setup_plan_text(plan, preset), std::string(theme::TEXT), 600),
            {"-side", "left", "-anchor", "n", "-padx", pad(14, 0)});
  }

  const std::string buttons = tk.create("ttk::frame", child(inner, "buttons"));
  tk.pack(buttons, {"-anchor", "w", "-pady", pad(0, 12)});
  auto add_button = [&](const std::string& text, std::function<void()> fn, bool first) {
    const std::string button = tk.create("ttk::button", child(buttons, "action"), {"-text", text});
    tk.configure(button, {"-command", tk.command(std::move(fn), button)});
    tk.pack(button, {"-side", "left", "-padx", pad(first ? 0 : 8, 0)});
  };
  add_button(
      "Apply the " + preset.name + " sign-in preset", [this] { _apply_preset(); }, true);
  add_button(
      "Pin updates to the installed versions", [this] { _pin_updates(); }, false);
  if (!restart && present) {
    add_button(
        "Remove the old provider", [this] { _remove_legacy(); }, false);
  } else if (!restart && files) {
    add_button(
        "Delete the left-over files", [this] { _remove_legacy(); }, false);
  }

  const std::string card =
      tk.create("ttk::frame", child(inner, "ready"),
                {"-style", theme::CARD, "-padding",
                 tk::Value::list({tk::num(_px(14)), tk::num(_px(8)), tk::num(_px(12)), tk::num(_px(8))})});
  tk.pack(card, {"-fill", "x", "-anchor", "w"});
  auto wrap = std::make_shared<SetupWrap>();
  for (const su::Check& check : su::readiness(st, preset.method)) {
    const std::string row = tk.create("ttk::frame", child(card, "row"));
    tk.pack(row, {"-fill", "x", "-pady", tk::num(_px(3))});
    const auto chip = su::lookup(su::STATUS_TEXT, check.status);
    tk.pack(
        tk.create("ttk::label", child(row, "chip"),
                  {"-text", chip ? std::string(*chip) : "?", "-width", "6", "-style", theme::chip_style(check.status)}),
        {"-side", "left", "-anchor", "n", "-padx", pad(0, _px(10))});
    tk.pack(tk.create("ttk::label", child(row, "title"),
                      {"-text", check.title, "-width", "24", "-anchor", "w", "-style", theme::ROW_TITLE}),
            {"-side", "left", "-anchor", "n"});
    const std::string detail = tk.create("ttk::label", child(row, "detail"),
                                         {"-text", check.detail, "-justify", "left", "-wraplength", tk::num(_px(430))});
    tk.pack(detail, {"-side", "left"});
    wrap->details.push_back(detail);
    std::function<void()> fix;
    if (check.action == "remove_legacy") fix = [this] { _remove_legacy(); };
    if (check.action == "preset") fix = [this] { _apply_preset(); };
    if (check.action == "pin") fix = [this] { _pin_updates(); };
    if ((check.status == su::BAD || check.status == su::WARN) && fix) {
      const std::string button =
          tk.create("ttk::button", child(row, "fix"), {"-text", "Fix", "-width", "5", "-style", theme::SMALL_BUTTON});
      tk.configure(button, {"-command", tk.command(fix, button)});
      tk.pack(button, {"-side", "right", "-anchor", "n", "-padx", pad(_px(8), 0)});
      wrap->fix_buttons.push_back(button);
    }
  }
  tk.bind(card, "<Configure>", [this, wrap](const tk::Event&) {
    _wrap_later(wrap);
    return tk::Flow::proceed;
  });

  auto separator = [&] {
    tk.pack(tk.create("ttk::separator", child(inner, "sep"), {"-orient", "horizontal"}),
            {"-fill", "x", "-pady", tk::num(10)});
  };
  separator();
  tk.pack(_bold(inner, "Preset: " + preset.title), {"-anchor", "w"});
  tk.pack(_note(inner, preset.description, std::string(theme::TEXT)), {"-anchor", "w", "-pady", pad(2, 4)});
  const auto changes = su::preset_changes(st, preset.values);
  const auto kept = su::preset_not_reached(st, preset.values);
  if (!changes.empty()) {
    std::vector<std::string> items;
    for (const auto& [label, now, after] : changes) items.push_back(label + " " + now + " -> " + after);
    tk.pack(_note(inner, "It changes: " + joined(items, "; "), std::string(theme::WARN)), {"-anchor", "w"});
  }
  if (!kept.empty()) {
    std::vector<std::string> items;
    for (const auto& [label, then, value, who] : kept)
      items.push_back(who + " keeps " + label + " at " + then + " (the preset: " + value + ")");
    tk.pack(_note(inner, "Kept otherwise: " + joined(items, "; "), std::string(theme::DANGER)), {"-anchor", "w"});
  }
  if (changes.empty() && kept.empty()) {
    tk.pack(_note(inner, "Every value it sets is already in effect here.", std::string(theme::OK)), {"-anchor", "w"});
  }

  auto old_provider = [&](const std::string& heading, const std::string& text, std::string_view colour) {
    separator();
    tk.pack(_bold(inner, heading), {"-anchor", "w"});
    tk.pack(_note(inner, text, std::string(colour)), {"-anchor", "w", "-pady", pad(2, 4)});
  };
  if (restart) {
    old_provider("Old Talvenor credential provider: removed",
                 "Some of it was in use and goes only when Windows starts again. " + std::string(su::RESTART_TO_FINISH),
                 theme::WARN);
  } else if (present) {
    const LinkJson* summary = core::json::member(legacy, "summary");
    const std::string found = summary != nullptr && core::json::truthy(*summary) ? su::plain_text(*summary) : "?";
    old_provider("Old Talvenor credential provider (CP1 / CP2)",
                 "Found: " + found +
                     ". It and CP3 both connect the badge and both start a sign-in, and the loser cancels the winner. "
                     "Its bridge service also opens the bridge the agent manages.",
                 theme::DANGER);
  } else if (files) {
    std::vector<std::string> names;
    for (const LinkJson& path : *files_value) names.push_back(local::legacy_cp::file_name_part(su::plain_text(path)));
    old_provider("Old Talvenor credential provider: left-over files",
                 "Not registered any more, so it does nothing, but its files are still in System32: " +
                     joined(names, ", ") + ".",
                 theme::WARN);
  }
}

void SettingsWindow::_wrap_later(const std::shared_ptr<SetupWrap>& wrap) {
  if (!wrap->pending.empty()) return;
  wrap->pending.push_back(interp_->after_idle([this, wrap] { _wrap_details(wrap); }));
}

void SettingsWindow::_wrap_details(const std::shared_ptr<SetupWrap>& wrap) {
  tk::Interp& tk = *interp_;
  wrap->pending.clear();
  try {
    if (wrap->details.empty()) return;
    const std::string& first = wrap->details.front();
    if (tk.winfo("exists", first) != "1") return;
    const std::string line = tk.winfo("parent", first);
    const int reserve = wrap->fix_buttons.empty() ? 0 : tk.winfo_int("reqwidth", wrap->fix_buttons.front()) + _px(20);
    const std::optional<int> width =
        su::detail_wrap(tk.winfo_int("width", line), tk.winfo_int("x", first), reserve, _px(4), _px(200));
    if (!width) return;
    for (const std::string& label : wrap->details) {
      const std::string text = tk.call({label, "cget", "-wraplength"});
      const std::optional<std::int64_t> now =
          text.empty() ? std::optional<std::int64_t>(0) : core::pytext::parse_int(text);
      if (!now) return;
      if (*now != *width) tk.configure(label, {"-wraplength", tk::num(*width)});
    }
  } catch (const tk::TclError&) {
  }
}

}  // namespace talvenor::ui
