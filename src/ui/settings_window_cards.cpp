// Update card state and painting: the live look-up, the drawers, the update notice and
// one card painted from its check and the shown job.
#include "core/json.h"
#include "ui/settings_ui_card_paint.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_window.h"
#include "ui/ui_theme.h"

namespace talvenor::ui {

namespace theme = ui_theme;

namespace {

settings_ui::CardFacts facts_of(const std::string& key, const UpdateCard& card) {
  return {key, card.kind, card.current, card.hw, card.check_key};
}

// What one repaint of the cards reads once for all of them: which cards still stand, the card
// keys, the shown job and the policy of each kind (none of which a paint changes).
struct CardPass {
  std::vector<std::pair<std::string, std::shared_ptr<UpdateCard>>> live;  // by key, as found; null: gone
  std::vector<std::string> keys;
  const LinkJson* shown = nullptr;
  std::optional<std::string> shown_key;
  std::map<std::string, settings_ui::CardPolicy> policies;
  const settings_ui::CardPolicy& policy(const std::string& kind, const LinkJson& state) {
    auto it = policies.find(kind);
    if (it == policies.end()) it = policies.emplace(kind, settings_ui::card_policy(state, kind)).first;
    return it->second;
  }
};

}  // namespace


std::shared_ptr<UpdateCard> SettingsWindow::_live_card(const std::string& key) {
  if (!held.update_cards) return nullptr;
  for (const auto& [k, card] : *held.update_cards) {
    if (k != key) continue;
    return card && _exists(card->status) ? card : nullptr;
  }
  return nullptr;
}

void SettingsWindow::_toggle_more(const std::string& key) {
  if (!held.more_open.erase(key)) held.more_open.insert(key);
  _paint_more(key);
  const std::shared_ptr<UpdateCard> card = _live_card(key);
  if (held.more_open.count(key) != 0 && card && card->on_open) card->on_open();
}

void SettingsWindow::_paint_more(const std::string& key) {
  const std::shared_ptr<UpdateCard> card = _live_card(key);
  if (!card) return;
  tk::Interp& tk = *interp_;
  if (held.more_open.count(key) != 0) {
    tk.configure(card->toggle, {"-text", "Hide other versions"});
    tk.pack(card->more, {"-fill", "x"});
  } else {
    tk.configure(card->toggle, {"-text", "Choose another version"});
    tk.call({"pack", "forget", card->more});
  }
}

void SettingsWindow::_toggle_error(const std::string& key) {
  if (!held.error_open.erase(key)) held.error_open.insert(key);
  _paint_all();
}

std::optional<std::string> SettingsWindow::_job_card_key(const LinkJson& job) {
  std::vector<std::string> keys;
  if (held.update_cards)
    for (const auto& entry : *held.update_cards) keys.push_back(entry.first);
  return settings_ui::job_card_key(job, keys);
}

LinkJson SettingsWindow::_card_check(const UpdateCard& card) {
  static const LinkJson none = LinkJson::object();
  return settings_ui::card_check(facts_of("", card), held.update_checks ? *held.update_checks : none);
}

LinkJson SettingsWindow::_shared_failure() {
  std::vector<LinkJson> checks;
  if (held.update_cards) {
    for (const auto& [key, card] : *held.update_cards) {
      if (!card || card->check_key.is_null() || !_live_card(key)) continue;
      LinkJson check = _card_check(*card);
      checks.push_back(check.is_null() ? LinkJson::object() : std::move(check));
    }
  }
  return settings_ui::shared_failure(checks);
}

namespace {

CardPass card_pass(SettingsWindow& w) {
  CardPass pass;
  if (w.held.update_cards)
    for (const auto& entry : *w.held.update_cards) pass.keys.push_back(entry.first);
  static const LinkJson no_job;
  pass.shown = w.held.job_shown ? &*w.held.job_shown : &no_job;
  pass.shown_key = settings_ui::job_card_key(*pass.shown, pass.keys);
  return pass;
}

// _live_card, asked once per key in a pass.
std::shared_ptr<UpdateCard> live_in(SettingsWindow& w, CardPass& pass, const std::string& key) {
  for (const auto& [k, card] : pass.live)
    if (k == key) return card;
  pass.live.emplace_back(key, w._live_card(key));
  return pass.live.back().second;
}

}  // namespace

namespace {

// The shared notice for the failure `failed` (null: none).
void show_notice(SettingsWindow& w, const LinkJson& failed) {
  const UpdateNotice notice = *w.held.update_notice;
  tk::Interp& tk = w.interp();
  w.held.update_notice_shown = !failed.is_null();
  for (const std::string* part : {&notice.text, &notice.row, &notice.detail}) tk.call({"pack", "forget", *part});
  if (failed.is_null()) return;
  auto text_of = [&](const char* name) {
    const LinkJson* v = core::json::member(failed, name);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  tk.configure(notice.text, {"-text", text_of("text")});
  tk.pack(notice.text, {"-anchor", "w"});
  tk.pack(notice.row, {"-anchor", "w", "-pady", w._pads(6, 0)});
  const bool open = w.held.error_open.count("*") != 0;
  tk.configure(notice.error, {"-text", open ? "Hide the error" : "Show the error"});
  if (open) {
    tk.configure(notice.detail, {"-text", text_of("detail")});
    tk.pack(notice.detail, {"-anchor", "w", "-pady", w._pads(6, 0)});
  }
  tk.call({"pack", "configure", notice.frame, "-pady", w._pads(0, 10)});
}

void paint_card_in(SettingsWindow& w, const std::string& key, CardPass& pass) {
  const std::shared_ptr<UpdateCard> card = live_in(w, pass, key);
  if (!card) return;
  settings_ui::CardPaintIn in;
  in.card = facts_of(key, *card);
  in.check = w._card_check(*card);
  in.own_job = pass.shown_key == key;
  in.notice_shown = w.held.update_notice_shown.value_or(false);
  in.error_open = w.held.error_open.count(key) != 0;
  in.state_at = &w.held.state;
  const settings_ui::CardPaint paint = settings_ui::paint_card(in, *pass.shown, pass.policy(card->kind, w.held.state));
  // The widgets, the drawer's install buttons among them, show the last paint: the same
  // paint again changes nothing. (A drawer that adds a button forgets the last paint.)
  if (card->painted == paint) return;
  card->painted.reset();
  w._apply_card_paint(*card, paint);
  card->painted = paint;
  for (const std::string& button : card->drawer_installs) {
    try {
      w.interp().call({button, "state", paint.drawer_disabled ? "disabled" : "!disabled"});
    } catch (const tk::TclError&) {
    }
  }
}

}  // namespace

void SettingsWindow::_paint_all() {
  CardPass pass = card_pass(*this);
  // The shared notice first: the cards read whether it shows.
  if (held.update_notice && _exists(held.update_notice->frame)) {
    static const UpdateCards none;
    std::vector<LinkJson> checks;
    for (const auto& [key, card] : held.update_cards ? *held.update_cards : none) {
      if (!card || card->check_key.is_null() || !live_in(*this, pass, key)) continue;
      LinkJson check = _card_check(*card);
      checks.push_back(check.is_null() ? LinkJson::object() : std::move(check));
    }
    show_notice(*this, settings_ui::shared_failure(checks));
  }
  for (const std::string& key : pass.keys) paint_card_in(*this, key, pass);
}

void SettingsWindow::_paint_notice() {
  if (!held.update_notice || !_exists(held.update_notice->frame)) return;
  show_notice(*this, _shared_failure());
}

void SettingsWindow::_paint_card(const std::string& key) {
  CardPass pass = card_pass(*this);
  paint_card_in(*this, key, pass);
}

void SettingsWindow::_apply_card_paint(const UpdateCard& c, const settings_ui::CardPaint& paint) {
  tk::Interp& tk = *interp_;
  const UpdateCard* card = &c;
  for (const std::string* w : {&card->job_line, &card->job_step, &card->job_bar, &card->job_details})
    tk.call({"pack", "forget", *w});
  if (paint.job != settings_ui::CardPaint::Job::hidden) {
    tk.configure(card->job_text, {"-text", paint.job_text, "-foreground", paint.job_colour});
    tk.pack(card->job_line, {"-fill", "x", "-pady", _pads(8, 0)});
  }
  if (paint.job == settings_ui::CardPaint::Job::running) {
    tk.configure(card->job_step, {"-text", paint.job_step});
    tk.pack(card->job_step, {"-anchor", "w", "-pady", _pads(4, 0)});
    tk.configure(card->job_bar, {"-value", LinkJson(paint.job_bar).dump()});
    tk.pack(card->job_bar, {"-anchor", "w", "-pady", _pads(6, 0)});
  }
  if (paint.job_details) tk.pack(card->job_details, {"-side", "left", "-anchor", "w", "-padx", _pads(10, 0)});

  tk.call({"pack", "forget", card->status});
  if (paint.status) {
    tk.configure(card->status, {"-text", paint.status->first, "-foreground", paint.status->second});
    tk.pack(card->status, {"-anchor", "w", "-pady", _pads(8, 0)});
  }
  tk.call({"pack", "forget", card->note});
  if (paint.note) {
    tk.configure(card->note, {"-text", *paint.note});
    tk.pack(card->note, {"-anchor", "w", "-pady", _pads(4, 0)});
  }
  for (const std::string* w : {&card->primary, &card->retry, &card->error, &card->error_detail})
    tk.call({"pack", "forget", *w});
  if (paint.actions == settings_ui::CardPaint::Actions::primary) {
    tk.configure(card->primary, {"-text", paint.primary_text, "-style", paint.primary_style, "-state",
                                 paint.primary_disabled ? "disabled" : "normal"});
    tk.pack(card->primary, {"-side", "left", "-pady", _pads(10, 0)});
  } else if (paint.actions == settings_ui::CardPaint::Actions::retry) {
    tk.pack(card->retry, {"-side", "left", "-pady", _pads(10, 0)});
    tk.configure(card->error, {"-text", paint.error_text});
    tk.pack(card->error, {"-side", "left", "-padx", _pads(8, 0), "-pady", _pads(10, 0)});
    if (paint.detail) {
      tk.configure(card->error_detail, {"-text", *paint.detail});
      tk.pack(card->error_detail, {"-anchor", "w", "-pady", _pads(6, 0)});
    }
  }
}

bool SettingsWindow::_in_its_card(const LinkJson& job) {
  const std::optional<std::string> key = _job_card_key(job);
  return key && _live_card(*key) && _current_tab() == "Install updates";
}

}  // namespace talvenor::ui
