// Smart cards: our layer for the PC/SC (WinSCard) interface.
//
// Linux implementation: pcsc-lite. Reader names are UTF-8. Status codes keep
// their Windows values (pcsc-lite uses the same numbers in a 64-bit LONG; the
// layer masks them to 32 bits). The reader-state record is our own: the layer
// copies it in and out of pcsc-lite's SCARD_READERSTATE.
//
// Windows' SCardAccessStartedEvent has no pcsc-lite counterpart: wait_for_service
// watches for pcscd's socket to appear instead.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform {
class DeviceTree;
}

namespace talvenor::platform::smartcard {

using Status = std::uint32_t;  // a status code taken as an unsigned 32-bit number
using Context = std::uint64_t;  // 0: no context
using CardHandle = std::uint64_t;

inline constexpr Status SCARD_S_SUCCESS = 0;
inline constexpr Status SCARD_E_CANCELLED = 0x80100002u;
inline constexpr Status SCARD_E_INVALID_HANDLE = 0x80100003u;
inline constexpr Status SCARD_E_INVALID_PARAMETER = 0x80100004u;
inline constexpr Status SCARD_E_UNKNOWN_READER = 0x80100009u;
inline constexpr Status SCARD_E_TIMEOUT = 0x8010000Au;
inline constexpr Status SCARD_E_SHARING_VIOLATION = 0x8010000Bu;
inline constexpr Status SCARD_E_NO_SMARTCARD = 0x8010000Cu;
inline constexpr Status SCARD_E_SYSTEM_CANCELLED = 0x80100012u;
inline constexpr Status SCARD_E_NOT_TRANSACTED = 0x80100016u;
inline constexpr Status SCARD_E_PROTO_MISMATCH = 0x8010000Fu;
inline constexpr Status SCARD_E_NO_SERVICE = 0x8010001Du;
inline constexpr Status SCARD_E_SERVICE_STOPPED = 0x8010001Eu;
inline constexpr Status SCARD_E_UNSUPPORTED_FEATURE = 0x80100022u;
inline constexpr Status SCARD_E_NO_READERS_AVAILABLE = 0x8010002Eu;
inline constexpr Status SCARD_W_REMOVED_CARD = 0x80100069u;

inline constexpr std::uint32_t SCARD_SCOPE_SYSTEM = 2;
inline constexpr std::uint32_t SCARD_STATE_UNAWARE = 0x0000;
inline constexpr std::uint32_t SCARD_STATE_IGNORE = 0x0001;
inline constexpr std::uint32_t SCARD_STATE_CHANGED = 0x0002;
inline constexpr std::uint32_t SCARD_STATE_UNKNOWN = 0x0004;
inline constexpr std::uint32_t SCARD_STATE_UNAVAILABLE = 0x0008;
inline constexpr std::uint32_t SCARD_STATE_EMPTY = 0x0010;
inline constexpr std::uint32_t SCARD_STATE_PRESENT = 0x0020;
inline constexpr std::uint32_t INFINITE_TIMEOUT = 0xFFFFFFFFu;

inline constexpr std::uint32_t SCARD_SHARE_EXCLUSIVE = 1;
inline constexpr std::uint32_t SCARD_SHARE_SHARED = 2;
inline constexpr std::uint32_t SCARD_SHARE_DIRECT = 3;
inline constexpr std::uint32_t SCARD_LEAVE_CARD = 0;
inline constexpr std::uint32_t SCARD_RESET_CARD = 1;
inline constexpr std::uint32_t SCARD_UNPOWER_CARD = 2;
inline constexpr Status SCARD_W_RESET_CARD = 0x80100068u;
// Reader attribute: 0x0020BBDD for a USB reader on bus BB at address DD.
inline constexpr std::uint32_t SCARD_ATTR_CHANNEL_ID = 0x00020110u;

// The Plug and Play pseudo-reader; the high 16 bits of its current state carry
// the number of readers the caller knows of.
inline constexpr std::string_view PNP_READER = "\\\\?PnP?\\Notification";

// Longest ATR a reader reports (pcsc-lite's MAX_ATR_SIZE).
inline constexpr std::size_t MAX_ATR_SIZE = 33;

// Where pcscd listens; wait_for_service watches for it.
inline constexpr std::string_view PCSCD_SOCKET = "/run/pcscd/pcscd.comm";
// Longest wait_for_service waits before it returns anyway.
inline constexpr std::chrono::milliseconds SERVICE_WAIT_LIMIT{1000};

enum class Protocol : std::uint32_t { T0 = 1, T1 = 2 };

// One entry of a status-change query: the caller sets `reader` and
// `current_state`; the query sets `event_state` and the ATR.
struct ReaderState {
  std::string reader;
  std::uint32_t current_state = SCARD_STATE_UNAWARE;
  std::uint32_t event_state = 0;
  std::uint32_t atr_length = 0;
  std::array<std::uint8_t, MAX_ATR_SIZE> atr{};
};

class SmartCardApi {
 public:
  virtual ~SmartCardApi() = default;
  virtual Status establish_context(std::uint32_t scope, Context& out) = 0;
  virtual Status release_context(Context ctx) = 0;
  // Ends a get_status_change wait on `ctx` with SCARD_E_CANCELLED.
  virtual Status cancel(Context ctx) = 0;
  // Reader names in the service's order. SCARD_E_NO_READERS_AVAILABLE when
  // there is none.
  virtual Status list_readers(Context ctx, std::vector<std::string>& out) = 0;
  virtual Status get_status_change(Context ctx, std::uint32_t timeout_ms, std::span<ReaderState> states) = 0;
  // Returns when the service is there, when `stop_fd` (an eventfd or any
  // descriptor) becomes readable, or after SERVICE_WAIT_LIMIT.
  virtual void wait_for_service(int stop_fd) = 0;
  // Upper-case USB serial of the device that carries `reader`; none off USB or
  // when it cannot be found. Never throws.
  virtual std::optional<std::string> reader_parent_serial(Context ctx, const std::string& reader) = 0;
  // The Windows-form instance id of the CCID interface (bInterfaceClass 0x0B) of
  // the USB device that carries `reader`
  // ("USB\VID_1915&PID_520B&MI_01\1-3:1.1"); none off USB or when it cannot be
  // found. Never throws.
  virtual std::optional<std::string> reader_instance_id(Context ctx, const std::string& reader) = 0;

