#include "core/http_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <set>
#include <system_error>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/account_shares.h"
#include "core/socket_owner.h"
#include "core/threads.h"

namespace talvenor::core::http_server {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::chrono::milliseconds kAcceptRetry{10};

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

// The body side of one accepted socket, used by a worker while the loop
// leaves the socket alone: blocking reads with a deadline.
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
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        if (errno == ECONNRESET) return 0;
        throw std::system_error(errno, std::generic_category(), "recv");
      }
      out.append(buf, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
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
    case 421: return "Misdirected Request";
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

}  // namespace


HeadScan scan_head(std::string_view buffer, std::size_t limit) {
  HeadScan scan;
  std::size_t pos = 0;
  for (std::size_t nl = buffer.find('\n'); nl != std::string_view::npos && nl <= limit; nl = buffer.find('\n', pos)) {
    const std::string_view line = buffer.substr(pos, nl - pos);
    if (line.empty() || line == "\r") {
      scan.state = HeadScan::State::kComplete;
      scan.head_size = pos;
      scan.consumed = nl + 1;
      return scan;
    }
    pos = nl + 1;
  }
  if (buffer.size() > limit) scan.state = HeadScan::State::kTooLarge;
  return scan;
}

// ---------------------------------------------------------------- line budget

LineBudget::LineBudget(std::size_t per_window, Clock::duration window, std::function<Clock::time_point()> now)
    : per_window_(per_window), window_(window), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

LineBudget::Verdict LineBudget::take(const User& user) {
  const Clock::time_point t = now_();
  const std::lock_guard hold(mu_);
  // Spent windows with nothing left to tell are forgotten.
  std::erase_if(windows_, [&](const auto& entry) {
    return entry.first != user && entry.second.dropped == 0 && t - entry.second.start >= window_;
  });
  Window& w = windows_.try_emplace(user, Window{t, 0, 0}).first->second;
  if (t - w.start >= window_) {
    w.start = t;
    w.written = 0;
  }
  if (w.written >= per_window_) {
    ++w.dropped;
    return {};
  }
  ++w.written;
  return {true, std::exchange(w.dropped, 0)};
}

std::string LineBudget::dropped_text(const User& user, std::size_t dropped, std::string_view what) {
  if (dropped == 0) return "";
  return " (" + std::to_string(dropped) + " more" + (what.empty() ? "" : " " + std::string(what)) + " of user " +
         (user ? std::to_string(*user) : std::string("unknown")) + " not written)";
}

// ---------------------------------------------------------------- worker pool

