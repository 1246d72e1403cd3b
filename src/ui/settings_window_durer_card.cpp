// The agent's install card and its version drawer.
#include "core/json.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "ui/settings_window_release_cache.h"
#include "ui/ui_theme.h"
#include "update/release_catalog.h"

namespace talvenor::ui {

namespace theme = ui_theme;

namespace {

struct DurerDrawer {
  SettingsWindow::ChannelBox channels;
  std::string aversion, aversions, astatus, afix;
  std::map<std::string, std::string> amap;
  long long n = 0;
};

}  // namespace

void SettingsWindow::_durer_card(const std::string& inner, const std::string& durer_version) {
  tk::Interp& tk = *interp_;
  const LinkJson check_key = durer_version.empty() ? LinkJson() : LinkJson::array({"durer", durer_version});
  const std::string more =
      _update_card(inner, "durer", "durer", "Talvenor Durer", durer_version, "the agent service on this PC", LinkJson(),
                   check_key, [this](const std::string& channel, const std::string& version) {
                     _install_durer_version(channel, version);
                   });
  auto d = std::make_shared<DurerDrawer>();
  const std::weak_ptr<DurerDrawer> weak = d;
  auto show = std::make_shared<std::function<void(bool, std::optional<std::string>)>>();

  const std::string row1 = tk.create("ttk::frame", child(more, "row1"));
  tk.pack(row1, {"-fill", "x"});
  tk.pack(tk.create("ttk::label", child(row1, "channel_label"), {"-text", "Channel"}), {"-side", "left"});
  d->channels = _channel_box(
      row1, "durer", held.durer_channel.value_or(update::CHANNELS.front()),
      [show] { (*show)(false, std::nullopt); }, [show] { (*show)(true, std::nullopt); });
  tk.pack(d->channels.box, {"-side", "left", "-padx", tk::Value::list({"6", "12"})});
  tk.pack(tk.create("ttk::label", child(row1, "version_label"), {"-text", "Version"}), {"-side", "left"});
  d->aversions = tk.create("ttk::combobox", child(row1, "versions"),
                           {"-values", tk::Value::list({}), "-state", "readonly", "-width", "24"});
  d->aversion = tk.variable("", d->aversions);
  tk.configure(d->aversions, {"-textvariable", d->aversion});
  tk.pack(d->aversions, {"-side", "left", "-padx", tk::Value::list({"6", "12"})});
  tk.pack(tk.create("ttk::button", child(row1, "refresh"),
                    {"-text", settings_ui::REFRESH_LIST, "-style", theme::SMALL_BUTTON, "-command",
                     tk.command([show] { (*show)(false, std::nullopt); }, row1)}),
          {"-side", "left"});
  d->astatus = _note(more, "Only a NEWER agent can be installed: the installer refuses a downgrade.", std::nullopt, 640);
  tk.pack(d->astatus, {"-anchor", "w", "-pady", tk::Value::list({"6", "0"})});
  d->afix = tk.create("ttk::button", child(more, "fix"),
                      {"-text", "Change address", "-style", theme::SMALL_BUTTON, "-command",
                       tk.command([change = d->channels.change] { change(); }, more)});
  const std::string row2 = tk.create("ttk::frame", child(more, "row2"));
  tk.pack(row2, {"-fill", "x", "-pady", tk::Value::list({"8", "0"})});
  auto install_durer = [this, weak] {
    auto s = weak.lock();
    if (!s) return;
    const auto it = s->amap.find(interp_->get_text(s->aversion));
    if (it == s->amap.end() || it->second.empty()) {
      dialogs_->error(std::string(settings_ui::_WINDOW_TITLE), "Pick a version from the list first.", root_);
      return;
    }
    _install_durer_version(s->channels.channel(), it->second);
  };
  const std::string install = tk.create("ttk::button", child(row2, "install"),
                                        {"-text", "Install this agent", "-command", tk.command(install_durer, row2)});
  tk.pack(install, {"-side", "left"});

  *show = [this, weak, durer_version](bool cached, std::optional<std::string> prefer) {
    auto s = weak.lock();
    if (!s || !_exists(s->astatus)) return;
    settings_ui::ListRequest request;
    request.channel = s->channels.channel();
    request.policy = settings_ui::policy_channel(held.state, "durer");
    request.shown_as = settings_ui::channel_label(LinkJson(request.channel), request.policy);
    _show_fix(s->afix, s->astatus, request.channel, request.policy);
    held.durer_channel = request.channel;
    interp_->configure(s->astatus,
                       {"-text", "Asking " + settings_ui::channel_words(LinkJson(request.channel), request.policy) + "...",
                        "-foreground", theme::TEXT_2});
    const long long seq = ++s->n;
    if (!durer_version.empty()) request.current = durer_version;
    request.prefer = std::move(prefer);
    auto done = [this, weak, request, seq](bool ok, const CallValue& value) {
      auto s = weak.lock();
      if (!s || !_exists(s->astatus) || s->n != seq) return;
      tk::Interp& tk = *interp_;
      static const LinkJson no_answer;
      const LinkJson& answer = ok ? std::get<LinkJson>(value) : no_answer;
      const std::string error = ok ? "" : settings_ui::failure_text(std::get<std::exception_ptr>(value));
      settings_ui::ListOutcome out = settings_ui::durer_answer(request, ok, answer, error);
      if (out.cache) held.durer_release_cache[request.channel] = std::move(*out.cache);
      if (out.choices) {
        s->amap = settings_ui::label_map(*out.choices);
        std::vector<tk::Value> values;
        for (const auto& choice : *out.choices) values.emplace_back(choice.first);
        tk.configure(s->aversions, {"-values", tk::Value::list(values)});
      } else if (out.clear_values) {
        tk.configure(s->aversions, {"-values", tk::Value::list({})});
      }
      if (out.selected) tk.set_var(s->aversion, *out.selected);
      tk.configure(s->astatus, {"-text", out.status, "-foreground", out.colour});
    };
    if (!held.durer_release_cache.is_object()) held.durer_release_cache = LinkJson::object();
    if (cached && held.durer_release_cache.contains(request.channel)) {
      answer_from_release_cache(held.durer_release_cache, request.channel, done);
      return;
    }
    _async(
        [channel = request.channel](ControlLink& link) {
          return settings_ui::channel_lister(_lister(link))("durer", channel, LinkJson());
        },
        std::move(done));
  };

  if (held.update_cards) {
    for (auto& [k, card] : *held.update_cards) {
      if (k != "durer" || !card) continue;
      card->drawer_installs.push_back(install);
      card->painted.reset();  // the new button takes the card's paint below
      card->drawer = d;
      const std::weak_ptr<UpdateCard> weak_card = card;
      card->on_open = [this, weak_card, weak, show] {
        auto c = weak_card.lock();
        auto s = weak.lock();
        if (!c || !s) return;
        _open_drawer(*c, s->channels.select, [show](const std::optional<std::string>& version) {
          (*show)(true, version);
        });
      };
    }
  }
  _paint_card("durer");
}

}  // namespace talvenor::ui
