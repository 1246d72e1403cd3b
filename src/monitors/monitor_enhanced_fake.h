// Test helpers of the enhanced monitor: a pause that moves a fake clock and
// then runs the test's hook, and the monitor's logged lines without stamps.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::monitors::monitor_enhanced {

// Each pause advances the clock by its length, then calls `hook` with the
// number of the pass that just ended (1, 2, ...).
class PassSleeper final : public core::Sleeper {
 public:
  explicit PassSleeper(core::FakeClock& clock) : clock_(clock) {}
  bool sleep_for(core::Clock::Duration d) override {
    ++passes;
    clock_.advance(d);
    if (hook) hook(passes);
    return false;
  }
  using core::Sleeper::sleep_for;
  int passes = 0;
  std::function<void(int)> hook;

 private:
  core::FakeClock& clock_;
};

// The captured lines with their leading "[time] " cut off.
inline std::vector<std::string> unstamped_lines(const core::logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& m : cap.messages()) {
    const auto at = m.find("] ");
    out.push_back(at == std::string::npos ? m : m.substr(at + 2));
  }
  return out;
}

}  // namespace talvenor::monitors::monitor_enhanced