WorkerPool::WorkerPool(std::string prefix, std::size_t max_threads)
    : prefix_(std::move(prefix)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> job) {
  const std::lock_guard hold(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.push_back(start_thread(prefix_ + std::to_string(threads_.size()), [this] { work(); }));
    } catch (...) {
      // With no thread to run it, the job is the caller's failure, not a queued one.
      if (threads_.empty()) {
        jobs_.pop_back();
        throw;
      }
      cv_.notify_one();  // a running worker takes it
    }
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      default_hook("-", std::string("worker job failed: ") + e.what());
    }
    job = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    const std::lock_guard hold(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t WorkerPool::thread_count() const {
  const std::lock_guard hold(mu_);
  return threads_.size();
}

// ---------------------------------------------------------------- server core

namespace {

class Slot;

// What a shutdown must reach: every open connection.
class Closable {
 public:
  virtual ~Closable();
  // Graceful: WebSockets close with 1001; idle connections close now, busy
  // ones after their answer (a body read is woken).
  virtual void begin_close() = 0;
  // The grace is over.
  virtual void force_close() = 0;
  // Since when it has waited without a request begun; nullopt while one is
  // under way, after it gave way, and for a WebSocket.
  virtual std::optional<Clock::time_point> waiting_since() const { return std::nullopt; }
  // Closes at once for a newcomer (its slot already counts it as leaving).
  virtual void give_way() = 0;

  // The connection's place in the server's counts; none once handed over.
  std::unique_ptr<Slot> slot;
};

// One admitted connection's place in the server's counts, from its admission
// to its end, whatever session holds the connection meanwhile: an upgrade
// hands it on to the WebSocket, so every count has one owner, and a
// connection that gave way on its way to an upgrade is still counted as
// leaving, and given back once, when it ends.
class Slot {
 public:
  // On the loop.
  Slot(std::shared_ptr<ServerCore> core, std::optional<std::uint32_t> user, bool reserved);
  // Any thread: the connection has ended.
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // On the loop: counted as leaving from here (once), so a newcomer may take its place.
  void leave();
  bool left() const { return left_; }

  // The peer's local user (app form), and its place in the per-user and
  // unreserved users' shares (none while neither is bounded).
  const std::optional<std::uint32_t> user;
  const bool reserved;
  AccountShares::Place place;

 private:
  std::shared_ptr<ServerCore> core_;
  bool left_ = false;
};

Closable::~Closable() = default;

std::string endpoint_text(const tcp::socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  return ep.address().to_string();
}

}  // namespace

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(ServerOptions o, Handler h, AppHandlers a)
      : options(std::move(o)),
        handler(std::move(h)),
        app(std::move(a)),
        acceptor(io),
        retry(io),
        pool(options.worker_name, options.worker_threads ? options.worker_threads : options.max_connections) {}

  ServerOptions options;
  Handler handler;  // the badge link form when set
  AppHandlers app;
  net::io_context io;
  // What new connections take; replaced whole when the certificate is
  // renewed (a connection keeps the one it began with).
  std::mutex tls_mu;  // guards tls
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<ssl::context> tls_context() {
    const std::lock_guard hold(tls_mu);
    return tls;
  }
  std::shared_ptr<ssl::context> make_tls_context() const;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  WorkerPool pool;
  // Admitted connections not yet ended, and of those the ones not leaving
  // (given way, closing): each Slot adds itself to both and takes itself
  // off each once, so neither is ever a difference that could wrap.
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> staying{0};
  std::atomic<bool> stop_requested{false};

  // Loop only.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::optional<net::steady_timer> grace;
  bool accepting = false;
  bool stopping = false;
  std::vector<std::weak_ptr<Closable>> open;
  // An accepted socket waiting for a slot: every connection was busy.
  std::optional<tcp::socket> held;
  std::optional<std::uint32_t> held_user;  // its user, or the one admitted next
  bool held_reserved = false;

  std::mutex ws_mu;  // guards the fields below; sessions end on any thread
  std::size_t websockets = 0;
  std::size_t websockets_unreserved = 0;
  std::map<std::optional<std::uint32_t>, std::size_t> websockets_of;
  // Users whose refusal is logged, until their count falls: a refused
  // client may retry at will.
  std::set<std::optional<std::uint32_t>> ws_refusal_logged;
  // Connections by user (app form); its own lock, any thread.
  AccountShares shares{{.per_account = options.max_connections_per_user,
                        .unreserved = options.max_connections_unreserved}};
  // Peers provoke these at will: a line per user and minute, with a count
  // (each budget has a lock of its own).
  LineBudget unreserved_refusals{1, std::chrono::minutes(1), options.now};
  LineBudget head_timeouts{1, std::chrono::minutes(1), options.now};
  LineBudget body_timeouts{1, std::chrono::minutes(1), options.now};

  std::mutex mu;  // guards the fields below; pairs with loop_ended
  std::condition_variable loop_ended;
  bool listening = false;
  bool running = false;
  bool stopped = false;
  std::uint16_t port = 0;
  std::thread loop_thread;

  void listen_locked();
  void run_loop();
  void do_accept();
  void admit(tcp::socket socket);
  void begin_shutdown();
  void force_all();
  void opened(const std::shared_ptr<Closable>& c) {
    std::erase_if(open, [](const auto& w) { return w.expired(); });
    open.push_back(c);
  }
  // Full implies max_connections slots alive (max_connections >= 1), each
  // of whose ends posts after_close(): a socket held while full is never
  // left without a session to release it.
  bool full() const { return staying.load() >= options.max_connections; }
  using Among = std::function<bool(const Closable&)>;
  // The connection that has waited longest without a request, if any;
  // only among those `among` takes when given.
  std::shared_ptr<Closable> longest_waiting(const Among& among = {}) const {
    std::shared_ptr<Closable> best;
    std::optional<Clock::time_point> best_since;
    for (const auto& w : open) {
      auto c = w.lock();
      if (!c) continue;
      // A waiting connection always holds its slot; one handed over holds none and never waits.
      const auto since = c->waiting_since();
      if (!since || (among && !among(*c))) continue;
      if (!best_since || *since < *best_since) {
        best = std::move(c);
        best_since = since;
      }
    }
    return best;
  }
  bool make_room(const Among& among = {}) {
    auto c = longest_waiting(among);
    if (!c) return false;
    c->slot->leave();
    c->give_way();
    return true;
  }
  std::optional<std::uint32_t> user_of(int fd) const {
    return options.peer_user ? options.peer_user(fd) : peer_socket_owner(fd);
  }
  bool shares_bounded() const { return shares.shares_bounded(); }
  // Room for one more connection of the peer's user: within the user's share
  // and, for a user without reserved room, within the unreserved users'
  // share, or after one of the same kind's waiting connections gave way.
  // False: the socket is to be closed unserved.
  bool within_user_share(const std::optional<std::uint32_t>& user, bool reserved, const std::string& client) {
    const AccountShares::Standing now = shares.standing(user, reserved);
    const std::size_t held_now = now.held;
    const std::size_t unreserved_now = now.unreserved;
    // Those giving way still count until they are gone.
    if (options.max_connections_per_user != 0 && held_now >= options.max_connections_per_user) {
      if (make_room([&user](const Closable& c) { return c.slot->place.counts_for_account() && c.slot->user == user; }))
        return true;
      if (shares.first_refusal(user))
        warning(client, "Connection refused: user " + user_text(user) + " holds " + std::to_string(held_now) +
                            ", the most one user may");
      return false;
    }
    if (reserved || options.max_connections_unreserved == 0 || unreserved_now < options.max_connections_unreserved)
      return true;
    if (make_room([](const Closable& c) { return c.slot->place.counts_unreserved(); })) return true;
    const LineBudget::Verdict v = unreserved_refusals.take(user);
    if (v.write)
      warning(client, "Connection refused: users without reserved room hold " + std::to_string(unreserved_now) +
                          ", the most they may; user " + user_text(user) + " has none" +
                          LineBudget::dropped_text(user, v.dropped));
    return false;
  }
  // Admitted past within_user_share: counted whatever the shares stand at,
  // since one that gave way for it still counts until it is gone.
  void count_user(Slot& s) {
    if (shares_bounded()) s.place = shares.take(s.user, s.reserved);
  }
  // A peer's time-out, no failure of ours: a warning per user and minute.
  void timed_out(LineBudget& budget, const std::optional<std::uint32_t>& user, const std::string& client,
                 const std::string& line) {
    const LineBudget::Verdict v = budget.take(user);
    if (v.write) warning(client, line + LineBudget::dropped_text(user, v.dropped));
  }
  static std::string user_text(const std::optional<std::uint32_t>& user) {
    return user ? std::to_string(*user) : std::string("unknown");
  }
  // From a slot's destructor, on any thread.
  void slot_ended(Slot& s) {
    s.place.release();
    if (!s.left()) staying.fetch_sub(1);
    connections.fetch_sub(1);
    // Posted handlers on our own loop run only while a loop function holds
    // the core, so a plain pointer is enough and makes no cycle.
    net::post(io, [this] { after_close(); });
  }
  void after_close() {
    if (stopping) {
      if (connections.load() == 0) finish();
    } else if (held) {
      if (full()) return;
      take_held();
    } else if (!accepting) {
      do_accept();
    }
  }
  // From a session that began to wait (posted, on the loop): a held socket
  // or a pending accept may now push it out.
  void began_waiting() {
    if (stopping) return;
    if (held) {
      if (full() && !make_room()) return;
      take_held();
    } else if (!accepting) {
      do_accept();
    }
  }
  void take_held() {
    tcp::socket s = std::move(*held);
    held.reset();
    admit(std::move(s));
    do_accept();
  }
  // A slot for a new WebSocket of `user`; false beyond any bound.
  bool take_websocket(const std::optional<std::uint32_t>& user, bool reserved, const std::string& client) {
    std::string refusal;
    {
      const std::lock_guard hold(ws_mu);
      std::size_t& mine = websockets_of[user];
      if (options.max_websockets != 0 && websockets >= options.max_websockets) {
        refusal = "WebSocket refused: " + std::to_string(websockets) + " open, the most allowed";
      } else if (options.max_websockets_per_user != 0 && mine >= options.max_websockets_per_user) {
        refusal = "WebSocket refused: user " + user_text(user) + " holds " + std::to_string(mine) +
                  ", the most one user may";
      } else if (!reserved && options.max_websockets_unreserved != 0 &&
                 websockets_unreserved >= options.max_websockets_unreserved) {
        refusal = "WebSocket refused: users without reserved room hold " + std::to_string(websockets_unreserved) +
                  ", the most they may; user " + user_text(user) + " has none";
      } else {
        ++websockets;
        if (!reserved) ++websockets_unreserved;
        ++mine;
        return true;
      }
      if (mine == 0) websockets_of.erase(user);
      if (!ws_refusal_logged.insert(user).second) refusal.clear();
    }
    if (!refusal.empty()) warning(client, refusal);
    return false;
  }
  void release_websocket(const std::optional<std::uint32_t>& user, bool reserved) {
    const std::lock_guard hold(ws_mu);
    --websockets;
    if (!reserved) --websockets_unreserved;
    auto it = websockets_of.find(user);
    if (it != websockets_of.end() && --it->second == 0) websockets_of.erase(it);
    ws_refusal_logged.erase(user);
  }
  bool websockets_bounded() const {
    return options.max_websockets != 0 || options.max_websockets_per_user != 0 ||
           options.max_websockets_unreserved != 0;
  }
  void finish() {
    if (grace) grace->cancel();
    guard.reset();
  }
  void error(const std::string& client, const std::string& line) const { options.error_log(client, line); }
  void warning(const std::string& client, const std::string& line) const { options.warning_log(client, line); }
};

