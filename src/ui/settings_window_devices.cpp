// The Devices page: what the agent sees of the PC's bridges, readers and badges, refreshed on
// request and every few seconds while the page is on show, and pairing a badge from it.
#include <set>

#include "core/json.h"
#include "ui/settings_ui_devices.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace {

const LinkJson& member_or_null(const LinkJson& doc, const char* key) {
  static const LinkJson none;
  const LinkJson* found = core::json::member(doc, key);
  return found != nullptr ? *found : none;
}

// Whether two fills put the same items under the same parents in the same order (texts and
// open flags aside).
bool same_places(const std::vector<settings_ui::TreeItem>& a, const std::vector<settings_ui::TreeItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].parent != b[i].parent) return false;
  return true;
}

}  // namespace

void SettingsWindow::_build_devices_tab(const std::string& book) {
  tk::Interp& tk = *interp_;
  const std::string page = tk.create("ttk::frame", child(book, "devices"), {"-padding", "10"});
  const std::string top = tk.create("ttk::frame", page + ".top");
  tk.pack(top, {"-fill", "x"});
  tk.pack(tk.create("ttk::button", top + ".refresh",
                    {"-text", "Refresh devices", "-command", tk.command([this] { _poll_topology(true); }, page)}),
          {"-side", "left"});
  const std::string auto_var = tk.variable(held.auto_topology ? "1" : "0", page);
  tk.pack(tk.create("ttk::checkbutton", top + ".auto",
                    {"-text", "Refresh every 3 seconds", "-variable", auto_var, "-command",
                     tk.command([this, auto_var] { held.auto_topology = interp_->get_bool(auto_var); }, page)}),
          {"-side", "left", "-padx", "10"});
  const std::string label = tk.create("ttk::label", top + ".updated", {"-text", "", "-foreground", ui_theme::TEXT_2});
  tk.pack(label, {"-side", "left"});
  held.topo_label = label;

  try {
    const int linespace = tk.call_int({"font", "metrics", "TkDefaultFont", "-linespace"});
    tk.call({"ttk::style", "configure", "Treeview", "-rowheight", tk::num(settings_ui::tree_row_height(linespace))});
  } catch (const tk::TclError&) {
  }
  std::optional<double> ppi;
  try {
    ppi = tk.call_double({"winfo", "fpixels", root_, "1i"});
  } catch (const tk::TclError&) {
  }
  const std::array<int, 4> widths = settings_ui::device_column_widths(ppi);

  const std::string tree = tk.create("ttk::treeview", page + ".tree",
                                     {"-columns", tk::Value::list({"detail", "signal", "version"}), "-height", "15",
                                      "-show", tk::Value::list({"tree", "headings"})});
  const std::array<std::pair<const char*, const char*>, 4> columns = {
      {{"#0", "Device"}, {"detail", "Details"}, {"signal", "Signal"}, {"version", "Versions"}}};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    tk.call({tree, "heading", columns[i].first, "-text", columns[i].second, "-anchor", "w"});
    tk.call({tree, "column", columns[i].first, "-width", tk::num(widths[i]), "-stretch", i == 1 ? "1" : "0"});
  }
  tk.pack(tree, {"-fill", "both", "-expand", "1", "-pady", tk::Value::list({"6", "0"})});
  held.tree = tree;
  _fill_tree(member_or_null(held.state, "topology"));

  // Packed ahead of the tree, at the bottom: on a short screen the packer takes the room
  // from the tree's rows, never from the window's only pairing action.
  const std::string pairing = tk.create("ttk::frame", page + ".pairing");
  tk.pack(pairing, {"-side", "bottom", "-fill", "x", "-pady", tk::Value::list({"6", "0"}), "-before", tree});
  const auto pair = [this, tree] {
    std::optional<std::string> mac;
    try {
      const std::vector<std::string> sel = interp_->call_list({tree, "selection"});
      if (!sel.empty()) mac = settings_ui::badge_mac_of(LinkJson(sel.front()));
    } catch (const tk::TclError&) {
    }
    if (!mac) {
      dialogs_->info(std::string(settings_ui::_WINDOW_TITLE), "Select a badge in the list first.", root_);
      return;
    }
    _start_job("pair_badge", true, {{"mac", *mac}});
  };
  tk.pack(tk.create("ttk::button", pairing + ".pair",
                    {"-text", "Pair the selected badge with this PC", "-command", tk.command(pair, page)}),
          {"-side", "left"});
  tk.pack(tk.create("ttk::label", pairing + ".note",
                    {"-foreground", ui_theme::TEXT_2, "-text",
                     "The code to type on the badge appears in the line below. The badges this PC remembers are "
                     "on the Pairing tab."}),
          {"-side", "left", "-padx", tk::Value::list({"10", "0"})});

  if (tk.winfo("class", book) == "TNotebook") {
    tk.call({book, "add", page, "-text", "Devices"});
  } else {
    tk.pack(page, {"-fill", "both", "-expand", "1"});
  }
}

