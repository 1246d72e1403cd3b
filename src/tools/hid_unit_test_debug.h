#pragma once

// The console tools' own connection to a bridge's or badge's debug HID interface:
// it finds and opens the first debug interface itself and runs one instruction
// exchange at a time (one request report, one reply report). Each guarded exchange
// holds the bridge's machine-wide mutex (the same lock file the service's channel
// takes, no fallback) and runs on a worker under an 8-second limit; at the limit the
// worker's I/O is cancelled and the worker joined before the error leaves, so nothing
// of an exchange reaches the device after its mutex is let go. The repeat on a
// mismatching reply and the one recovery (reconnect, echo probe, resend) run on that
// worker inside the same hold, bounded by what remains of the limit.
//
// Above the exchange: the display and fingerprint-image transfers and the badge
// control commands, for test code that drives a device by hand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/hid_debug.h"
#include "platform/hid.h"

namespace talvenor::tools::hid_unit_test {

// One instruction table: the devices' channel's.
namespace INS = devices::INS;
namespace UNLOCK_LEVEL = devices::UNLOCK_LEVEL;

inline constexpr std::size_t SAM_REQUIRED_IMAGE_BUFFER_SIZE = devices::SAM_REQUIRED_IMAGE_BUFFER_SIZE;
inline constexpr std::string_view HID_UNIT_TEST_LOGGER = "talvenor_durer.hid_unit_test.hid_debug";

using DebugHidDevice = devices::DebugHidDevice;

// The transport's listing of the debug interfaces (each opened as it is reached).
devices::fido_hid_diag::DeviceListing list_devices(platform::hid::HidBackend& backend);

struct ConnectionOptions {
  std::chrono::milliseconds mutex_timeout{5000};
  std::chrono::milliseconds call_timeout{8000};
  std::chrono::milliseconds connect_pause{1000};
  std::chrono::milliseconds short_press_pause{200};
  std::chrono::milliseconds display_poll_pause{100};
  // Pauses and elapsed times; the real ones when null. Must outlive the connection.
  core::Sleeper* sleeper = nullptr;
  const core::Clock* clock = nullptr;
};

// 32 rows of 128 cells, top row first; '1' for a set pixel, ' ' otherwise.
using Canvas = std::vector<std::string>;

// Byte i, bit j lands in row 31 - (8 * (i % 4) + j), column 127 - i / 4.
// std::out_of_range for a buffer longer than 512 bytes.
Canvas buffer2canvas(std::string_view display_buffer);

// A display-text reply as text: strict UTF-8 (std::invalid_argument with the
// decoder's message otherwise), NUL characters stripped from both ends.
std::string decode_display_text(std::string_view reply);

class DebugConnection {
 public:
  // Connects at once (connect with the same filter and its default attempts).
  explicit DebugConnection(platform::hid::HidBackend& backend, std::optional<bool> debug_descriptors_only = std::nullopt,
                           ConnectionOptions options = {});
  ~DebugConnection();
  DebugConnection(const DebugConnection&) = delete;
  DebugConnection& operator=(const DebugConnection&) = delete;

  // Lists the interfaces, keeps the first (closing the rest and the one it replaces)
  // and probes it with an echo, up to `retry` times; each failure is printed and
  // followed by a pause. Gives up without an error.
  void connect(std::optional<bool> debug_descriptors_only = std::nullopt, int retry = 10);

  // "DebugConnection(b'/dev/hidraw3')", else "DebugConnection-True", else by identity.
  std::string to_string();

