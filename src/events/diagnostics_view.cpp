/*
 * Builds the set of callbacks through which a diagnostics report reads a live event processor.
 * Each callback keeps a plain pointer and asks the processor when it is called, so the report
 * shows values from that moment and not from when the view was built. The streams and the WebAuthn
 * monitor answer nullopt while they are absent. Only last_check_state is decided up front: it is
 * set or left unset according to the monitor present at build time.
 */
#include "events/diagnostics_view.h"

#include "events/event_processor.h"

namespace talvenor::events {

diagnostics::HubView diagnostics_view(EventProcessor& hub) {
  EventProcessor* ep = &hub;
  diagnostics::HubView v;
  v.machine_info = [ep] { return ep->machine_info(); };
  v.service_start_time = [ep] { return ep->service_start_time(); };
  v.uptime_seconds = [ep] { return ep->uptime_seconds(); };
  v.process_reading = [ep] { return ep->_read_process_handle(); };
  v.adv_stream_snapshot = [ep]() -> std::optional<Json> {
    // The local shared pointer keeps the stream alive until its snapshot is done, even if the
    // processor lets go of it meanwhile.
    const std::shared_ptr<AdvStreamHandler> stream = ep->_adv_stream();
    if (!stream) return std::nullopt;
    return stream->snapshot();
  };
  v.adv_other_stream_snapshot = [ep]() -> std::optional<Json> {
    const std::shared_ptr<AdvStreamHandler> stream = ep->_adv_other_stream();
    if (!stream) return std::nullopt;
    return stream->snapshot();
  };
  v.cloud_sync_enabled = [ep] { return ep->_cloud_sync_enabled(); };
  v.cloud_sync_url = [ep] { return ep->_cloud_sync_url(); };
  v.count_events = [ep](std::optional<bool> sent) { return ep->_count_events(sent); };
  v.state_entry = [ep](const std::string& key) { return ep->state_entry(key); };
  v.recent_events = [ep] {
    Json out = Json::array();
    for (Json& e : ep->recent_events()) out.push_back(std::move(e));
    return out;
  };
  // Without an installer version monitor the report has no last check.
  if (std::dynamic_pointer_cast<LastCheckStateView>(ep->msi_monitor())) {
    v.last_check_state = [ep]() -> Json {
      const auto view = std::dynamic_pointer_cast<LastCheckStateView>(ep->msi_monitor());
      return view ? view->last_check_state() : Json::object();
    };
  }
  v.webauthn_diagnostics = [ep]() -> std::optional<Json> {
    const std::shared_ptr<WebAuthnMonitorView> monitor = ep->_webauthn_monitor();
    if (!monitor) return std::nullopt;
    return monitor->get_diagnostics();
  };
  v.recent_fido_summary = [ep]() -> std::optional<Json> {
    const std::shared_ptr<WebAuthnMonitorView> monitor = ep->_webauthn_monitor();
    if (!monitor) return std::nullopt;
    return monitor->_recent_fido_summary();
  };
  return v;
}

}  // namespace talvenor::events
