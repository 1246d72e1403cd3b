// The release-channel box of the version drawers and the channel address dialog.
#include <algorithm>

#include "core/json.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"
#include "update/release_catalog.h"

namespace talvenor::ui {

namespace theme = ui_theme;

namespace {

// One box's state, shared by its callbacks.
struct BoxState {
  std::string kind;
  std::optional<std::string> policy;
  std::vector<std::pair<std::string, std::string>> labels;  // (label, key) in list order
  std::string var;
  std::string box;
  std::string last;
  // The addresses the list was last filled from: the same again leave it as it is.
  std::optional<std::vector<std::string>> filled_from;
};

std::vector<std::string> customs_of(const LinkJson& custom_channels, const std::string& kind) {
  std::vector<std::string> out;
  const LinkJson* list = core::json::member(custom_channels, kind);
  if (list == nullptr || !list->is_array()) return out;
  for (const LinkJson& key : *list)
    if (key.is_string()) out.push_back(key.get<std::string>());
  return out;
}

}  // namespace

SettingsWindow::ChannelBox SettingsWindow::_channel_box(const std::string& parent, const std::string& kind,
                                                        const std::string& initial, std::function<void()> on_custom,
                                                        std::function<void()> on_change) {
  tk::Interp& tk = *interp_;
  auto st = std::make_shared<BoxState>();
  st->kind = kind;
  st->policy = settings_ui::policy_channel(held.state, kind);
  if (!held.custom_channels.is_object()) held.custom_channels = LinkJson::object();
  if (!held.custom_channels.contains(kind) || !held.custom_channels[kind].is_array())
    held.custom_channels[kind] = LinkJson::array();
  st->box = tk.create("ttk::combobox", child(parent, "channel"), {"-state", "readonly", "-width", "9"});
  st->var = tk.variable("", st->box);
  tk.configure(st->box, {"-textvariable", st->var});
  const std::weak_ptr<BoxState> weak = st;

  auto channel = [this, weak]() -> std::string {
    auto s = weak.lock();
    if (!s) return "";
    const std::string shown = interp_->get_text(s->var);
    for (const auto& [label, key] : s->labels)
      if (label == shown) return key;
    return shown;
  };
  auto fill = [this, weak] {
    auto s = weak.lock();
    if (!s) return;
    std::vector<std::string> customs = customs_of(held.custom_channels, s->kind);
    if (s->filled_from == customs) return;
    const settings_ui::ChannelFill made = settings_ui::channel_fill(s->policy, customs);
    s->filled_from.reset();  // set again once the box holds the new list
    s->labels = made.entries;
    std::vector<tk::Value> values;
    for (const auto& entry : made.entries) values.emplace_back(entry.first);
    values.emplace_back(settings_ui::CUSTOM_CHANNEL_ITEM);
    interp_->configure(s->box, {"-values", tk::Value::list(values), "-width", tk::num(made.width)});
    s->filled_from = std::move(customs);
  };
  auto select = [this, weak, fill](const std::string& key) {
    auto s = weak.lock();
    if (!s) return;
    LinkJson& customs = held.custom_channels[s->kind];
    if (settings_ui::is_channel_url(LinkJson(key)) && (!s->policy || key != *s->policy) &&
        std::find(customs.begin(), customs.end(), LinkJson(key)) == customs.end())
      customs.push_back(key);
    fill();
    std::string shown = key;
    for (const auto& [label, k] : s->labels)
      if (k == key) {
        shown = label;
        break;
      }
    interp_->set_var(s->var, shown);
    s->last = shown;
  };
  auto ask = [this, weak, select, on_custom](const std::string& initial_url, const std::string& replace) {
    auto s = weak.lock();
    if (!s) return;
    _ask_channel_url(s->kind, initial_url, [this, weak, select, on_custom, replace](const std::string& key) {
      if (auto s2 = weak.lock()) {
        LinkJson& customs = held.custom_channels[s2->kind];
        if (!replace.empty() && replace != key) {
          auto it = std::find(customs.begin(), customs.end(), LinkJson(replace));
          if (it != customs.end()) customs.erase(it);
        }
      }
      select(key);
      if (on_custom) on_custom();
    });
  };
  auto is_own_address = [weak](const std::string& now) {
    auto s = weak.lock();
    return s && settings_ui::is_channel_url(LinkJson(now)) && (!s->policy || now != *s->policy);
  };
  auto change = [channel, ask, is_own_address] {
    const std::string now = channel();
    if (is_own_address(now)) ask(now, now);
  };
  tk.bind(
      st->box, "<<ComboboxSelected>>",
      [this, weak, channel, ask, is_own_address, on_change](const tk::Event&) {
        auto s = weak.lock();
        if (!s) return tk::Flow::proceed;
        const std::string shown = interp_->get_text(s->var);
        if (shown != settings_ui::CUSTOM_CHANNEL_ITEM) {
          s->last = shown;
          if (on_change) on_change();
          return tk::Flow::proceed;
        }
        interp_->set_var(s->var, s->last);
        const std::string now = channel();
        ask(is_own_address(now) ? now : std::string(), "");
        return tk::Flow::proceed;
      },
      false);
  const std::vector<std::string>& names = update::CHANNELS;
  const bool address = settings_ui::is_channel_url(LinkJson(initial));
  if (!address || settings_ui::channel_key(kind, LinkJson(initial)) == initial) {
    select(initial);
  } else {
    select(names.front());
  }
  return {st->box, channel, select, change, st};
}

void SettingsWindow::_ask_channel_url(const std::string& kind, const std::string& initial,
                                      std::function<void(const std::string&)> on_ok) {
  tk::Interp& tk = *interp_;
  const std::string what = kind == "bridge" ? "bridge firmware" : "durer";
  const std::string top = tk.create("toplevel", child(root_, "channel_dialog"));
  held.channel_dialog = top;
  tk.call({"wm", "title", top, "Talvenor - Another release channel"});
  tk.call({"wm", "transient", top, root_});
  tk.call({"wm", "resizable", top, "0", "0"});
  try {
    tk.configure(top, {"-background", theme::SURFACE});
  } catch (const tk::TclError&) {
  }
  const std::string frame =
      tk.create("ttk::frame", child(top, "body"),
                {"-padding", tk::Value::list({tk::num(_px(20)), tk::num(_px(18)), tk::num(_px(20)), tk::num(_px(16))})});
  tk.pack(frame, {"-fill", "both", "-expand", "1"});
  tk.pack(tk.create("ttk::label", child(frame, "head"), {"-text", "Use another " + what + " channel", "-font", theme::FONT_H3}),
          {"-anchor", "w"});
  const auto [lead, example] = settings_ui::custom_channel_help(kind);
  tk.pack(_note(frame, lead, std::nullopt, 520), {"-anchor", "w", "-pady", _pads(6, 0)});
  tk.pack(tk.create("ttk::label", child(frame, "label"), {"-text", "Channel address", "-font", theme::FONT_STRONG}),
          {"-anchor", "w", "-pady", _pads(14, 0)});
  const std::string value = tk.variable(initial.empty() ? std::string("https://") : initial, top);
  const std::string entry = tk.create("ttk::entry", child(frame, "entry"),
                                      {"-textvariable", value, "-width", "60", "-font", theme::FONT_TEXT});
  tk.pack(entry, {"-anchor", "w", "-fill", "x", "-pady", _pads(4, 0)});
  if (example && !example->empty())
    tk.pack(tk.create("ttk::label", child(frame, "example"),
                      {"-text", "For example " + *example, "-foreground", theme::TEXT_2, "-font", theme::FONT_SMALL}),
            {"-anchor", "w", "-pady", _pads(4, 0)});
  const std::string problem = tk.create("ttk::label", child(frame, "problem"),
                                        {"-text", "", "-foreground", theme::DANGER, "-wraplength", tk::num(_px(520)),
                                         "-justify", "left"});
  tk.pack(_note(frame, "Every package is still verified before it is installed.", std::nullopt, 520),
          {"-anchor", "w", "-pady", _pads(12, 0)});
  const std::string row = tk.create("ttk::frame", child(frame, "buttons"));
  tk.pack(row, {"-anchor", "e", "-pady", _pads(16, 0)});

  auto close = [this, top] {
    held.channel_dialog.reset();
    try {
      interp_->call({"grab", "release", top});
    } catch (const tk::TclError&) {
    }
    if (_exists(top)) interp_->destroy({top});
  };
  auto use = [this, kind, value, problem, entry, close, on_ok] {
    const settings_ui::ChannelUse decided = settings_ui::channel_use(kind, interp_->get_text(value));
    if (decided.refusal) {
      interp_->configure(problem, {"-text", *decided.refusal});
      interp_->pack(problem, {"-anchor", "w", "-pady", _pads(6, 0), "-after", entry});
      return;
    }
    close();
    if (on_ok) on_ok(decided.key);
  };
  tk.pack(tk.create("ttk::button", child(row, "use"),
                    {"-text", "Use this channel", "-style", theme::PRIMARY_BUTTON, "-command", tk.command(use, top)}),
          {"-side", "left"});
  tk.pack(tk.create("ttk::button", child(row, "cancel"), {"-text", "Cancel", "-command", tk.command(close, top)}),
          {"-side", "left", "-padx", _pads(8, 0)});
  tk.trace_write(value, [this, problem] { interp_->call({"pack", "forget", problem}); }, top);
  tk.bind(entry, "<Return>", [use](const tk::Event&) {
    use();
    return tk::Flow::stop;
  });
  tk.bind(top, "<Escape>", [close](const tk::Event&) {
    close();
    return tk::Flow::stop;
  });
  tk.call({"wm", "protocol", top, "WM_DELETE_WINDOW", tk.command(close, top)});
  tk.call({"focus", entry});
  tk.call({entry, "icursor", "end"});
  try {
    tk.call({"grab", "set", top});
  } catch (const tk::TclError&) {
  }
}

}  // namespace talvenor::ui