  // Unguarded: one request report (ins, data, zeros to the output size; longer data
  // are not cut). std::out_of_range for ins outside 0..255, before anything is written.
  void send(int ins, std::optional<std::string_view> data = std::nullopt);
  // Writes through the device; after an OsError reconnects and writes once more.
  void write_packet(std::string_view packet);
  // The next input report, waiting without end.
  std::string read_packet();
  // One exchange without the mutex and the limit: the reply, repeated while byte 0
  // mismatches and retries remain, with one recovery after an OsError.
  std::optional<std::string> call(int ins, std::optional<std::string_view> data = std::nullopt,
                                  bool wait_for_response = true, int retries = 3);
  // `call` under the device mutex and the limit. Errors: TimeoutError "Timeout waiting
  // for mutex: <name>" (nothing written), "HID communication timeout after 8 seconds";
  // std::runtime_error without a device, before the mutex.
  std::optional<std::string> safe_call(int ins, std::optional<std::string_view> data = std::nullopt,
                                       bool wait_for_response = true, int retries = 3);

  // ---- display and fingerprint image
  std::string read_display_buffer();
  std::string read_display_text();
  // Polls the display text until it contains `text` (true) or `timeout` seconds pass (false).
  bool wait_for_display_text(std::string_view text, std::optional<double> timeout = std::nullopt);
  void log_display_png();
  std::string read_fpimage_buffer();
  void write_fpimage_buffer(std::string_view fpimage_buffer);

  // ---- badge control
  std::string echo();
  std::string navigation_up();
  std::string navigation_down();
  std::string navigation_left();
  std::string navigation_right();
  std::string double_tap();
  std::string finger_scan_start();
  std::string button_pressed();
  std::string button_released();
  // Byte 1 of the GET_INFO reply.
  int get_number_of_fingerprints();
  std::string unlock(int level = UNLOCK_LEVEL::FULL_MENU);
  std::string lock(int level = UNLOCK_LEVEL::HOME_SCREEN);
  std::string cancel_user_presence();
  std::string cancel_user_verification();
  void enter_bootloader();
  void nvic_reset();
  std::string factory_reset();
  // The reply from byte 2; std::invalid_argument when byte 0 is neither 100 nor 0.
  std::string get_ctap_info(int version = 1);
  std::string get_settings(int version = 1);
  std::string set_settings(std::string_view settings, int version = 1);
  std::string set_computer_name(std::string_view computer_name);
  void lock_and_cancel_uv_up();
  void short_press();

  const std::optional<std::string>& device_path() const noexcept { return device_path_; }
  std::optional<bool> debug_descriptors_only() const noexcept { return debug_descriptors_only_; }
  std::shared_ptr<DebugHidDevice> hid_device() const;

  // One guarded exchange's bounds: its deadline and stop request.
  struct Hold {
    platform::hid::Deadline deadline;
    std::stop_token stop;
    mutable bool reconnecting = false;  // a reconnect's probe is running
  };

 private:
  void connect_in(const Hold* hold, std::optional<bool> debug_descriptors_only, int retry);
  void send_in(const Hold* hold, int ins, std::string_view data);
  void write_in(const Hold* hold, std::string_view packet);
  std::string read_in(const Hold* hold);
  std::optional<std::string> call_in(const Hold* hold, int ins, std::string_view data, bool wait_for_response,
                                     int retries);
  std::optional<std::string> reply_checked(const Hold* hold, int ins, std::string_view data, bool wait_for_response,
                                           int retries, std::string reply);
  void pause(const Hold* hold, std::chrono::milliseconds d);
  std::string exchange(int ins, std::optional<std::string_view> data = std::nullopt);
  core::Sleeper& sleeper() const;
  const core::Clock& clock() const;
  double elapsed_since(core::Clock::MonoTime start) const;

  platform::hid::HidBackend& backend_;
  ConnectionOptions options_;
  std::optional<std::string> device_path_;
  std::optional<bool> debug_descriptors_only_;
  mutable std::mutex device_mu_;  // guards hid_device_ (the worker replaces it within a hold)
  std::shared_ptr<DebugHidDevice> hid_device_;
};

namespace hid_unit_test_detail {
// Log lines under HID_UNIT_TEST_LOGGER, in hid_unit_test_debug_log.cpp (fuzz targets stub them).
void log_debug(const std::string& message);
}  // namespace hid_unit_test_detail

}  // namespace talvenor::tools::hid_unit_test
