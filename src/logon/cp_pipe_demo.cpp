/*
 * Supplies made-up badges and a scripted connect, so that the pipe can be shown without a real
 * badge. badge_table() builds the badges, observations() turns them into sightings that share one
 * time, and roster_config() gives the limits for them. DemoExecutor plays the outcome named at
 * construction, reporting progress and waiting through a replaceable sleep function.
 */
#include "logon/cp_pipe_demo.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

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
    // Numbering starts at 1, so badge 1 takes index 1 (Spare badge) and badge 5 wraps round to
    // index 0.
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

DemoExecutor::DemoExecutor(std::string outcome, Sleep sleep)
    : outcome_(std::move(outcome)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

ConnectResult DemoExecutor::connect(const std::string&, std::optional<double> budget_sec, const Progress& progress,
                                    const Cancelled& cancelled, bool) {
  if (outcome_ == "busy") return {false, ERR_BRIDGE_BUSY, cp_l10n::t("bridge_busy")};
  if (progress) progress(CONNECT_CONNECTING, "Connecting to the badge\u2026");
  sleep_(1.0);
  // Cancellation is looked at once, after the first second; a cancel during a later sleep does not
  // change the result.
  if (cancelled && cancelled()) return {false, ERR_CANCELLED, "Cancelled"};
  if (outcome_ == "timeout") {
    // A missing or zero budget counts as 2 s and a larger one is capped: 0.5 sleeps 0.5 s, 10
    // sleeps 2 s.
    const double budget = budget_sec && *budget_sec != 0.0 ? *budget_sec : 2.0;
    sleep_(std::min(2.0, budget));
    return {false, ERR_CONNECT_TIMEOUT, "Badge did not answer \u2014 hold it closer"};
  }
  if (progress) progress(CONNECT_CONNECTED, "Badge connected, reading certificate\u2026");
  sleep_(0.5);
  return {true, ERR_SUCCESS, "Badge ready"};
}

}  // namespace talvenor::logon::cp_pipe_demo
