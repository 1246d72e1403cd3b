#include "ui/code_renewal.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "core/pytext.h"

namespace talvenor::ui::code_renewal {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The view of the stored state now; the previous one when that cannot be had.
View fresh_view(const cloud::KeyStore& ks, const View& previous, const std::string& base_url) {
  try {
    return build_view(ks, ks.load_state(), base_url);
  } catch (const std::exception&) {
    return previous;
  }
}

}  // namespace

std::string _durer_unreachable_note(std::string_view link) {
  if (link == "not_running")
    return "The Talvenor agent service is not running, so nothing asks the QDM for a code. Start it (sc start "
           "TalvenorDurerService) and run this again.";
  return "The Talvenor agent service did not answer; it asks for a code on its next check. Run this again in a "
         "minute.";
}

std::pair<View, std::string> renew_code(const cloud::KeyStore& ks, const View& view_in, const std::string& base_url,
                                        double wait, const RenewDeps& deps) {
  const AskFn ask = deps.ask ? deps.ask : AskFn([](const DurerAsk& a) { return _ask_durer(a); });
  const auto clock = deps.clock ? deps.clock : std::function<double()>(steady_seconds);
  const auto sleep = deps.sleep ? deps.sleep : std::function<void(double)>(sleep_seconds);

  View view = view_in;
  if (view.status == "ready") return {view, std::string(ALREADY_USABLE)};
  if (view.status == "enrolled") {
    const auto [status, link] = ask(ask_check_now(CONFIRM_WAIT_SEC));
    if (link != "up") return {view, _durer_unreachable_note(link)};
    view = fresh_view(ks, view, base_url);
    if (view.status == "enrolled") return {view, std::string(CONFIRMED_ENROLLED)};
  }
  if (!view.actionable()) return {view, ""};

  if (const auto state = ks.load_state()) {
    const auto [ok, message] = request_new_code(ks, state);
    if (!ok) return {view, message};
  }
  (void)ask(ask_fast(FAST_LEASE_SEC));
  const auto [status, link] = ask(ask_check_now(0));
  if (link != "up") return {view, _durer_unreachable_note(link)};

  const double deadline = clock() + std::max(0.0, wait);
  View latest = view;
  for (;;) {
    latest = fresh_view(ks, latest, base_url);
    if (latest.status == "ready" || latest.status == "enrolled") return {latest, ""};
    if (clock() >= deadline)
      return {latest, core::pytext::format("No new code arrived within %g s. The agent keeps asking; run this again "
                                           "shortly.",
                                           wait)};
    sleep(LOOK_PAUSE_SEC);
  }
}

}  // namespace talvenor::ui::code_renewal
