#pragma once

// What stands behind a software badge: the applet vocabulary (status words,
// command codes, the sets the relay filters use), the relay filters and the
// management command rules, the three handler interfaces through which a badge
// reaches its applets, and the simulated applets, secure element, notifier and
// firmware authorisation that implement them.
//
// Refusals are answers (a status word, or a CTAP kind byte with its payload),
// not errors; only a malformed APDU raises, as `ApduError`. No lock: one caller
// per object (the badge's driver).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "badgelink/protocol/credential.h"

namespace talvenor::badgelink::applets {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using credential::Scope;

// A set of one-byte codes as a 256-bit mask.
class ByteSet {
 public:
  constexpr ByteSet(std::initializer_list<std::uint8_t> members) {
    for (std::uint8_t m : members) bits_[m / 64] |= std::uint64_t{1} << (m % 64);
  }
  // False for anything outside 0..255.
  constexpr bool contains(std::int64_t v) const noexcept {
    if (v < 0 || v > 0xFF) return false;
    return (bits_[static_cast<std::size_t>(v) / 64] >> (v % 64)) & 1U;
  }

 private:
  std::array<std::uint64_t, 4> bits_{};
};

// ISO 7816 status words.
inline constexpr std::uint16_t SW_OK = 0x9000;
inline constexpr std::uint16_t SW_WRONG_LENGTH = 0x6700;
inline constexpr std::uint16_t SW_SECURITY_NOT_SATISFIED = 0x6982;
inline constexpr std::uint16_t SW_AUTH_BLOCKED = 0x6983;
inline constexpr std::uint16_t SW_CONDITIONS_NOT_SATISFIED = 0x6985;
inline constexpr std::uint16_t SW_WRONG_DATA = 0x6A80;
inline constexpr std::uint16_t SW_FILE_NOT_FOUND = 0x6A82;
inline constexpr std::uint16_t SW_INS_NOT_SUPPORTED = 0x6D00;

// PIV relay filter: the AID prefix a SELECT must carry and the instructions a
// PC may relay.
inline constexpr std::array<std::uint8_t, 5> PIV_AID{0xA0, 0x00, 0x00, 0x03, 0x08};
inline constexpr ByteSet PIV_ALLOWED_INS{0x20, 0x24, 0x2C, 0x47, 0x87, 0xA4, 0xC0, 0xCA, 0xCB, 0xDB};

// Message kinds of the CTAP Bluetooth framing.
inline constexpr std::uint8_t CTAPBLE_PING = 0x81;
inline constexpr std::uint8_t CTAPBLE_KEEPALIVE = 0x82;
inline constexpr std::uint8_t CTAPBLE_MSG = 0x83;
inline constexpr std::uint8_t CTAPBLE_CANCEL = 0xBE;
inline constexpr std::uint8_t CTAPBLE_ERROR = 0xBF;
inline constexpr ByteSet RELAY_CTAPBLE_ALLOWED{CTAPBLE_PING, CTAPBLE_MSG, CTAPBLE_CANCEL};

inline constexpr std::uint8_t CTAP1_ERR_INVALID_COMMAND = 0x01;
inline constexpr ByteSet U2F_ALLOWED_INS{0x01, 0x02, 0x03};
inline constexpr ByteSet CTAP2_ALLOWED{0x01, 0x02, 0x04, 0x06, 0x07, 0x08, 0x09,
                                       0x0A, 0x0B, 0x0C, 0x0D, 0x40, 0x41};

// Vendor CTAP commands (management kind "vendor").
inline constexpr std::uint8_t VENDOR_SC1 = 0xC7;
inline constexpr std::uint8_t VENDOR_GET_PUK = 0xC8;
inline constexpr std::uint8_t VENDOR_INFO = 0xC9;
inline constexpr std::uint8_t VENDOR_CRASH = 0xCA;
inline constexpr std::uint8_t VENDOR_FW_UPDATE = 0xCB;

// Extension APDU instructions (management kind "ext").
inline constexpr std::uint8_t EXT_BACKUP = 0xA1;
inline constexpr std::uint8_t EXT_RESTORE = 0xA2;
inline constexpr std::uint8_t EXT_KEY_VALUE_READ = 0xB2;
inline constexpr std::uint8_t EXT_STORE_SETTINGS = 0xC1;
inline constexpr std::uint8_t EXT_LOAD_SETTINGS = 0xC2;
inline constexpr std::uint8_t EXT_CRASH = 0xCA;
inline constexpr std::uint8_t EXT_SET_TIME = 0xCC;
inline constexpr std::uint8_t EXT_AUDIO_FIRST = 0xE3;
inline constexpr std::uint8_t EXT_AUDIO_REWRAP = 0xE8;
inline constexpr std::uint8_t EXT_AUDIO_LAST = 0xEA;
inline constexpr std::uint8_t EXT_FW_UPDATE = 0xF1;
inline constexpr ByteSet OWNER_CONFIRMED_EXT{EXT_BACKUP, EXT_RESTORE};

// Firmware-update sub-commands.
inline constexpr std::uint8_t FW_INIT = 1;
inline constexpr std::uint8_t FW_WRITE = 2;
inline constexpr std::uint8_t FW_FINALIZE = 3;
inline constexpr std::uint8_t FW_STATUS = 4;
inline constexpr std::uint8_t FW_ABORT = 5;
inline constexpr std::uint8_t FW_APPLY = 6;
inline constexpr std::uint8_t FW_AUTHORIZE = 7;
inline constexpr ByteSet FW_PUSH_SUBCMDS{FW_INIT, FW_WRITE, FW_FINALIZE, FW_STATUS, FW_ABORT, FW_APPLY};
inline constexpr std::int64_t FW_AUTHORIZE_MAX = 86400;

// Crash-record sub-commands (P1).
inline constexpr std::uint8_t CTAP_CRASH_P1_READ = 1;
inline constexpr std::uint8_t CTAP_CRASH_P1_CLEAR = 2;
inline constexpr std::uint8_t CTAP_CRASH_P1_INJECT = 3;

// Settings tag -> width of its value, for the time-only settings check.
inline constexpr std::array<std::pair<std::uint8_t, std::size_t>, 2> SETTINGS_TV_SIZES_TIME{{{0x00, 5}, {0x14, 9}}};

// A malformed command APDU.
class ApduError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A command APDU split into header and data; `data` views the caller's bytes.
struct Apdu {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  ByteView data;
};

// A CTAP message or answer: kind (or vendor command) byte and payload.
using CtapReply = std::pair<std::uint8_t, Bytes>;

// The status word as two bytes, high first; std::overflow_error outside 0..0xFFFF.
std::array<std::uint8_t, 2> sw(std::int64_t word);
// `sw` appended to `out`.
void append_sw(Bytes& out, std::uint16_t word);

// Splits a short command APDU. Throws ApduError.
Apdu parse_apdu(ByteView apdu);

// Relay filters: nothing to let the command through, else the complete answer.
std::optional<std::uint16_t> check_apdu(ByteView apdu);
std::optional<CtapReply> check_ctap(std::int64_t cmd, ByteView payload);

// Scope a sender needs for a management command arriving in a session, or
// nothing when the command is never accepted there.
std::optional<Scope> management_rule(std::string_view kind, std::int64_t op, std::int64_t p1 = 0);
// A management command received in plain: nothing to let it pass, else the
// refusal's status word.
std::optional<std::uint16_t> plain_management(std::string_view kind, std::int64_t op, std::int64_t p1 = 0,
                                              ByteView data = {});
// True for a settings body (version 1) of nothing but time entries.
bool _time_only(ByteView data);

// Smart-card and CTAP traffic relayed by a PC, and the end of its session.
class RelayHandlers {
 public:
  virtual ~RelayHandlers() = default;
  virtual CtapReply on_ctap(std::int64_t cmd, ByteView payload) = 0;
  virtual Bytes on_apdu(ByteView apdu) = 0;
  virtual void reset() = 0;
};

// Extension APDUs and vendor CTAP commands of the management channel.
class ManagementHandlers {
 public:
  virtual ~ManagementHandlers() = default;
  virtual Bytes on_ext_apdu(ByteView apdu) = 0;
  virtual CtapReply on_vendor(std::int64_t cmd, ByteView payload) = 0;
};

// Find requests and messages to show on the badge.
class NotifyHandlers {
 public:
  virtual ~NotifyHandlers() = default;
  virtual bool find(std::int64_t seconds, std::int64_t flags) = 0;
  virtual bool show_message(std::int64_t msg_id, std::int64_t flags, ByteView text) = 0;
};

// One authorisation to apply a firmware image on a locked badge.
class FirmwareAuthorization {
 public:
  std::optional<Bytes> sha256;
  std::int64_t until = 0;

