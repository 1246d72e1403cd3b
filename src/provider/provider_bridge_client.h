// Client of the legacy bridge service (the earlier product generation's
// TalvenorBridge, serving the pipe "\\.\pipe\TalvenorBridge"): badge status
// polls, the badge's vault users, and password sign-ins for a vault user.
//
// Messages both ways: a 10-byte little-endian header (type u16, sequence
// u32, payload length u32) and the payload; a whole message fits 8192 bytes.
// Sequence numbers come from one process-wide counter; a reply carries its
// request's number, 0 when unsolicited.
//
// Linux: the pipe is the pipe layer's socket <pipe folder>/TalvenorBridge;
// WaitNamedPipe is the pipe layer's connect, retried within the time-out.
// Only a server running as root (SO_PEERCRED uid 0) is accepted: SIDs and
// passwords come from it.
//
// Threads: one mutex per client is held over each whole exchange (connect,
// request and reply, or a whole Authenticate), so the poll thread never takes
// a sign-in's reply nor closes the pipe under a read; a poll that finds the
// client busy skips (BadgePoll::Busy).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider/cp_log.h"
#include "provider/secure_buffer.h"

namespace talvenor::platform::pipe {
class Connection;
}

namespace talvenor::provider {

inline constexpr std::string_view BRIDGE_PIPE_NAME = "\\\\.\\pipe\\TalvenorBridge";
inline constexpr std::size_t BRIDGE_HEADER_BYTES = 10;
// The message buffer: header and payload together never exceed it.
inline constexpr std::size_t BRIDGE_MESSAGE_MAX_BYTES = 8192;
inline constexpr std::uint32_t BRIDGE_PAYLOAD_MAX_BYTES = 8192;

inline constexpr std::uint16_t BRIDGE_MSG_STATUS = 1;
inline constexpr std::uint16_t BRIDGE_MSG_STATUS_REPLY = 0x8001;
inline constexpr std::uint16_t BRIDGE_MSG_LIST_USERS = 2;
inline constexpr std::uint16_t BRIDGE_MSG_LIST_USERS_REPLY = 0x8002;
inline constexpr std::uint16_t BRIDGE_MSG_AUTHENTICATE = 16;
inline constexpr std::uint16_t BRIDGE_MSG_AUTH_PROGRESS = 0x8010;
inline constexpr std::uint16_t BRIDGE_MSG_AUTH_RESULT = 0x8011;
inline constexpr std::uint16_t BRIDGE_MSG_AUTH_ERROR = 0x801F;

inline constexpr std::size_t BRIDGE_STATUS_BYTES = 272;
inline constexpr std::size_t BRIDGE_SID_CHARS = 128;
inline constexpr std::size_t BRIDGE_USER_NAME_CHARS = 256;
inline constexpr std::size_t BRIDGE_USER_ENTRY_BYTES = 772;
inline constexpr std::size_t BRIDGE_AUTH_REQUEST_BYTES = 768;
inline constexpr std::size_t BRIDGE_MESSAGE_CHARS = 512;
inline constexpr std::size_t BRIDGE_PROGRESS_MIN_BYTES = 1028;
inline constexpr std::size_t BRIDGE_ERROR_MIN_BYTES = 1028;
inline constexpr std::size_t BRIDGE_RESULT_MIN_BYTES = 1544;
inline constexpr std::size_t BRIDGE_RESULT_FIELD_CHARS = 256;

inline constexpr std::u16string_view BRIDGE_CREDENTIAL_NAME = u"talvenor.local.login";
inline constexpr std::uint32_t BRIDGE_ENSURE_CONNECT_MS = 5000;
inline constexpr std::uint32_t BRIDGE_REQUEST_TIMEOUT_MS = 2000;
// Longest single read inside Authenticate.
inline constexpr std::uint32_t BRIDGE_AUTH_READ_SLICE_MS = 2000;

using BridgeStatus = std::array<std::uint8_t, BRIDGE_STATUS_BYTES>;
// The status record's 32-bit value at `index` (0: badge connected).
std::uint32_t BridgeStatusValue(const BridgeStatus& status, std::size_t index);

// ---- Messages -----------------------------------------------------------------

struct BridgeHeader {
  std::uint16_t type = 0;
  std::uint32_t sequence = 0;
  std::uint32_t length = 0;  // payload bytes
};

struct BridgeMessage {
  BridgeHeader header;
  std::span<const std::uint8_t> payload;  // header.length bytes inside the received message
};

// The message in `bytes` when it is valid: at least 10 bytes, at most 8192,
// and a payload length of at most 8192 and at most what follows the header.
std::optional<BridgeMessage> DecodeBridgeMessage(std::span<const std::uint8_t> bytes);
// Header and payload, or nullopt when they would not fit the message buffer.
std::optional<std::vector<std::uint8_t>> BuildBridgeMessage(std::uint16_t type, std::uint32_t sequence,
                                                            std::span<const std::uint8_t> payload);

// A fixed field of `chars` UTF-16 characters at `offset`: the text up to its
// first null or the field's end (or the payload's end, whichever is first).
std::u16string ReadWideField(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t chars);

struct BridgeUser {
  std::u16string sid;
  std::u16string user_name;
  std::uint32_t value = 0;  // the service's own, passed through
  bool operator==(const BridgeUser&) const = default;
};

// A 0x8002 payload: the signed count and the entries that lie wholly inside
// the payload (none for a count of 0 or below). Fewer than 4 bytes: no
// entries and a count of -1.
std::vector<BridgeUser> DecodeUserList(std::span<const std::uint8_t> payload, std::int32_t* count = nullptr);

// The request of an authentication: SID (128 characters) and credential name
// (256 characters), each cut to its field and padded with zeros.
std::vector<std::uint8_t> BuildAuthRequest(std::u16string_view sid, std::u16string_view credential_name);

struct BridgeAuthResult {
  bool success = false;
  std::u16string domain;
  std::u16string user_name;
  SecretWide password;
  std::int32_t code = 0;
  std::u16string message;
  // Card-based results only; the password path leaves them empty.
  bool certificate = false;
  std::vector<std::uint8_t> certificate_data;
  std::vector<std::uint8_t> card_data;
};

// A 0x8011 payload: success with domain, user name and password (1544 bytes
// or more, non-zero flag); code 4 "Authentication failed" for a zero flag; a
// failed result without code or message when shorter.
BridgeAuthResult DecodeAuthResult(std::span<const std::uint8_t> payload);
// A 0x801F payload: the service's code and message (1028 bytes or more), else
// code 9 "Unknown error".
BridgeAuthResult DecodeAuthError(std::span<const std::uint8_t> payload);

struct BridgeProgress {
  std::int32_t code = 0;
  std::u16string message;
};
// A 0x8010 payload of 1028 bytes or more.
std::optional<BridgeProgress> DecodeProgress(std::span<const std::uint8_t> payload);

// Result texts of the client itself.
inline constexpr std::u16string_view BRIDGE_TEXT_NOT_AVAILABLE = u"Bridge Service not available";
inline constexpr std::u16string_view BRIDGE_TEXT_SEND_FAILED = u"Failed to send auth request to Bridge Service";
inline constexpr std::u16string_view BRIDGE_TEXT_TIMED_OUT = u"Authentication timed out";
inline constexpr std::u16string_view BRIDGE_TEXT_FAILED = u"Authentication failed";
inline constexpr std::u16string_view BRIDGE_TEXT_UNKNOWN = u"Unknown error";

// The next number of the process-wide sequence (the first is 1).
std::uint32_t NextBridgeSequence();

// ---- The client -------------------------------------------------------------------

enum class BadgePoll {
  NotConnected,  // no status, or a status without a badge; the pipe was closed
  Connected,     // a status whose first value is non-zero
  Busy,          // another exchange holds the client: nothing was done
};

class ProviderBridgeClient {
 public:
  // `socket`: empty for <pipe folder>/TalvenorBridge, resolved at each
  // connect. `server_uid`: the one account a server may run as (root; tests
  // pass their own).
  explicit ProviderBridgeClient(std::filesystem::path socket = {}, uid_t server_uid = 0);
  ~ProviderBridgeClient();
  ProviderBridgeClient(const ProviderBridgeClient&) = delete;
  ProviderBridgeClient& operator=(const ProviderBridgeClient&) = delete;

