// Lazily built pages: the page on show is built inside the render, the others one per idle
// turn, on selection, or all at once before the values are read. Sidebar and footer follow
// the page on show.
#include <algorithm>

#include "ui/flow_row.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"

namespace talvenor::ui {

namespace {

// A Tcl error counts as "not there", so callers can ask about a widget that is being torn down and
// get a plain false.
bool exists(tk::Interp& tk, const std::string& path) {
  try {
    return tk.winfo("exists", path) == "1";
  } catch (const tk::TclError&) {
    return false;
  }
}

bool without_settings(const std::string& title) {
  const auto& pages = settings_ui::PAGES_WITHOUT_SETTINGS;
  return std::find(pages.begin(), pages.end(), title) != pages.end();
}

}  // namespace

// Adds an empty frame per page as a tab and files its builder under the frame's path; _build_tab
// fills the frame later. The raised held.tab_gen stops the idle chain of an earlier render, and
// the new held.tab_pending drops that render's unbuilt pages.
void SettingsWindow::_lazy_tabs(const std::string& book,
                                const std::vector<std::pair<std::string, PageBuild>>& builders,
                                const std::string& keep_tab) {
  tk::Interp& tk = *interp_;
  const int gen = held.tab_gen + 1;
  held.tab_gen = gen;
  auto pending = std::make_shared<PendingTabs>();
  held.tab_pending = pending;
  auto order = std::make_shared<std::vector<std::string>>();
  std::optional<std::string> selected;
  for (const auto& [title, build] : builders) {
    const std::string slot = tk.create("ttk::frame", child(book, "slot"));
    tk.call({book, "add", slot, "-text", title});
    pending->push_back({slot, PendingTab{slot, build}});
    order->push_back(slot);
    // The first page is the fallback. For titles A, B, C and keep_tab B, selected becomes A, then
    // B, and C leaves it; without a match the first page stays.
    if (!selected || title == keep_tab) selected = slot;
  }
  if (selected) {
    tk.call({book, "select", *selected});
    _build_tab(*selected);
  }
  // Bound before the sidebar's handler, so a newly selected page is built before it is synced.
  tk.bind(
      book, "<<NotebookTabChanged>>",
      [this, book](const tk::Event&) {
        _build_tab(interp_->call({book, "select"}));
        return tk::Flow::proceed;
      },
      true);
  // Stored, not run: the idle chain begins when held.tab_next is called.
  held.tab_next = [this, gen, order = std::shared_ptr<const std::vector<std::string>>(order)] { _next(gen, order); };
}

// Builds at most one page per turn and queues the next turn, so Tk can handle events between
// pages. Pages already built through a selection are skipped, and with none left waiting the chain
// ends.
void SettingsWindow::_next(int gen, std::shared_ptr<const std::vector<std::string>> order) {
  if (held.tab_gen != gen) return;  // a newer render's page set took over
  for (const std::string& name : *order) {
    const PendingTabs* pending = held.tab_pending.get();
    if (pending == nullptr) return;
    const bool waiting =
        std::any_of(pending->begin(), pending->end(), [&](const auto& entry) { return entry.first == name; });
    if (!waiting) continue;
    _build_tab(name);
    interp_->after_idle([this, gen, order] { _next(gen, order); });
    return;
  }
}

void SettingsWindow::_build_tab(const std::string& name) {
  if (!held.tab_pending) return;
  PendingTabs& pending = *held.tab_pending;
  auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& entry) { return entry.first == name; });
  if (it == pending.end()) return;
  // Removed first: the selection, the idle chain and a finish may meet on one page.
  PendingTab tab = std::move(it->second);
  // tab owns the slot path and the builder by now, so the erase, which invalidates the iterator,
  // loses nothing the build below needs.
  pending.erase(it);
  if (!exists(*interp_, tab.slot)) return;
  tab.build(tab.slot);
}

void SettingsWindow::_finish_tabs() {
  if (!held.tab_pending) return;
  // The names are copied because _build_tab erases from the list that would otherwise be walked.
  std::vector<std::string> names;
  for (const auto& entry : *held.tab_pending) names.push_back(entry.first);
  for (const std::string& name : names) _build_tab(name);
}

void SettingsWindow::_finish_folds() {
  // Walks a copy, since both branches remove entries from held.fold_pending.
  const PendingFolds folds = held.fold_pending;
  for (const auto& fold : folds) {
    const FoldKey& key = fold.first;
    if (key.first == held.tab_gen) {
      fold.second();  // removes its own entry
    } else {
      std::erase_if(held.fold_pending, [&key](const auto& entry) { return entry.first == key; });
    }
  }
}

// An empty string stands for no notebook, no selection and a Tcl error alike.
std::string SettingsWindow::_current_tab() {
  if (!held.book) return "";
  try {
    const std::string selected = interp_->call({*held.book, "select"});
    if (selected.empty()) return "";
    return interp_->call({*held.book, "tab", selected, "-text"});
  } catch (const tk::TclError&) {
    return "";
  }
}

// Marks the sidebar item at the selected tab's index, so held.nav_items must stand in tab order.
// With current at -1 no item is marked.
void SettingsWindow::_sync_nav(const std::optional<tk::Event>&) {
  tk::Interp& tk = *interp_;
  int current = -1;
  try {
    if (held.book) {
      const std::string selected = tk.call({*held.book, "select"});
      if (!selected.empty()) current = tk.call_int({*held.book, "index", selected});
    }
  } catch (const tk::TclError&) {
    return;
  }
  if (held.nav_items) {
    const auto& items = *held.nav_items;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Caught per item, so that one destroyed item does not keep the others from being updated.
      try {
        tk.call({items[i], "state", static_cast<int>(i) == current ? "selected" : "!selected"});
      } catch (const tk::TclError&) {
      }
    }
  }
  const std::string tab = _current_tab();
  if (held.page_title && exists(tk, *held.page_title)) tk.configure(*held.page_title, {"-text", tab});
  _sync_footer();
  if (tab == "Install updates") _check_updates();
  if (held.job_shown) _show_job(*held.job_shown);
}

void SettingsWindow::_sync_footer() {
  tk::Interp& tk = *interp_;
  const bool hide = without_settings(_current_tab());
  if (held.settings_buttons && held.footer_flow) {
    for (const std::string& button : *held.settings_buttons) {
      try {
        if (exists(tk, button)) held.footer_flow->show(button, !hide);
      } catch (const tk::TclError&) {
      }
    }
  }
  if (!held.banner || !held.precedence) return;
  const std::string& banner = *held.banner;
  const std::string& line = *held.precedence;
  try {
    if (!exists(tk, banner)) return;
    std::vector<std::string> others;
    for (const std::string& c : tk.call_list({"winfo", "children", banner}))
      if (c != line) others.push_back(c);
    if (hide) {
      tk.call({"pack", "forget", line});
      // The banner is shared: with other children in it, it stays packed and just the precedence
      // line goes.
      if (others.empty()) tk.call({"pack", "forget", banner});
      return;
    }
    // An empty manager means not packed; what is already in place is left alone.
    if (tk.winfo("manager", line).empty()) tk.pack(line, {"-anchor", "w"});
    if (tk.winfo("manager", banner).empty()) {
      std::vector<tk::Value> options = {"-fill", "x", "-padx", tk::Value::list({"10", "10"})};
      // A plain pack would put the banner last in its parent; -after returns it to its place below
      // the page title.
      if (held.page_title) {
        options.emplace_back("-after");
        options.emplace_back(*held.page_title);
      }
      tk.pack(banner, options);
    }
  } catch (const tk::TclError&) {
  }
}

}  // namespace talvenor::ui
