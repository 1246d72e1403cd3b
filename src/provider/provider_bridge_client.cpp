#include "provider/provider_bridge_client.h"

#include <algorithm>
#include <cstring>

#include "platform/com.h"
#include "platform/pipe.h"

namespace talvenor::provider {

namespace pipe = platform::pipe;

namespace {

std::atomic<std::uint32_t> g_sequence{0};

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes `text` into a zero-filled field of `chars` characters at `offset`.
void write_wide_field(std::vector<std::uint8_t>& out, std::size_t offset, std::size_t chars,
                      std::u16string_view text) {
  const std::size_t n = std::min(text.size(), chars);
  for (std::size_t i = 0; i < n; ++i) put_le16(out.data() + offset + 2 * i, static_cast<std::uint16_t>(text[i]));
}


std::string pipe_log_path() {
  char path[CP_LOG_PATH_BYTES];
  CpLogPath(path, sizeof path, CP_PIPE_LOG_FILE_NAME);
  return path;
}

// Wipes the receive buffer when it goes, whatever the read said: a reply may
// carry a password, and an over-long one fills the whole buffer before it is
// refused.
struct WipeOnExit {
  std::vector<std::uint8_t>& buffer;
  ~WipeOnExit() { platform::SecureZeroMemory(buffer.data(), buffer.size()); }
};

// ReadWideField straight into a secret, with no plain copy on the way.
SecretWide ReadSecretField(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t chars) {
  SecureBuffer<char16_t> text;
  text.reserve(chars);
  for (std::size_t i = 0; i < chars && offset + 2 * i + 2 <= payload.size(); ++i) {
    const auto ch = static_cast<char16_t>(payload[offset + 2 * i] | (payload[offset + 2 * i + 1] << 8));
    if (ch == 0) break;
    text.push_back(ch);
  }
  SecretWide out(std::u16string_view(text.data(), text.size()));
  return out;
}

BridgeAuthResult failure(std::int32_t code, std::u16string_view message) {
  BridgeAuthResult r;
  r.code = code;
  r.message = std::u16string(message);
  return r;
}

}  // namespace

// ---- Messages ---------------------------------------------------------------

std::optional<BridgeMessage> DecodeBridgeMessage(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < BRIDGE_HEADER_BYTES || bytes.size() > BRIDGE_MESSAGE_MAX_BYTES) return std::nullopt;
  BridgeMessage m;
  m.header.type = le16(bytes.data());
  m.header.sequence = le32(bytes.data() + 2);
  m.header.length = le32(bytes.data() + 6);
  if (m.header.length > BRIDGE_PAYLOAD_MAX_BYTES || m.header.length > bytes.size() - BRIDGE_HEADER_BYTES) {
    return std::nullopt;
  }
  m.payload = bytes.subspan(BRIDGE_HEADER_BYTES, m.header.length);
  return m;
}

std::optional<std::vector<std::uint8_t>> BuildBridgeMessage(std::uint16_t type, std::uint32_t sequence,
                                                            std::span<const std::uint8_t> payload) {
  if (payload.size() > BRIDGE_MESSAGE_MAX_BYTES - BRIDGE_HEADER_BYTES) return std::nullopt;
  std::vector<std::uint8_t> out(BRIDGE_HEADER_BYTES + payload.size());
  put_le16(out.data(), type);
  put_le32(out.data() + 2, sequence);
  put_le32(out.data() + 6, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + BRIDGE_HEADER_BYTES, payload.data(), payload.size());
  return out;
}