Slot::Slot(std::shared_ptr<ServerCore> core, std::optional<std::uint32_t> peer, bool reserved_room)
    : user(std::move(peer)), reserved(reserved_room), core_(std::move(core)) {
  core_->connections.fetch_add(1);
  core_->staying.fetch_add(1);
}

Slot::~Slot() { core_->slot_ended(*this); }

void Slot::leave() {
  if (std::exchange(left_, true)) return;
  core_->staying.fetch_sub(1);
}

namespace {

// ---------------------------------------------------------------- badge link form

class RawSession : public Closable, public std::enable_shared_from_this<RawSession> {
 public:
  RawSession(std::shared_ptr<ServerCore> core, tcp::socket socket)
      : core_(std::move(core)),
        client_(endpoint_text(socket)),
        fd_(socket.native_handle()),
        stream_(std::move(socket)),
        conn_(fd_, core_->options.read_timeout) {}

  void start() {
    deadline_ = Clock::now() + core_->options.read_timeout;
    waiting_since_ = Clock::now();
    read_head();
  }

  void begin_close() override {
    if (busy_) {
      ::shutdown(fd_, SHUT_RDWR);  // wakes the worker's body read
      return;
    }
    close();
  }
  void force_close() override { begin_close(); }
  std::optional<Clock::time_point> waiting_since() const override {
    if (slot->left() || busy_) return std::nullopt;
    return waiting_since_;
  }
  void give_way() override { begin_close(); }

 private:
  void close() { stream_.close(); }

  void read_head() {
    const HeadScan scan = scan_head(buffer_, core_->options.max_head_bytes);
    if (scan.state == HeadScan::State::kComplete) {
      on_head(scan);
      return;
    }
    if (scan.state == HeadScan::State::kTooLarge) {
      core_->error(client_, "code 431, message Request header fields too large");
      write(serialize(own_error(431, "Request header fields too large"), core_->options.server_banner, "HTTP/1.0",
                      std::chrono::system_clock::now()),
            "\"\" 431 -");
      return;
    }
    stream_.expires_at(deadline_);
    auto self = shared_from_this();
    stream_.async_read_some(net::buffer(chunk_), [self](beast::error_code ec, std::size_t n) {
      if (ec == beast::error::timeout) {
        self->core_->error(self->client_, "Request timed out: read timed out");
        return;
      }
      if (ec) return;  // the peer went, or a stop: the socket closes with us
      self->buffer_.append(self->chunk_.data(), n);
      if (n > 0) self->waiting_since_.reset();  // a request has begun
      self->read_head();
    });
  }

  void on_head(const HeadScan& scan) {
    auto req = std::make_shared<Request>(&conn_);
    const HeadResult head = parse_head(std::string_view(buffer_).substr(0, scan.head_size), *req);
    buffer_.erase(0, scan.consumed);
    req->client_address = client_;
    req->buffered = std::move(buffer_);
    buffer_.clear();
    if (head.refusal < 0) return;
    if (head.refusal != 0) {
      core_->error(client_, "code " + std::to_string(head.refusal) + ", message " + head.message + " ('" +
                                req->request_line + "')");
      write(serialize(own_error(head.refusal, head.message), core_->options.server_banner, "HTTP/1.0",
                      std::chrono::system_clock::now()),
            "\"" + req->request_line + "\" " + std::to_string(head.refusal) + " -");
      return;
    }
    busy_ = true;
    stream_.expires_never();
    auto self = shared_from_this();
    // Dropped when the pool has stopped: the connection closes with us.
    core_->pool.post([self, req] { self->run_handler(req); });
  }

