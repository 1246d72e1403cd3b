#include "logon/pipe/cp_pipe_demo.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/logging.h"
#include "logon/cp_l10n.h"

namespace talvenor::logon::cp_pipe_demo {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> NAMES = {{
    {"Orvik's badge", "orvik"},
    {"Spare badge", "spare"},
    {"Reception badge", "reception"},
    {"Lab badge", "lab"},
    {"Loaner badge", "loaner"},
}};

}  // namespace

std::vector<DemoBadge> badge_table(long long count) {
  std::vector<DemoBadge> out;
  for (long long n = 1; n <= count; ++n) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%02llX", n);
    const auto& [display, user] = NAMES[static_cast<std::size_t>(n % 5)];
    Json name = Json::object();
    name["display"] = display;
    name["subtitle"] = "TALVENOR\\" + std::string(user);
    name["sid"] = "";
    out.push_back({"AA:BB:CC:DD:EE:" + std::string(hex), std::move(name)});
  }
  return out;
}

Json observations(const std::vector<DemoBadge>& badges, double now) {
  Json out = Json::array();
  std::int64_t rssi = -40;
  for (const auto& b : badges) out.push_back(Json::array({b.mac, 403, "2.0.201", rssi--, "", now}));
  return out;
}

cp_hint_roster::RosterConfig roster_config() {
  cp_hint_roster::RosterConfig c;
  c.enabled = true;
  c.rssi_min = -90;
  c.freshness_sec = 60.0;
  return c;
}

void ConnectedBadges::add(const std::string& mac) {
  std::lock_guard lock(lock_);
  macs_.insert(mac);
}

bool ConnectedBadges::remove(const std::string& mac) {
  std::lock_guard lock(lock_);
  return macs_.erase(mac) > 0;
}

Json ConnectedBadges::slots() const {
  std::lock_guard lock(lock_);
  Json out = Json::object();
  for (const auto& mac : macs_) out[mac] = "primary";
  return out;
}

DemoExecutor::DemoExecutor(std::string outcome, Sleep sleep, std::shared_ptr<ConnectedBadges> connected)
    : outcome_(std::move(outcome)), sleep_(std::move(sleep)), connected_(std::move(connected)) {
  if (!sleep_) sleep_ = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

ConnectResult DemoExecutor::connect(const std::string& mac, std::optional<double> budget_sec, const Progress& progress,
                                    const Cancelled& cancelled, bool) {
  if (outcome_ == "busy") return {false, ERR_BRIDGE_BUSY, cp_l10n::t("bridge_busy")};
  if (progress) progress(CONNECT_CONNECTING, "Connecting to the badge\u2026");
  sleep_(1.0);
  if (cancelled && cancelled()) return {false, ERR_CANCELLED, "Cancelled"};
  if (outcome_ == "timeout") {
    const double budget = budget_sec && *budget_sec != 0.0 ? *budget_sec : 2.0;
    sleep_(std::min(2.0, budget));
    return {false, ERR_CONNECT_TIMEOUT, "Badge did not answer \u2014 hold it closer"};
  }
  if (progress) progress(CONNECT_CONNECTED, "Badge connected, reading certificate\u2026");
  sleep_(0.5);
  if (connected_) connected_->add(mac);
  return {true, ERR_SUCCESS, "Badge ready"};
}

ConnectResult DemoExecutor::disconnect(const std::string& mac) {
  // Without connected badges to report the harness has no disconnect, as
  // the plain harness is specified (the server answers 110).
  if (!connected_) return ConnectExecutor::disconnect(mac);
  core::logging::get_logger(CP_BRIDGE_LOGGER).info("demo: DISCONNECT for %s", mac);
  connected_->remove(mac);
  return {true, ERR_SUCCESS, "Badge disconnected"};
}

std::optional<std::string> dump_record_line(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  const auto kind = frame.find("kind");
  if (kind == frame.end() || !kind->is_string() || *kind != "logonui_calls") return std::nullopt;
  const auto data = frame.find("data");
  Json request_id = nullptr;
  std::size_t calls = 0;
  if (data != frame.end() && data->is_object()) {
    if (const auto rid = data->find("request_id"); rid != data->end()) request_id = *rid;
    if (const auto list = data->find("calls"); list != data->end() && list->is_array()) calls = list->size();
  }
  return "logonui_calls record for request " + (request_id.is_string() ? request_id.get<std::string>()
                                                                         : request_id.dump()) +
         " (" + std::to_string(calls) + " call(s))";
}

}  // namespace talvenor::logon::cp_pipe_demo