std::u16string ReadWideField(std::span<const std::uint8_t> payload, std::size_t offset, std::size_t chars) {
  std::u16string text;
  if (offset >= payload.size()) return text;
  const std::size_t avail = std::min(chars, (payload.size() - offset) / 2);
  text.reserve(avail);  // one allocation: a password leaves no copies behind
  for (std::size_t i = 0; i < avail; ++i) {
    const char16_t c = static_cast<char16_t>(le16(payload.data() + offset + 2 * i));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

std::vector<BridgeUser> DecodeUserList(std::span<const std::uint8_t> payload, std::int32_t* count) {
  std::vector<BridgeUser> users;
  if (payload.size() < 4) {
    if (count != nullptr) *count = -1;
    return users;
  }
  const auto n = static_cast<std::int32_t>(le32(payload.data()));
  if (count != nullptr) *count = n;
  const std::size_t fit = (payload.size() - 4) / BRIDGE_USER_ENTRY_BYTES;
  const std::size_t take = n <= 0 ? 0 : std::min(static_cast<std::size_t>(n), fit);
  users.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const std::size_t at = 4 + i * BRIDGE_USER_ENTRY_BYTES;
    BridgeUser u;
    u.sid = ReadWideField(payload, at, BRIDGE_SID_CHARS);
    u.user_name = ReadWideField(payload, at + 2 * BRIDGE_SID_CHARS, BRIDGE_USER_NAME_CHARS);
    u.value = le32(payload.data() + at + 2 * (BRIDGE_SID_CHARS + BRIDGE_USER_NAME_CHARS));
    users.push_back(std::move(u));
  }
  return users;
}

std::vector<std::uint8_t> BuildAuthRequest(std::u16string_view sid, std::u16string_view credential_name) {
  std::vector<std::uint8_t> out(BRIDGE_AUTH_REQUEST_BYTES, 0);
  write_wide_field(out, 0, BRIDGE_SID_CHARS, sid);
  write_wide_field(out, 2 * BRIDGE_SID_CHARS, BRIDGE_USER_NAME_CHARS, credential_name);
  return out;
}

BridgeAuthResult DecodeAuthResult(std::span<const std::uint8_t> payload) {
  if (payload.size() < BRIDGE_RESULT_MIN_BYTES) return {};
  if (le32(payload.data()) == 0) return failure(4, BRIDGE_TEXT_FAILED);
  BridgeAuthResult r;
  r.success = true;
  r.domain = ReadWideField(payload, 4, BRIDGE_RESULT_FIELD_CHARS);
  r.user_name = ReadWideField(payload, 516, BRIDGE_RESULT_FIELD_CHARS);
  r.password = ReadSecretField(payload, 1028, BRIDGE_RESULT_FIELD_CHARS);
  return r;
}

BridgeAuthResult DecodeAuthError(std::span<const std::uint8_t> payload) {
  if (payload.size() < BRIDGE_ERROR_MIN_BYTES) return failure(9, BRIDGE_TEXT_UNKNOWN);
  return failure(static_cast<std::int32_t>(le32(payload.data())), ReadWideField(payload, 4, BRIDGE_MESSAGE_CHARS));
}

std::optional<BridgeProgress> DecodeProgress(std::span<const std::uint8_t> payload) {
  if (payload.size() < BRIDGE_PROGRESS_MIN_BYTES) return std::nullopt;
  return BridgeProgress{static_cast<std::int32_t>(le32(payload.data())),
                        ReadWideField(payload, 4, BRIDGE_MESSAGE_CHARS)};
}

std::uint32_t BridgeStatusValue(const BridgeStatus& status, std::size_t index) {
  return index * 4 + 4 <= status.size() ? le32(status.data() + index * 4) : 0;
}

std::uint32_t NextBridgeSequence() { return g_sequence.fetch_add(1) + 1; }

// ---- The client ---------------------------------------------------------------

ProviderBridgeClient::ProviderBridgeClient(std::filesystem::path socket, uid_t server_uid)
    : socket_(std::move(socket)), server_uid_(server_uid) {}

ProviderBridgeClient::~ProviderBridgeClient() { Close(); }

bool ProviderBridgeClient::Connect(std::uint32_t timeout_ms) {
  std::lock_guard lock(exchange_mu_);
  return connect_locked(timeout_ms);
}

bool ProviderBridgeClient::connect_locked(std::uint32_t timeout_ms) {
  if (conn_) return true;
  const std::string log = pipe_log_path();
  std::unique_ptr<pipe::Connection> conn;
  try {
    const std::filesystem::path path = socket_.empty() ? pipe::socket_path(BRIDGE_PIPE_NAME) : socket_;
    conn = pipe::connect(path, std::chrono::milliseconds(timeout_ms));
  } catch (const pipe::PipeError& e) {
    CpLogFolded(log.c_str(), "", fold_, "WaitNamedPipe FAILED err=%lu to=%lu",
                static_cast<std::uint32_t>(e.pipe_winerror()), timeout_ms);
    return false;
  } catch (const std::exception&) {
    CpLogFolded(log.c_str(), "", fold_, "WaitNamedPipe FAILED err=%lu to=%lu",
                static_cast<std::uint32_t>(pipe::ERROR_FILE_NOT_FOUND), timeout_ms);
    return false;
  }
  CpLogFlushFolded(log.c_str(), "", fold_);
  CpLogToFile(log.c_str(), "", "WaitNamedPipe OK - connecting");
  // SIDs and passwords come from this server: only the expected account may
  // serve the name; anything else is a failed open.
  const auto peer = conn->peer();
  if (!peer || peer->uid != server_uid_) {
    CpLogFolded(log.c_str(), "", fold_, "TalvenorBridge server refused: uid=%ld is not uid=%lu",
                peer ? static_cast<std::int32_t>(peer->uid) : -1, static_cast<std::uint32_t>(server_uid_));
    conn->disconnect();
    return false;
  }
  conn_ = std::move(conn);
  connected_.store(true);
  return true;
}

void ProviderBridgeClient::Close() {
  std::lock_guard lock(exchange_mu_);
  close_locked();
}

void ProviderBridgeClient::close_locked() noexcept {
  if (conn_) conn_->disconnect();
  conn_.reset();
  connected_.store(false);
}

bool ProviderBridgeClient::EnsureConnected() {
  std::lock_guard lock(exchange_mu_);
  return connect_locked(BRIDGE_ENSURE_CONNECT_MS);
}

bool ProviderBridgeClient::send_locked(std::uint16_t type, std::span<const std::uint8_t> payload,
                                       std::uint32_t* sequence) {
  if (!conn_) return false;
  const std::uint32_t seq = NextBridgeSequence();
  last_sequence_.store(seq);
  if (sequence != nullptr) *sequence = seq;
  auto message = BuildBridgeMessage(type, seq, payload);
  if (!message) return false;
  const int err = conn_->write(*message, std::chrono::milliseconds(BRIDGE_REQUEST_TIMEOUT_MS));
  platform::SecureZeroMemory(message->data(), message->size());
  return err == 0;
}

ProviderBridgeClient::Read ProviderBridgeClient::read_locked(std::uint64_t timeout_ms, std::size_t* size) {
  if (!conn_) return Read::Broken;
  const auto r = conn_->read(std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms)), buffer_);
  switch (r.status) {
    case pipe::Connection::ReadStatus::Message:
      *size = r.size;
      // The message buffer holds 8192 bytes: a longer message fails the read.
      return r.size > BRIDGE_MESSAGE_MAX_BYTES ? Read::TooLong : Read::Message;
    case pipe::Connection::ReadStatus::Nothing:
      return Read::Nothing;
    case pipe::Connection::ReadStatus::TooLong:
      *size = std::min(r.size, buffer_.size());  // what the read wrote before it gave up
      return Read::TooLong;
    default:
      return Read::Broken;
  }
}

