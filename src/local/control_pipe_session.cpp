// Client sessions of the control pipe: one thread per connected client that
// reads request messages, finds out once who the client runs as, and writes
// one reply message per request; and the message codec they use.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "local/control_pipe.h"
#include "machine/computer_info.h"
#include "platform/pipe.h"

namespace talvenor::local::control_pipe {

namespace pp = talvenor::platform::pipe;
namespace pt = talvenor::core::pytext;

namespace {

core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger(LOGGER_NAME);
  return log;
}

// A blocking write: a client that stops reading holds its own session only,
// and the destructor's shutdown ends the wait.
constexpr auto WRITE_TIMEOUT = std::chrono::hours(24);

std::string passwd_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 && size < (1 << 20) ? static_cast<std::size_t>(size) : 16384);
  for (int tries = 0; tries < 6; ++tries) {
    passwd pw{};
    passwd* found = nullptr;
    const int r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (r == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != 0 || found == nullptr || found->pw_name == nullptr) break;
    return std::string(found->pw_name);
  }
  throw std::runtime_error("no account entry for uid " + std::to_string(uid));
}

// "<NetBIOS computer name>\<user name>" of the peer's uid.
std::string machine_account_of(const pp::Connection& connection) {
  const auto peer = connection.peer();
  if (!peer) throw std::runtime_error("the client's credentials cannot be read");
  const std::string user = passwd_name(peer->uid);
  std::string computer;
  const Json names = machine::get_computer_names();
  if (auto it = names.find("netbios"); it != names.end() && it->is_string()) computer = it->get<std::string>();
  return computer + "\\" + user;
}

}  // namespace

std::variant<Json, std::string> decode_request(std::string_view bytes) {
  core::json::ParseOptions options;
  options.max_depth = core::json::MAX_DEPTH_LIMIT;
  options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  auto parsed = core::json::parse(bytes, options);
  if (!parsed.ok()) return parsed.error;
  return std::move(*parsed.value);
}

std::string encode_reply(const Json& payload) {
  std::string text;
  try {
    text = pt::dumps(payload);
  } catch (...) {
    text = pt::dumps(Json{{"ok", false}, {"error", "the agent could not encode its answer"}});
  }
  if (text.size() > MAX_MESSAGE) {
    text = pt::dumps(Json{{"ok", false}, {"error", "the answer is too large for the control pipe"}});
  }
  return text;
}

Json too_long_reply() {
  return Json{{"ok", false},
              {"error", "unreadable request: the message is longer than " + std::to_string(MAX_MESSAGE) + " bytes"}};
}

void ControlPipeServer::_serve_client(const std::shared_ptr<Channel>& channel) {
  pp::Connection& connection = channel->connection();
  std::optional<std::string> caller;
  std::vector<std::uint8_t> buffer;
  try {
    while (_running.load()) {
      const auto read = connection.read(std::chrono::milliseconds(-1), buffer);
      if (read.status == pp::Connection::ReadStatus::Nothing) continue;  // interrupted; look at the flag again
      const bool too_long = read.status == pp::Connection::ReadStatus::TooLong;
      // A closed peer and a zero-length message read alike: both end it.
      if (!too_long && (read.status != pp::Connection::ReadStatus::Message || read.size == 0)) break;
      if (!caller) caller = _caller(connection);
      if (too_long) {
        // The whole message is refused once; SEQPACKET has dropped its tail.
        _reply(connection, too_long_reply());
        continue;
      }
      auto decoded = decode_request(
          std::string_view(reinterpret_cast<const char*>(buffer.data()), read.size));
      if (auto* reason = std::get_if<std::string>(&decoded)) {
        _reply(connection, Json{{"ok", false}, {"error", "unreadable request: " + *reason}});
        continue;
      }
      const Json reply = handle_request(std::get<Json>(decoded), *caller);
      if (!_reply(connection, reply)) break;
    }
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "control pipe: session failed");
  }
  give_back_client();
  _close(*channel);
}

std::string ControlPipeServer::_caller(const pp::Connection& connection) {
  try {
    return opt_.caller_of ? opt_.caller_of(connection) : machine_account_of(connection);
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "control pipe: could not identify the caller");
    return std::string(UNIDENTIFIED);
  }
}

bool ControlPipeServer::_reply(pp::Connection& connection, const Json& payload) {
  try {
    const std::string bytes = encode_reply(payload);
    return connection.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                            std::chrono::duration_cast<std::chrono::milliseconds>(WRITE_TIMEOUT)) == 0;
  } catch (...) {
    return false;
  }
}

void ControlPipeServer::_close(Channel& channel) { channel.close(); }

}  // namespace talvenor::local::control_pipe