  // True at once when connected. Otherwise waits up to `timeout_ms` for the
  // pipe (failures go folded to talvenor_pipe.log) and opens it; a server of
  // another account counts as a failed open.
  bool Connect(std::uint32_t timeout_ms);
  bool IsConnected() const { return connected_.load(); }
  // Waits for a running exchange to end, then closes.
  void Close();
  // Connected, else Connect(5000).
  bool EnsureConnected();

  // One request and its reply: writes the message whole, then reads until a
  // reply with the request's sequence number (or 0) arrives within
  // `timeout_ms`, skipping replies to other requests. The payload is copied
  // into `reply` (at most `capacity` bytes). False on any failure, a
  // malformed or over-long reply included.
  bool Transact(std::uint16_t type, std::span<const std::uint8_t> payload, BridgeHeader* reply_header,
                std::uint8_t* reply, std::size_t capacity, std::size_t* reply_length, std::uint32_t timeout_ms);

  // A status request (2000 ms): a 0x8001 reply with 272 bytes or more.
  bool GetStatus(BridgeStatus& status);
  // The vault users (EnsureConnected, or Connect(timeout_ms)); empty on any
  // failure.
  std::vector<BridgeUser> ListUsers();
  std::vector<BridgeUser> ListUsersTimeout(std::uint32_t timeout_ms);
  // Connects if needed and asks the status. Not connected (or failed): the
  // pipe is closed. Busy: another exchange runs, nothing is touched.
  BadgePoll PollBadge(std::uint32_t connect_timeout_ms, BridgeStatus& status);