bool ProviderBridgeClient::Transact(std::uint16_t type, std::span<const std::uint8_t> payload,
                                    BridgeHeader* reply_header, std::uint8_t* reply, std::size_t capacity,
                                    std::size_t* reply_length, std::uint32_t timeout_ms) {
  std::lock_guard lock(exchange_mu_);
  return transact_locked(type, payload, reply_header, reply, capacity, reply_length, timeout_ms);
}

bool ProviderBridgeClient::transact_locked(std::uint16_t type, std::span<const std::uint8_t> payload,
                                           BridgeHeader* reply_header, std::uint8_t* reply, std::size_t capacity,
                                           std::size_t* reply_length, std::uint32_t timeout_ms) {
  std::uint32_t seq = 0;
  if (!send_locked(type, payload, &seq)) return false;
  const std::uint64_t deadline = CpTickMs() + timeout_ms;
  while (true) {
    const std::uint64_t now = CpTickMs();
    if (now >= deadline) return false;
    std::size_t size = 0;
    const WipeOnExit wipe{buffer_};
    const Read got = read_locked(deadline - now, &size);
    if (got != Read::Message) return false;
    const auto message = DecodeBridgeMessage(std::span<const std::uint8_t>(buffer_.data(), size));
    if (!message) return false;
    // A late reply to an earlier request is not this one's.
    if (message->header.sequence != 0 && message->header.sequence != seq) continue;
    const std::size_t n = std::min(message->payload.size(), capacity);
    if (n > 0) std::memcpy(reply, message->payload.data(), n);
    if (reply_header != nullptr) *reply_header = message->header;
    if (reply_length != nullptr) *reply_length = n;
    return true;
  }
}

bool ProviderBridgeClient::GetStatus(BridgeStatus& status) {
  std::lock_guard lock(exchange_mu_);
  return get_status_locked(status);
}

