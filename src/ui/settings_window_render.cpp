// The content area rebuilt from the latest state: page title, banner, notebook, job bar and
// footer; and the sidebar's navigation buttons and caption.
#include "core/json.h"
#include "ui/flow_row.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_window.h"
#include "ui/tk_widget.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace theme = ui_theme;
namespace su = settings_ui;

namespace {

// Empties the content area and builds it again from the held state. _render makes the title,
// banner and notebook, then calls _build_nav, _job_bar and _footer in that order, because the
// navigation reads the notebook's tabs and the footer moves the job bar. Pages go to _lazy_tabs as
// builder closures. Widget paths are stored in held, where later code finds them until the next
// render replaces them.
tk::Value pair(int a, int b) { return tk::Value::list({tk::num(a), tk::num(b)}); }

}  // namespace

void SettingsWindow::_render() {
  tk::Interp& tk = *interp_;
  // Read before the clear, because the open page goes with the old notebook; _lazy_tabs receives
  // it below as the page to keep.
  const std::string keep_tab = _current_tab();
  _clear(body);
  // These entries describe the widgets just cleared, so keeping them would lead later code to
  // paths that no longer exist.
  held.widgets = {};
  held.knobs = {};
  held.row_checks = {};
  held.update_cards = UpdateCards{};
  _unlisted.clear();
  // A copy, so banner, rows and job bar all work from one snapshot even if held.state is replaced
  // during the render.
  const LinkJson st = held.state;
  _reconcile_job(st);

  const std::string banner = tk.create(
      "ttk::frame", child(body, "banner"),
      {"-padding", tk::Value::list({tk::num(_px(16)), tk::num(_px(7)), tk::num(_px(14)), tk::num(_px(7))})});
  held.banner = banner;
  tk.pack(banner, {"-fill", "x", "-padx", "10"});
  const std::string title = tk.create("ttk::label", child(body, "title"), {"-text", "", "-style", theme::TITLE});
  held.page_title = title;
  // The banner is packed already, so -before is what puts the title above it.
  tk.pack(title, {"-fill", "x", "-padx", "10", "-pady", pair(0, _px(8)), "-before", banner});
  _banner_lines(banner, st);
  tk::TkWidget banner_widget(tk, banner);
  theme::tone_banner(banner_widget);

  const std::string book = tk.create("ttk::notebook", child(body, "book"), {"-style", theme::NOTEBOOK});
  tk.pack(book, {"-fill", "both", "-expand", "1", "-pady", pair(_px(6), _px(8))});
  held.book = book;

  // One row list for every field page of this render.
  auto rows = std::make_shared<const std::vector<su::Row>>(su::build_rows(st));
  std::vector<std::pair<std::string, PageBuild>> builders;
  using B = su::PagePlan::Builder;
  for (const su::PagePlan& page : su::page_list()) {
    PageBuild build;
    switch (page.builder) {
      case B::setup: build = [this](const std::string& c) { _build_setup_tab(c); }; break;
      case B::devices: build = [this](const std::string& c) { _build_devices_tab(c); }; break;
      case B::updates: build = [this](const std::string& c) { _build_updates_tab(c); }; break;
      case B::install: build = [this](const std::string& c) { _build_install_tab(c); }; break;
      case B::local: build = [this](const std::string& c) { _build_local_tab(c); }; break;
      case B::status: build = [this](const std::string& c) { _build_status_tab(c); }; break;
      case B::field:
        // The closure can outlive this call, so it owns copies of title and groups and a share in
        // the row list; a reference to the local rows would dangle.
        build = [this, title = page.title, groups = page.groups, rows](const std::string& c) {
          _build_field_tab(c, title, groups, *rows);
        };
        break;
    }
    builders.emplace_back(page.title, std::move(build));
  }
  _lazy_tabs(book, builders, keep_tab);
  _build_nav(book);
  _job_bar(body, st);
  _footer(book);
  _sync_footer();
  try {
    // Lets Tk settle the layout before a follow-up step is queued. A TclError ends the render here
    // and leaves tab_next as it was.
    tk.update_idletasks();
  } catch (const tk::TclError&) {
    return;
  }
  if (held.tab_next) {
    // Moved out and reset before it is queued, so the step runs once, and a new one stored while
    // it runs is not wiped.
    std::function<void()> next = std::move(*held.tab_next);
    held.tab_next.reset();
    tk.after_idle(std::move(next));
  }
}