void SettingsWindow::_fill_tree(const LinkJson& topology) {
  tk::Interp& tk = *interp_;
  if (!widget_exists(tk, held.tree)) return;
  const std::string& tree = *held.tree;
  const auto rows = settings_ui::topology_rows(topology, member_or_null(held.state, "pairings"));
  // The items this window last put in the tree (only this fill adds or removes them).
  const std::string slot = "settings.tree_items:" + tree;
  auto shown = std::static_pointer_cast<std::vector<settings_ui::TreeItem>>(tk.slot(slot));
  auto items = std::make_shared<std::vector<settings_ui::TreeItem>>(settings_ui::tree_refill(rows, {}));
  const std::vector<std::string> top = tk.call_list({tree, "children", ""});
  const auto same_top = [&] {
    std::size_t at = 0;
    for (const settings_ui::TreeItem& item : *shown) {
      if (!item.parent.empty()) continue;
      if (at >= top.size() || top[at] != item.id) return false;
      ++at;
    }
    return at == top.size();
  };
  if (shown && same_places(*shown, *items) && same_top()) {
    // The same items in the same places: each keeps its open state as a refill keeps it, the
    // changed texts are set, and the selection goes as the refill's delete takes it.
    for (std::size_t i = 0; i < items->size(); ++i) {
      const settings_ui::TreeItem& now = (*items)[i];
      const settings_ui::TreeItem& was = (*shown)[i];
      if (now.label == was.label && now.values == was.values) continue;
      tk.call({tree, "item", now.id, "-text", now.label, "-values",
               tk::Value::list({now.values[0], now.values[1], now.values[2]})});
    }
    const std::vector<std::string> selected = tk.call_list({tree, "selection"});
    if (!selected.empty())
      tk.call({tree, "selection", "remove", tk::Value::list(std::vector<tk::Value>(selected.begin(), selected.end()))});
  } else {
    std::set<std::string> closed;
    const std::function<void(const std::string&)> walk = [&](const std::string& parent) {
      for (const std::string& item : tk.call_list({tree, "children", parent})) {
        if (!tk.call_bool({tree, "item", item, "-open"})) closed.insert(item);
        walk(item);
      }
    };
    walk("");
    if (!top.empty()) tk.call({tree, "delete", tk::Value::list(std::vector<tk::Value>(top.begin(), top.end()))});
    *items = settings_ui::tree_refill(rows, closed);
    for (const settings_ui::TreeItem& item : *items) {
      tk.call({tree, "insert", item.parent, "end", "-id", item.id, "-text", item.label, "-values",
               tk::Value::list({item.values[0], item.values[1], item.values[2]}), "-open", item.open ? "1" : "0"});
    }
  }
  tk.set_slot(slot, items);
  if (widget_exists(tk, held.topo_label)) {
    const std::time_t now = wall_clock ? wall_clock() : std::time(nullptr);
    tk.configure(*held.topo_label, {"-text", settings_ui::updated_text(now)});
  }
}

void SettingsWindow::_poll_topology(bool force) {
  if (held.topo_busy) return;
  held.topo_busy = true;
  _async([](ControlLink& link) { return link.get_topology(); },
         [this, force](bool ok, const CallValue& value) {
           held.topo_busy = false;
           if (ok) {
             const LinkJson topology = member_or_null(std::get<LinkJson>(value), "topology");
             if (!held.state.is_object()) held.state = LinkJson::object();
             held.state["topology"] = topology;
             _fill_tree(topology);
             return;
           }
           if (!force) return;
           if (const auto* error = std::get_if<std::exception_ptr>(&value); error && *error) {
             try {
               std::rethrow_exception(*error);
             } catch (const std::exception& e) {
               _fail(e);
             } catch (...) {
             }
           }
         });
}

void SettingsWindow::_topology_timer() {
  try {
    if (held.auto_topology && _current_tab() == "Devices") _poll_topology(false);
    _later("topology", TOPOLOGY_MS, [this] { _topology_timer(); });
  } catch (const tk::TclError&) {
  }
}

}  // namespace talvenor::ui
