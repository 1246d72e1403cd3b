#pragma once

// The CTAP device interface and the small CTAP2 client on top of it.
//
// A CtapDevice carries CTAPHID messages to one authenticator (the two HID
// transports implement it). Ctap2 sends one CTAP2 command in a CTAPHID CBOR
// message: the command byte, then the body encoded as canonical CBOR; the
// answer's first byte is the CTAP status.
//
//   devices::Ctap2 ctap(device);                       // CtapError unless CBOR-capable
//   std::optional<cbor::Value> info = ctap.send_cbor(0x04);
//
// Byte strings travel in std::string, as in core/bytes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include <vector>

#include "core/cbor.h"
#include "devices/protocol/commands.h"
#include "devices/protocol/ctap2_replies.h"

namespace talvenor::devices {

namespace fido_hid {
struct HidDescriptor;
}

// CTAP status codes this layer names.
inline constexpr std::uint8_t CTAP_ERR_SUCCESS = 0x00;
inline constexpr std::uint8_t CTAP_ERR_INVALID_COMMAND = 0x01;

// An authenticator's refusal, or a transport fault reported as a CTAP status.
class CtapError : public std::runtime_error {
 public:
  explicit CtapError(std::uint8_t code);
  std::uint8_t code() const noexcept { return code_; }

 private:
  std::uint8_t code_;
};

// The name of a CTAP status ("INVALID_COMMAND"), or "0x%02X" when it has none.
std::string ctap_status_name(std::uint8_t code);
// "0x2E - NO_CREDENTIALS", or "0x%02X - UNKNOWN" for a status without a name.
std::string ctap_status_display(std::uint8_t code);

// Keepalive statuses with a name. The callback gets the raw byte: a value
// outside these two arrives as the plain number.
enum class KeepaliveStatus : std::uint8_t { PROCESSING = 1, UPNEEDED = 2 };
std::optional<KeepaliveStatus> keepalive_status(std::uint8_t status) noexcept;
using OnKeepalive = std::function<void(std::uint8_t status)>;

// A flag one thread sets to cancel another thread's exchange.
class CancelEvent {
 public:
  void set() noexcept { set_.store(true); }
  void clear() noexcept { set_.store(false); }
  bool is_set() const noexcept { return set_.load(); }

 private:
  std::atomic<bool> set_{false};
};

// Limits of one exchange beyond the interface's own arguments.
struct CallLimits {
  // The lock wait and every read count against it; TimeoutError when reached.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A stop request while receiving sends one cancel packet and fails the call.
  std::stop_token stop;
};

class CtapDevice {
 public:
  virtual ~CtapDevice() = default;
  // Sends one CTAPHID message (`cmd` without the init bit) and returns the
  // answer's payload.
  virtual std::string call(std::uint8_t cmd, std::string_view data = {},
                           const CancelEvent* event = nullptr,
                           const OnKeepalive& on_keepalive = {}, const CallLimits& limits = {}) = 0;
  virtual void close() = 0;
  virtual const fido_hid::HidDescriptor& descriptor() const = 0;
  // CTAPHID capability flags of the INIT answer; nullopt for an interface
  // that made no handshake.
  virtual std::optional<std::uint8_t> capability_flags() const noexcept = 0;
};

// CTAPHID command code of a CTAP2 message, and the capability flag that says a
// device takes it.
inline constexpr std::uint8_t CTAPHID_CBOR = 0x10;
inline constexpr std::uint8_t CAPABILITY_CBOR_FLAG = 0x04;

// plain: answers are decoded as they come. checked: the client makes one
// authenticatorGetInfo at construction and keeps its answer, and refuses every
// answer that is not canonical CBOR (DecodeError of kind not_canonical).
enum class Ctap2Mode { plain, checked };

// One authenticatorGetAssertion / authenticatorGetNextAssertion reply.
struct AssertionResponse {
  std::optional<core::cbor::Value> credential;  // 0x01, as it arrived (may be null)
  AuthenticatorData auth_data;                  // 0x02, parsed; its raw bytes kept
  std::string signature;                        // 0x03
  std::optional<core::cbor::Value> user;        // 0x04
  std::optional<std::int64_t> number_of_credentials;  // 0x05
  core::cbor::Map data;                         // the whole reply map
};

// One authenticatorMakeCredential reply.
struct MakeCredentialResponse {
  std::string fmt;              // 0x01
  AuthenticatorData auth_data;  // 0x02, parsed; its raw bytes kept
  core::cbor::Value att_stmt;   // 0x03
  core::cbor::Map data;         // the whole reply map
  std::string raw;              // the attestation object: the bytes after the status byte
};

// The optional members of a makeCredential request.
struct MakeCredentialExtras {
  std::optional<core::cbor::Array> exclude_list;
  std::optional<core::cbor::Value> extensions;
  std::optional<core::cbor::Map> options;
  std::optional<std::string> pin_uv_auth_param;
  std::optional<int> pin_uv_auth_protocol;
  const CancelEvent* event = nullptr;
  OnKeepalive on_keepalive;
};

// std::invalid_argument for a reply that is not a map or lacks fmt, authData
// or attStmt of their kinds; authenticator data errors pass.
MakeCredentialResponse parse_make_credential_response(std::string raw);

// std::invalid_argument for a reply that is not a map or lacks authData or
// signature as byte strings; authenticator data errors pass.
AssertionResponse parse_assertion_response(const core::cbor::Value& reply);

// The most credentials get_assertions reads from one device.
inline constexpr std::int64_t MAX_ASSERTION_CREDENTIALS = 256;

// The CTAP2 client of one device. The device must outlive it.
class Ctap2 {
 public:
  // Refuses a device without the CBOR capability (std::invalid_argument
  // "Device does not support CTAP2."); a checked client's getInfo errors pass.
  explicit Ctap2(CtapDevice& device, Ctap2Mode mode = Ctap2Mode::plain);