// Adds one child per line in the order su::banner_lines gives: a button for a remove_button line,
// otherwise a label whose font and wrapping follow the line's flags. The precedence label is also
// kept in held.
void SettingsWindow::_banner_lines(const std::string& banner, const LinkJson& state) {
  tk::Interp& tk = *interp_;
  for (const su::BannerLine& line : su::banner_lines(state)) {
    if (line.kind == su::BannerLine::Kind::remove_button) {
      const std::string button = tk.create("ttk::button", child(banner, "remove"), {"-text", line.text});
      tk.configure(button, {"-command", tk.command([this] { _remove_legacy(); }, button)});
      tk.pack(button, {"-anchor", "w", "-pady", pair(2, 4)});
      continue;
    }
    std::vector<tk::Value> options = {"-text", line.text, "-foreground", line.colour};
    if (line.strong) options.insert(options.end(), {"-font", theme::FONT_STRONG});
    if (line.wraps) options.insert(options.end(), {"-wraplength", tk::num(_px(760)), "-justify", "left"});
    const std::string label = tk.create("ttk::label", child(banner, "line"), options);
    tk.pack(label, {"-anchor", "w"});
    if (line.kind == su::BannerLine::Kind::precedence) held.precedence = label;
  }
}

void SettingsWindow::_build_nav(const std::string& book) {
  tk::Interp& tk = *interp_;
  // The sidebar frames stay in place across renders, so without this each render would add a
  // second set of buttons and captions.
  _clear(held.nav);
  _clear(held.about);
  std::vector<std::string> items;
  const std::vector<std::string> tabs = tk.call_list({book, "tabs"});
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const std::string button =
        tk.create("ttk::button", child(held.nav, "page"),
                  {"-text", tk.call({book, "tab", tabs[i], "-text"}), "-style", theme::NAV_BUTTON});
    // ttk numbers tabs from 0 and i follows the list just read, so the position is enough to
    // select the page. If the tabs change order, the navigation has to be built again.
    tk.configure(button, {"-command", tk.command([this, book, i] {
                   interp_->call({book, "select", tk::num(static_cast<int>(i))});
                 }, button)});
    tk.pack(button, {"-fill", "x"});
    items.push_back(button);
  }
  held.nav_items = items;
  const LinkJson* durer = core::json::member(held.state, "durer");
  std::string version;
  // No entry, an entry that is not an object, or one without a version leaves the text empty, and
  // the caption reads "Durer (unknown)".
  if (durer != nullptr && durer->is_object()) {
    if (auto it = durer->find("version"); it != durer->end()) version = su::text_or_empty(*it);
  }
  const std::string caption = tk.create(
      "ttk::label", child(held.about, "caption"),
      {"-text", "Durer " + (version.empty() ? std::string("(unknown)") : version), "-style", theme::SIDEBAR_CAPTION});
  tk.pack(caption, {"-anchor", "w"});
  const std::string host =
      tk.create("ttk::label", child(held.about, "host"), {"-text", _host_name(), "-style", theme::SIDEBAR_LABEL});
  tk.pack(host, {"-anchor", "w", "-pady", pair(2, 0)});
  // The binding is on the new notebook, so each render makes its own. Tk raises this event for a
  // click on a tab and for a select from a navigation button alike.
  tk.bind(
      book, "<<NotebookTabChanged>>",
      [this](const tk::Event& event) {
        _sync_nav(event);
        return tk::Flow::proceed;
      },
      true);
  // Tabs added before the binding raised no call to it, so the current page is marked directly.
  _sync_nav();
}

