// Reader-event pipe: frame, messages and the one-write sender.
#include "devices/pipe/named_pipe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include "core/logging.h"
#include "core/pytext.h"
#include "platform/pipe_deny.h"

namespace talvenor::devices::named_pipe {

namespace pipe = platform::pipe;

// Errors from dumps pass straight through, so a message that cannot be rendered fails before any
// frame or output line exists.
std::string render_body(const Json& message) {
  core::pytext::DumpOptions o;
  o.indent = 4;
  return core::pytext::dumps(message, o);
}

namespace {

// MESSAGE_LEN counts the bytes of the body alone, not the markers or line breaks: the body {}
// gives MESSAGE_LEN=2, then MESSAGE_START{}MESSAGE_END.
std::string frame_around(const std::string& body) {
  std::string frame;
  // The fixed text takes 40 bytes, which leaves 24 for the length digits, so the appends below do
  // not reallocate.
  frame.reserve(body.size() + 64);
  frame += "MESSAGE_LEN=";
  frame += std::to_string(body.size());
  frame += "\r\nMESSAGE_START";
  frame += body;
  frame += "MESSAGE_END\r\n";
  return frame;
}

}  // namespace

std::string render_frame(const Json& message) { return frame_around(render_body(message)); }

// Json is an ordered_json, so the order of the assignments here and in the two builders below is
// the order of the keys on the wire.
Json hello_message(const Json& machine_info, std::string_view version) {
  Json m = Json::object();
  m["message_type"] = "HELLO";
  m["message"] = std::string(HELLO_TEXT);
  m["version"] = std::string(version);
  m["protocol_version"] = PROTOCOL_VERSION;
  m["machine_info"] = machine_info;
  return m;
}

Json keepalive_message(std::int64_t timestamp) {
  Json m = Json::object();
  m["message_type"] = "KEEPALIVE";
  m["timestamp"] = timestamp;
  return m;
}

Json stopping_message(std::int64_t timestamp, std::int64_t thread_count, std::int64_t uptime_seconds) {
  Json m = Json::object();
  m["message_type"] = "STOPPING";
  m["message"] = "Bye";
  m["timestamp"] = timestamp;
  m["thread_count"] = thread_count;
  m["uptime_seconds"] = uptime_seconds;
  return m;
}

std::string windows_error_text(int error_number, pipe::Op op, std::string_view call) {
  // winerror_for may give 0; the raw errno is then shown in its place. The text always comes from
  // the errno.
  const int number = pipe::winerror_for(error_number, op);
  return "(" + std::to_string(number ? number : error_number) + ", " + core::pytext::repr_str(call) + ", " +
         core::pytext::repr_str(std::strerror(error_number)) + ")";
}

namespace {

// A member of `object` as text, `fallback` when absent or not text.
std::string text_member(const Json& object, const char* key, const char* fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  // A value that is present but not a string, such as a number or null, is put in its str form;
  // the fallback stands only for an absent key.
  return it->is_string() ? it->get<std::string>() : core::pytext::str(core::pytext::PyValue(*it));
}

}  // namespace

bool peer_gone(int error_number) noexcept { return error_number == EPIPE || error_number == ECONNRESET; }

// Rendering happens here once and prints nothing, so a broadcast can share the result between
// clients; send_rendered adds only the pipe id.
RenderedMessage render_message(const Json& message) {
  RenderedMessage r;
  const std::string body = render_body(message);
  r.body_size = body.size();
  r.frame = frame_around(body);
  const std::string type = text_member(message, "message_type", "UNKNOWN");
  const auto last = message.is_object() ? message.find("last_event") : message.end();
  // A last_event that is missing, null or an empty object gets the short line without change and
  // device.
  if (message.is_object() && last != message.end() && last->is_object() && !last->empty()) {
    r.sending_line = "[PIPE] Sending " + type + " with event " + text_member(*last, "change", "unknown") +
                     " for device " + text_member(*last, "device_id", "unknown") + " (" +
                     std::to_string(r.body_size) + " bytes) to pipe ";
  } else {
    r.sending_line = "[PIPE] Sending " + type + " (" + std::to_string(r.body_size) + " bytes) to pipe ";
  }
  return r;
}

bool send_rendered(PipeInstance& pipe, const RenderedMessage& message, const Printer& print,
                   std::chrono::milliseconds timeout) {
  const std::string id = std::to_string(pipe.id);
  print(message.sending_line + id);
  // Stands when there is no live connection, so that case takes the same print and throw path as a
  // failed write.
  int err = ENOTCONN;
  if (pipe.connection && pipe.connection->connected()) {
    err = pipe.connection->write(std::span<const std::uint8_t>(
                                     reinterpret_cast<const std::uint8_t*>(message.frame.data()), message.frame.size()),
                                 timeout);
  }
  if (err != 0) {
    const std::string text = windows_error_text(err, pipe::Op::Write, "WriteFile");
    // A client that closed its end left as clients do: not a failure of ours.
    if (peer_gone(err)) {
      print("[PIPE] WriteFile for pipe " + id + " found the client gone: " + text);
    } else {
      print("[PIPE] ERROR WriteFile failed for pipe " + id + ": " + text);
    }
    // Failure leaves only by this exception, after its line is printed; the function never returns
    // false.
    throw pipe::PipeError(err, pipe::winerror_for(err, pipe::Op::Write), text);
  }
  print("[PIPE] OK WriteFile successful: " + std::to_string(message.frame.size()) + " bytes written to pipe " + id);
  return true;
}

bool send_message(PipeInstance& pipe, const Json& message, const Printer& print, std::chrono::milliseconds timeout) {
  return send_rendered(pipe, render_message(message), print, timeout);
}

// The time one connection takes to refill: 4 per second gives 0.25 s. A rate of zero or less
// counts as 1 s, and the clamp holds very slow rates to 60 s, so 0.01 per second gives 60 s and
// not 100 s.
core::Clock::Duration door_pause(const core::AccountRate::Limits& rate) {
  // Until the account's bucket holds a whole connection again.
  const double seconds = rate.per_second > 0 ? 1.0 / rate.per_second : 1.0;
  return std::chrono::duration_cast<core::Clock::Duration>(
      std::chrono::duration<double>(std::clamp(seconds, 0.001, 60.0)));
}

void AccountDoor::at(const std::filesystem::path& socket) {
  socket_ = socket;
  until_.clear();
  this_wake_.clear();
}

void AccountDoor::turned_away(uid_t uid) {
  if (unsupported_ || socket_.empty()) return;
  // Bounds the counts of one wake: once DOOR_MAX_ACCOUNTS accounts are counted, a further one is
  // ignored until upkeep clears the map.
  if (this_wake_.size() >= DOOR_MAX_ACCOUNTS && !this_wake_.contains(uid)) return;
  // Equality makes this fire once per account and wake: the 16th connection shuts it, and the 17th
  // does not move the deadline.
  if (++this_wake_[uid] == DOOR_FLOOD_PER_WAKE) shut(uid);
}

void AccountDoor::shut(uid_t uid) {
  const auto until = clock_.monotonic() + shut_for_;
  const auto it = until_.find(uid);
  if (it != until_.end()) {
    // The set of shut accounts is unchanged here, so the access list is not written again.
    it->second = until;  // already shut: only later reopened
    return;
  }
  if (until_.size() >= DOOR_MAX_ACCOUNTS) return;
  until_.emplace(uid, until);
  write();
}

std::optional<AccountDoor::Duration> AccountDoor::upkeep() {
  // Cleared before the early return, since counts must start afresh each wake even while no
  // account is shut.
  this_wake_.clear();
  if (until_.empty()) return std::nullopt;
  const auto now = clock_.monotonic();
  // Several accounts due at once cost a single write after the loop.
  bool changed = false;
  std::optional<Duration> next;
  for (auto it = until_.begin(); it != until_.end();) {
    if (it->second <= now) {
      it = until_.erase(it);
      changed = true;
      continue;
    }
    const Duration left = it->second - now;
    // Keeps the shortest remaining time: with 250 ms and 100 ms left, the caller gets 100 ms.
    if (!next || left < *next) next = left;
    ++it;
  }
  if (changed) write();
  return next;
}

// Passes the whole current set rather than a change, so shutting and reopening share this path;
// the list is empty once the last account is due.
void AccountDoor::write() {
  std::vector<uid_t> uids;
  for (const auto& [uid, until] : until_) uids.push_back(uid);
  int err = 0;
  if (pipe::set_denied_accounts(socket_, uids, &err)) return;
  if (err == EOPNOTSUPP || err == ENOTSUP) {
    // Closing at accept still holds the account to its rate.
    unsupported_ = true;
    until_.clear();
    core::logging::get_logger("talvenor_durer.named_pipe")
        .debug("pipe %s: the file system keeps no access lists; accounts over their rate are closed at accept only",
               socket_.string());
    return;
  }
  // The socket gone (a stop, a rebind): nothing to reopen there.
  if (uids.empty() || err == ENOENT) until_.clear();
}

}  // namespace talvenor::devices::named_pipe