  // On a worker: the loop leaves the socket alone until the answer is posted.
  void run_handler(const std::shared_ptr<Request>& req) {
    std::optional<Response> response;
    try {
      response = core_->handler(*req);
    } catch (const ReadTimeout& e) {
      core_->error(client_, std::string("Request timed out: ") + e.what());
    } catch (const std::exception& e) {
      core_->error(client_, "error handling \"" + req->request_line + "\": " + e.what());
    } catch (...) {
      core_->error(client_, "error handling \"" + req->request_line + "\": unknown error");
    }
    std::string text;
    if (response) {
      text = serialize(*response, core_->options.server_banner, "HTTP/1.0", std::chrono::system_clock::now());
    }
    const std::string line =
        response ? "\"" + req->request_line + "\" " + std::to_string(response->status) + " -" : std::string();
    net::post(stream_.get_executor(), [self = shared_from_this(), text = std::move(text), line]() mutable {
      self->busy_ = false;
      if (line.empty()) {
        self->close();
        return;
      }
      self->write(std::move(text), line);
    });
  }

  void write(std::string text, std::string access_line) {
    waiting_since_.reset();
    out_ = std::move(text);
    stream_.expires_after(core_->options.read_timeout);
    auto self = shared_from_this();
    net::async_write(stream_, net::buffer(out_),
                     [self, line = std::move(access_line)](beast::error_code ec, std::size_t) {
                       if (ec) {
                         self->core_->error(self->client_, "connection failed: " + ec.message());
                         return;
                       }
                       self->core_->options.access_log(self->client_, line);
                       self->linger();
                     });
  }

  // Half-closes and discards what the peer still sends (briefly), so the
  // answer is not lost to a reset over unread request bytes.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    stream_.expires_after(std::min(kLingerTime, core_->options.read_timeout));
    // Answered: a newcomer may push it out.
    waiting_since_ = Clock::now();
    drain();
    ServerCore* core = core_.get();
    net::post(stream_.get_executor(), [core] { core->began_waiting(); });
  }
  void drain() {
    auto self = shared_from_this();
    stream_.async_read_some(net::buffer(chunk_), [self](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kLingerBytes) return;
      self->drain();
    });
  }

  std::shared_ptr<ServerCore> core_;
  std::string client_;
  int fd_;
  beast::tcp_stream stream_;
  Connection conn_;
  Clock::time_point deadline_;
  std::array<char, 4096> chunk_{};
  std::string buffer_;
  std::string out_;
  std::size_t drained_ = 0;
  bool busy_ = false;  // a worker has the socket
  std::optional<Clock::time_point> waiting_since_;
};

// ---------------------------------------------------------------- app form

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

Response default_refusal(int status) {
  Response r;
  r.status = status;
  r.body = std::string(reason_phrase(status));
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return r;
}

void fill_request(AppRequest& out, const bhttp::request<bhttp::string_body>& msg, const std::string& client) {
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target().data(), msg.target().size());
  out.version = msg.version();
  for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.client_address = client;
  out.keep_alive = msg.keep_alive();
}

// How long a close waits for the write in flight before ending the connection.
constexpr std::chrono::milliseconds kStalledWriteGrace{1000};

