#pragma once

// The FIDO idle gate: holds the agent's own CTAPHID traffic back while the
// system runs a FIDO operation (sign-in, WebAuthn) on the same pipe.
//
//   if (!devices::wait_until_fido_idle(monitor_busy, 10.0)) throw ...;   // still busy
//
// The caller supplies the predicate (true while a FIDO operation is under way);
// an empty predicate means no gate and lets the caller through at once. The
// gate keeps no state and takes no lock; several threads may wait on one
// predicate at the same time.

#include <functional>
#include <string_view>

#include "core/clock.h"

namespace talvenor::devices {

using FidoInProgressFn = std::function<bool()>;

// The gate writes to one of two loggers: its own, or the one of the agent's
// second service, which reaches the same gate under its own module name.
inline constexpr std::string_view FIDO_GATE_LOGGER = "talvenor.fido_gate";
inline constexpr std::string_view DURER_FIDO_GATE_LOGGER = "talvenor_durer.fido_gate";

struct FidoGateOptions {
  const core::Clock* clock = nullptr;  // monotonic deadline; nullptr: the system clock
  core::Sleeper* sleeper = nullptr;    // pauses between probes; nullptr: the system sleeper
  std::string_view logger = FIDO_GATE_LOGGER;
};

// True when the caller may proceed: no predicate, not busy, or idle again
// within `max_wait_sec`; false when still busy at the deadline (with a warning)
// or as soon as a pause reports a stop (without one).
// The predicate is probed once more after the last pause, so the wait may
// overrun by one `poll_sec`. Whatever the predicate throws passes through.
// A wait or pause that is not a number counts as none.
bool wait_until_fido_idle(const FidoInProgressFn& is_in_progress, double max_wait_sec = 5.0,
                          double poll_sec = 0.1, const FidoGateOptions& options = {});

}  // namespace talvenor::devices
