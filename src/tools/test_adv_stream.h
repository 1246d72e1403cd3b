#pragma once

// Advertisement stream tools over the service's debug channel: the stream packet
// parser they share, and the short smoke test (ring reset, stream on, listen, stream
// off, drain, summary, verdict).
//
// The stream tools read pushed reports in slices of at most 0.5 s straight from the
// HID connection, so a silent bridge never holds a deadline or an interrupt off, and
// no reader is left blocked when a tool moves on. Once the stream was switched on,
// every way out switches it off again.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/clock.h"
#include "devices/protocol/hid_debug.h"
#include "platform/device_tree.h"
#include "platform/hid.h"

namespace talvenor::tools::adv_stream {

inline constexpr std::uint8_t ADV_RING_RESET = 112;
inline constexpr std::uint8_t ADV_STREAM_ENABLE = 115;
inline constexpr std::uint8_t ADV_STREAM_DISABLE = 116;
inline constexpr std::uint8_t ADV_STREAM_DATA = 117;
inline constexpr std::size_t SUMMARY_SIZE = 13;

struct StreamSummary {
  // The six address bytes in wire order (least significant first); the text is made
  // only when asked for, so a parse allocates nothing but its result.
  std::array<char, 6> addr_le{};
  // Most significant byte first: "66:55:44:33:22:11".
  std::string addr() const;
  int addr_type = 0;
  int adv_type_bits = 0;
  int rssi = 0;
  int ch_index = 0;
  std::uint32_t ts_delta_ms = 0;
};

// A 240-byte report holds at most 18 summaries: those stay inside the packet.
inline constexpr std::size_t INLINE_SUMMARIES = 18;

struct StreamPacket {
  int count = 0;  // as the packet declares it
  boost::container::small_vector<StreamSummary, INLINE_SUMMARIES> summaries;  // the whole ones that fit
};

// nullopt for an empty buffer, one not beginning with 117, or one without a count byte.
std::optional<StreamPacket> parse_stream_packet(std::string_view buf);
// The address text of six wire-order bytes.
std::string addr_text(std::string_view six);

// What a stream tool runs with; every member has the real default.
struct StreamEnv {
  platform::hid::HidBackend& backend;
  const core::Clock& clock;
  core::Sleeper& sleeper;
  // Set by the console interrupt (the signal listener of the program).
  const std::atomic<bool>* interrupted = nullptr;
  // Longest single read of pushed reports.
  std::chrono::milliseconds read_slice{500};
  // Drain reads after the stream is off, and their length.
  std::chrono::milliseconds drain_read{300};
  devices::DebugConnectionOptions channel;
  // The device tree, for the bridge's own FIDO interfaces (reproduction test).
  platform::DeviceTree* device_tree = nullptr;
};

// The first listed debug interface, the others closed; nullptr when none.
std::shared_ptr<devices::DebugHidDevice> first_debug_device(platform::hid::HidBackend& backend, std::size_t& listed);

// One read of at most `slice`: the report, or nullopt when none came.
std::optional<std::string> read_slice(devices::DebugConnection& conn, std::chrono::milliseconds slice);

// Sends the stream-off request, ignoring nothing of its own: the caller decides.
class StreamGuard {
 public:
  explicit StreamGuard(std::function<void()> disable) : disable_(std::move(disable)) {}
  ~StreamGuard() {
    if (!disable_) return;
    try {
      disable_();
    } catch (...) {
      // Leaving by an error already: the error of the disable adds nothing.
    }
  }
  // The normal way out: disables now, and errors reach the caller.
  void disable_now() {
    auto d = std::move(disable_);
    disable_ = nullptr;
    if (d) d();
  }
  void dismiss() { disable_ = nullptr; }
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

 private:
  std::function<void()> disable_;
};

// The smoke test with its option: exit status 0 (passed), 1 (no device, or the
// stream not acknowledged), 2 (no stream data), 3 (channel index always 0).
struct SmokeOptions {
  int seconds = 10;
};
int run_smoke_test(const SmokeOptions& options, const StreamEnv& env);

}  // namespace talvenor::tools::adv_stream
