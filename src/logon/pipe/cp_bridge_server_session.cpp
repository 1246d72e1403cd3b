// One connected credential provider: reads, checks and dispatches its frames,
// answers the handshake and the hints request, and tears down in order.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/json.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_log.h"

namespace talvenor::logon {

namespace {

using cp_bridge_log::logger;

std::int64_t wall_ms_of(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

Json error_payload(int code, std::string_view message) {
  Json p = Json::object();
  p["error_code"] = code;
  p["message"] = message;
  return p;
}

// A request member, or `fallback` when the payload lacks it.
Json member_or(const Json& obj, std::string_view key, Json fallback) {
  const Json* m = core::json::member(obj, key);
  return m ? *m : std::move(fallback);
}

bool is_hints(std::uint16_t msg_type) { return msg_type == MSG_HINTS || msg_type == MSG_HINTS_CHANGED; }

// The trace level a hints payload carries (its policy's cp_event_level); null when none.
Json payload_level(const Json& payload) {
  const Json* policy = core::json::member(payload, "policy");
  const Json* level = policy ? core::json::member(*policy, "cp_event_level") : nullptr;
  return level ? *level : Json(nullptr);
}

// Encodes one frame into `out`; false, with the reason logged, when it cannot go out.
bool encode_logged(std::uint16_t msg_type, const Json& payload, std::uint32_t seq, std::string& out) {
  const Encoded enc = encode_frame(msg_type, payload, seq, out);
  if (enc.error == EncodeError::Unserialisable) {
    try {
      throw std::runtime_error(enc.what);
    } catch (const std::exception&) {
      logger().exception("cp_pipe: refusing to send unserialisable payload");
    }
    return false;
  }
  if (enc.error == EncodeError::TooLarge) {
    logger().error("cp_pipe: payload %d bytes exceeds cap, not sending type=0x%04X", enc.payload_size, msg_type);
    return false;
  }
  return true;
}

// The hint id as the CONNECT_BADGE log line shows it: its text, cut to 10 characters.
std::string hint_for_log(const Json& hint) {
  if (hint.is_null()) return "None";
  const Json clipped = _clip(hint, 10);
  return clipped.is_string() ? clipped.get<std::string>() : std::string();
}

}  // namespace

Session::Session(std::unique_ptr<platform::pipe::Connection> h, SessionHost& server, std::string tag_)
    : tag(std::move(tag_)),
      h_(std::move(h)),
      server_(server),
      opened_at_ms_(wall_ms_of(server.host_clock())),
      opened_mono_(0.0) {
  opened_mono_ = mono_now();
}

Session::~Session() { close_handle(); }

double Session::mono_now() const {
  return std::chrono::duration<double>(server_.host_clock().monotonic().time_since_epoch()).count();
}

std::optional<std::int64_t> Session::last_frame_at_ms() const {
  std::lock_guard lock(fields_lock_);
  return last_frame_at_ms_;
}

Json Session::client() const {
  std::lock_guard lock(fields_lock_);
  return client_;
}

Json Session::protocol() const {
  std::lock_guard lock(fields_lock_);
  return protocol_;
}

std::optional<std::string> Session::close_reason() const {
  std::lock_guard lock(fields_lock_);
  return close_reason_;
}

bool Session::closed_by_durer() const {
  std::lock_guard lock(fields_lock_);
  return closed_by_durer_;
}

std::optional<Json> Session::last_bridge() const {
  std::lock_guard lock(fields_lock_);
  return last_bridge_;
}

Json Session::cp_level_sent() const {
  std::lock_guard lock(fields_lock_);
  return cp_level_sent_;
}

void Session::note_hints_written(const Json& payload) {
  const Json* bridge = core::json::member(payload, "bridge");
  const Json level = payload_level(payload);
  std::lock_guard lock(fields_lock_);
  if (bridge) {
    last_bridge_ = *bridge;
  } else {
    last_bridge_.reset();
  }
  if (!level.is_null()) cp_level_sent_ = level;
}

bool Session::send(std::uint16_t msg_type, const Json& payload, std::uint32_t seq) {
  // A reply never overtakes what was queued before it.
  if (on_own_thread()) flush_queue();
  return send_now(msg_type, payload, seq);
}

bool Session::send_now(std::uint16_t msg_type, const Json& payload, std::uint32_t seq) {
  // One frame buffer per sending thread, kept between sends: a 64 KiB hints
  // frame then costs no allocation after the first.
  thread_local std::string frame;
  if (!encode_logged(msg_type, payload, seq, frame)) return false;
  const bool ok = _write_raw(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
  if (ok && is_hints(msg_type) && payload.is_object()) note_hints_written(payload);
  return ok;
}

bool Session::send_greeted(std::uint16_t msg_type, const Json& payload) {
  if (!handshaken_.load() || dead_.load()) return false;
  Outgoing out;
  if (!encode_logged(msg_type, payload, 0, out.frame)) return false;
  out.hints = is_hints(msg_type) && payload.is_object();
  if (out.hints) out.level = payload_level(payload);
  bool full = false;
  {
    std::lock_guard lock(queue_lock_);
    if (!handshaken_.load() || dead_.load()) return false;
    if (queue_.size() >= SESSION_SEND_QUEUE_MAX) {
      full = true;
    } else {
      if (out.hints) {
        // The bridge block goes with the frame's place in the queue: what the
        // provider will have been shown once the queue is written.
        const Json* bridge = core::json::member(payload, "bridge");
        std::lock_guard fields(fields_lock_);
        if (bridge) {
          last_bridge_ = *bridge;
        } else {
          last_bridge_.reset();
        }
        ++hints_pending_;
      }
      ++pending_;
      queue_.push_back(std::move(out));
    }
  }
  if (full) {
    logger().warning("cp_pipe[%s]: %d frames wait to be written - the provider is not reading, closing the session",
                     tag, SESSION_SEND_QUEUE_MAX);
    close(CLOSE_SEND_QUEUE_FULL);
    return false;
  }
  queue_wake_.set();
  return true;
}

std::size_t Session::queued() const {
  std::lock_guard lock(queue_lock_);
  return pending_;
}

bool Session::hints_queued() const {
  std::lock_guard lock(queue_lock_);
  return hints_pending_ > 0;
}

void Session::flush_queue() {
  while (true) {
    Outgoing out;
    {
      std::lock_guard lock(queue_lock_);
      if (queue_.empty()) return;
      out = std::move(queue_.front());
      queue_.pop_front();
    }
    // Once closed, what is left is dropped.
    bool written = false;
    if (!dead_.load()) {
      std::lock_guard lock(_write_lock);
      if (h_ && h_->connected()) {
        const auto data = std::span(reinterpret_cast<const std::uint8_t*>(out.frame.data()), out.frame.size());
        const auto deadline = std::chrono::steady_clock::now() + server_.host_write_timeout();
        // In slices: a close ends the wait for a provider that does not read.
        while (!dead_.load()) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          const int err = h_->write(data, std::clamp(left, std::chrono::milliseconds(0),
                                                     std::chrono::milliseconds(SESSION_WRITE_SLICE_MS)));
          if (err == 0) {
            written = true;
            break;
          }
          if (err != ETIMEDOUT || left.count() <= 0) break;
        }
      }
      if (!written) logger().debug("cp_pipe[%s]: a queued frame was not written", tag);
    }
    if (written && out.hints && !out.level.is_null()) {
      std::lock_guard lock(fields_lock_);
      cp_level_sent_ = out.level;
    }
    std::lock_guard lock(queue_lock_);
    --pending_;
    if (out.hints) --hints_pending_;
  }
}

bool Session::_write_raw(std::span<const std::uint8_t> data) {
  std::lock_guard lock(_write_lock);
  if (dead_.load() || !h_ || !h_->connected()) return false;
  return h_->write(data, server_.host_write_timeout()) == 0;
}

bool Session::wait_readable(int timeout_ms) {
  if (!h_ || !h_->connected()) return true;  // the read reports it
  pollfd fds[2] = {{h_->fd(), POLLIN, 0}, {queue_wake_.fd(), POLLIN, 0}};
  const int rc = ::poll(fds, 2, timeout_ms);
  if (rc < 0) return errno != EINTR;
  return rc > 0 && fds[0].revents != 0;
}

Session::ReadOutcome Session::read_frame(int timeout_ms) {
  ReadOutcome out;
  if (!h_) return out;
  const auto r = h_->read(std::chrono::milliseconds(timeout_ms), read_buffer_);
  using Status = platform::pipe::Connection::ReadStatus;
  if (r.status == Status::Nothing) {
    out.kind = ReadKind::Nothing;
    return out;
  }
  if (r.status != Status::Message) return out;  // gone, over the buffer, or failed
  CheckedFrame checked = check_frame(std::span(read_buffer_.data(), r.size));
  switch (checked.check) {
    case FrameCheck::Runt:
      logger().warning("cp_pipe[%s]: runt frame (%d bytes)", tag, r.size);
      return out;
    case FrameCheck::OverCap:
      logger().warning("cp_pipe[%s]: declared length %d over cap", tag, checked.header.length);
      return out;
    case FrameCheck::Mismatch:
      logger().warning("cp_pipe[%s]: length mismatch declared=%d got=%d", tag, checked.header.length,
                       r.size - HEADER_SIZE);
      return out;
    case FrameCheck::BadJson:
      logger().warning("cp_pipe[%s]: bad JSON: %s", tag, checked.error);
      send(MSG_DURER_ERROR, error_payload(ERR_MALFORMED, "bad JSON"));
      out.kind = ReadKind::Nothing;
      return out;
    case FrameCheck::NotObject:
      send(MSG_DURER_ERROR, error_payload(ERR_MALFORMED, "payload must be a JSON object"));
      out.kind = ReadKind::Nothing;
      return out;
    case FrameCheck::Frame:
      break;
  }
  out.kind = ReadKind::Frame;
  out.msg_type = checked.header.msg_type;
  out.seq = checked.header.seq;
  out.payload = std::move(checked.payload);
  return out;
}

void Session::_note_close(std::string_view reason) {
  std::lock_guard lock(fields_lock_);
  if (close_reason_) return;
  close_reason_ = std::string(reason);
  closed_by_durer_ = true;
}

void Session::close(std::string_view reason) {
  _note_close(reason);
  dead_.store(true);
  queue_wake_.set();  // the session's thread ends now, not after its read slice
}

std::optional<std::string> Session::_expired_reason(std::optional<double> now) const {
  if (handshaken_.load()) return std::nullopt;
  const double t = now ? *now : mono_now();
  if (t - opened_mono_ > SESSION_HANDSHAKE_TIMEOUT_SEC) return std::string(CLOSE_HANDSHAKE_TIMEOUT);
  return std::nullopt;
}

void Session::close_handle() {
  std::lock_guard lock(_write_lock);
  if (h_) h_->disconnect();
}

void Session::abandon() {
  dead_.store(true);
  try {
    server_._drop_session(shared_from_this());
  } catch (...) {
  }
  close_handle();
}

void Session::serve() {
  const SessionPtr self = shared_from_this();
  serving_thread_.store(std::this_thread::get_id());
  try {
    while (true) {
      if (server_.host_stopping()) {
        _note_close(CLOSE_SERVER_STOPPING);
        break;
      }
      if (dead_.load()) {
        _note_close(CLOSE_BY_DURER);
        break;
      }
      if (const auto reason = _expired_reason()) {
        _note_close(*reason);
        logger().info("cp_pipe[%s]: closing session - %s after %.0fs", tag, *reason, mono_now() - opened_mono_);
        break;
      }
      // Reset before the queue is written: a frame queued meanwhile wakes the wait.
      queue_wake_.reset();
      flush_queue();
      if (!wait_readable(SESSION_READ_SLICE_MS)) continue;
      ReadOutcome frame = read_frame(0);
      if (frame.kind == ReadKind::Failure) break;
      if (frame.kind == ReadKind::Nothing) continue;
      _dispatch(frame.msg_type, frame.seq, frame.payload);
    }
  } catch (...) {
    _note_close(CLOSE_SESSION_CRASHED);
    logger().exception("cp_pipe[%s]: session crashed", tag);
  }

  dead_.store(true);
  flush_queue();  // drops what is left
  try {
    server_._drop_session(self);
  } catch (...) {
    // The server logs its own failures here; the teardown goes on.
  }
  close_handle();
  logger().info("cp_pipe[%s]: session ended", tag);
  if (!handshaken_.load()) return;
  try {
    Json data = Json::object();
    data["session"] = tag;
    data["duration_ms"] = static_cast<std::int64_t>((mono_now() - opened_mono_) * 1000.0);
    data["frames_in"] = frames_in_.load();
    {
      std::lock_guard lock(fields_lock_);
      data["reason"] = close_reason_ ? Json(*close_reason_) : Json(nullptr);
      data["closed_by"] = closed_by_durer_ ? "durer" : "cp";
    }
    server_._emit("cp_session_closed", 2, nullptr, tag, data);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe[%s]: close frame not emitted", tag);
  }
}

void Session::unsupported(std::uint16_t msg_type) {
  logger().info("cp_pipe[%s]: unsupported message 0x%04X", tag, msg_type);
  send(MSG_DURER_ERROR, error_payload(ERR_NOT_SUPPORTED, "unsupported message"));
}

void Session::handshake(const Json& obj, std::uint32_t seq) {
  const Json* proto = core::json::member(obj, "protocol");
  if (!protocol_matches(proto)) {
    logger().warning("cp_pipe[%s]: client protocol %r != %d", tag, proto ? core::pytext::PyValue(*proto)
                                                                          : core::pytext::PyValue(),
                     DURER_PROTOCOL_VERSION);
    send(MSG_DURER_ERROR, error_payload(ERR_PROTOCOL_VERSION, "unsupported protocol version"));
    return;
  }
  const bool was_handshaken = handshaken_.load();
  const Json client_value = _clip(member_or(obj, "client", nullptr), 80);
  {
    std::lock_guard lock(fields_lock_);
    client_ = client_value;
    protocol_ = *proto;
  }
  Json ack = Json::object();
  ack["protocol"] = DURER_PROTOCOL_VERSION;
  ack["server"] = DURER_SERVER_NAME;
  ack["version"] = server_.host_durer_version();
  Json caps = Json::array();
  for (const auto c : DURER_CAPABILITIES) caps.push_back(c);
  ack["capabilities"] = std::move(caps);
  // A provider fails its handshake on any other first frame. Frames are
  // queued from here on, and the session's own thread, writing this
  // acknowledgement now, writes them after it.
  {
    std::lock_guard lock(queue_lock_);
    handshaken_.store(true);
  }
  send_now(MSG_HELLO_ACK, ack, seq);
  if (was_handshaken) return;
  try {
    Json data = Json::object();
    data["session"] = tag;
    data["client"] = client_value;
    data["protocol"] = *proto;
    server_._emit("cp_session_opened", 2, nullptr, tag, data);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe[%s]: open frame not emitted", tag);
  }
}

void Session::_dispatch(std::uint16_t msg_type, std::uint32_t seq, const std::optional<Json>& obj) {
  frames_in_.fetch_add(1);
  {
    const std::int64_t now_ms = wall_ms_of(server_.host_clock());
    std::lock_guard lock(fields_lock_);
    last_frame_at_ms_ = now_ms;
  }
  if (msg_type == MSG_CP_EVENT) events_in_.fetch_add(1);
  static const Json empty = Json::object();
  const Json& o = obj ? *obj : empty;
  const SessionPtr self = shared_from_this();
  switch (msg_type) {
    case MSG_HELLO:
      handshake(o, seq);
      return;
    case MSG_GET_HINTS:
      send(MSG_HINTS, server_.hints_payload(), seq);
      return;
    case MSG_CP_EVENT:
      server_.on_cp_event(self, o);
      return;
    default:
      break;
  }
  if (!server_.handles(msg_type)) {
    unsupported(msg_type);
    return;
  }
  switch (msg_type) {
    case MSG_CONNECT_BADGE: {
      const Json hint = member_or(o, "hint_id", "");
      const Json* force = core::json::member(o, "force_relink");
      logger().info("cp_pipe[%s]: CONNECT_BADGE received for %s", tag, hint_for_log(hint));
      server_.request_connect(self, hint, member_or(o, "timeout_ms", nullptr), force && core::json::truthy(*force));
      return;
    }
    case MSG_DISCONNECT_BADGE:
      server_.request_disconnect(self, member_or(o, "hint_id", ""));
      return;
    case MSG_REFRESH_CARD:
      server_.request_card_refresh(self, o);
      return;
    case MSG_BADGE_IDENTITY:
      server_.request_badge_identity(self, o);
      return;
    case MSG_CANCEL_CONNECT:
      server_.cancel_connect(member_or(o, "hint_id", ""));
      return;
    default:
      unsupported(msg_type);
      return;
  }
}

}  // namespace talvenor::logon
