// Logon pipe transport: our layer for Windows message-mode named pipes, both
// ends.
//
// Linux: AF_UNIX SOCK_SEQPACKET sockets. A name "\\.\pipe\X" is the socket
// <pipe folder>/X (pipe_dir(), $TALVENOR_PIPE_DIR or /run/talvenor); an
// absolute path names the socket itself. One send is one message and one
// receive returns one whole message, as in message mode.
//
// Access: the security descriptor forms the system uses ("D:", optional "P",
// entries "(A;;GA;;;X)" for SY, BA, IU) become an AccessRule, enforced twice:
// by the socket file's mode (0600 for SY/BA, 0666 once IU is admitted) and by
// SO_PEERCRED when a client is accepted. SY is uid 0 and this process's own
// uid; BA is uid 0 (Windows admits only elevated administrators); IU is a uid
// that has a logind session.
//
// Binding: the socket is made under a temporary name, given its mode, then
// renamed onto the name under the name's named mutex. A name that a live
// socket holds (NameHeld), or that something other than a socket holds, is
// refused (access denied) and never removed; a stale socket is replaced.
// Whether the socket lives is asked with a datagram connect, which the kernel
// answers from its socket table: the listener accepts nothing and sees nothing.
//
// Message limit: each end has one (MESSAGE_MAX unless its listener or connect
// names another), carried by every connection made from it. A connection
// refuses to write, and reads as TooLong, a message over its limit, and both
// ends raise SO_SNDBUF/SO_RCVBUF to fit it (the kernel refuses a SEQPACKET
// message larger than the send buffer with EMSGSIZE); as root the FORCE
// forms lift the kernel's maximum where it is lower.
//
// Errors carry the errno and the Windows number of the one pipe table:
// ENOENT/ECONNREFUSED 2, EACCES/EPERM and a wrong server 5, the peer gone 109,
// a time-out 121, EAGAIN 231, EPIPE on a write 232; malformed descriptors 87,
// unknown trustees 1332.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid.h"

namespace talvenor::platform::pipe {

inline constexpr std::string_view PIPE_PREFIX = "\\\\.\\pipe\\";
// The largest message either end reads or writes whole.
inline constexpr std::size_t MESSAGE_MAX = 65546;

// Windows numbers of the pipe table.
inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_BROKEN_PIPE = 109;
inline constexpr int ERROR_SEM_TIMEOUT = 121;
inline constexpr int ERROR_PIPE_BUSY = 231;
inline constexpr int ERROR_NO_DATA = 232;
inline constexpr int ERROR_MORE_DATA = 234;
inline constexpr int ERROR_PIPE_CONNECTED = 535;
inline constexpr int ERROR_IO_PENDING = 997;
inline constexpr int ERROR_NONE_MAPPED = 1332;

// Where an errno arose: EPIPE is 109 on a read and 232 on a write.
enum class Op { Other, Read, Write };

// The Windows number of an errno; 0 when the table has none.
int winerror_for(int error_number, Op op = Op::Other) noexcept;

// A failure of the pipe layer with its Windows number.
class PipeError : public OsError {
 public:
  // `winerror` 0: the table's number for `error_number`.
  PipeError(int error_number, int winerror, const std::string& message);
  // The Windows number, else the errno (what an "err=%d" slot prints).
  int pipe_winerror() const noexcept { return winerror_ ? winerror_ : error_number(); }

 private:
  int winerror_;
};

// Listener::bind's refusal of a name a live socket holds: 5, with the uid
// that owns the socket file (who bound it), when it can be read.
class NameHeld : public PipeError {
 public:
  NameHeld(const std::string& message, std::optional<uid_t> holder)
      : PipeError(EADDRINUSE, ERROR_ACCESS_DENIED, message), holder_(holder) {}
  std::optional<uid_t> holder() const noexcept { return holder_; }

