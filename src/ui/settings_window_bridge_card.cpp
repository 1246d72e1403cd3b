// The bridge update card and its firmware version drawer.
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

// One bridge card's drawer state, shared by its callbacks.
struct BridgeDrawer {
  // A copy of the bridge's JSON from when the card was built; later requests and installs read
  // this one.
  LinkJson bridge;
  SettingsWindow::ChannelBox channels;
  // `bversion` and `allow_older` name Tk variables; `bversions`, `bstatus` and `bfix` are widget
  // paths.
  std::string bversion, bversions, bstatus, bfix, allow_older;
  // Maps the label shown in the version list to the version to install. It is refilled together
  // with the list's values, so a picked label can be looked up.
  std::map<std::string, std::string> bmap;
  // Number of the newest list request. An answer that carries an older number is dropped.
  long long n = 0;
};

// A map that is no object, a missing key and a value that is no string all give "", so callers
// have one case to test.
std::string text_of(const LinkJson& map, const char* key) {
  const LinkJson* v = map.is_object() ? core::json::member(map, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Falls back to 200 when the field is missing or not truthy. Otherwise the JSON value is passed on
// unchanged, whatever its type.
LinkJson hw_of(const LinkJson& bridge) {
  const LinkJson* v = bridge.is_object() ? core::json::member(bridge, "hw_version_integer") : nullptr;
  return v != nullptr && core::json::truthy(*v) ? *v : LinkJson(200);
}

}  // namespace

// Builds the common card with `_update_card`, fills the area it returns with the drawer's widgets,
// then ties the drawer to the held card of the same key. Painting comes last, when the install
// button is already registered.
void SettingsWindow::_bridge_card(const std::string& inner, const LinkJson& bridge) {
  tk::Interp& tk = *interp_;
  // A bridge without a usable id is shown as "?", and its card key becomes "bridge:?".
  std::string device = bridge.is_object() && bridge.contains("device_id") && core::json::truthy(bridge["device_id"])
                           ? settings_ui::plain_text(bridge["device_id"])
                           : std::string("?");
  const std::string installed = text_of(bridge, "fw_version");
  const LinkJson hw = hw_of(bridge);
  // Empty when no version is installed or none can be derived from it. The name shown and the
  // check key both depend on this.
  const std::optional<std::int64_t> line =
      installed.empty() ? std::nullopt : update::firmware_line(installed);
  std::string line_name = "firmware line unknown";
  if (line) {
    auto it = settings_ui::FIRMWARE_LINE_NAMES.find(*line);
    if (it != settings_ui::FIRMWARE_LINE_NAMES.end()) line_name = std::string(it->second);
  }
  const std::string key = "bridge:" + device;
  // Installed version and hardware are part of the key, so a change in either gives a different
  // key. Without a known firmware line the key is null.
  const LinkJson check_key = line ? LinkJson::array({"bridge", device, installed, hw}) : LinkJson();
  const std::string more = _update_card(
      inner, key, "bridge", "Bridge " + device, installed, line_name + ", hardware " + settings_ui::plain_text(hw), hw,
      check_key, [this, bridge](const std::string& channel, const std::string& version) {
        // The card's own button passes false here, where the drawer's button passes the state of
        // its checkbox.
        _flash_bridge(bridge, channel, version, false);
      });

  auto d = std::make_shared<BridgeDrawer>();
  d->bridge = bridge;
  // Callbacks hold the drawer's state weakly. The lasting strong reference is `card->drawer`, set
  // at the end; once it is gone, they return without doing anything.
  const std::weak_ptr<BridgeDrawer> weak = d;
  // The latest request: every answer and hint checks it against its own number.
  auto show = std::make_shared<std::function<void(bool, std::optional<std::string>)>>();

  const std::string row1 = tk.create("ttk::frame", child(more, "row1"));
  tk.pack(row1, {"-fill", "x"});
  tk.pack(tk.create("ttk::label", child(row1, "channel_label"), {"-text", "Channel"}), {"-side", "left"});
  // Both callbacks capture the pointer while the function behind it is still empty. It gets its
  // body further down, and a call before that would throw `std::bad_function_call`. The first
  // callback asks for a fresh list, the second accepts a cached one.
  d->channels = _channel_box(
      row1, "bridge", held.bridge_channel.value_or(update::CHANNELS.front()),
      [show] { (*show)(false, std::nullopt); }, [show] { (*show)(true, std::nullopt); });
  tk.pack(d->channels.box, {"-side", "left", "-padx", tk::Value::list({"6", "12"})});
  tk.pack(tk.create("ttk::label", child(row1, "version_label"), {"-text", "Version"}), {"-side", "left"});
  d->bversions = tk.create("ttk::combobox", child(row1, "versions"),
                           {"-values", tk::Value::list({}), "-state", "readonly", "-width", "24"});
  d->bversion = tk.variable("", d->bversions);
  tk.configure(d->bversions, {"-textvariable", d->bversion});
  tk.pack(d->bversions, {"-side", "left", "-padx", tk::Value::list({"6", "12"})});
  tk.pack(tk.create("ttk::button", child(row1, "refresh"),
                    {"-text", settings_ui::REFRESH_LIST, "-style", theme::SMALL_BUTTON, "-command",
                     tk.command([show] { (*show)(false, std::nullopt); }, row1)}),
          {"-side", "left"});
  d->bstatus = _note(more, "The versions on the chosen channel are listed here.", std::nullopt, 640);
  tk.pack(d->bstatus, {"-anchor", "w", "-pady", tk::Value::list({"6", "0"})});
  // Created but not packed here; each request hands it to `_show_fix` together with the status
  // label.
  d->bfix = tk.create("ttk::button", child(more, "fix"),
                      {"-text", "Change address", "-style", theme::SMALL_BUTTON, "-command",
                       tk.command([change = d->channels.change] { change(); }, more)});
  const std::string row2 = tk.create("ttk::frame", child(more, "row2"));
  tk.pack(row2, {"-fill", "x", "-pady", tk::Value::list({"8", "0"})});
  auto install_bridge = [this, weak] {
    auto s = weak.lock();
    if (!s) return;
    // Until a first list has arrived the map is empty, so pressing install ends in the message
    // below.
    const auto it = s->bmap.find(interp_->get_text(s->bversion));
    if (it == s->bmap.end() || it->second.empty()) {
      dialogs_->error(std::string(settings_ui::_WINDOW_TITLE), "Pick a version from the list first.", root_);
      return;
    }
    _flash_bridge(s->bridge, s->channels.channel(), it->second, interp_->get_bool(s->allow_older));
  };
  const std::string install = tk.create("ttk::button", child(row2, "install"),
                                        {"-text", "Install on the bridge", "-command", tk.command(install_bridge, row2)});
  tk.pack(install, {"-side", "left"});
  d->allow_older = tk.variable("0", more);
  tk.pack(tk.create("ttk::checkbutton", child(more, "older"),
                    {"-text", "Allow an older version", "-variable", d->allow_older}),
          {"-anchor", "w", "-pady", tk::Value::list({"8", "0"})});

  *show = [this, weak](bool cached, std::optional<std::string> prefer) {
    // The state can outlive its widgets, so the status label is checked as well before anything is
    // configured.
    auto s = weak.lock();
    if (!s || !_exists(s->bstatus)) return;
    tk::Interp& tk = *interp_;
    settings_ui::ListRequest request;
    request.channel = s->channels.channel();
    request.policy = settings_ui::policy_channel(held.state, "bridge");
    request.shown_as = settings_ui::channel_label(LinkJson(request.channel), request.policy);
    _show_fix(s->bfix, s->bstatus, request.channel, request.policy);
    // Remembered in the window's held state, from which a rebuilt card takes its starting channel.
    held.bridge_channel = request.channel;
    request.hw = hw_of(s->bridge);
    const std::string fw = text_of(s->bridge, "fw_version");
    // `text_of` gives "" for a missing version too, so the field is tested again and `current` is
    // set only from a real string.
    if (s->bridge.is_object() && s->bridge.contains("fw_version") && s->bridge["fw_version"].is_string())
      request.current = fw;
    request.prefer = std::move(prefer);
    // Must exist before the slot lookup further down, which dereferences it.
    if (!held.bridge_release_cache) held.bridge_release_cache = LinkJson::object();
    // Two quick refreshes take numbers 1 and 2. When answer 1 arrives, `n` is 2 and the answer is
    // ignored, even if it comes last.
    const long long seq = ++s->n;
    tk.configure(s->bstatus, {"-text", "Asking " + settings_ui::channel_words(LinkJson(request.channel), request.policy) +
                                           "...",
                              "-foreground", theme::TEXT_2});
    // The answer handler: this request's values, the card's state by weak reference.
    auto done = [this, weak, request, seq](bool ok, const CallValue& value) {
      auto s = weak.lock();
      if (!s || !_exists(s->bstatus) || s->n != seq) return;
      tk::Interp& tk = *interp_;
      const bool failed = !ok;
      // A lasting empty value, so that `answer` can be a reference in both cases and a successful
      // answer is not copied.
      static const LinkJson no_answer;
      const LinkJson& answer = ok ? std::get<LinkJson>(value) : no_answer;
      const std::string error = failed ? settings_ui::failure_text(std::get<std::exception_ptr>(value)) : "";
      settings_ui::ListOutcome out = settings_ui::bridge_answer(request, ok, answer, error);
      if (out.cache) {
        // Checked again because this runs later than the request, and the held state may have
        // changed in between.
        if (!held.bridge_release_cache) held.bridge_release_cache = LinkJson::object();
        (*held.bridge_release_cache)[settings_ui::bridge_cache_slot(request.channel, request.hw)] =
            std::move(*out.cache);
      }
      if (out.choices) {
        s->bmap = settings_ui::label_map(*out.choices);
        std::vector<tk::Value> values;
        for (const auto& choice : *out.choices) values.emplace_back(choice.first);
        tk.configure(s->bversions, {"-values", tk::Value::list(values)});
      } else if (out.clear_values) {
        tk.configure(s->bversions, {"-values", tk::Value::list({})});
      }
      if (out.selected) tk.set_var(s->bversion, *out.selected);
      tk.configure(s->bstatus, {"-text", out.status, "-foreground", out.colour});
      // The list is already on display at this point; the question to the other channels only adds
      // to the status text.
      if (!out.ask_others) return;
      tk.configure(s->bstatus, {"-text", out.status + "\nAsking the other channels for a newer build...",
                                "-foreground", out.colour});
      // What the cache already holds for the other channels, copied here on the Tk thread.
      LinkJson cached = LinkJson::object();
      for (std::string_view name : settings_ui::HINT_CHANNELS) {
        const std::string slot = settings_ui::bridge_cache_slot(name, request.hw);
        if (held.bridge_release_cache && held.bridge_release_cache->contains(slot))
          cached[std::string(name)] = (*held.bridge_release_cache)[slot];
      }
      const std::string text = out.status;
      // A second background call. Its worker captures copies and neither `this` nor the card, so
      // it cannot touch window state from its thread.
      _async(
          [channel = request.channel, hw = request.hw, cached](ControlLink& link) {
            auto list = _lister(link);
            return settings_ui::ask_others(channel, cached, [&](const std::string& name) {
              return list("bridge", name, hw, std::nullopt);
            });
          },
          [this, weak, request, seq, text](bool ok, const CallValue& value) {
            auto s = weak.lock();
            // Compares with the number of the list request that led here, so a newer request also
            // discards this hint, before its rows reach the cache.
            if (!s || !_exists(s->bstatus) || s->n != seq) return;
            const settings_ui::HintOutcome got =
                settings_ui::hint(request, text, ok, ok ? std::get<LinkJson>(value) : LinkJson());
            if (!held.bridge_release_cache) held.bridge_release_cache = LinkJson::object();
            // The rows go into the same slots as direct listings, so switching to one of those
            // channels later can be answered without a new call.
            for (const auto& [channel, rows] : got.cache)
              (*held.bridge_release_cache)[settings_ui::bridge_cache_slot(channel, request.hw)] = rows;
            interp_->configure(s->bstatus, {"-text", got.status, "-foreground", theme::TEXT});
          });
    };
    const std::string slot = settings_ui::bridge_cache_slot(request.channel, request.hw);
    // A cached list goes through the same handler as a fresh answer, so choices, status and hint
    // follow one path. No worker is started for the listing. Refresh passes false and skips this
    // branch.
    if (cached && held.bridge_release_cache->contains(slot)) {
      answer_from_release_cache(*held.bridge_release_cache, slot, done);
      return;
    }
    _async(
        [channel = request.channel, hw = request.hw](ControlLink& link) {
          return settings_ui::channel_lister(_lister(link))("bridge", channel, hw);
        },
        std::move(done));
  };

  if (held.update_cards) {
    for (auto& [k, card] : *held.update_cards) {
      if (k != key || !card) continue;
      // Registers the button with the card, so that it is painted along with it.
      card->drawer_installs.push_back(install);
      card->painted.reset();  // the new button takes the card's paint below
      // This keeps the drawer's state alive after the function returns. Without a matching card
      // the state ends here and the callbacks find nothing to lock.
      card->drawer = d;
      // `on_open` is stored in the card itself, so a strong capture would form a cycle and the
      // card would never be freed.
      const std::weak_ptr<UpdateCard> weak_card = card;
      card->on_open = [this, weak_card, weak, show] {
        auto c = weak_card.lock();
        auto s = weak.lock();
        if (!c || !s) return;
        // The version handed over on opening becomes the request's `prefer`, and a cached list is
        // accepted.
        _open_drawer(*c, s->channels.select, [show](const std::optional<std::string>& version) {
          (*show)(true, version);
        });
      };
    }
  }
  _paint_card(key);
}

}  // namespace talvenor::ui
