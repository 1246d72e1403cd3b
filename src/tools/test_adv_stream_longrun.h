#pragma once

// The advertisement stream soak test: stream on, pushed reports counted until a
// deadline or the console interrupt, a comma-separated statistics row at a fixed
// interval, stream off, a final summary and a graded exit status.

#include <map>
#include <memory>
#include <string>

#include "tools/test_adv_stream.h"

namespace talvenor::tools::adv_stream {

struct LongRunOptions {
  int duration_seconds = 3600;
  int report_interval = 30;
  double no_data_warn_seconds = 10.0;
};

// 0 clean, 1 a read error, foreign report or long gap (or no device, or the stream
// not switched on), 2 no summary at all.
int run_long_run_test(const LongRunOptions& options, const StreamEnv& env);

// Sends the stream-off request within about 3 s; prints its failure, never raises.
void safe_disable_stream(const std::shared_ptr<devices::DebugHidDevice>& device);

// "{37: 120, 38: 118}" / "{'0x00': 12}".
std::string int_map_text(const std::map<int, long long>& counts);
std::string hex_key_map_text(const std::map<int, long long>& counts);

}  // namespace talvenor::tools::adv_stream
