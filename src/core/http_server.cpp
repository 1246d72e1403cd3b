#include "core/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>

namespace talvenor::core::http_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::chrono::milliseconds kLingerTime{1000};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

void default_hook(const std::string& client, const std::string& line) {
  const std::string text = client + " - - [" + http_date(std::chrono::system_clock::now()) + "] " + line + "\n";
  (void)!::write(2, text.data(), text.size());
}

}  // namespace

// One accepted socket: reads with a deadline, writes whole answers.
class Connection {
 public:
  Connection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  // Appends what arrives before the deadline; 0 at end of stream.
  // ReadTimeout when nothing arrives in time.
  std::size_t read_some(std::string& out, Clock::time_point deadline) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) throw ReadTimeout("read timed out");
      if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll");
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        if (errno == ECONNRESET) return 0;
        throw std::system_error(errno, std::generic_category(), "recv");
      }
      out.append(buf, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  }

  void write_all(std::string_view data) {
    const auto deadline = Clock::now() + timeout_;
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "send");
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready == 0) throw ReadTimeout("write timed out");
      if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
  }

  // Half-closes and discards what the peer still sends (briefly), so the
  // answer is not lost to a reset over unread request bytes.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + std::min(kLingerTime, timeout_);
    std::string sink;
    try {
      while (sink.size() < kLingerBytes && read_some(sink, deadline) > 0) {
      }
    } catch (const std::exception&) {
      // Nothing more to do with a peer that neither reads nor closes.
    }
  }

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
};

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequal(k, name)) return v;
  }
  return std::nullopt;
}

std::string Request::read_body(std::size_t n) {
  std::string out;
  const std::size_t from_buffer = std::min(n, buffered.size());
  out = buffered.substr(0, from_buffer);
  buffered.erase(0, from_buffer);
  if (connection_ == nullptr || out.size() == n) return out;
  const auto deadline = Clock::now() + connection_->timeout();
  while (out.size() < n) {
    if (connection_->read_some(out, deadline) == 0) break;
  }
  if (out.size() > n) {
    buffered = out.substr(n) + buffered;
    out.resize(n);
  }
  return out;
}

HeadResult parse_head(std::string_view raw, Request& req) {
  HeadResult head;
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  req.request_line = lines.empty() ? std::string() : std::string(lines[0]);
  const auto words = split_words(req.request_line);
  if (words.empty()) {
    head.refusal = -1;
    return head;
  }
  if (words.size() != 3) {
    head.refusal = 400;
    head.message = "Bad request syntax";
    return head;
  }
  req.method = words[0];
  req.target = words[1];
  req.version = words[2];
  if (req.version != "HTTP/1.0" && req.version != "HTTP/1.1") {
    head.refusal = 400;
    head.message = "Bad request version";
    return head;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    bool name_ok = !name.empty();
    for (const char c : name) name_ok = name_ok && !is_blank(c) && static_cast<unsigned char>(c) > 0x20;
    if (!name_ok) {
      head.refusal = 400;
      head.message = "Bad header line";
      return head;
    }
    req.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  if (req.method != "GET" && req.method != "POST") {
    head.refusal = 501;
    head.message = "Unsupported method";
  }
  return head;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string serialize(const Response& response, std::string_view banner, std::string_view version,
                      std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(256 + response.body.size());
  out.append(version).append(" ").append(std::to_string(response.status));
  out.append(" ").append(reason_phrase(response.status)).append("\r\n");
  out.append("Server: ").append(banner).append("\r\n");
  out.append("Date: ").append(http_date(now)).append("\r\n");
  for (const auto& [k, v] : response.headers) out.append(k).append(": ").append(v).append("\r\n");
  out.append("\r\n");
  out.append(response.body);
  return out;
}

namespace {

Response own_error(int status, const std::string& message) {
  Response r;
  r.status = status;
  r.body = std::to_string(status) + " " + std::string(reason_phrase(status)) + ": " + message + "\n";
  r.headers = {{"Connection", "close"},
               {"Content-Type", "text/plain"},
               {"Content-Length", std::to_string(r.body.size())}};
  return r;
}

// Reads up to the head's first empty line ("\n" or "\r\n") and returns the
// lines before it; the bytes after it stay in `buffer`. nullopt: the peer
// closed before a complete head. `too_large` when the limit is passed first.
std::optional<std::string> read_head(Connection& conn, std::string& buffer, std::size_t limit,
                                     std::chrono::milliseconds timeout, bool& too_large) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t pos = 0;
    for (std::size_t nl = buffer.find('\n'); nl != std::string::npos && nl <= limit; nl = buffer.find('\n', pos)) {
      const std::string_view line(buffer.data() + pos, nl - pos);
      if (line.empty() || line == "\r") {
        std::string head = buffer.substr(0, pos);
        buffer.erase(0, nl + 1);
        return head;
      }
      pos = nl + 1;
    }
    if (buffer.size() > limit) {
      too_large = true;
      return std::nullopt;
    }
    if (conn.read_some(buffer, deadline) == 0) return std::nullopt;
  }
}

}  // namespace

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  if (!options_.access_log) options_.access_log = default_hook;
  if (!options_.error_log) options_.error_log = default_hook;
  if (options_.max_connections == 0) options_.max_connections = 1;
}