void SettingsWindow::_job_bar(const std::string& parent, const LinkJson& state) {
  tk::Interp& tk = *interp_;
  const std::string jobbar = tk.create("ttk::frame", child(parent, "jobbar"));
  tk.pack(jobbar, {"-fill", "x", "-padx", "10", "-pady", pair(0, _px(8))});
  const std::string label = tk.create("ttk::label", jobbar + ".label",
                                      {"-text", "", "-wraplength", tk::num(_px(600)), "-justify", "left"});
  held.job_label = label;
  tk.pack(label, {"-side", "left", "-fill", "x", "-expand", "1"});
  // With a maximum of 100 a job's percent can serve as the bar's value unchanged. The bar is not
  // packed here and takes no room until it is.
  held.job_bar = tk.create("ttk::progressbar", jobbar + ".bar",
                           {"-length", "220", "-mode", "determinate", "-maximum", "100"});
  // The id already being watched goes in, so the answer can tell a job that needs a new watch from
  // one that is followed already.
  const su::JobPickup pickup = su::job_pickup(state, held.job_id);
  if (pickup.active.is_null()) return;
  _show_job(pickup.active);
  if (pickup.start_watch) {
    // Stored before the timer is set, so the id is in place when the first poll runs.
    held.job_id = pickup.watch_id;
    _later("job", _JOB_POLL_MS, [this] { _watch_job(); });
  }
}

void SettingsWindow::_footer(const std::string& book) {
  tk::Interp& tk = *interp_;
  const std::string rule = tk.create("ttk::separator", child(body, "rule"));
  const std::string actions = tk.create("ttk::frame", child(body, "actions"));
  // Tk gives out room in packing order, so the rows at the bottom go before the expanding notebook
  // and keep their height in a small window. Each later row lands just before the notebook:
  // actions lowest, then the rule, then the job bar.
  tk.pack(actions, {"-side", "bottom", "-fill", "x", "-padx", "10", "-before", book});
  tk.pack(rule, {"-side", "bottom", "-fill", "x", "-padx", "10", "-pady", pair(0, _px(10)), "-before", book});
  if (held.job_label) {
    const std::string jobbar = tk.winfo("parent", *held.job_label);
    // _job_bar packed this frame below the notebook. Packing it again moves it, and the options
    // not named here, such as fill and padding, keep their earlier values.
    tk.pack(jobbar, {"-side", "bottom", "-before", book});
  }
  struct Spec {
    const char* text;
    std::string_view style;
    std::function<void()> run;
  };
  // The order is relied on below: entries 0 to 3 become the settings buttons, 4 is Refresh and the
  // last is Close.
  const std::vector<Spec> specs = {
      {"Apply until restart", "", [this] { _save("session"); }},
      {"Save on this machine", theme::STRONG_BUTTON, [this] { _save("machine"); }},
      {"Export for Group Policy...", "", [this] { _export(); }},
      {"Clear both", "", [this] { _revert(); }},
      {"Refresh", "", [this] { _refresh_all(); }},
      {"Close", "", [this] { interp_->destroy({root_}); }},
  };
  std::vector<std::string> buttons;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    std::vector<tk::Value> options = {"-text", specs[i].text};
    if (!specs[i].style.empty()) options.insert(options.end(), {"-style", specs[i].style});
    const std::string button = tk.create("ttk::button", child(actions, "button"), options);
    tk.configure(button, {"-command", tk.command(specs[i].run, button)});
    buttons.push_back(button);
  }
  // Close and Refresh keep their places at the right on every page; the settings buttons
  // wrap onto a second line where the window is too narrow for one, so every button stays
  // in view.
  tk.pack(buttons.back(), {"-side", "right", "-anchor", "n"});
  // Packed after Close on the same side, so Refresh stands to its left, with the gap on the side
  // towards Close.
  tk.pack(buttons[4], {"-side", "right", "-anchor", "n", "-padx", pair(0, _px(6))});
  const std::string flow = tk.create("ttk::frame", child(actions, "flow"));
  tk.pack(flow, {"-side", "left", "-fill", "x", "-expand", "1"});
  held.footer_flow = FlowRow::make(tk, flow, std::vector<std::string>(buttons.begin(), buttons.begin() + 4), 6);
  held.settings_buttons = std::vector<std::string>(buttons.begin(), buttons.begin() + 4);
  held.refresh_button = buttons[4];
}

}  // namespace talvenor::ui
