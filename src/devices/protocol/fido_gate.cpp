#include "devices/protocol/fido_gate.h"

#include <chrono>
#include <cmath>

#include "core/logging.h"

namespace talvenor::devices {

namespace {

core::Clock::Duration seconds(double s) {
  if (std::isnan(s) || s <= 0) return core::Clock::Duration::zero();
  return core::to_clock_duration(std::chrono::duration<double>(s));
}

}  // namespace

bool wait_until_fido_idle(const FidoInProgressFn& is_in_progress, double max_wait_sec, double poll_sec,
                          const FidoGateOptions& options) {
  if (!is_in_progress) return true;
  if (!is_in_progress()) return true;

  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  core::Sleeper& sleeper = options.sleeper ? *options.sleeper : core::system_sleeper();
  auto& log = core::logging::get_logger(options.logger);

  const core::Clock::MonoTime start = clock.monotonic();
  const core::Clock::Duration wait = seconds(max_wait_sec);
  // A wait beyond the clock's range has no deadline.
  const core::Clock::MonoTime deadline =
      wait >= core::Clock::MonoTime::max() - start ? core::Clock::MonoTime::max() : start + wait;
  const core::Clock::Duration pause = seconds(poll_sec);
  log.debug("FIDO op in progress \u2014 waiting up to %.2fs for the CTAPHID pipe to clear", max_wait_sec);
  for (;;) {
    if (clock.monotonic() >= deadline) {
      log.warning("Timed out after %.2fs waiting for FIDO op to clear on CTAPHID pipe", max_wait_sec);
      return false;
    }
    // A stop ends the wait as the deadline does: the sleeper returns at once
    // from now on, so going round again would spin.
    if (sleeper.sleep_for(pause)) return false;
    if (!is_in_progress()) {
      log.debug("CTAPHID pipe clear \u2014 proceeding");
      return true;
    }
  }
}

}  // namespace talvenor::devices