 private:
  std::optional<uid_t> holder_;
};

// Listener::bind's refusal of the pipe folder or of its locks folder (a
// link, another account's, one others may write): 5, with the reason. The
// folder is left as it is; it may be put right while the caller waits.
class FolderRefused : public PipeError {
 public:
  FolderRefused(int error_number, const std::string& message)
      : PipeError(error_number, ERROR_ACCESS_DENIED, message) {}
};

// Raises the send and receive buffers of a SEQPACKET socket so that one
// message of `message_limit` bytes fits; never lowers them. True when the
// send buffer now takes such a message.
bool fit_buffers(int fd, std::size_t message_limit) noexcept;

// The socket path of a pipe name. PipeError 87 for a name that is neither
// "\\.\pipe\X" (X non-empty, without "/" or NUL, not "." or "..") nor an
// absolute path.
std::filesystem::path socket_path(std::string_view name);

// ---- access rule ----------------------------------------------------------------

struct AccessRule {
  bool protected_dacl = false;  // "P": nothing inherited (always so here)
  bool system = false;          // SY
  bool admins = false;          // BA
  bool interactive = false;     // IU
  bool operator==(const AccessRule&) const = default;
};

// Parses the descriptor forms the system uses. PipeError 87 for anything
// malformed or outside those forms, 1332 for an unknown trustee.
AccessRule parse_sddl(std::string_view sddl);
// The socket file's mode: 0666 when IU is admitted, else 0600.
unsigned file_mode(const AccessRule& rule) noexcept;

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Whether a uid has a logind session (IU).
using SessionProbe = std::function<bool(uid_t)>;
bool has_logind_session(uid_t uid);

// Whether the rule admits a peer; `own_uid` is this process's effective uid.
bool admits(const AccessRule& rule, const PeerCredentials& peer, uid_t own_uid, const SessionProbe& has_session);

// ---- an eventfd that wakes waits -------------------------------------------------

class WakeEvent {
 public:
  WakeEvent();  // OsError when no eventfd can be made
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  void set() noexcept;
  void reset() noexcept;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// ---- one connected end ----------------------------------------------------------------

class Connection {
 public:
  // Takes ownership of a connected SOCK_SEQPACKET descriptor; its messages
  // are at most `message_limit` bytes either way (buffers are not touched).
  explicit Connection(int fd, std::size_t message_limit = MESSAGE_MAX);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class ReadStatus {
    Message,   // one whole message of `size` bytes in the buffer
    Nothing,   // no message within the time-out
    Gone,      // the peer closed (0 bytes) or reset: 109
    TooLong,   // a message over the limit: ERROR_MORE_DATA, `size` its whole length, the message is lost
    Failed,    // another error (`error_number`), or the end is disconnected
  };
  struct ReadResult {
    ReadStatus status = ReadStatus::Failed;
    std::size_t size = 0;
    int error_number = 0;
    // The Windows number of a failure (0 for Message and Nothing).
    int winerror() const noexcept;
  };
  // Waits up to `timeout` for one message (a negative time-out waits without
  // end) and receives it into `buffer` (resized to the message limit). Only
  // one thread reads.
  ReadResult read(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& buffer);

  // Sends `data` as one message, waiting up to `timeout` for room: the whole
  // message or nothing. 0 on success, else the errno (ETIMEDOUT when no room
  // came; EMSGSIZE over the message limit). Callers serialise writes and
  // disconnect.
  int write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout);

  // shutdown(SHUT_RDWR) without closing: a read waiting on another thread
  // returns (Gone) and later writes fail, while the descriptor stays ours
  // until disconnect, so it is never reused under that reader.
  void shutdown() noexcept;
  // shutdown, then close; idempotent. Callers make sure no write runs at the
  // same time (the session closes under its write lock).
  void disconnect() noexcept;
  bool connected() const noexcept { return fd_ >= 0; }

  // SO_PEERCRED of the other end; nullopt when it cannot be read.
  std::optional<PeerCredentials> peer() const;
  int fd() const noexcept { return fd_; }
  std::size_t message_limit() const noexcept { return message_limit_; }