// One accepted WebSocket.
class WsSession : public WebSocketStream, public Closable, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<ServerCore> core, TlsStream&& stream, bhttp::request<bhttp::string_body> upgrade)
      : core_(std::move(core)), ws_(std::move(stream)), upgrade_(std::move(upgrade)) {}
  ~WsSession() override {
    if (holds_slot_) core_->release_websocket(ws_user_, reserved_);
    // A gone connection's timers would never run their work, yet would keep
    // the loop (and so a stop) waiting for them: they end now, on the loop,
    // since the last owner may be another thread.
    if (!timers_.empty()) {
      net::post(ws_.get_executor(), [timers = std::move(timers_)] {
        for (const auto& w : timers)
          if (auto t = w.lock()) t->cancel();
      });
    }
  }

  // A slot within the WebSockets' share, taken for the session's life;
  // false when the share or the peer's user has none left.
  bool take_slot(const std::string& client) {
    if (!core_->websockets_bounded()) return true;
    ws_user_ = slot->user;  // the connection's, known since its accept
    reserved_ = core_->options.reserved_user && core_->options.reserved_user(ws_user_);
    holds_slot_ = core_->take_websocket(ws_user_, reserved_, client);
    return holds_slot_;
  }

  void refuse() override {
    auto self = shared_from_this();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::forbidden, upgrade_.version());
    res->keep_alive(false);
    res->prepare_payload();
    closed_ = true;
    beast::get_lowest_layer(ws_).expires_after(core_->options.handshake_timeout);
    bhttp::async_write(ws_.next_layer(), *res, [self, res](beast::error_code, std::size_t) { self->shutdown_tcp(); });
  }

  void accept(std::function<void(std::string)> done) override {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(core_->options.max_ws_message_bytes);
    beast::get_lowest_layer(ws_).expires_never();
    auto self = shared_from_this();
    ws_.async_accept(upgrade_, [self, done = std::move(done)](beast::error_code ec) {
      done(ec ? ec.message() : std::string());
    });
  }

  void send_text(std::string text, std::function<void(std::string)> done) override {
    // A broadcast may come from another thread: the stream is only touched
    // on its own loop.
    auto self = shared_from_this();
    net::dispatch(ws_.get_executor(), [self, text = std::move(text), done = std::move(done)]() mutable {
      if (self->closed_) {
        done("connection closed");
        return;
      }
      // A recipient that does not read cannot make us hold its backlog.
      if (!self->out_.empty() && self->queued_bytes_ + text.size() > self->core_->options.max_ws_queue_bytes) {
        done("send queue full");
        return;
      }
      self->queued_bytes_ += text.size();
      self->out_.emplace_back(std::move(text), std::move(done));
      if (!self->writing_) self->write_next();
    });
  }

  void read(std::function<void(Message)> done) override {
    auto self = shared_from_this();
    ws_.async_read(in_, [self, done = std::move(done)](beast::error_code ec, std::size_t) {
      if (ec) {
        // A peer that drops TLS without its closing alert (browsers do) has
        // left as surely as one that closed.
        if (ec == websocket::error::closed || ec == net::error::eof || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == beast::error::timeout || ec == net::ssl::error::stream_truncated ||
            self->closed_) {
          done(Message{ReadKind::kClosed, ""});
        } else {
          done(Message{ReadKind::kError, ec.message()});
        }
        return;
      }
      std::string data = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      done(Message{self->ws_.got_text() ? ReadKind::kText : ReadKind::kBinary, std::move(data)});
    });
  }

  void close(int code) override {
    net::dispatch(ws_.get_executor(), [self = shared_from_this(), code] { self->close_now(code); });
  }

  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    // Like send_text and close, from any thread: the timers and the closed
    // mark are only touched on the stream's loop.
    net::dispatch(ws_.get_executor(), [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
      if (self->closed_) return;  // nothing is waited for on a closed connection
      auto timer = std::make_shared<net::steady_timer>(self->ws_.get_executor(), delay);
      // Timers live until they fire (a send's time-out lingers after the
      // send), so a busy socket holds many: sweeping the spent ones only when
      // the list has doubled keeps each call's share of the sweep constant.
      if (self->timers_.size() >= 2 * self->timers_swept_) {
        std::erase_if(self->timers_, [](const auto& w) { return w.expired(); });
        self->timers_swept_ = std::max<std::size_t>(self->timers_.size(), 16);
      }
      self->timers_.push_back(timer);
      std::weak_ptr<WsSession> weak = self;
      timer->async_wait([timer, weak, fn = std::move(fn)](beast::error_code ec) {
        if (!ec && weak.lock()) fn();
      });
    });
  }

  void begin_close() override {
    close_now(1001);
    cancel_timers();
  }
  void force_close() override {
    closed_ = true;
    cancel_timers();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  // Never chosen: an admitted client stays until it closes.
  void give_way() override {}

 private:
  void close_now(int code) {
    if (closed_) return;
    closed_ = true;
    if (writing_) {
      // The write may be done with only its completion still queued: the
      // close frame follows it. One that does not complete soon (a peer that
      // stopped reading) would hold the close back: end the connection under it.
      pending_close_ = code;
      auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), kStalledWriteGrace);
      timers_.push_back(timer);
      std::weak_ptr<WsSession> weak = weak_from_this();
      timer->async_wait([timer, weak](beast::error_code ec) {
        auto self = weak.lock();
        if (!ec && self && self->writing_) self->force_close();
      });
      return;
    }
    send_close(code);
  }

  void send_close(int code) {
    auto self = shared_from_this();
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), [self](beast::error_code) {});
  }

  void write_next() {
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(net::buffer(out_.front().first), [self](beast::error_code ec, std::size_t) {
      auto done = std::move(self->out_.front().second);
      self->queued_bytes_ -= self->out_.front().first.size();
      self->out_.pop_front();
      if (ec) {
        // The stream cannot be written again: fail what waits too.
        self->closed_ = true;
        std::deque<std::pair<std::string, std::function<void(std::string)>>> rest;
        rest.swap(self->out_);
        self->queued_bytes_ = 0;
        self->writing_ = false;
        done(ec.message());
        for (auto& [text, d] : rest) d("connection closed");
        return;
      }
      done("");
      if (self->pending_close_) {
        // A close came while this write was out: what is still queued is
        // not sent, the close frame goes now.
        std::deque<std::pair<std::string, std::function<void(std::string)>>> rest;
        rest.swap(self->out_);
        self->queued_bytes_ = 0;
        self->writing_ = false;
        for (auto& [text, d] : rest) d("connection closed");
        self->cancel_timers();
        self->send_close(*std::exchange(self->pending_close_, std::nullopt));
        return;
      }
      self->write_next();
    });
  }

  void cancel_timers() {
    for (auto& w : timers_)
      if (auto t = w.lock()) t->cancel();
    timers_.clear();
  }

  void shutdown_tcp() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::shared_ptr<ServerCore> core_;
  websocket::stream<TlsStream> ws_;
  bhttp::request<bhttp::string_body> upgrade_;
  beast::flat_buffer in_;
  std::deque<std::pair<std::string, std::function<void(std::string)>>> out_;
  std::vector<std::weak_ptr<net::steady_timer>> timers_;
  std::size_t timers_swept_ = 16;  // timers_'s size after its last sweep (at least 16)
  bool writing_ = false;
  bool closed_ = false;
  std::optional<int> pending_close_;  // a close code waiting for the write in flight
  std::size_t queued_bytes_ = 0;      // of the texts in out_
  std::optional<std::uint32_t> ws_user_;
  bool reserved_ = false;  // the slot is in the reserved users' room
  bool holds_slot_ = false;
};

class AppSession : public Closable, public std::enable_shared_from_this<AppSession> {
 public:
  AppSession(std::shared_ptr<ServerCore> core, tcp::socket socket)
      : core_(std::move(core)),
        client_(endpoint_text(socket)),
        tls_(core_->tls_context()),
        stream_(beast::tcp_stream(std::move(socket)), *tls_),
        head_timer_(stream_.get_executor()) {}

