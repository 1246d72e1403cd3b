/*
 * Gives Windows-style message pipes on top of unix SOCK_SEQPACKET sockets, where one send is one
 * message. On the server side, parse_sddl yields an access rule, Listener::bind claims the socket
 * path under a machine-wide named lock, and wait followed by accept_one turns admitted peers into
 * Connections. Clients arrive through connect or connect_once, which check the account serving the
 * name before handing out the same Connection type. Failures carry an errno together with a
 * Windows error code, and the mapping between them sits in winerror_for. Sockets are non-blocking
 * throughout, so waiting is done in poll or in short sleeps.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/named_mutex.h"

namespace talvenor::platform::pipe {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// A winerror of 0 leaves the choice to PipeError, which derives it from the errno.
[[noreturn]] void fail(int err, const std::string& what, int winerror = 0) {
  throw PipeError(err, winerror, what + ": " + errno_text(err));
}

// Converts to poll's int argument: a negative timeout becomes -1, which waits without end, and one
// beyond the int range is cut to 0x7fffffff instead of wrapping.
int poll_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return -1;
  if (timeout.count() > 0x7fffffff) return 0x7fffffff;
  return static_cast<int>(timeout.count());
}

// Fills a sockaddr_un; false when the path does not fit.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len) {
  const std::string& text = path.native();
  // A path as long as sun_path is refused too, because the terminating NUL must fit. On Linux
  // sun_path has 108 bytes, so 107 characters is the longest path taken.
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.data(), text.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return true;
}

// The machine-wide lock of one socket name: a named mutex keyed by a hash of the path.
std::string lock_name(const std::filesystem::path& path) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const unsigned char c : path.native()) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[32];
  // The result is "pipe_" and 16 hex digits, 21 characters drawn from letters, digits and '_', so
  // it passes mutex_file_stem whatever the path contains. Processes that spell the path the same
  // way get the same lock.
  std::snprintf(buf, sizeof buf, "pipe_%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Whether a live socket is bound to `path`, without connecting to it: 0 when
// one is, ECONNREFUSED for a stale name, else the errno. A datagram socket is
// refused by a stream or seqpacket one with EPROTOTYPE, and joins a datagram
// one without a handshake, so no listener ever accepts (and logs) a probe.
int probe_bound(const std::filesystem::path& path) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!make_address(path, addr, len)) return ENAMETOOLONG;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // EPROTOTYPE means that a live socket of another type answered, which is the normal result for a
  // running Listener, so it counts as bound.
  return err == EPROTOTYPE ? 0 : err;
}

std::optional<PeerCredentials> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel records these credentials when the connection is made, so they describe the process
  // as it was then. nullopt means they could not be read, and callers treat that as a refusal.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// Trustee texts of the forms used, as aliases and as SIDs.
enum class Trustee { System, Admins, Interactive };
std::optional<Trustee> trustee_of(std::string_view t) {
  if (t == "SY" || t == "S-1-5-18") return Trustee::System;
  if (t == "BA" || t == "S-1-5-32-544") return Trustee::Admins;
  if (t == "IU" || t == "S-1-5-4") return Trustee::Interactive;
  return std::nullopt;
}

// Tells a well-formed but unsupported trustee from plain garbage, so parse_sddl can report them
// differently: "WD" gives ERROR_NONE_MAPPED, "xyz" is malformed.
bool looks_like_trustee(std::string_view t) {
  if (t.size() == 2) return t[0] >= 'A' && t[0] <= 'Z' && t[1] >= 'A' && t[1] <= 'Z';
  if (t.size() > 4 && t.substr(0, 4) == "S-1-") {
    for (const char c : t.substr(4)) {
      if (!((c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
  }
  return false;
}

// Numbers the temporary socket names, so two listeners bound at once in one process do not
// collide.
std::atomic<unsigned> temp_counter{0};

// Longest single wait for room in Connection::write before the send is tried again.
constexpr std::int64_t WRITE_RETRY_SLICE_MS = 20;

// What a unix datagram send needs beyond the message itself: the kernel
// refuses a message longer than the send buffer less 32 bytes.
constexpr std::size_t SEND_OVERHEAD = 32;
// Asked for above the message, so a second message can queue behind one.
constexpr std::size_t BUFFER_HEADROOM = 4096;

int buffer_size(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return -1;
  return value;
}

// Raises one buffer to at least `needed` bytes as the kernel counts them.
bool raise_buffer(int fd, int option, int force_option, std::size_t needed) {
  const int now = buffer_size(fd, option);
  if (now >= 0 && static_cast<std::size_t>(now) >= needed) return true;
  // The kernel doubles what it is given, capped by its maximum unless forced.
  const std::size_t ask = std::min<std::size_t>(needed + BUFFER_HEADROOM, 0x3fffffff);
  // For a 65536 byte message, needed is 65568 and the request 69664, which the kernel reports as
  // 139328 if its maximum allows. The result of setsockopt is ignored because the size read back
  // is what decides.
  const int value = static_cast<int>(ask);
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
  int after = buffer_size(fd, option);
  // The forced option goes past the system maximum but needs privilege, so it is tried only as
  // root and only when the ordinary request fell short.
  if ((after < 0 || static_cast<std::size_t>(after) < needed) && ::geteuid() == 0) {
    ::setsockopt(fd, SOL_SOCKET, force_option, &value, sizeof value);
    after = buffer_size(fd, option);
  }
  return after >= 0 && static_cast<std::size_t>(after) >= needed;
}

// The end of connect and connect_once: checks who serves the name.
std::unique_ptr<Connection> checked_server(int fd, const std::filesystem::path& path, std::size_t message_limit) {
  const auto server = peer_of(fd);
  // Only root or our own effective user may serve the name; unreadable credentials are refused as
  // well. No Connection owns the descriptor yet, so it must be closed here before throwing.
  if (!server || (server->uid != 0 && server->uid != ::geteuid())) {
    ::close(fd);
    throw PipeError(EACCES, ERROR_ACCESS_DENIED, "pipe " + path.string() + " is served by another account");
  }
  return std::make_unique<Connection>(fd, message_limit);
}

}  // namespace

// Returns whether the send buffer can take a full message. The receive buffer is raised as far as
// possible, but its result is not reported.
bool fit_buffers(int fd, std::size_t message_limit) noexcept {
  const bool send_fits = raise_buffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, message_limit + SEND_OVERHEAD);
  raise_buffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, message_limit + SEND_OVERHEAD);
  return send_fits;
}

int winerror_for(int error_number, Op op) noexcept {
  switch (error_number) {
    case ENOENT:
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ECONNRESET:
    case ENOTCONN:
      return ERROR_BROKEN_PIPE;
    case EPIPE:
      // EPIPE is the one errno whose code depends on the operation: a writer gets ERROR_NO_DATA,
      // any other operation ERROR_BROKEN_PIPE.
      return op == Op::Write ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_SEM_TIMEOUT;
    case EAGAIN:
      return ERROR_PIPE_BUSY;
    case EMSGSIZE:
      return ERROR_MORE_DATA;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      // 0 means there is no mapping. Callers that need a code for such an errno supply their own,
      // as connect does for ENAMETOOLONG.
      return 0;
  }
}

PipeError::PipeError(int error_number, int winerror, const std::string& message)
    : OsError(error_number, message), winerror_(winerror ? winerror : pipe::winerror_for(error_number)) {}

std::filesystem::path socket_path(std::string_view name) {
  // A prefixed name must be a single path component, so that it stays directly inside the pipe
  // folder; '/', NUL, "." and ".." are refused. An absolute path is taken as it stands, and every
  // other form is an error.
  if (name.substr(0, PIPE_PREFIX.size()) == PIPE_PREFIX) {
    const std::string_view rest = name.substr(PIPE_PREFIX.size());
    const bool bad = rest.empty() || rest == "." || rest == ".." ||
                     rest.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
    if (bad) throw PipeError(EINVAL, ERROR_INVALID_PARAMETER, "invalid pipe name");
    return pipe_dir() / std::string(rest);
  }
  if (name.empty() || name.front() != '/' || name.find('\0') != std::string_view::npos) {
    throw PipeError(EINVAL, ERROR_INVALID_PARAMETER, "invalid pipe name");
  }
  return std::filesystem::path(std::string(name));
}

// ---- access rule ------------------------------------------------------------------

AccessRule parse_sddl(std::string_view sddl) {
  const auto malformed = [] { return PipeError(EINVAL, ERROR_INVALID_PARAMETER, "malformed security descriptor"); };
  AccessRule rule;
  if (sddl.substr(0, 2) != "D:") throw malformed();
  std::string_view rest = sddl.substr(2);
  if (!rest.empty() && rest.front() == 'P') {
    rule.protected_dacl = true;
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    if (rest.front() != '(') throw malformed();
    const auto close = rest.find(')');
    if (close == std::string_view::npos) throw malformed();
    std::string_view ace = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    // type;flags;rights;object guid;inherited object guid;trustee
    std::string_view fields[6];
    std::size_t n = 0;
    while (true) {
      const auto semi = ace.find(';');
      // Exactly five semicolons are required: they fill fields[0] to fields[4], and the remainder,
      // such as "SY", becomes fields[5]. Stopping at n == 5 also keeps the index inside the array.
      if (n == 5 || semi == std::string_view::npos) {
        if (n != 5 || semi != std::string_view::npos) throw malformed();
        fields[n++] = ace;
        break;
      }
      fields[n++] = ace.substr(0, semi);
      ace.remove_prefix(semi + 1);
    }
    if (fields[0] != "A" || !fields[1].empty() || fields[2] != "GA" || !fields[3].empty() || !fields[4].empty()) {
      throw malformed();
    }
    const auto trustee = trustee_of(fields[5]);
    if (!trustee) {
      if (looks_like_trustee(fields[5])) {
        throw PipeError(EINVAL, ERROR_NONE_MAPPED, "unknown trustee in security descriptor");
      }
      throw malformed();
    }
    switch (*trustee) {
      case Trustee::System:
        rule.system = true;
        break;
      case Trustee::Admins:
        rule.admins = true;
        break;
      case Trustee::Interactive:
        rule.interactive = true;
        break;
    }
  }
  return rule;
}

// Connecting to a unix socket needs write permission on its file. Interactive users can be any
// account, so the file is opened to all and admits decides per peer; otherwise 0600 keeps other
// ordinary accounts out in the kernel.
unsigned file_mode(const AccessRule& rule) noexcept { return rule.interactive ? 0666 : 0600; }

bool has_logind_session(uid_t uid) {
  // The 0 asks for sessions whether or not they are active. A negative result is an error and
  // counts as no session.
  const int n = ::sd_uid_get_sessions(uid, 0, nullptr);
  return n > 0;
}

// The uid checks come first because they need no lookup; the session probe runs only for peers
// they did not settle. Without a probe function, the interactive flag admits nobody.
bool admits(const AccessRule& rule, const PeerCredentials& peer, uid_t own_uid, const SessionProbe& has_session) {
  if (peer.uid == 0 && (rule.system || rule.admins)) return true;
  if (peer.uid == own_uid && rule.system) return true;
  if (rule.interactive && has_session) {
    try {
      return has_session(peer.uid);
    } catch (...) {
      return false;  // an unanswered probe admits nobody
    }
  }
  return false;
}

// ---- WakeEvent ----------------------------------------------------------------------

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw OsError(errno, "eventfd: " + errno_text(errno));
}

WakeEvent::~WakeEvent() { ::close(fd_); }

// Each write adds one to the eventfd counter, which stays readable until reset() reads it. A set
// made before anyone polls is therefore not lost, and several sets are cleared by a single reset.
void WakeEvent::set() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

void WakeEvent::reset() noexcept {
  std::uint64_t value = 0;
  // The descriptor is non-blocking, so resetting an event that is not set returns at once.
  [[maybe_unused]] const auto n = ::read(fd_, &value, sizeof value);
}

// ---- Connection ---------------------------------------------------------------------

Connection::Connection(int fd, std::size_t message_limit) : fd_(fd), message_limit_(message_limit) {}

Connection::~Connection() { disconnect(); }

// Gives a Windows code for each outcome. An errno without a mapping is passed through as it is, so
// a failure such as EBADF does not turn into 0, which stands for success.
int Connection::ReadResult::winerror() const noexcept {
  switch (status) {
    case ReadStatus::Message:
    case ReadStatus::Nothing:
      return 0;
    case ReadStatus::Gone:
      return ERROR_BROKEN_PIPE;
    case ReadStatus::TooLong:
      return ERROR_MORE_DATA;
    case ReadStatus::Failed:
      break;
  }
  const int mapped = winerror_for(error_number, Op::Read);
  return mapped ? mapped : error_number;
}

// Waits for one message and returns it whole. A signal, a timeout or a wakeup with no data all
// give Nothing, so the caller may simply call again. Where only error_number is set, the status
// keeps the default of ReadResult.
Connection::ReadResult Connection::read(std::chrono::milliseconds timeout, std::vector<std::uint8_t>& buffer) {
  ReadResult result;
  if (fd_ < 0) {
    result.error_number = EBADF;
    return result;
  }
  pollfd p{fd_, POLLIN, 0};
  const int rc = ::poll(&p, 1, poll_ms(timeout));
  if (rc < 0) {
    if (errno == EINTR) {
      result.status = ReadStatus::Nothing;
      return result;
    }
    result.error_number = errno;
    return result;
  }
  if (rc == 0) {
    result.status = ReadStatus::Nothing;
    return result;
  }
  // The buffer is grown to the limit and not trimmed afterwards: only the first result.size bytes
  // belong to the message.
  buffer.resize(message_limit_);
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // MSG_TRUNC makes recvmsg return the real length of the message even when it does not fit. With
  // a limit of 100, a message of 150 bytes gives n = 150 and TooLong; the excess is dropped and
  // the next read starts at the next message.
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR) {
      result.status = ReadStatus::Nothing;
    } else if (err == ECONNRESET || err == ENOTCONN || err == EPIPE) {
      result.status = ReadStatus::Gone;
      result.error_number = err;
    } else {
      result.error_number = err;
    }
    return result;
  }
  // Once the peer has closed, a seqpacket socket returns 0, so zero bytes is taken as the end of
  // the connection.
  if (n == 0) {
    result.status = ReadStatus::Gone;
    return result;
  }
  if (static_cast<std::size_t>(n) > message_limit_ || (msg.msg_flags & MSG_TRUNC)) {
    result.status = ReadStatus::TooLong;
    result.size = static_cast<std::size_t>(n);
    result.error_number = EMSGSIZE;
    return result;
  }
  result.status = ReadStatus::Message;
  result.size = static_cast<std::size_t>(n);
  return result;
}

// Returns 0 or an errno and does not throw. The message goes out in one piece or not at all; a
// partial count is reported as EIO.
int Connection::write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return EBADF;
  if (data.size() > message_limit_) return EMSGSIZE;
  // A unix socket reports room only while under a quarter of its send buffer is
  // queued, yet takes a message whenever it fits: try the send, and while it
  // finds no room wait for room in short slices until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n) == data.size() ? 0 : EIO;
    if (errno != EAGAIN && errno != EINTR) return errno;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the send, so a timeout of 0 still gets one try before ETIMEDOUT.
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd_, POLLOUT, 0};
    // Polls for at most one slice, then sends again whatever poll said. With 50 ms left the waits
    // are up to 20, 20 and 10 ms.
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), WRITE_RETRY_SLICE_MS))) < 0 &&
        errno != EINTR) {
      return errno;
    }
  }
}

// Ends traffic both ways but keeps the descriptor open, so a read waiting in poll wakes up while
// fd_ still names the same socket. disconnect also closes it and sets -1, which makes a second
// call do nothing.
void Connection::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::disconnect() noexcept {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

std::optional<PeerCredentials> Connection::peer() const {
  if (fd_ < 0) return std::nullopt;
  return peer_of(fd_);
}

// ---- Listener -----------------------------------------------------------------------

Listener::Listener(int fd, std::filesystem::path path, std::filesystem::path lock_file, AccessRule rule,
                   SessionProbe has_session, dev_t dev, ino_t ino, std::size_t message_limit)
    : fd_(fd),
      path_(std::move(path)),
      lock_file_(std::move(lock_file)),
      rule_(rule),
      has_session_(std::move(has_session)),
      dev_(dev),
      ino_(ino),
      own_uid_(::geteuid()),
      message_limit_(message_limit) {}

// Takes over a socket path, or throws if another listener serves it. The named lock covers
// everything from the probe to the rename, so two processes cannot both find a stale name and
// replace it.
std::unique_ptr<Listener> Listener::bind(const std::filesystem::path& path, const AccessRule& rule,
                                         SessionProbe has_session, int backlog, std::size_t message_limit) {
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  if (!make_address(path, addr, addr_len)) fail(ENAMETOOLONG, "pipe path too long");
  const auto folder = path.parent_path();
  try {
    ensure_private_dir(folder, 0755);
  } catch (const FolderRefusedError& e) {
    throw FolderRefused(e.error_number(), e.what());
  } catch (const OsError& e) {
    throw PipeError(e.error_number(), 0, e.what());
  }

  std::optional<NamedMutex> mutex;
  try {
    mutex.emplace(lock_name(path));
    mutex->acquire(std::chrono::seconds(5));
  } catch (const FolderRefusedError& e) {
    throw FolderRefused(e.error_number(), std::string("pipe name lock: ") + e.what());
  } catch (const OsError& e) {
    throw PipeError(e.error_number(), 0, std::string("pipe name lock: ") + e.what());
  }
  // Declared after the mutex, so it is destroyed before it and releases the lock on every way out,
  // exceptions included.
  struct Unlock {
    NamedMutex& m;
    ~Unlock() {
      try {
        m.release();
      } catch (...) {
      }
    }
  } unlock{*mutex};

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      throw PipeError(EEXIST, ERROR_ACCESS_DENIED, "pipe name " + path.string() + " is held by a non-socket");
    }
    const int probe = probe_bound(path);
    // EAGAIN also means that a live socket is there, one whose queue is full at the moment.
    if (probe == 0 || probe == EAGAIN) {
      throw NameHeld("pipe name " + path.string() + " is served by another listener", st.st_uid);
    }
    if (probe == EACCES || probe == EPERM) fail(probe, "probing " + path.string());
    // ECONNREFUSED: nobody listens; the stale socket is replaced below.
  } else if (errno != ENOENT) {
    fail(errno, "cannot inspect " + path.string());
  }

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail(errno, "socket");
  char tmp_name[64];
  std::snprintf(tmp_name, sizeof tmp_name, ".pipe.%d.%u", static_cast<int>(::getpid()), temp_counter.fetch_add(1));
  // The socket gets its mode and starts listening under a temporary name in the same folder. The
  // rename then puts it in place in one step, over a stale socket if there is one, so clients do
  // not meet a name that is not yet ready.
  const auto tmp = folder / tmp_name;
  sockaddr_un tmp_addr{};
  socklen_t tmp_len = 0;
  // Takes the errno as a value, since close and unlink may overwrite it before the error is
  // thrown.
  const auto give_up = [&](int err, const std::string& what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(err, what);
  };
  // Checked separately because the temporary name can be longer than the final one, so a path that
  // fits does not prove that this one does.
  if (!make_address(tmp, tmp_addr, tmp_len)) give_up(ENAMETOOLONG, "pipe path too long");
  ::unlink(tmp.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&tmp_addr), tmp_len) != 0) give_up(errno, "bind " + tmp.string());
  if (::chmod(tmp.c_str(), file_mode(rule)) != 0) give_up(errno, "chmod " + tmp.string());
  if (::listen(fd, backlog) != 0) give_up(errno, "listen " + tmp.string());
  if (::rename(tmp.c_str(), path.c_str()) != 0) give_up(errno, "rename onto " + path.string());
  // Device and inode identify this very socket file; the destructor compares them before it
  // removes the name.
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) != 0) give_up(errno, "cannot inspect " + path.string());
  return std::unique_ptr<Listener>(new Listener(fd, path, mutex->file(), rule, std::move(has_session), bound.st_dev,
                                                bound.st_ino, message_limit));
}

Listener::~Listener() {
  ::close(fd_);
  // Removes the name only while it is still ours; a newer listener's socket stays.
  std::optional<NamedMutex> mutex;
  bool locked = false;
  try {
    // Uses the lock file recorded by bind, so a later change of $TALVENOR_PIPE_DIR does not lead
    // to a different lock.
    mutex.emplace(lock_name(path_), lock_file_);
    mutex->acquire(std::chrono::seconds(2));
    locked = true;
  } catch (...) {
  }
  struct stat st {};
  // A listener that has since renamed its own socket onto the path shows another inode, and its
  // name is left alone. The lock keeps such a rename from falling between the check and the
  // unlink.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  if (locked) {
    try {
      mutex->release();
    } catch (...) {
    }
  }
}

Listener::Accepted Listener::accept_one() { return accept_one(Gate()); }

Listener::Accepted Listener::accept_one(const Gate& gate) {
  Accepted out;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    out.status = (err == EAGAIN || err == EINTR) ? AcceptStatus::Pending : AcceptStatus::Failed;
    out.error_number = err;
    return out;
  }
  const auto peer = peer_of(fd);
  // The gate runs before the access rule, so a peer it turns away costs no session lookup. limited
  // marks this refusal apart from one made by the rule.
  if (peer && gate && !gate(*peer)) {
    out.peer = *peer;
    ::close(fd);
    out.status = AcceptStatus::Refused;
    out.limited = true;
    return out;
  }
  // A peer without readable credentials skips the gate and ends here, refused with out.peer left
  // unset.
  if (!peer || !admits(rule_, *peer, own_uid_, has_session_)) {
    if (peer) out.peer = *peer;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    out.status = AcceptStatus::Refused;
    return out;
  }
  out.peer = *peer;
  out.status = AcceptStatus::Connected;
  fit_buffers(fd, message_limit_);
  // From here the Connection owns the descriptor and closes it.
  out.connection = std::make_unique<Connection>(fd, message_limit_);
  return out;
}

// Waits for a client or for the wake descriptor, which a negative wake_fd leaves out. The wake
// event is not read here, so it stays set until its owner calls reset().
Listener::Readiness Listener::wait(std::chrono::milliseconds slice, int wake_fd, int* error_number) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t n = wake_fd >= 0 ? 2 : 1;
  const int rc = ::poll(p, n, poll_ms(slice));
  if (rc < 0) {
    if (errno == EINTR) return Readiness::TimedOut;
    if (error_number) *error_number = errno;
    return Readiness::Failed;
  }
  if (rc == 0) return Readiness::TimedOut;
  // Looked at before the listening socket, so a wakeup wins over a waiting client; that client
  // stays in the queue for a later call.
  if (n == 2 && (p[1].revents & POLLIN)) return Readiness::Woken;
  if (p[0].revents & (POLLERR | POLLNVAL)) {
    if (error_number) *error_number = (p[0].revents & POLLNVAL) ? EBADF : EIO;
    return Readiness::Failed;
  }
  return Readiness::Ready;
}

// ---- client end ---------------------------------------------------------------------

std::unique_ptr<Connection> connect(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                    std::size_t message_limit) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!make_address(path, addr, len)) throw PipeError(ENAMETOOLONG, ERROR_INVALID_PARAMETER, "pipe path too long");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(errno, "socket");
    fit_buffers(fd, message_limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return checked_server(fd, path, message_limit);
    const int err = errno;
    ::close(fd);
    // These may pass by themselves: the name does not exist yet, it is stale, or the listener's
    // queue is full. Other errors are thrown at once.
    const bool retry = err == ENOENT || err == ECONNREFUSED || err == EAGAIN;
    if (!retry) fail(err, "connect " + path.string());
    if (std::chrono::steady_clock::now() >= deadline) fail(err, "connect " + path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::unique_ptr<Connection> connect_once(const std::filesystem::path& path, std::size_t message_limit) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!make_address(path, addr, len)) throw PipeError(ENAMETOOLONG, ERROR_INVALID_PARAMETER, "pipe path too long");
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail(errno, "socket");
  fit_buffers(fd, message_limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return checked_server(fd, path, message_limit);
  const int err = errno;
  ::close(fd);
  // No retry here, so the caller sees the state at this moment: a full queue maps to
  // ERROR_PIPE_BUSY, a missing or stale name to ERROR_FILE_NOT_FOUND.
  fail(err, "connect " + path.string());
}

// Reports who serves a name without judging the account, and returns errors in the result. It
// makes a real connection and closes it straight away, so unlike probe_bound it is visible to the
// listener.
ServerIdentity server_identity(const std::filesystem::path& path) {
  ServerIdentity out;
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!make_address(path, addr, len)) {
    out.error_number = ENAMETOOLONG;
    return out;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    out.error_number = errno;
    return out;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    out.error_number = errno;
    // A full queue still shows that somebody is listening, so it is told apart from failure,
    // though the account stays unknown.
    out.status = out.error_number == EAGAIN ? ServerIdentity::Status::Busy : ServerIdentity::Status::Failed;
    ::close(fd);
    return out;
  }
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0) {
    out.status = ServerIdentity::Status::Found;
    out.peer = PeerCredentials{cred.pid, cred.uid, cred.gid};
  } else {
    out.error_number = errno;
  }
  ::close(fd);
  return out;
}

}  // namespace talvenor::platform::pipe
