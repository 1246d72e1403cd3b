#pragma once

// A bridge's debug interface on the virtual HID bus, speaking the v1 debug protocol:
// it answers each OUT report from a small state (settings in two layouts, device
// information, the advertisement ring, the display, the fingerprint image, two
// connection slots, card identity, crash record, reboots, the advertisement stream
// switch) and runs the big CBOR framing within the bridge's limits. Reports
// whose byte 0 is a v2 management instruction go to a virtual management bridge on
// the same device. Tests can push stream packets and v2 frames, make it answer stale,
// late (held until released) or never, and unplug it. Every open connection gets its
// own copy of each input report, as with hidraw.
//
//   platform::hid::VirtualHidBus bus;
//   HidDebugFake bridge(bus);
//   DebugConnection conn(bridge.open());
//   conn.echo();

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/protocol/hid_debug.h"
#include "devices/protocol/read_ble_adv.h"
#include "platform/hid_fake.h"

namespace talvenor::devices {

class VirtualBridge;

// Largest request and response the big CBOR numbering can carry.
inline constexpr std::size_t BIG_CBOR_MAX_REQUEST = BIG_CBOR_INIT_PAYLOAD + 256 * BIG_CBOR_CONT_PAYLOAD;
inline constexpr std::size_t BIG_CBOR_MAX_RESPONSE = BIG_CBOR_INIT_PAYLOAD + 255 * BIG_CBOR_CONT_PAYLOAD;

// Status bytes of the fake's big CBOR responses besides 0.
inline constexpr std::uint8_t FAKE_STATUS_UNKNOWN_SUBCMD = 1;
inline constexpr std::uint8_t FAKE_STATUS_TOO_LONG = 2;
inline constexpr std::uint8_t FAKE_STATUS_NO_REQUEST = 3;

struct HidDebugFakeOptions {
  std::size_t report_size = 64;  // input and output reports, unless one is given below
  // A bridge takes 64-byte output reports and may send larger input ones.
  std::optional<std::size_t> report_size_in;   // what the node sends
  std::optional<std::size_t> report_size_out;  // what the host writes
  std::uint16_t vid = 0x1915;
  std::uint16_t pid = 0x520B;
  std::string product_name{fido_hid::DEBUG_PRODUCT_NAME};
  std::string serial_number{fido_hid::DEBUG_SERIAL_NUMBER};
  bool v2_bridge = true;  // answer v2 frames through a virtual management bridge
  // The management bridge answers device information and settings from this state
  // too; off, it answers them as unknown operations.
  bool v2_records = true;
  // The advertisement ring keeps at most this many entries, dropping the oldest
  // (0: no bound), as a bridge's fixed ring does.
  std::size_t ring_capacity = 0;
};

// One ring entry: its 13-byte summary and the advertisement's AD structures.
struct FakeRingEntry {
  std::string summary;
  std::string payload;
};

enum class FakeReplyMode {
  normal,
  never,  // requests are taken and nothing is answered
  held,   // answers are kept until release_held()
};

class HidDebugFake {
 public:
  HidDebugFake(platform::hid::VirtualHidBus& bus, HidDebugFakeOptions options = {});
  ~HidDebugFake();
  HidDebugFake(const HidDebugFake&) = delete;
  HidDebugFake& operator=(const HidDebugFake&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::shared_ptr<platform::hid::VirtualHidDevice> device() const { return device_; }
  // The interface listed and opened on the bus; the caller owns (and closes) it.
  std::shared_ptr<DebugHidDevice> open() const;
  std::shared_ptr<VirtualBridge> v2_bridge() const { return v2_; }

  // ---- state
  // Layout 1 settings; a bridge with layout-2 settings answers a layout-2 request with them.
  void set_settings_v1(std::string bytes);
  void set_settings_v2(std::optional<std::string> bytes);
  std::string settings_v1() const;
  std::optional<std::string> settings_v2() const;
  // Device information: the CBOR map a CTAP_INFO_GET reply carries from byte 2.
  void set_device_info(std::string cbor);
  std::string computer_name() const;
  void add_ring_entry(FakeRingEntry entry);
  std::size_t ring_size() const;
  // On: a summaries READ is answered from the sequence number and count it names
  // (bytes 2-5 and 6 of the request). Off (the default): each READ goes on where
  // the last one stopped.
  void set_ring_reads_by_sequence(bool on);
  // Slot 1 or 2: the 30-byte slot record; empty string clears it.
  void set_slot(int slot, std::string record);
  struct ForceConnect {
    int addr_type = 0;
    std::string mac_le;  // six bytes as written
    int timeout_ms = 0;
  };
  std::optional<ForceConnect> force_connect() const;
  // A force connect with a non-zero time connects its badge into the first free
  // slot after this many further connection-info reads (0: at once); nullopt
  // (the default): never.
  void attach_on_force_connect(std::optional<int> after_conn_info_reads);
  // Force-connect requests and connection-info reads seen so far.
  int force_connect_count() const;
  int conn_info_reads() const;
  // nullopt: no card identity support.
  void set_card_identity(std::optional<std::uint8_t> epoch);
  std::optional<std::uint8_t> card_identity() const;
  void set_crash_record(std::string record);
  std::string crash_record() const;
  // On: key 12 (crash available) of the device information follows the crash
  // record, true while one is held, as a bridge with the crash-report feature
  // answers; a device information that is not a CBOR map is answered as set.
  void set_crash_flag_in_info(bool on);
  void set_fingerprints(int count);
  int lock_level() const;  // last LOCK/UNLOCK level, -1 before any
  int reboots() const;     // clean reboots, real crashes, bootloader entries and NVIC resets
  int bootloader_entries() const;  // the bootloader entries among them
  // Forces the status of the next big CBOR response (0 lets the fake decide).
  void fail_next_big_cbor(std::uint8_t status);

  // The 512-byte display buffer; GET_DISPLAY_BUFFER answers the instruction byte,
  // then the bytes from the piece offset.
  void set_display_buffer(std::string buffer);
  // GET_DISPLAY_TEXT answers 12 and these texts in turn; the last one repeats.
  void set_display_texts(std::vector<std::string> texts);
  // The fingerprint image store: GET_FPIMAGE_BUFFER reads it like the display
  // buffer; SET_FPIMAGE_BUFFER writes a piece and refuses (09 01, nothing kept)
  // one whose length runs past its end.
  void set_fp_image(std::string image);
  std::string fp_image() const;
  int fp_refusals() const;
  // Stream-off requests (116) answered so far.
  int stream_disables() const;

  // ---- behaviour
  void set_reply_mode(FakeReplyMode mode);
  // Pushes the answers held back so far (the late replies).
  void release_held();
  // The next `count` answers are each preceded by a reply to another instruction.
  void queue_stale(int count);
  // Before every later answer, `count` stream packets are pushed.
  void set_stream_before_reply(int count);
  // An advertisement stream packet: 0x75, then `payload`, zero-padded.
  void push_stream(std::string_view payload);
  // A stream packet (0x75, then `payload`) held until the stream is on (115
  // seen, 116 not since), then pushed before the next answer.
  void queue_stream(std::string_view payload);
  bool stream_on() const;
  // conn_handle of the slot a force connect fills (0x10 by default).
  void set_attach_conn_handle(std::uint16_t handle);
  // Any report as given, cut or zero-padded to the report size.
  void push_raw(std::string_view report);
  void unplug();

  // Every OUT report written, in order.
  std::vector<std::string> requests() const;
  void clear_requests();
  // Stream packets pushed so far.
  std::size_t streams_pushed() const;

  struct State;

 private:
  static void dispatch(State& state, std::span<const std::uint8_t> report);
  std::string pad(std::string report) const;
  std::size_t in_size() const noexcept { return options_.report_size_in.value_or(options_.report_size); }
  std::size_t out_size() const noexcept { return options_.report_size_out.value_or(options_.report_size); }

  HidDebugFakeOptions options_;
  std::shared_ptr<platform::hid::VirtualHidDevice> device_;
  std::string path_;
  platform::hid::VirtualHidBus& bus_;
  std::shared_ptr<VirtualBridge> v2_;
  std::shared_ptr<State> state_;
};

}  // namespace talvenor::devices