  void start() {
    waiting_since_ = Clock::now();
    beast::get_lowest_layer(stream_).expires_after(core_->options.handshake_timeout);
    auto self = shared_from_this();
    stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return;  // refused protocol, time-out or a peer gone: the socket closes with us
      self->read_next();
    });
  }

  void begin_close() override {
    closing_ = true;
    if (!busy_) force_close();
  }
  void force_close() override {
    head_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }
  // The TLS handshake, the time between requests, an unfinished head or
  // body and the closing after the last answer count as waiting: a peer that
  // dribbles a request holds its slot no better than one that sends nothing.
  std::optional<Clock::time_point> waiting_since() const override {
    if (!slot || slot->left() || busy_) return std::nullopt;
    return waiting_since_;
  }
  void give_way() override { force_close(); }

 private:
  // A chunk line or trailer may add this much to what the head bound leaves.
  std::size_t head_buffer_bytes() const { return core_->options.max_head_bytes + core_->options.max_chunk_line_bytes; }

  void waiting_from_now() {
    waiting_since_ = Clock::now();
    ServerCore* core = core_.get();
    net::post(stream_.get_executor(), [core] { core->began_waiting(); });
  }

  Response refusal(int status) const {
    return core_->app.refusal ? core_->app.refusal(status) : default_refusal(status);
  }

  void read_next() {
    if (closing_) return;
    ++request_number_;
    head_bytes_ = 0;
    body_bytes_ = 0;
    body_expired_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->options.max_head_bytes));
    parser_->body_limit(core_->options.max_body_bytes);
    const std::size_t chunk_line = core_->options.max_chunk_line_bytes;
    on_chunk_ = [chunk_line](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
      if (extensions.size() > chunk_line) ec = bhttp::error::bad_chunk_extension;
    };
    parser_->on_chunk_header(on_chunk_);
    // Bytes kept from the last request (pipelined) are never more than this.
    buffer_.max_size(std::max(buffer_.size(), head_buffer_bytes()));
    reading_ = true;
    if (buffer_.size() != 0) {
      read_head();
      return;
    }
    // Nothing begun yet: the idle time-out applies until the first byte.
    beast::get_lowest_layer(stream_).expires_after(core_->options.idle_timeout);
    auto self = shared_from_this();
    stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(4096, buffer_.max_size())),
                            [self](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) {
                                self->reading_ = false;
                                return;  // the peer went, or the idle time-out: close
                              }
                              self->read_head();
                            });
  }

  // A head has begun: it must end within the head time-out.
  void read_head() {
    head_expired_ = false;
    head_timer_.expires_after(core_->options.head_timeout);
    std::weak_ptr<AppSession> weak = weak_from_this();
    head_timer_.async_wait([weak, number = request_number_](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || number != self->request_number_ || !self->reading_ || self->parser_->is_header_done())
        return;
      self->head_expired_ = true;
      // Cancels the read without closing: the 408 still goes out.
      beast::get_lowest_layer(self->stream_).cancel();
    });
    parse_head();
  }

  // Feeds the parser what has arrived. Every byte of the head, parsed or
  // still waiting, counts against its bound.
  void parse_head() {
    beast::error_code ec;
    if (buffer_.size() != 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      head_bytes_ += used;
      if (ec == bhttp::error::need_more) ec = {};
    }
    // A head that arrived whole is parsed in one put: what it took counts as
    // much as what still waits for its end.
    const bool head_done = parser_->is_header_done();
    if (!ec && (head_bytes_ > core_->options.max_head_bytes ||
                (!head_done && (head_bytes_ + buffer_.size() > core_->options.max_head_bytes ||
                                buffer_.size() >= buffer_.max_size()))))
      ec = bhttp::error::header_limit;
    if (ec || parser_->is_header_done()) {
      head_timer_.cancel();
      if (ec || parser_->is_done()) {
        reading_ = false;
        on_read(ec);
        return;
      }
      begin_body();
      return;
    }
    beast::get_lowest_layer(stream_).expires_after(core_->options.idle_timeout);
    auto self = shared_from_this();
    stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size())),
                            [self](beast::error_code read_ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (read_ec) {
                                self->reading_ = false;
                                self->on_read(read_ec);
                                return;
                              }
                              self->parse_head();
                            });
  }

  // From the head's end the body must keep a minimum rate: a peer that
  // trickles it ends as one that trickles its head does.
  void begin_body() {
    body_start_ = Clock::now();
    arm_body_timer();
    read_body();
  }
  Clock::time_point body_deadline() const {
    const std::size_t rate = core_->options.min_body_bytes_per_second;
    const auto earned = rate == 0 ? std::chrono::milliseconds(0)
                                  : std::chrono::milliseconds(static_cast<std::int64_t>(body_bytes_ * 1000 / rate));
    return body_start_ + core_->options.body_timeout + earned;
  }
  void arm_body_timer() {
    head_timer_.expires_at(body_deadline());
    std::weak_ptr<AppSession> weak = weak_from_this();
    head_timer_.async_wait([weak, number = request_number_](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || number != self->request_number_ || !self->reading_ || self->parser_->is_done()) return;
      if (Clock::now() < self->body_deadline()) {
        self->arm_body_timer();  // what arrived since bought more time
        return;
      }
      self->body_expired_ = true;
      beast::get_lowest_layer(self->stream_).cancel();
    });
  }

  // In steps, so that what waits unparsed (a chunk line, the trailer) stays
  // within its own bound rather than the head's.
  void read_body() {
    buffer_.max_size(std::max(buffer_.size(), core_->options.max_chunk_line_bytes));
    beast::get_lowest_layer(stream_).expires_after(core_->options.idle_timeout);
    auto self = shared_from_this();
    bhttp::async_read_some(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t n) {
      self->body_bytes_ += n;
      if (!ec && !self->parser_->is_done()) {
        self->read_body();
        return;
      }
      self->head_timer_.cancel();
      self->reading_ = false;
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    // Gave way while what it read was on its way here: its socket is closed,
    // nothing more is served.
    if (slot->left()) return;
    const bool in_head = !parser_->is_header_done();
    if (head_expired_ && in_head) {
      core_->timed_out(core_->head_timeouts, slot->user, client_, "Request timed out: the head did not end in time");
      write(refusal(408), false);
      return;
    }
    if (body_expired_ && !parser_->is_done()) {
      core_->timed_out(core_->body_timeouts, slot->user, client_, "Request timed out: the body did not keep its pace");
      write(refusal(408), false);
      return;
    }
    if (ec == bhttp::error::header_limit || (ec == bhttp::error::buffer_overflow && in_head)) {
      write(refusal(431), false);
      return;
    }
    if (ec == bhttp::error::body_limit) {
      write(refusal(413), false);
      return;
    }
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      write(refusal(400), false);  // a chunk line or trailer beyond its bound among them
      return;
    }
    if (ec) return;  // the peer went, or the idle time-out: close
    bhttp::request<bhttp::string_body> msg = parser_->release();
    if (websocket::is_upgrade(msg)) {
      upgrade(std::move(msg));
      return;
    }
    auto req = std::make_shared<AppRequest>();
    fill_request(*req, msg, client_);
    req->user = slot->user;
    req->reserved_user = slot->reserved;
    req->body = std::move(msg.body());
    const bool keep_alive = req->keep_alive;
    busy_ = true;
    beast::get_lowest_layer(stream_).expires_never();
    auto self = shared_from_this();
    // The answer may come from another thread (a broadcast's last send):
    // it is written on our loop.
    AppAnswer answer = [self, keep_alive](Response r) {
      net::dispatch(self->stream_.get_executor(),
                    [self, keep_alive, r = std::move(r)]() mutable { self->write(std::move(r), keep_alive); });
    };
    try {
      core_->app.http(req, std::move(answer));
    } catch (const std::exception& e) {
      core_->error(client_, std::string("error handling request: ") + e.what());
      force_close();
    }
  }

  void write(Response r, bool keep_alive) {
    busy_ = true;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(r.status));
    for (auto& [n, v] : r.headers) res->insert(n, v);
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive && !closing_);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(core_->options.idle_timeout);
    auto self = shared_from_this();
    bhttp::async_write(stream_, *res, [self, res](beast::error_code ec, std::size_t) {
      self->busy_ = false;
      if (ec || !res->keep_alive() || self->closing_) {
        self->finish();
        return;
      }
      self->read_next();
      self->waiting_from_now();
    });
  }

  void finish() {
    beast::get_lowest_layer(stream_).expires_after(core_->options.handshake_timeout);
    auto self = shared_from_this();
    stream_.async_shutdown([self](beast::error_code) {
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
    waiting_from_now();
  }

  void upgrade(bhttp::request<bhttp::string_body> msg) {
    AppRequest req;
    fill_request(req, msg, client_);
    req.user = slot->user;
    req.reserved_user = slot->reserved;
    beast::get_lowest_layer(stream_).expires_never();
    head_timer_.cancel();
    auto ws = std::make_shared<WsSession>(core_, std::move(stream_), std::move(msg));
    ws->slot = std::move(slot);  // the WebSocket session holds the connection's place from here
    core_->opened(ws);
    // Beyond the share the handshake is refused as a refused origin is.
    if (!core_->app.websocket || !ws->take_slot(client_)) {
      ws->refuse();
      return;
    }
    try {
      core_->app.websocket(std::move(req), ws);
    } catch (const std::exception& e) {
      core_->error(client_, std::string("error in WebSocket handler: ") + e.what());
      ws->force_close();
    }
  }

  std::shared_ptr<ServerCore> core_;
  std::string client_;
  std::shared_ptr<ssl::context> tls_;  // before stream_, which is built on it
  TlsStream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool busy_ = false;
  bool closing_ = false;
  bool reading_ = false;  // a request is being read
  bool head_expired_ = false;  // the head time-out cancelled the read
  bool body_expired_ = false;  // the body's deadline cancelled the read
  std::uint64_t request_number_ = 0;  // tells a stale timer from the current request's
  std::size_t head_bytes_ = 0;  // of the head being read, parsed so far
  std::size_t body_bytes_ = 0;  // of the body being read
  Clock::time_point body_start_;
  net::steady_timer head_timer_;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_;
  Clock::time_point waiting_since_;
};

}  // namespace