HttpServer::~HttpServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HttpServer::listen() {
  if (listen_fd_ >= 0) return;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  const int rc = ::getaddrinfo(options_.host.empty() ? nullptr : options_.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) throw std::system_error(EINVAL, std::generic_category(), "getaddrinfo: " + std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, options_.backlog) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "listen on " + options_.host + ":" + port);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  listen_fd_ = fd;
}

void HttpServer::start() {
  listen();
  {
    const std::lock_guard hold(mu_);
    if (stopping_ || loop_running_) return;
    loop_running_ = true;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

void HttpServer::serve_forever() {
  listen();
  {
    const std::lock_guard hold(mu_);
    if (stopping_ || loop_running_) return;
    loop_running_ = true;
  }
  accept_loop();
}

std::size_t HttpServer::active_connections() const {
  const std::lock_guard hold(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += w.done ? 0 : 1;
  return n;
}

void HttpServer::reap_finished() {
  std::list<Worker> finished;
  {
    const std::lock_guard hold(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (auto& w : finished) w.thread.join();
}

void HttpServer::accept_loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      slot_free_.wait(lock, [this] {
        if (stopping_) return true;
        std::size_t active = 0;
        for (const auto& w : workers_) active += w.done ? 0 : 1;
        return active < options_.max_connections;
      });
      if (stopping_) break;
    }
    reap_finished();
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) break;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: wait a moment instead of spinning on a ready listener.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;  // or the peer was gone before we took it
    }
    reap_finished();  // workers that ended while this one was accepted
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    }
    const std::lock_guard hold(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.insert(fd);
    workers_.emplace_back();
    auto it = std::prev(workers_.end());
    // Started under the lock: the worker marks itself done under it, so the
    // entry is complete before anyone can see it finished.
    it->thread = std::thread([this, fd, client = std::string(text), it] {
      serve(fd, client);
      {
        const std::lock_guard done_hold(mu_);
        open_fds_.erase(fd);
        ::close(fd);
        it->done = true;
      }
      slot_free_.notify_all();
    });
  }
  const std::lock_guard hold(mu_);
  loop_running_ = false;
}

void HttpServer::serve(int fd, std::string client) {
  Connection conn(fd, options_.read_timeout);
  std::string buffer;
  try {
    for (;;) {
      bool too_large = false;
      const auto raw = read_head(conn, buffer, options_.max_head_bytes, options_.read_timeout, too_large);
      const std::string version = options_.keep_alive ? "HTTP/1.1" : "HTTP/1.0";
      if (too_large) {
        options_.error_log(client, "code 431, message Request header fields too large");
        conn.write_all(serialize(own_error(431, "Request header fields too large"), options_.server_banner, version,
                                 std::chrono::system_clock::now()));
        options_.access_log(client, "\"\" 431 -");
        conn.linger();
        return;
      }
      if (!raw) return;
      Request req(&conn);
      const HeadResult head = parse_head(*raw, req);
      req.client_address = client;
      req.buffered = std::move(buffer);
      buffer.clear();
      if (head.refusal < 0) return;
      if (head.refusal != 0) {
        options_.error_log(client, "code " + std::to_string(head.refusal) + ", message " + head.message +
                                       " ('" + req.request_line + "')");
        conn.write_all(serialize(own_error(head.refusal, head.message), options_.server_banner, version,
                                 std::chrono::system_clock::now()));
        options_.access_log(client, "\"" + req.request_line + "\" " + std::to_string(head.refusal) + " -");
        conn.linger();
        return;
      }
      Response response;
      try {
        response = handler_(req);
      } catch (const ReadTimeout&) {
        throw;
      } catch (const std::exception& e) {
        options_.error_log(client, "error handling \"" + req.request_line + "\": " + e.what());
        return;
      }
      conn.write_all(serialize(response, options_.server_banner, version, std::chrono::system_clock::now()));
      options_.access_log(client, "\"" + req.request_line + "\" " + std::to_string(response.status) + " -");
      const auto connection_header = req.header("Connection");
      const bool close = !options_.keep_alive || req.version != "HTTP/1.1" ||
                         (connection_header && ascii_iequal(trim(*connection_header), "close"));
      if (close) {
        conn.linger();
        return;
      }
      buffer = std::move(req.buffered);
    }
  } catch (const ReadTimeout& e) {
    options_.error_log(client, std::string("Request timed out: ") + e.what());
  } catch (const std::exception& e) {
    options_.error_log(client, std::string("connection failed: ") + e.what());
  }
}

void HttpServer::stop() {
  {
    const std::lock_guard hold(mu_);
    stopping_ = true;
    // Wake every blocked read; each worker closes its own descriptor.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  slot_free_.notify_all();
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Connections accepted while the first shutdown ran.
    const std::lock_guard hold(mu_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  std::list<Worker> all;
  {
    const std::lock_guard hold(mu_);
    all.swap(workers_);
  }
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace talvenor::core::http_server