  // 0 when taken, else the refusal's status word; a refusal keeps what is held.
  std::uint16_t authorize(bool claimed, ByteView data, std::int64_t now);
  bool armed(std::int64_t now) const;
  // 0 when `subcmd` may run; an apply with the authorised digest uses it up.
  std::uint16_t gate(bool locked, std::int64_t subcmd, std::optional<ByteView> staged, std::int64_t now);
  void clear();
};

// Records find requests and messages; refuses all of them while `fail` is set.
class SimulatedNotifier final : public NotifyHandlers {
 public:
  struct Message {
    std::int64_t msg_id;
    std::int64_t flags;
    Bytes text;
    bool operator==(const Message&) const = default;
  };

  explicit SimulatedNotifier(bool fail_all = false) : fail(fail_all) {}

  bool find(std::int64_t seconds, std::int64_t flags) override;
  bool show_message(std::int64_t msg_id, std::int64_t flags, ByteView text) override;

  // May be changed at any time; read at each call.
  std::atomic<bool> fail;
  std::vector<std::pair<std::int64_t, std::int64_t>> finds;
  std::vector<Message> messages;
};

// True for the empty PIN: exactly eight 0xFF bytes.
bool _is_empty_pin(ByteView data);

// A minimal PIV-style secure element with fixed answers.
class SimSecureElement {
 public:
  explicit SimSecureElement(Bytes reference_pin, std::int64_t retry_limit = 3);