// ---------------------------------------------------------------- the loop

namespace {
// TLS 1.2 with forward secrecy and authenticated encryption only: no static
// RSA key exchange, no CBC. TLS 1.3's suites are all of that kind already.
void restrict_tls12_suites(SSL_CTX* ctx) {
  static constexpr const char* kSuites =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  if (SSL_CTX_set_cipher_list(ctx, kSuites) != 1) throw std::runtime_error("TLS 1.2 cipher list refused");
}
}  // namespace

// From the certificate and key files as they stand now.
std::shared_ptr<ssl::context> ServerCore::make_tls_context() const {
  if (options.tls_certfile.empty() || options.tls_keyfile.empty())
    throw std::invalid_argument("the app form serves TLS only: a certificate and key file are needed");
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::single_dh_use);
  restrict_tls12_suites(tls->native_handle());
  tls->set_verify_mode(ssl::verify_none);  // no client certificates
  tls->use_certificate_chain_file(options.tls_certfile);
  tls->use_private_key_file(options.tls_keyfile, ssl::context::pem);
  return tls;
}

void ServerCore::listen_locked() {
  if (listening) return;
  if (!handler) {
    auto next = make_tls_context();
    const std::lock_guard hold(tls_mu);
    tls = std::move(next);
  }
  beast::error_code ec;
  const auto address = net::ip::make_address(options.host.empty() ? "0.0.0.0" : options.host, ec);
  if (ec) throw std::system_error(EINVAL, std::generic_category(), "listen on " + options.host + ": not an address");
  const tcp::endpoint ep(address, options.port);
  const std::string where = "listen on " + options.host + ":" + std::to_string(options.port);
  auto fail = [&](const beast::error_code& e) {
    beast::error_code ignored;
    acceptor.close(ignored);
    throw std::system_error(e.value(), std::generic_category(), where);
  };
  if (acceptor.open(ep.protocol(), ec)) fail(ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(ep, ec)) fail(ec);
  if (acceptor.listen(options.backlog, ec)) fail(ec);
  port = acceptor.local_endpoint(ec).port();
  listening = true;
}

void ServerCore::run_loop() {
  guard.emplace(net::make_work_guard(io));
  net::post(io, [this] {
    if (stop_requested.load())
      begin_shutdown();
    else
      do_accept();
  });
  io.run();
  // Every connection has ended, or the grace is over. Workers still running
  // are woken by the closed sockets; what they post back runs out below.
  pool.stop();
  force_all();
  io.restart();
  while (io.poll() > 0) {
  }
}

