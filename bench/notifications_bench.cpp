// A declined toast (this build's module, no toast library) against emitting
// its `toast_unavailable` event alone through a logger bound the same way,
// both into one discarding sink.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "discarding_sink.h"
#include "core/logging.h"
#include "core/structlog.h"
#include "monitors/notifications.h"

namespace talvenor::monitors::notifications {
namespace {

namespace lg = core::logging;
using talvenor::bench::DiscardingSink;

// Both benchmarks log under LOGGER_NAME and read the `seen` count of this one sink, which shows
// how many events an iteration really emitted.
DiscardingSink& sink() { return talvenor::bench::discard_logs({LOGGER_NAME}); }

const std::string kDevice = "B1";
const std::string kMessage = "Firmware 2.1 is being installed on the bridge; keep it plugged in until it glows green";

void BM_DeclinedToast(benchmark::State& state) {
  DiscardingSink& s = sink();
  // A trial call before timing: where a toast can be shown, the run is refused instead of showing
  // one per iteration.
  if (module().show_update_notification(kDevice, kMessage)) {
    state.SkipWithError("the toast was shown");
    return;
  }
  // Read after the trial call, so that its event is not counted.
  const std::uint64_t seen0 = s.seen.load();
  for (auto _ : state) benchmark::DoNotOptimize(module().show_update_notification(kDevice, kMessage));
  // Events per iteration: 1000 more seen over 1000 iterations gives 1.
  state.counters["events"] = static_cast<double>(s.seen.load() - seen0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DeclinedToast);

void BM_BareUnavailableEvent(benchmark::State& state) {
  DiscardingSink& s = sink();
  const auto log = core::structlog::get_logger(LOGGER_NAME, {{"module", "notifications"}});
  const std::string title = "Bridge Update \u2014 " + kDevice;
  // Title and text are prepared outside the loop, which then times the event alone. The message
  // has 86 characters; its first 80 end with "glows".
  const std::string cut = first_code_points(kMessage, 80);
  const std::uint64_t seen0 = s.seen.load();
  for (auto _ : state) log.warning("toast_unavailable", {{"title", title}, {"message", cut}});
  state.counters["events"] = static_cast<double>(s.seen.load() - seen0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareUnavailableEvent);

}  // namespace
}  // namespace talvenor::monitors::notifications
