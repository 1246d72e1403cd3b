// The reproduction test's stream handler and its counts, shared between the
// channel's exchange workers and the tool.
#include "tools/test_durer_repro.h"

namespace talvenor::tools::adv_stream {

void StreamCounters::stream_handler(std::string_view packet) {
  if (packet.size() < 8 || static_cast<std::uint8_t>(packet[0]) != ADV_STREAM_DATA_INS || packet[1] != 1) return;
  const std::string addr = addr_text(packet.substr(2, 6));
  std::lock_guard lock(mu_);
  ++stream_count_;
  unique_macs_.insert(addr);
  per_mac_.add(addr);
}

StreamCounters::Snapshot StreamCounters::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{stream_count_, unique_macs_.size(), per_mac_.items()};
}

long long StreamCounters::stream_count() const {
  std::lock_guard lock(mu_);
  return stream_count_;
}

StreamCounters& process_stream_counters() {
  static auto* counters = new StreamCounters;
  return *counters;
}

}  // namespace talvenor::tools::adv_stream
