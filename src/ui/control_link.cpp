#include "ui/control_link.h"

namespace talvenor::ui {

LinkJson PipeControlLink::ping() { return client_.ping(); }
LinkJson PipeControlLink::get_state() { return client_.get_state(); }
LinkJson PipeControlLink::get_topology() { return client_.get_topology(); }
LinkJson PipeControlLink::set_overrides(const LinkJson& overrides) { return client_.set_overrides(overrides); }
LinkJson PipeControlLink::clear_overrides() { return client_.clear_overrides(); }
LinkJson PipeControlLink::set_machine_settings(const LinkJson& settings) {
  return client_.set_machine_settings(settings);
}
LinkJson PipeControlLink::clear_machine_settings() { return client_.clear_machine_settings(); }
LinkJson PipeControlLink::set_local_knobs(const LinkJson& values) { return client_.set_local_knobs(values); }
LinkJson PipeControlLink::list_releases(const std::string& kind, const std::optional<std::string>& channel,
                                        std::optional<std::int64_t> hw_version,
                                        const std::optional<std::string>& channel_url) {
  return client_.list_releases(kind, channel, hw_version, channel_url);
}
LinkJson PipeControlLink::start_job(const std::string& kind, const LinkJson& params) {
  return client_.start_job(kind, params);
}
LinkJson PipeControlLink::job_status(const std::string& job_id) { return client_.job_status(job_id); }
LinkJson PipeControlLink::enrollment_status() { return client_.enrollment_status(); }
LinkJson PipeControlLink::enrollment_check_now(const LinkJson& wait) { return client_.enrollment_check_now(wait); }
LinkJson PipeControlLink::enrollment_fast(const LinkJson& seconds) { return client_.enrollment_fast(seconds); }

}  // namespace talvenor::ui