  void power_cycle();
  // The response: answer data then the status word. Throws ApduError.
  Bytes apdu(ByteView command);
  // The bare status word of a VERIFY with this PIN field.
  Bytes _verify(ByteView data);

  Bytes pin;
  std::int64_t max_tries;
  std::int64_t tries;
  bool selected = false;
  bool verified = false;
};

// The arguments of SimulatedApplets after the PIN, given by name.
struct SimulatedAppletsOptions {
  std::function<std::int64_t()> clock;  // none: the system wall clock in whole seconds
  std::int64_t uv_timeout = 30;
  bool session_bound_pin = true;
  std::int64_t max_tries = 3;
};

// The simulated applets of a software badge.
class SimulatedApplets final : public RelayHandlers, public ManagementHandlers {
 public:
  using Clock = std::function<std::int64_t()>;
  using Options = SimulatedAppletsOptions;

  static constexpr std::int64_t UNLOCK_TIME = 1209600;

  // std::invalid_argument for a PIN with a character outside ASCII or of more
  // than 8 characters.
  explicit SimulatedApplets(std::string_view pin = "473915", Options options = {});

  CtapReply on_ctap(std::int64_t cmd, ByteView payload) override;
  // Throws ApduError for a malformed APDU.
  Bytes on_apdu(ByteView apdu) override;
  void reset() override;
  Bytes on_ext_apdu(ByteView apdu) override;
  CtapReply on_vendor(std::int64_t cmd, ByteView payload) override;

  void user_verify();
  bool uv_cached() const;
  void se_wake_reset();

  SimSecureElement se;
  Clock _clock;
  std::int64_t _uv_timeout;
  bool session_bound_pin;
  std::optional<std::int64_t> _uv_at;
  std::int64_t piv_unlocked_until = 0;
  bool needs_user_verification = false;
  Bytes settings;
  Bytes security_policy;
  FirmwareAuthorization fw_auth;
  Bytes crash_record{0x00};
};

}  // namespace talvenor::badgelink::applets
