// The silent-hold reporter: which badges this PC's bridges hold on silent
// links, told to the console every minute while badge link is on.

#include <algorithm>
#include <chrono>
#include <set>

#include "badge/link/badgelink_durer.h"
#include "core/logging.h"

namespace talvenor::badge::badgelink_durer {
namespace {

namespace logging = core::logging;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

}  // namespace

std::optional<std::size_t> Anchor::report_silent_holds() {
  const std::vector<Bytes> held = options_.silent_holds ? options_.silent_holds() : badgelink_transport::silent_holds();
  std::set<std::string> distinct;
  for (const Bytes& mac : held) distinct.insert(mac_upper(mac));
  const std::vector<std::string> list(distinct.begin(), distinct.end());
  {
    std::lock_guard lock(holds_mu_);
    if (list.empty() && (!last_holds_ || last_holds_->empty())) return std::nullopt;
  }
  console_.post("/badgelink/silent-holds", Json{{"macs", list}});
  std::lock_guard lock(holds_mu_);
  last_holds_ = list;
  return list.size();
}

std::optional<std::vector<std::string>> Anchor::last_holds() const {
  std::lock_guard lock(holds_mu_);
  return last_holds_;
}

bool Anchor::silent_hold_reporter_started() const {
  std::lock_guard lock(mu_);
  return holds_started_;
}

void Anchor::start_silent_hold_reports() {
  std::lock_guard lock(mu_);
  if (holds_started_ || holds_shut_) return;
  hold_thread_ = std::make_unique<core::NamedThread>("badgelink-silent-holds",
                                                     [this](std::stop_token st) { hold_loop(std::move(st)); });
  holds_started_ = true;  // after the thread exists: one that could not start is tried again
}

void Anchor::hold_loop(std::stop_token) {
  while (!hold_stop_.wait_for(std::chrono::seconds(SILENT_HOLD_REPORT_SEC))) {
    if (!current()) continue;
    try {
      report_silent_holds();
    } catch (const std::exception& e) {
      log().debug("badgelink: silent holds not reported (%s)", e.what());
    } catch (...) {
      log().debug("badgelink: silent holds not reported (%s)", "unknown error");
    }
  }
}

}  // namespace talvenor::badge::badgelink_durer