  using ProgressCallback = std::function<void(std::int32_t code, const std::u16string& message)>;
  // Asks the service to sign `user_sid` in and waits up to `timeout_ms` for
  // the result. `progress` runs on this thread while the client is held: it
  // must not call the client.
  BridgeAuthResult Authenticate(std::u16string_view user_sid, std::u16string_view credential_name,
                                std::uint32_t timeout_ms, const ProgressCallback& progress = {});

  // The sequence number of the last request.
  std::uint32_t LastSequence() const { return last_sequence_.load(); }

 private:
  friend struct ProviderBridgeClientProbe;  // the tests' look at the receive buffer
  enum class Read { Message, Nothing, TooLong, Broken };
  bool connect_locked(std::uint32_t timeout_ms);
  void close_locked() noexcept;
  bool send_locked(std::uint16_t type, std::span<const std::uint8_t> payload, std::uint32_t* sequence);
  Read read_locked(std::uint64_t timeout_ms, std::size_t* size);
  bool transact_locked(std::uint16_t type, std::span<const std::uint8_t> payload, BridgeHeader* reply_header,
                       std::uint8_t* reply, std::size_t capacity, std::size_t* reply_length,
                       std::uint32_t timeout_ms);
  bool get_status_locked(BridgeStatus& status);
  std::vector<BridgeUser> list_users_locked();

  const std::filesystem::path socket_;
  const uid_t server_uid_;
  std::mutex exchange_mu_;  // held over each whole exchange; guards conn_ and buffer_
  std::unique_ptr<platform::pipe::Connection> conn_;
  std::vector<std::uint8_t> buffer_;
  std::atomic<bool> connected_{false};
  std::atomic<std::uint32_t> last_sequence_{0};
  CpRepeatFold fold_;  // talvenor_pipe.log
};

// The provider's one client, made closed with the library and closed when it
// is unloaded.
ProviderBridgeClient& g_provider_bridge();

}  // namespace talvenor::provider