  // One CTAP2 command: `cmd`, then `body` as canonical CBOR when given.
  // A non-zero status raises CtapError; a status byte alone gives nullopt;
  // anything after it is decoded as one CBOR value (cbor::DecodeError otherwise).
  std::optional<core::cbor::Value> send_cbor(std::uint8_t cmd,
                                             const std::optional<core::cbor::Value>& body = std::nullopt,
                                             const CancelEvent* event = nullptr,
                                             const OnKeepalive& on_keepalive = {},
                                             const CallLimits& limits = {});
  // The same exchange, answering the exact bytes after the status byte.
  std::string send_raw(std::uint8_t cmd, const std::optional<core::cbor::Value>& body = std::nullopt,
                       const CancelEvent* event = nullptr, const OnKeepalive& on_keepalive = {},
                       const CallLimits& limits = {});

  CtapDevice& device() noexcept { return device_; }
  Ctap2Mode mode() const noexcept { return mode_; }
  // A checked client's getInfo answer (nullopt for a status byte alone, and
  // always for a plain client).
  const std::optional<core::cbor::Value>& info_value() const noexcept { return info_; }
  // The checked record of the kept getInfo answer (parsed on first use; a
  // plain client sends getInfo then). std::invalid_argument when refused.
  const Info& info();

  // authenticatorGetAssertion: rpId, clientDataHash, allowList (an empty array
  // when there is none), extensions (left out when absent), options (an empty
  // map when it has no member).
  AssertionResponse get_assertion(const std::string& rp_id, const std::string& client_data_hash,
                                  const core::cbor::Array& allow_list = {},
                                  const std::optional<core::cbor::Value>& extensions = std::nullopt,
                                  const core::cbor::Map& options = {}, const CancelEvent* event = nullptr,
                                  const OnKeepalive& on_keepalive = {});
  // authenticatorGetNextAssertion.
  AssertionResponse get_next_assertion();
  // authenticatorMakeCredential: clientDataHash, rp, user, pubKeyCredParams,
  // then excludeList, extensions, options, pinUvAuthParam and
  // pinUvAuthProtocol, each left out when absent.
  MakeCredentialResponse make_credential(const std::string& client_data_hash, const core::cbor::Map& rp,
                                         const core::cbor::Map& user, const core::cbor::Value& key_params,
                                         const MakeCredentialExtras& extras = {});
  // The first reply, then numberOfCredentials - 1 more; std::invalid_argument
  // when the device claims more than MAX_ASSERTION_CREDENTIALS.
  std::vector<AssertionResponse> get_assertions(const std::string& rp_id, const std::string& client_data_hash,
                                                const core::cbor::Array& allow_list = {},
                                                const std::optional<core::cbor::Value>& extensions = std::nullopt,
                                                const core::cbor::Map& options = {},
                                                const CancelEvent* event = nullptr,
                                                const OnKeepalive& on_keepalive = {});

 private:
  CtapDevice& device_;
  Ctap2Mode mode_;
  std::optional<core::cbor::Value> info_;
  std::optional<Info> info_record_;
};

// Decodes one CTAP2 answer body and refuses it unless re-encoding the value
// canonically gives back the same bytes (DecodeError of kind not_canonical);
// the decoder's own errors pass unchanged.
core::cbor::Value decode_canonical_answer(std::string_view body);

}  // namespace talvenor::devices
