// Local jobs of the agent started from the window.
#include "core/json.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_render.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"

namespace talvenor::ui {

// Starts jobs on the agent, polls them and shows how they end. Each start or poll answer goes
// through _show_job, which keeps it in held.job_shown and redraws the bar and the log. For an
// ordinary job held.job_id marks the watch: _watch_job asks, and _job_answer either schedules the
// next poll or clears the id and calls _job_finished. The Durer download polls in a chain of its
// own that carries the id in its callbacks and can end by closing the window.
std::optional<LinkJson> SettingsWindow::_start_job(const std::string& kind, bool watch, const LinkJson& params) {
  LinkJson answer;
  try {
    answer = link->start_job(kind, params);
  } catch (const ControlError& e) {
    _fail(e);
    return std::nullopt;
  }
  const LinkJson* found = core::json::member(answer, "job");
  LinkJson job = found != nullptr && found->is_object() ? *found : LinkJson::object();
  _show_job(job);
  if (watch) {
    const LinkJson* id = core::json::member(job, "id");
    // A job without a string id is stored as an empty string. The timer still fires once, and
    // _watch_job then returns without asking.
    held.job_id = id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
    _later("job", _JOB_POLL_MS, [this] { _watch_job(); });
  }
  return job;
}

}  // namespace talvenor::ui

namespace talvenor::ui {

void SettingsWindow::_show_job(const LinkJson& job) {
  tk::Interp& tk = *interp_;
  held.job_shown = job;
  // A job shown in its own card leaves the shared bar empty: job_bar gets null here, while
  // held.job_shown and the log get the real job.
  const LinkJson shown = _in_its_card(job) ? LinkJson() : job;
  const settings_ui::JobBar bar = settings_ui::job_bar(shown);
  if (widget_exists(tk, held.job_label)) tk.configure(*held.job_label, {"-text", bar.text, "-foreground", bar.colour});
  if (widget_exists(tk, held.job_bar)) {
    tk.configure(*held.job_bar, {"-value", std::to_string(bar.percent)});
    if (bar.show_bar) {
      tk.pack(*held.job_bar, {"-side", "right"});
    } else {
      tk.call({"pack", "forget", *held.job_bar});
    }
  }
  // A null or empty job leaves the log box with what it already shows.
  if (core::json::truthy(job)) _show_job_log(job);
  _paint_all();
}

void SettingsWindow::_watch_job() {
  if (!held.job_id || held.job_id->empty()) return;
  // The request and its callback carry their own copy, because held.job_id may be reset or
  // replaced before the answer arrives.
  const std::string job_id = *held.job_id;
  _async([job_id](ControlLink& link) { return link.job_status(job_id); },
         [this, job_id](bool ok, const CallValue& value) { _job_answer(job_id, ok, value); });
}

void SettingsWindow::_job_answer(const std::string& job_id, bool ok, const CallValue& value) {
  if (!ok) {
    // A failed poll ends the watch, as no new timer is set. The waiting setup run is dropped too,
    // so a later removal job cannot resume it.
    held.job_id.reset();
    held.setup_run.reset();
    _lost_job(job_id, call_error_text(value));
    return;
  }
  const settings_ui::PollStep step = settings_ui::poll_step(true, std::get<LinkJson>(value));
  _show_job(step.job);
  if (step.next == settings_ui::PollStep::Next::poll_again) {
    _later("job", _JOB_POLL_MS, [this] { _watch_job(); });
    return;
  }
  // Cleared before _job_finished, so a job that gets watched from there keeps the id it stores.
  held.job_id.reset();
  _job_finished(step.job);
}

void SettingsWindow::_job_finished(const LinkJson& job) {
  const LinkJson* kind = core::json::member(job, "kind");
  if (held.setup_run && kind != nullptr && kind->is_string() && kind->get<std::string>() == "remove_legacy_cp") {
    const LinkJson run = std::move(*held.setup_run);
    // Moving the value out leaves the optional engaged, so it needs this reset. Otherwise the next
    // finished removal would enter this branch again with a moved-from run.
    held.setup_run.reset();
    _setup_after_removal(run, job);
    return;
  }
  if (!_in_its_card(job)) {
    const std::string title(settings_ui::_WINDOW_TITLE);
    const LinkJson* state = core::json::member(job, "state");
    if (state != nullptr && state->is_string() && state->get<std::string>() == "succeeded") {
      dialogs_->info(title, settings_ui::job_line(job), root_);
    } else {
      dialogs_->error(title, settings_ui::job_line(job), root_);
    }
  }
  _refresh();
  _show_job(job);
}

void SettingsWindow::_lost_job(const std::string& job_id, const std::string& why) {
  _show_job(settings_ui::lost_job(held.job_shown.value_or(LinkJson()), job_id, why));
}

void SettingsWindow::_watch_durer_download(const std::string& job_id) {
  if (job_id.empty()) return;
  _async([job_id](ControlLink& link) { return link.job_status(job_id); },
         [this, job_id](bool ok, const CallValue& value) {
           if (!ok) {
             _lost_job(job_id, call_error_text(value));
             return;
           }
           const settings_ui::DownloadStep step = settings_ui::download_step(true, std::get<LinkJson>(value));
           _show_job(step.job);
           const std::string title(settings_ui::_WINDOW_TITLE);
           switch (step.next) {
             case settings_ui::DownloadStep::Next::failed:
               if (!_in_its_card(step.job)) dialogs_->error(title, settings_ui::job_line(step.job), root_);
               return;
             case settings_ui::DownloadStep::Next::close_window:
               dialogs_->info(title, std::string(settings_ui::DURER_CLOSING_TEXT), root_);
               // Read after the dialog returns, since the window can go while the dialog is open
               // and root_ must not be destroyed a second time.
               if (!root_gone_) interp_->destroy({root_});
               return;
             case settings_ui::DownloadStep::Next::lost:
               return;
             case settings_ui::DownloadStep::Next::poll_again:
               _later("durer_download", _DURER_DOWNLOAD_MS, [this, job_id] { _watch_durer_download(job_id); });
               return;
           }
         });
}

void SettingsWindow::_reconcile_job(const LinkJson& state) {
  // An empty result means the shown job stands. Only the stored job changes here; nothing is
  // redrawn.
  if (auto settled = settings_ui::reconcile_job(state, held.job_shown.value_or(LinkJson())))
    held.job_shown = std::move(*settled);
}

}  // namespace talvenor::ui
