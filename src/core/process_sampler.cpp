/*
 * Measures the running process on Linux from /proc/self and the process CPU clock. A CPU
 * percentage needs two readings: a timed call divides the CPU seconds gained by the wall seconds
 * passed, then stores both as the base for the next call. The clock and the CPU source come in
 * through the factory functions, so a caller can supply its own. The stored base is plain member
 * state, so calls on one sampler must not overlap.
 */
#include "core/process_sampler.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

namespace talvenor::core {

double process_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) throw std::runtime_error("process CPU time unavailable");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

// Over a few microseconds the only CPU time is the reading thread's own work,
// so two readings of one loop pass (the health record, then the RESOURCE
// line) would show an idle process as busy: the window keeps them apart.
class SelfProcessSampler final : public ProcessSampler {
 public:
  SelfProcessSampler(const Clock& clock, std::function<double()> cpu_seconds, double min_window_s)
      : clock_(clock), cpu_seconds_(std::move(cpu_seconds)), min_window_s_(min_window_s) {}

  double rss_bytes() override {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    if (!(statm >> size >> resident)) throw std::runtime_error("cannot read /proc/self/statm");
    // statm counts pages, not bytes: 2560 resident pages of 4096 bytes give 10485760.
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  }

  double cpu_percent() override {
    const double cpu = cpu_seconds_();
    const double wall = std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
    // Returns before the base is moved, so the window keeps growing and frequent callers still get
    // a new figure once min_window_s_ has passed since the last timed reading.
    if (have_last_ && wall - last_wall_ < min_window_s_) return last_percent_;
    double percent = 0.0;
    // 0.5 CPU seconds over 2 wall seconds give 25.0, and several busy threads can exceed 100. The
    // max keeps a CPU reading that went backwards at 0.
    if (have_last_ && wall > last_wall_) percent = std::max(0.0, (cpu - last_cpu_) / (wall - last_wall_) * 100.0);
    last_cpu_ = cpu;
    last_wall_ = wall;
    have_last_ = true;
    last_percent_ = std::round(percent * 10.0) / 10.0;
    return last_percent_;
  }

  std::int64_t thread_count() override {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The label is eight characters long, and stoll skips the whitespace that follows it.
    while (std::getline(status, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
    throw std::runtime_error("cannot read the thread count");
  }

 private:
  // Held by reference, so the clock must outlive the sampler.
  const Clock& clock_;
  std::function<double()> cpu_seconds_;
  double min_window_s_;
  bool have_last_ = false;
  double last_cpu_ = 0.0;
  double last_wall_ = 0.0;
  double last_percent_ = 0.0;
};

}  // namespace

std::unique_ptr<ProcessSampler> make_self_process_sampler(const Clock& clock) {
  return make_self_process_sampler(clock, process_cpu_seconds);
}

std::unique_ptr<ProcessSampler> make_self_process_sampler(const Clock& clock, std::function<double()> cpu_seconds,
                                                          double min_window_s) {
  return std::make_unique<SelfProcessSampler>(clock, std::move(cpu_seconds), min_window_s);
}

}  // namespace talvenor::core
