// `--new-code`: gets an expired or missing enrollment code replaced by the
// running agent and waits a bounded time for the new one to be stored. The
// console is never asked from here; the agent asks it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/enrollment/enrollment_key_store.h"
#include "ui/control_link.h"
#include "ui/durer_asks.h"
#include "ui/enrollment_view.h"

namespace talvenor::ui::code_renewal {

inline constexpr double CONFIRM_WAIT_SEC = 10.0;
inline constexpr int FAST_LEASE_SEC = 60;
inline constexpr double LOOK_PAUSE_SEC = 1.0;
inline constexpr double DEFAULT_WAIT_SEC = 30.0;

inline constexpr std::string_view ALREADY_USABLE = "This PC already has a usable code; it was not replaced.";
inline constexpr std::string_view CONFIRMED_ENROLLED = "The QDM confirms this PC is enrolled; no code is needed.";

// The agent's enrollment record (or none) and the link word ("up", "busy", "not_running").
using AskFn = std::function<std::pair<std::optional<LinkJson>, std::string>(const DurerAsk&)>;

struct RenewDeps {
  AskFn ask;                           // empty: _ask_durer
  std::function<double()> clock;       // monotonic seconds; empty: the steady clock
  std::function<void(double)> sleep;   // empty: the thread sleeps
};

// The note for a link other than "up".
std::string _durer_unreachable_note(std::string_view link);

// The latest view and a note for the user (empty when the view speaks for
// itself). A state that cannot be read before the reset escapes.
std::pair<View, std::string> renew_code(const cloud::KeyStore& ks, const View& view, const std::string& base_url,
                                        double wait = DEFAULT_WAIT_SEC, const RenewDeps& deps = {});

}  // namespace talvenor::ui::code_renewal