 private:
  int fd_;
  std::size_t message_limit_;
};

// ---- the listening end ----------------------------------------------------------------------

class Listener {
 public:
  // Binds and listens on `path` (its folder checked as the pipe folder is:
  // a symlinked, foreign or world-writable one is refused, as is a locks
  // folder that is not ours alone: FolderRefused). PipeError: 5 when
  // a live socket holds the name (NameHeld), something other than a socket
  // holds it, or EACCES/EPERM; otherwise the errno with its table number. Every
  // accepted connection carries `message_limit` and has its buffers fitted.
  static std::unique_ptr<Listener> bind(const std::filesystem::path& path, const AccessRule& rule,
                                        SessionProbe has_session = has_logind_session, int backlog = 16,
                                        std::size_t message_limit = MESSAGE_MAX);
  // Closes the socket and removes the name while it is still this socket.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  enum class AcceptStatus {
    Connected,  // `connection` holds an admitted client
    Refused,    // a client the rule does not admit, closed at once (`peer`)
    Pending,    // nobody waiting (EAGAIN)
    Failed,     // accept failed with `error_number`
  };
  struct Accepted {
    AcceptStatus status = AcceptStatus::Failed;
    std::unique_ptr<Connection> connection;
    PeerCredentials peer;
    int error_number = 0;
    bool limited = false;  // Refused by the gate (below), not by the rule
  };
  // One accept without waiting.
  Accepted accept_one();
  // Asked of each peer before anything else is spent on it (the session
  // probe, buffers): false closes it at once (Refused, `limited`). Empty: none.
  using Gate = std::function<bool(const PeerCredentials&)>;
  Accepted accept_one(const Gate& gate);

  enum class Readiness { Ready, Woken, TimedOut, Failed };
  // Waits up to `slice` until a client waits or `wake_fd` (an eventfd, -1 for
  // none) is signalled. Failed carries errno in `error_number`.
  Readiness wait(std::chrono::milliseconds slice, int wake_fd, int* error_number = nullptr);

  const std::filesystem::path& path() const noexcept { return path_; }
  const AccessRule& rule() const noexcept { return rule_; }
  std::size_t message_limit() const noexcept { return message_limit_; }

 private:
  Listener(int fd, std::filesystem::path path, std::filesystem::path lock_file, AccessRule rule,
           SessionProbe has_session, dev_t dev, ino_t ino, std::size_t message_limit);

  int fd_;
  std::filesystem::path path_;
  // The name lock the bind took, kept so the close takes the same one whatever the
  // pipe folder's variable says by then.
  std::filesystem::path lock_file_;
  AccessRule rule_;
  SessionProbe has_session_;
  dev_t dev_;
  ino_t ino_;
  uid_t own_uid_;
  std::size_t message_limit_;
};

// ---- the client end -------------------------------------------------------------------------

// Connects to the pipe at `path`, retrying a busy or absent name until
// `timeout` has passed, and checks that the server runs as root or as this
// process's own uid. PipeError: 2 (no such pipe, nobody listening), 5 (access
// denied, or a wrong server), 231 (busy at the deadline), 121 (time-out).
// The connection carries `message_limit` and has its buffers fitted.
std::unique_ptr<Connection> connect(const std::filesystem::path& path,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                    std::size_t message_limit = MESSAGE_MAX);

// One connect attempt, nothing retried: PipeError 2 (ENOENT, ECONNREFUSED),
// 5 (EACCES, EPERM, or a server that is neither root nor this process's own
// uid), 231 (EAGAIN: the listener's backlog is full), else the errno's number.
std::unique_ptr<Connection> connect_once(const std::filesystem::path& path, std::size_t message_limit = MESSAGE_MAX);

// Who serves the pipe at `path`: one non-blocking connect probe, then
// SO_PEERCRED of the accepted end. Busy: the listener's backlog was full
// (EAGAIN). Nothing is sent; the probe connection is closed at once.
struct ServerIdentity {
  enum class Status { Found, Busy, Failed };
  Status status = Status::Failed;
  PeerCredentials peer;  // with Found
  int error_number = 0;  // with Busy and Failed
};
ServerIdentity server_identity(const std::filesystem::path& path);

}  // namespace talvenor::platform::pipe
