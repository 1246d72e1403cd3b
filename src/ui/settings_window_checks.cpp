// Release-list checks of the update cards, the recommended install, the drawer's
// preselection and the guard against a second device job.
#include "core/json.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_install_status.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"

namespace talvenor::ui {

settings_ui::ListReleases SettingsWindow::_lister(ControlLink& link) {
  return [&link](std::string_view kind, const std::optional<std::string>& channel, const LinkJson& hw,
                 const std::optional<std::string>& channel_url) {
    std::optional<std::int64_t> hw_version;
    if (hw.is_number_integer()) hw_version = hw.get<std::int64_t>();
    return link.list_releases(std::string(kind), channel, hw_version, channel_url);
  };
}

void SettingsWindow::_check_updates(const std::optional<std::string>& retry) {
  if (!held.update_checks) held.update_checks = LinkJson::object();
  LinkJson& checks = *held.update_checks;
  const UpdateCards cards = held.update_cards.value_or(UpdateCards{});
  std::vector<settings_ui::CardFacts> facts;
  for (const auto& [key, card] : cards) facts.push_back({key, card->kind, card->current, card->hw, card->check_key});
  for (const std::string& slot : settings_ui::retry_slots(facts, checks, retry)) {
    checks.erase(slot);
    held.update_check_marks.erase(slot);
  }
  for (const auto& [key, card] : cards) {
    if (card->check_key.is_null()) continue;
    const std::string slot = settings_ui::check_slot(card->check_key);
    if (checks.contains(slot)) continue;
    checks[slot] = LinkJson{{"state", "checking"}};
    const unsigned long long mark = ++held.update_check_serial;
    held.update_check_marks[slot] = mark;
    const std::string kind = card->kind;
    const LinkJson hw = card->hw;
    const settings_ui::Version current =
        card->current.empty() ? settings_ui::Version() : settings_ui::Version(card->current);
    const std::optional<std::string> policy = settings_ui::policy_channel(held.state, kind);
    _async(
        [kind, hw, current, policy](ControlLink& link) {
          const settings_ui::FetchResult got = settings_ui::fetch_update_lists(
              kind, hw, settings_ui::channel_lister(_lister(link)), current, policy);
          return LinkJson{{"lists", got.lists}, {"error", got.error ? LinkJson(*got.error) : LinkJson()}};
        },
        [this, check_key = card->check_key, card = card, mark](bool ok, const CallValue& value) {
          _update_checked(check_key, card, mark, ok, value);
        });
  }
  _paint_all();
}

void SettingsWindow::_update_checked(const LinkJson& check_key, const std::shared_ptr<UpdateCard>& card,
                                     unsigned long long mark, bool ok, const CallValue& value) {
  const std::string slot = settings_ui::check_slot(check_key);
  const auto stored = held.update_check_marks.find(slot);
  if (!held.update_checks || !held.update_checks->contains(slot) || stored == held.update_check_marks.end() ||
      stored->second != mark)
    return;
  LinkJson lists = LinkJson::object();
  std::optional<std::string> error;
  if (ok) {
    const LinkJson& answer = std::get<LinkJson>(value);
    if (const LinkJson* got = core::json::member(answer, "lists"); got != nullptr && got->is_object()) lists = *got;
    if (const LinkJson* got = core::json::member(answer, "error"); got != nullptr && got->is_string())
      error = got->get<std::string>();
  } else {
    error = settings_ui::failure_text(std::get<std::exception_ptr>(value));
  }
  for (const auto& [channel, rows] : lists.items()) {
    if (!rows.is_array()) continue;
    if (card->kind == "bridge") {
      if (!held.bridge_release_cache) held.bridge_release_cache = LinkJson::object();
      (*held.bridge_release_cache)[settings_ui::bridge_cache_slot(channel, card->hw)] = rows;
    } else {
      held.durer_release_cache[channel] = rows;
    }
  }
  held.update_check_marks.erase(slot);
  (*held.update_checks)[slot] = settings_ui::update_status(
      card->kind, card->current.empty() ? settings_ui::Version() : settings_ui::Version(card->current), lists, error,
      card->hw, settings_ui::policy_channel_source(held.state, card->kind));
  _paint_all();
}

void SettingsWindow::_install_recommended(const std::string& key) {
  const std::shared_ptr<UpdateCard> card = _live_card(key);
  if (!card) return;
  const LinkJson check = _card_check(*card);
  const LinkJson* rec = check.is_object() ? core::json::member(check, "rec") : nullptr;
  if (rec == nullptr || !rec->is_object() || rec->empty()) return;
  auto text = [&](const char* name) {
    const LinkJson* v = core::json::member(*rec, name);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (card->install) card->install(text("channel"), text("version"));
}

void SettingsWindow::_open_drawer(const UpdateCard& card, const std::function<void(const std::string&)>& select,
                                  const std::function<void(const std::optional<std::string>&)>& fill) {
  const settings_ui::DrawerPick pick = settings_ui::open_drawer(_card_check(card));
  if (pick.select) select(*pick.select);
  fill(pick.fill);
}

std::optional<LinkJson> SettingsWindow::_job_running() {
  if (!held.job_shown || !core::json::truthy(*held.job_shown)) return std::nullopt;
  const LinkJson* state = core::json::member(*held.job_shown, "state");
  if (state == nullptr || *state != "running") return std::nullopt;
  return *held.job_shown;
}

bool SettingsWindow::_refuse_while_busy() {
  const std::optional<LinkJson> running = _job_running();
  if (!running) return false;
  dialogs_->info(std::string(settings_ui::_WINDOW_TITLE),
                 "Wait for " + settings_ui::job_what(*running) + " to finish first.", root_);
  return true;
}

}  // namespace talvenor::ui
