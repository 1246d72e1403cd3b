#pragma once

// The stream reproduction test: the stream stays on while the tool loads the same
// debug interface with the service's side traffic (connection information, CTAP
// information, FIDO INIT on the bridge's own FIDO interfaces) and counts the stream
// packets its stream handler is handed during those exchanges.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tools/ordered_counts.h"
#include "tools/test_adv_stream.h"

namespace talvenor::tools::adv_stream {

inline constexpr std::uint8_t ADV_STREAM_DATA_INS = ADV_STREAM_DATA;

// The handler's counts: written on the channel's exchange workers, read by the tool.
class StreamCounters {
 public:
  struct Snapshot {
    long long stream_count = 0;
    std::size_t unique_macs = 0;
    std::vector<std::pair<std::string, long long>> per_mac;  // first-counted order
  };
  // Counts a stream packet that carries exactly one summary; anything else is ignored.
  void stream_handler(std::string_view packet);
  Snapshot snapshot() const;
  long long stream_count() const;

 private:
  mutable std::mutex mu_;  // guards the three below
  long long stream_count_ = 0;
  std::set<std::string> unique_macs_;
  OrderedCounts<std::string> per_mac_;
};

// The process's counters (never reset, as the tool's module state).
StreamCounters& process_stream_counters();

struct ReproOptions {
  int duration = 600;
  bool no_ctap_info = false;
  bool no_bci = false;
  double fido_init_every = 0.0;
  double bci_interval = 1.0;
};

// The kind name a failure line shows for an error: its class name.
std::string error_kind(const std::exception& e);

// 1 without a debug device, 0 after the final summary.
int run_repro_test(const ReproOptions& options, const StreamEnv& env,
                   StreamCounters& counters = process_stream_counters());

}  // namespace talvenor::tools::adv_stream