void ServerCore::do_accept() {
  if (stopping || !acceptor.is_open()) {
    accepting = false;
    return;
  }
  if (held || (full() && !longest_waiting())) {
    accepting = false;  // resumed by after_close() or began_waiting()
    return;
  }
  accepting = true;
  auto self = shared_from_this();
  acceptor.async_accept(io, [self](beast::error_code ec, tcp::socket socket) {
    self->accepting = false;
    if (ec) {
      if (self->stopping || ec == net::error::operation_aborted) return;
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec.value() == ENFILE) {
        // Out of descriptors: wait a moment instead of spinning on a ready listener.
        self->accepting = true;
        self->retry.expires_after(kAcceptRetry);
        self->retry.async_wait([self](beast::error_code wait_ec) {
          self->accepting = false;
          if (!wait_ec) self->do_accept();
        });
        return;
      }
      self->do_accept();  // the peer was gone before we took it
      return;
    }
    if (!self->handler) {
      const auto user = self->user_of(socket.native_handle());
      const bool reserved = self->options.reserved_user && self->options.reserved_user(user);
      // A user beyond its share makes room among its own, or goes unserved.
      if (self->shares_bounded() && !self->within_user_share(user, reserved, endpoint_text(socket))) {
        beast::error_code close_ec;
        socket.close(close_ec);
        self->do_accept();
        return;
      }
      self->held_user = user;
      self->held_reserved = reserved;
    }
    if (self->full() && !self->make_room()) {
      // The one that waited began a request meanwhile: this one waits for
      // the next free slot.
      self->held.emplace(std::move(socket));
      return;
    }
    self->admit(std::move(socket));
    self->do_accept();
  });
}

void ServerCore::admit(tcp::socket socket) {
  const std::optional<std::uint32_t> user = std::exchange(held_user, std::nullopt);
  const bool reserved = std::exchange(held_reserved, false);
  auto slot = std::make_unique<Slot>(shared_from_this(), user, reserved);
  // Answers leave in several writes (head, body, TLS records): send each
  // at once rather than waiting on the peer's delayed ACK.
  beast::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  if (handler) {
    auto session = std::make_shared<RawSession>(shared_from_this(), std::move(socket));
    session->slot = std::move(slot);
    opened(session);
    session->start();
  } else {
    count_user(*slot);
    auto session = std::make_shared<AppSession>(shared_from_this(), std::move(socket));
    session->slot = std::move(slot);
    opened(session);
    session->start();
  }
}

void ServerCore::begin_shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  held.reset();  // never served: closed with the listener
  for (auto& w : open)
    if (auto c = w.lock()) c->begin_close();
  if (connections.load() == 0) {
    finish();
    return;
  }
  grace.emplace(io, options.shutdown_grace);
  grace->async_wait([this](beast::error_code wait_ec) {
    if (wait_ec) return;
    force_all();
    guard.reset();
  });
}

void ServerCore::force_all() {
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  held.reset();
  if (grace) grace->cancel();
  for (auto& w : open)
    if (auto c = w.lock()) c->force_close();
}

// ---------------------------------------------------------------- HttpServer

namespace {
ServerOptions with_hooks(ServerOptions o) {
  if (!o.access_log) o.access_log = default_hook;
  if (!o.error_log) o.error_log = default_hook;
  if (!o.warning_log) o.warning_log = default_hook;
  if (o.max_connections == 0) o.max_connections = 1;
  return o;
}
}  // namespace

HttpServer::HttpServer(ServerOptions options, Handler handler) {
  if (!handler) throw std::invalid_argument("HTTP server without a handler");
  core_ = std::make_shared<ServerCore>(with_hooks(std::move(options)), std::move(handler), AppHandlers{});
}

HttpServer::HttpServer(ServerOptions options, AppHandlers handlers) {
  if (!handlers.http) throw std::invalid_argument("HTTP server without a handler");
  core_ = std::make_shared<ServerCore>(with_hooks(std::move(options)), Handler{}, std::move(handlers));
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::listen() {
  const std::lock_guard hold(core_->mu);
  core_->listen_locked();
}

std::uint16_t HttpServer::port() const noexcept {
  const std::lock_guard hold(core_->mu);
  return core_->port;
}

void HttpServer::start() {
  const std::lock_guard hold(core_->mu);
  core_->listen_locked();
  if (core_->stopped || core_->running) return;
  core_->running = true;
  try {
    // The thread holds the core while it runs the loop.
    core_->loop_thread = start_thread(core_->options.loop_name, [core = core_] {
      core->run_loop();
      const std::lock_guard done(core->mu);
      core->running = false;
      core->loop_ended.notify_all();
    });
  } catch (...) {
    core_->running = false;  // no loop: the next start() tries again
    throw;
  }
}

void HttpServer::serve_forever() {
  {
    const std::lock_guard hold(core_->mu);
    core_->listen_locked();
    if (core_->stopped || core_->running) return;
    core_->running = true;
  }
  core_->run_loop();
  const std::lock_guard done(core_->mu);
  core_->running = false;
  core_->loop_ended.notify_all();
}

void HttpServer::request_stop() {
  core_->stop_requested.store(true);
  ServerCore* core = core_.get();
  net::post(core->io, [core] { core->begin_shutdown(); });
}

void HttpServer::stop() {
  request_stop();
  std::thread loop;
  {
    std::unique_lock lock(core_->mu);
    core_->stopped = true;
    loop = std::move(core_->loop_thread);
    if (!loop.joinable()) core_->loop_ended.wait(lock, [this] { return !core_->running; });
  }
  if (loop.joinable()) loop.join();
  // No loop runs now, nor will: the listener closes here, so no peer waits
  // in its backlog for an accept that never comes.
  const std::lock_guard hold(core_->mu);
  beast::error_code ec;
  core_->acceptor.close(ec);
}

void HttpServer::reload_tls() {
  auto next = core_->make_tls_context();  // a pair that does not load leaves the served one
  const std::lock_guard hold(core_->tls_mu);
  core_->tls = std::move(next);
}

std::size_t HttpServer::active_connections() const { return core_->connections.load(); }

boost::asio::any_io_executor HttpServer::executor() const { return core_->io.get_executor(); }

void HttpServer::offload(std::function<void()> work, std::function<void()> done) {
  net::io_context* io = &core_->io;  // the pool is joined before the loop goes
  core_->pool.post([io, work = std::move(work), done = std::move(done)]() mutable {
    work();
    net::post(*io, std::move(done));
  });
}

}  // namespace talvenor::core::http_server