bool ProviderBridgeClient::get_status_locked(BridgeStatus& status) {
  std::array<std::uint8_t, BRIDGE_STATUS_BYTES> reply{};
  BridgeHeader header;
  std::size_t length = 0;
  if (!transact_locked(BRIDGE_MSG_STATUS, {}, &header, reply.data(), reply.size(), &length,
                       BRIDGE_REQUEST_TIMEOUT_MS)) {
    return false;
  }
  // Only the first 272 bytes are copied, so the full status length is the header's.
  if (header.type != BRIDGE_MSG_STATUS_REPLY || header.length < BRIDGE_STATUS_BYTES) return false;
  status = reply;
  return true;
}

std::vector<BridgeUser> ProviderBridgeClient::list_users_locked() {
  std::vector<std::uint8_t> reply(BRIDGE_MESSAGE_MAX_BYTES);
  BridgeHeader header;
  std::size_t length = 0;
  if (!transact_locked(BRIDGE_MSG_LIST_USERS, {}, &header, reply.data(), reply.size(), &length,
                       BRIDGE_REQUEST_TIMEOUT_MS)) {
    return {};
  }
  if (header.type != BRIDGE_MSG_LIST_USERS_REPLY) return {};
  return DecodeUserList(std::span<const std::uint8_t>(reply.data(), length));
}

std::vector<BridgeUser> ProviderBridgeClient::ListUsers() {
  std::lock_guard lock(exchange_mu_);
  if (!connect_locked(BRIDGE_ENSURE_CONNECT_MS)) return {};
  return list_users_locked();
}

std::vector<BridgeUser> ProviderBridgeClient::ListUsersTimeout(std::uint32_t timeout_ms) {
  std::lock_guard lock(exchange_mu_);
  if (!connect_locked(timeout_ms)) return {};
  return list_users_locked();
}

BadgePoll ProviderBridgeClient::PollBadge(std::uint32_t connect_timeout_ms, BridgeStatus& status) {
  std::unique_lock lock(exchange_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return BadgePoll::Busy;
  if (connect_locked(connect_timeout_ms) && get_status_locked(status) && BridgeStatusValue(status, 0) != 0) {
    return BadgePoll::Connected;
  }
  close_locked();
  return BadgePoll::NotConnected;
}

BridgeAuthResult ProviderBridgeClient::Authenticate(std::u16string_view user_sid,
                                                    std::u16string_view credential_name, std::uint32_t timeout_ms,
                                                    const ProgressCallback& progress) {
  std::lock_guard lock(exchange_mu_);
  if (!connect_locked(BRIDGE_ENSURE_CONNECT_MS)) return failure(1, BRIDGE_TEXT_NOT_AVAILABLE);
  std::uint32_t seq = 0;
  if (!send_locked(BRIDGE_MSG_AUTHENTICATE, BuildAuthRequest(user_sid, credential_name), &seq)) {
    return failure(9, BRIDGE_TEXT_SEND_FAILED);
  }
  const std::uint64_t deadline = CpTickMs() + timeout_ms;
  while (true) {
    const std::uint64_t now = CpTickMs();
    if (now >= deadline) break;
    std::size_t size = 0;
    const WipeOnExit wipe{buffer_};
    const Read got = read_locked(std::min<std::uint64_t>(deadline - now, BRIDGE_AUTH_READ_SLICE_MS), &size);
    // A pipe that broke cannot bring a result: waiting on would spin on the
    // failing read until the deadline.
    if (got == Read::Broken) return failure(1, BRIDGE_TEXT_NOT_AVAILABLE);
    if (got != Read::Message) continue;
    const auto message = DecodeBridgeMessage(std::span<const std::uint8_t>(buffer_.data(), size));
    if (!message) continue;
    if (message->header.sequence != 0 && message->header.sequence != seq) continue;
    switch (message->header.type) {
      case BRIDGE_MSG_AUTH_PROGRESS:
        if (progress) {
          if (auto p = DecodeProgress(message->payload)) progress(p->code, p->message);
        }
        continue;
      case BRIDGE_MSG_AUTH_RESULT:
        return DecodeAuthResult(message->payload);
      case BRIDGE_MSG_AUTH_ERROR:
        return DecodeAuthError(message->payload);
      default:
        continue;
    }
  }
  return failure(3, BRIDGE_TEXT_TIMED_OUT);
}

ProviderBridgeClient& g_provider_bridge() {
  static ProviderBridgeClient client;
  return client;
}

}  // namespace talvenor::provider