  // Card access (shared or direct).
  virtual Status connect(Context ctx, const std::string& reader, std::uint32_t share_mode,
                         std::uint32_t preferred_protocols, CardHandle& card, std::uint32_t& active_protocol) = 0;
  virtual Status transmit(CardHandle card, Protocol protocol, std::span<const std::uint8_t> command,
                          std::vector<std::uint8_t>& response) = 0;
  // The ATR of a connected card (SCardStatus).
  virtual Status status(CardHandle card, std::vector<std::uint8_t>& atr) = 0;
  virtual Status disconnect(CardHandle card, std::uint32_t disposition) = 0;
  // Re-establishes a connection on the same handle (SCardReconnect), with a
  // warm reset (SCARD_RESET_CARD) or a power cycle (SCARD_UNPOWER_CARD).
  virtual Status reconnect(CardHandle card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                           std::uint32_t initialization, std::uint32_t& active_protocol) = 0;
  // Exclusive use of a connected card across several commands.
  virtual Status begin_transaction(CardHandle card) = 0;
  virtual Status end_transaction(CardHandle card, std::uint32_t disposition) = 0;
};

// The pcsc-lite implementation (process-wide; pcsc-lite itself is thread-safe).
SmartCardApi& system_smartcard();

// ---- Pure helpers (exposed for tests) ---------------------------------------

// Status codes that mean "no readers to list": no service, service stopped,
// no readers.
bool is_no_readers(Status s);
// "0x8010001D".
std::string status_text(Status s);
// Splits a NUL-separated multi-string; empty pieces are dropped.
std::vector<std::string> split_multi_string(std::string_view multi);
// The USB serial of the device at the bus and address a channel id names
// (0x0020BBDD), found under `usb_devices` (/sys/bus/usb/devices), upper-cased;
// none for another channel kind or when no such device has a serial.
std::optional<std::string> serial_from_channel_id(std::uint32_t channel_id,
                                                  const std::filesystem::path& usb_devices);
// The instance id of the CCID interface (class 0x0B) of the USB device at the bus
// and address a channel id names, found in `tree`; none for another channel kind,
// no such device, or a device without that interface.
std::optional<std::string> ccid_instance_id_from_channel_id(std::uint32_t channel_id, DeviceTree& tree);

}  // namespace talvenor::platform::smartcard
