// A process handle on the service's own process: resident memory, CPU use
// since the previous reading and the thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.h"

namespace talvenor::core {

class ProcessSampler {
 public:
  virtual ~ProcessSampler() = default;
  virtual double rss_bytes() = 0;
  // CPU use since the previous reading on this sampler, in percent, read
  // without waiting (0.0 on the first reading); not divided by CPUs.
  virtual double cpu_percent() = 0;
  virtual std::int64_t thread_count() = 0;
};

// One reading of a sampler: memory, then CPU.
struct ProcessReading {
  double rss_bytes = 0.0;
  double cpu_percent = 0.0;
};

// A reading less than this after the previous one repeats that one's figure.
inline constexpr double MIN_CPU_WINDOW_SEC = 1.0;

// CPU time of the whole process in seconds; throws std::runtime_error.
double process_cpu_seconds();

// The service's own process (/proc/self). A reading less than `min_window_s`
// after the previous one repeats that one's figure instead of timing it.
std::unique_ptr<ProcessSampler> make_self_process_sampler(const Clock& clock);
// The same with the process CPU time (seconds) read from `cpu_seconds`.
std::unique_ptr<ProcessSampler> make_self_process_sampler(const Clock& clock, std::function<double()> cpu_seconds,
                                                          double min_window_s = MIN_CPU_WINDOW_SEC);

}  // namespace talvenor::core
