// The settings window's start-up, main loop and end.
#include "ui/settings_window.h"

#include <stdexcept>
#include <string_view>

#include "ui/desktop_metrics_x11.h"
#include "ui/settings_ui_status.h"
#include "ui/settings_ui_vocab.h"
#include "ui/tk_widget.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace theme = ui_theme;

const std::map<std::string, std::string> SettingsWindow::_SECTION_WORDS = settings_ui::section_words_table();

const std::map<std::string, settings_ui::Pill> SettingsWindow::_UPDATE_PILLS = {
    {"session", {"This session only", "warn"}}, {"policy", {"Group Policy", "warn"}},
    {"machine", {"Set on this PC", "ok"}},      {"qdm", {"Set by QDM", "info"}},
    {"default", {"Default", "unknown"}},        {"edited", {"Not saved yet", "warn"}},
};

namespace {

// The window's minimum size in design pixels.
constexpr int MIN_WIDTH = 860 + theme::SIDEBAR_WIDTH;
constexpr int MIN_HEIGHT = 560;

}  // namespace

SettingsWindow::SettingsWindow(std::shared_ptr<ControlLink> link_in, LinkJson state, std::unique_ptr<Dialogs> dialogs)
    : interp_(std::make_unique<tk::Interp>()), link(std::move(link_in)), dialogs_(std::move(dialogs)) {
  if (!dialogs_) dialogs_ = std::make_unique<TkDialogs>(*interp_);
  held.state = std::move(state);
  interp_->bind(root_, "<Destroy>", [this](const tk::Event& e) {
    _cancel_timers(e);
    return tk::Flow::proceed;
  });
}

SettingsWindow::~SettingsWindow() {
  if (!root_gone_) {
    try {
      interp_->destroy({root_});
    } catch (...) {
    }
  }
  _cancel_timers();
  // Calls still running end at once where the link can, else at the link's own
  // request time-out; each is joined, so none outlives the window.
  link->cancel();
  for (auto& call : calls_) {
    if (call.thread.joinable()) call.thread.join();
  }
}

std::string SettingsWindow::child(const std::string& parent, const std::string& stem) {
  return (parent == "." ? std::string() : parent) + "." + stem + std::to_string(++next_path_);
}

void SettingsWindow::_start(platform::DesktopMetrics& metrics) {
  tk::Interp& tk = *interp_;
  _hide_console();
  tk.call({"wm", "title", root_, settings_ui::_WINDOW_TITLE});
  _apply_window_icon(root_);
  theme::apply_theme(tk);
  tk.call({"wm", "minsize", root_, tk::num(_px(MIN_WIDTH)), tk::num(_px(MIN_HEIGHT))});

  body = tk.create("ttk::frame", ".body",
                   {"-padding", tk::Value::list({tk::num(_px(18)), tk::num(_px(12)), tk::num(_px(18)),
                                                 tk::num(_px(12))})});
  tk.pack(body, {"-fill", "both", "-expand", "1"});

  sidebar = tk.create("ttk::frame", ".sidebar",
                      {"-style", theme::SIDEBAR, "-width", tk::num(_px(theme::SIDEBAR_WIDTH))});
  // Packed before the body, so it stands left of it.
  tk.pack(sidebar, {"-side", "left", "-fill", "y", "-before", body});
  tk.call({"pack", "propagate", sidebar, "0"});
  const std::string logo = tk.create("ttk::label", sidebar + ".logo",
                                     {"-image", theme::logo(tk, 140), "-style", theme::SIDEBAR_LABEL});
  tk.pack(logo, {"-anchor", "w", "-padx", tk::num(_px(22)),
                 "-pady", tk::Value::list({tk::num(_px(22)), tk::num(_px(26))})});
  held.nav = tk.create("ttk::frame", sidebar + ".nav", {"-style", theme::SIDEBAR});
  tk.pack(held.nav, {"-fill", "x"});
  held.about = tk.create("ttk::frame", sidebar + ".about", {"-style", theme::SIDEBAR});
  tk.pack(held.about, {"-side", "bottom", "-fill", "x", "-padx", tk::num(_px(24)),
                       "-pady", tk::Value::list({"0", tk::num(_px(18))})});

  _render();
  tk::TkWidget root_widget(tk, root_);
  theme::fit_window(root_widget, MIN_WIDTH, MIN_HEIGHT, metrics);
  // Every widget of the window has the root in its binding tags: any change of a size lays
  // the labels out to their room again.
  tk.bind(
      root_, "<Configure>",
      [this](const tk::Event&) {
        _wrap_to_room_later();
        return tk::Flow::proceed;
      },
      true);
  _wrap_to_room();
  _start_drain();
  _later("topology", TOPOLOGY_MS, [this] { _topology_timer(); });

  tk.call({"raise", root_});
  tk.call({"wm", "attributes", root_, "-topmost", "1"});
  // Not in `_timers`: it goes with the interpreter if the window closes first.
  tk.after(TOPMOST_MS, [this] {
    if (root_gone_) return;
    try {
      interp_->call({"wm", "attributes", root_, "-topmost", "0"});
    } catch (const tk::TclError&) {
    }
  });
  tk.call({"focus", "-force", root_});
}

void SettingsWindow::_main_loop() {
  if (!root_gone_) interp_->main_loop();
}

int _show_window(std::shared_ptr<ControlLink> link, const LinkJson& state, WindowOptions options) {
  std::unique_ptr<SettingsWindow> window;
  try {
    window = std::make_unique<SettingsWindow>(std::move(link), state);
  } catch (const tk::Unavailable& e) {
    // A display that cannot be opened is a failure to start, which the entry
    // reports with Tk's own text; only a toolkit that will not load is "none". Passed on
    // as it is, so the trace printed is Tk's, not this catch's.
    if (std::string_view(e.what()).find("display") != std::string_view::npos) throw;
    SettingsWindow::_report("This build has no graphical toolkit, so the settings window cannot open.", true);
    write_to_stderr(std::string("GUI unavailable (") + e.what() + ")\n");
    return 2;
  }
  if (options.dialogs) window->set_dialogs(options.dialogs(window->interp()));
  std::unique_ptr<platform::DesktopMetrics> metrics =
      options.metrics ? options.metrics(window->interp()) : std::make_unique<X11DesktopMetrics>(window->interp());
  window->_start(*metrics);
  if (options.opened) options.opened(*window);
  window->_main_loop();
  return 0;
}

}  // namespace talvenor::ui
