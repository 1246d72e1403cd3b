// Local jobs of the agent started from the window.
#include "core/json.h"
#include "ui/settings_window.h"

namespace talvenor::ui {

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
    held.job_id = id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
    _later("job", _JOB_POLL_MS, [this] { _watch_job(); });
  }
  return job;
}

}  // namespace talvenor::ui
