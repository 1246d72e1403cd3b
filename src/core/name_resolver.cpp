#include "core/name_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace talvenor::core::names {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::once_flag library_once;
int library_status = ARES_SUCCESS;

std::mutex config_mu;  // guards name_servers, resolv_conf_path and the cache
std::string name_servers;
std::string resolv_conf_path;
struct Kept {
  std::vector<std::string> addresses;
  Clock::time_point fresh_until;  // past it, kept only to fall back on once
};
std::map<std::string, Kept> cache;
constexpr std::size_t MAX_CACHED_NAMES = 64;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What resolv.conf (and RES_OPTIONS after it, as glibc reads them) says,
// with glibc's defaults and limits.
struct ResolverConfig {
  int timeout_s = 5;
  int attempts = 2;
  bool rotate = false;
  bool single_request = false;
  std::vector<std::string> servers;  // as written, "fe80::1%eth0" with its interface
};

void apply_options(std::istringstream& words, ResolverConfig& c) {
  std::string w;
  while (words >> w) {
    const auto number = [&](std::size_t from, int lo, int hi) {
      return std::clamp(std::atoi(w.c_str() + from), lo, hi);
    };
    if (w.starts_with("timeout:")) c.timeout_s = number(8, 1, 30);
    else if (w.starts_with("attempts:")) c.attempts = number(9, 1, 5);
    else if (w == "rotate") c.rotate = true;
    else if (w == "single-request" || w == "single-request-reopen") c.single_request = true;
  }
}

ResolverConfig read_config(const std::string& path) {
  ResolverConfig c;
  std::ifstream in(path);
  std::string line;
  // Bounded: a resolv.conf is a few lines.
  for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
    if (line.size() > 1024) continue;
    const auto comment = line.find_first_of("#;");
    if (comment != std::string::npos) line.resize(comment);
    std::istringstream words(line);
    std::string key;
    if (!(words >> key)) continue;
    if (key == "nameserver") {
      std::string server;
      if (words >> server && c.servers.size() < 3) c.servers.push_back(server);  // glibc's MAXNS
    } else if (key == "options") {
      apply_options(words, c);
    }
  }
  if (const char* env = std::getenv("RES_OPTIONS"); env != nullptr && std::strlen(env) < 1024) {
    std::istringstream words(env);
    apply_options(words, c);
  }
  return c;
}

// A name server given with its interface: its address and that interface's index.
struct Scoped {
  in6_addr address{};
  unsigned index = 0;
};

// "fe80::1%eth0" as address and interface index; none for any other form.
std::optional<Scoped> scoped_server(const std::string& text) {
  const auto pct = text.find('%');
  if (pct == std::string::npos) return std::nullopt;
  Scoped s;
  const std::string ifname = text.substr(pct + 1);
  if (inet_pton(AF_INET6, text.substr(0, pct).c_str(), &s.address) != 1) return std::nullopt;
  s.index = if_nametoindex(ifname.c_str());
  if (s.index == 0) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(ifname.c_str(), &end, 10);
    if (end == ifname.c_str() || *end != '\0' || n == 0 || n > UINT_MAX) return std::nullopt;
    s.index = static_cast<unsigned>(n);
  }
  return s;
}

// c-ares 1.18 drops a name server's interface: its sockets are ours, and a
// link-local server is given its interface at connect.
struct SocketHooks {
  std::vector<Scoped> scoped;

  static ares_socket_t open(int domain, int type, int protocol, void*) {
    const int fd = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd >= 0 && type == SOCK_STREAM) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd < 0 ? ARES_SOCKET_BAD : fd;
  }
  static int close(ares_socket_t fd, void*) { return ::close(fd); }
  static int connect(ares_socket_t fd, const sockaddr* to, ares_socklen_t len, void* user) {
    if (to->sa_family == AF_INET6 && len >= static_cast<ares_socklen_t>(sizeof(sockaddr_in6))) {
      sockaddr_in6 a;
      std::memcpy(&a, to, sizeof a);
      if (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr) && a.sin6_scope_id == 0) {
        for (const Scoped& s : static_cast<SocketHooks*>(user)->scoped)
          if (std::memcmp(&s.address, &a.sin6_addr, sizeof s.address) == 0) a.sin6_scope_id = s.index;
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      }
    }
    return ::connect(fd, to, len);
  }
  static ares_ssize_t receive(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                              ares_socklen_t* from_len, void*) {
    return ::recvfrom(fd, buf, len, flags, from, from_len);
  }
  static ares_ssize_t send(ares_socket_t fd, const iovec* v, int n, void*) { return ::writev(fd, v, n); }
};
constexpr ares_socket_functions SOCKET_FUNCTIONS{&SocketHooks::open, &SocketHooks::close, &SocketHooks::connect,
                                                 &SocketHooks::receive, &SocketHooks::send};

// AI_ADDRCONFIG's rule for IPv6: some global address (not loopback, not
// link-local, not failed duplicate detection). The calling thread's network
// namespace is the one asked.
bool has_global_ipv6() {
  std::ifstream in("/proc/thread-self/net/if_inet6");
  if (!in) in.open("/proc/net/if_inet6");
  std::string address, index, prefix, scope, flags, dev;
  for (int n = 0; n < 4096 && in >> address >> index >> prefix >> scope >> flags >> dev; ++n) {
    const unsigned long s = std::strtoul(scope.c_str(), nullptr, 16);
    const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (s == 0 && (f & 0x08) == 0) return true;  // global scope, not IFA_F_DADFAILED
  }
  return false;
}

// One address family's query.
struct Family {
  int af = AF_INET;
  bool asked = false;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
  int ttl = INT_MAX;
  Clock::time_point sent;
  Clock::time_point ended;
};

void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* f = static_cast<Family*>(arg);
  if (status == ARES_EDESTRUCTION) {  // given up by us: the outcome is already set
    if (res) ares_freeaddrinfo(res);
    return;
  }
  f->done = true;
  f->status = status;
  f->ended = Clock::now();
  if (res == nullptr) return;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (f->af != AF_UNSPEC && n->ai_family != f->af) continue;
    if (n->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, text, sizeof text);
    if (std::find(f->addresses.begin(), f->addresses.end(), text) == f->addresses.end()) {
      f->addresses.emplace_back(text);
      f->ttl = std::min(f->ttl, std::max(0, n->ai_ttl));
    }
  }
  ares_freeaddrinfo(res);
}

bool not_found_status(int status) {
  return status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ENONAME || status == ARES_EBADNAME ||
         status == ARES_SUCCESS;  // a success with no address of the family
}

// Closes an eventfd when the look-up ends (after the stop callback that writes it).
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch) ares_destroy(ch);  // ends every query still running
  }
};

LookupResult failed(LookupStatus status, std::string error) {
  LookupResult r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

// The look-up; `ttl` gets the seconds the answer may be kept.
LookupResult resolve(const std::string& host, Clock::time_point deadline, std::stop_token cancel, int& ttl) {
  std::call_once(library_once, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library_status != ARES_SUCCESS) return failed(LookupStatus::failed, ares_strerror(library_status));
  if (cancel.stop_requested()) return failed(LookupStatus::cancelled, "look-up cancelled");
  // An address is its own answer (c-ares would still ask about an IPv4 one).
  unsigned char raw[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), raw) == 1 || inet_pton(AF_INET6, host.c_str(), raw) == 1) {
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(host.find(':') == std::string::npos ? AF_INET : AF_INET6, raw, text, sizeof text);
    LookupResult r;
    r.status = LookupStatus::ok;
    r.addresses.emplace_back(text);
    ttl = 0;
    return r;
  }

  std::string servers;
  std::string path;
  {
    std::lock_guard lk(config_mu);
    servers = name_servers;
    path = resolv_conf_path;
  }
  // Read afresh for each look-up: a changed resolv.conf counts at once.
  const ResolverConfig config = read_config(path.empty() ? "/etc/resolv.conf" : path);
  SocketHooks hooks;
  // The servers as c-ares takes them ("[fe80::1]:53"), when they are given
  // it rather than read by it: for a hook, a server with its interface, or
  // rotate (each look-up's channel is new, so the turn is kept here).
  std::vector<std::string> list;
  if (!servers.empty()) {
    std::istringstream in(servers);
    for (std::string s; std::getline(in, s, ',');) list.push_back(s);
  } else {
    for (const std::string& s : config.servers)
      if (auto scoped = scoped_server(s)) hooks.scoped.push_back(*scoped);
    if (!hooks.scoped.empty() || config.rotate) {
      for (const std::string& s : config.servers) {
        const std::string bare = s.substr(0, s.find('%'));
        unsigned char a[sizeof(in6_addr)];
        const bool v6 = inet_pton(AF_INET6, bare.c_str(), a) == 1;
        if (!v6 && inet_pton(AF_INET, bare.c_str(), a) != 1) continue;
        list.push_back(v6 ? "[" + bare + "]:53" : bare + ":53");
      }
    }
  }
  if (config.rotate && list.size() > 1) {
    static std::atomic<unsigned> turn{0};
    std::rotate(list.begin(), list.begin() + static_cast<long>(turn++ % list.size()), list.end());
  }
  std::string csv;
  for (const std::string& s : list) csv += (csv.empty() ? "" : ",") + s;
  // Every attempt on every server fits before the deadline (c-ares doubles
  // the time-out after each round of the servers), none shorter than glibc's
  // least; a little over, so the deadline, not the last attempt, ends it.
  const auto server_count =
      static_cast<long long>(std::max<std::size_t>(1, list.empty() ? config.servers.size() : list.size()));
  const long long rounds = ((1LL << config.attempts) - 1) * server_count;
  const long long left_ms = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  const int timeout_ms = static_cast<int>(
      std::clamp<long long>(left_ms / rounds + 50, 1000, static_cast<long long>(config.timeout_s) * 1000));

  Family families[2];  // outlive the channel, whose end may still answer into them
  Channel channel;
  ares_options options{};
  options.timeout = timeout_ms;
  options.tries = config.attempts;
  options.resolvconf_path = path.empty() ? nullptr : path.data();
  const int optmask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NOROTATE | (path.empty() ? 0 : ARES_OPT_RESOLVCONF);
  int rc = ares_init_options(&channel.ch, &options, optmask);
  if (rc != ARES_SUCCESS) return failed(LookupStatus::failed, ares_strerror(rc));
  if (!csv.empty()) {
    rc = ares_set_servers_ports_csv(channel.ch, csv.c_str());
    if (rc != ARES_SUCCESS) return failed(LookupStatus::failed, ares_strerror(rc));
  }
  if (!hooks.scoped.empty()) ares_set_socket_functions(channel.ch, &SOCKET_FUNCTIONS, &hooks);

  WakeFd wake;
  if (wake.fd < 0) return failed(LookupStatus::failed, "eventfd failed");
  std::stop_callback on_stop(cancel, [fd = wake.fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  Family& v4 = families[0];
  Family& v6 = families[1];
  // localhost is asked once for both: c-ares 1.18 leaks on an AAAA-only
  // look-up of a localhost missing from /etc/hosts.
  const std::string lowered = lower(host);
  const bool local = lowered == "localhost" || lowered == "localhost." || lowered.ends_with(".localhost") ||
                     lowered.ends_with(".localhost.");
  v4.af = local ? AF_UNSPEC : AF_INET;
  v6.af = AF_INET6;
  const bool want_v6 = !local && has_global_ipv6();
  const auto ask = [&](Family& f) {
    f.asked = true;
    f.sent = Clock::now();
    ares_addrinfo_hints hints{};
    hints.ai_family = f.af;
    ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, &on_answer, &f);
  };
  ask(v4);
  // single-request: AAAA once A has ended, as glibc sends them.
  if (want_v6 && !config.single_request) ask(v6);

  // Once one family has addresses, or the name is found not to exist, the
  // other gets a grace (and, asked only then, the time the first took too).
  std::optional<Clock::time_point> grace_end;
  for (;;) {
    if (want_v6 && !v6.asked && v4.done) ask(v6);
    for (const Family& f : families) {
      if (grace_end || !f.done || (f.addresses.empty() && f.status != ARES_ENOTFOUND)) continue;
      const Family& other = &f == &v4 ? v6 : v4;
      grace_end = Clock::now() + FAMILY_GRACE;
      if (other.asked && other.sent >= f.ended) *grace_end += f.ended - f.sent;
    }
    const bool all_done = v4.done && (!want_v6 || v6.done);
    if (all_done) break;
    const auto now = Clock::now();
    if (grace_end && now >= *grace_end) break;
    if (cancel.stop_requested()) return failed(LookupStatus::cancelled, "look-up cancelled");
    if (now >= deadline) return failed(LookupStatus::timed_out, "look-up timed out");

    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = pollfd{socks[i], events, 0};
    }
    const nfds_t ares_fds = n;
    fds[n++] = pollfd{wake.fd, POLLIN, 0};

    const auto until = grace_end ? std::min(deadline, *grace_end) : deadline;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    timeval max_tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    timeval tv{};
    const timeval* next = ares_timeout(channel.ch, &max_tv, &tv);
    const long long wait_ms = (static_cast<long long>(next->tv_sec) * 1000000 + next->tv_usec + 999) / 1000;
    const int ready = ::poll(fds, n, static_cast<int>(std::clamp<long long>(wait_ms, 0, 60000)));
    if (ready < 0 && errno != EINTR) return failed(LookupStatus::failed, "poll failed");

    bool any = false;
    for (nfds_t i = 0; ready > 0 && i < ares_fds; ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel.ch, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Lets c-ares act on its own time-outs (a retry, the next server).
    if (!any) ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }

  // IPv6 and IPv4 in turn, IPv6 first (happy eyeballs' order).
  LookupResult r;
  ttl = INT_MAX;
  for (std::size_t i = 0; i < std::max(v4.addresses.size(), v6.addresses.size()); ++i) {
    if (i < v6.addresses.size()) r.addresses.push_back(v6.addresses[i]);
    if (i < v4.addresses.size()) r.addresses.push_back(v4.addresses[i]);
  }
  for (const Family& f : families)
    if (!f.addresses.empty()) ttl = std::min(ttl, f.ttl);
  if (!r.addresses.empty()) {
    r.status = LookupStatus::ok;
    return r;
  }
  // Not found only when every family asked says so; else what failed.
  for (const Family& f : families)
    if (f.asked && !not_found_status(f.status)) return failed(LookupStatus::failed, ares_strerror(f.status));
  return failed(LookupStatus::not_found, ares_strerror(v4.status == ARES_SUCCESS ? ARES_ENODATA : v4.status));
}

}  // namespace

LookupResult look_up(const std::string& host, Clock::time_point deadline, std::stop_token cancel) {
  int ttl = 0;
  return resolve(host, deadline, std::move(cancel), ttl);
}

LookupResult look_up_cached(const std::string& host, Clock::time_point deadline, std::stop_token cancel) {
  const std::string key = lower(host);
  std::optional<std::vector<std::string>> stale;
  const auto start = Clock::now();
  {
    std::lock_guard lk(config_mu);
    auto it = cache.find(key);
    if (it != cache.end()) {
      if (start < it->second.fresh_until) {
        LookupResult r;
        r.status = LookupStatus::ok;
        r.addresses = it->second.addresses;
        return r;
      }
      stale = it->second.addresses;
    }
  }
  // With an answer to fall back on, half the time is left for the connect to it.
  const auto ask_by = stale && deadline > start ? start + (deadline - start) / 2 : deadline;
  int ttl = 0;
  LookupResult r = resolve(host, ask_by, cancel, ttl);
  std::lock_guard lk(config_mu);
  if (r.status == LookupStatus::ok) {
    const auto now = Clock::now();
    if (cache.size() >= MAX_CACHED_NAMES && cache.find(key) == cache.end()) {
      cache.erase(std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
        return a.second.fresh_until < b.second.fresh_until;
      }));
    }
    const auto life = std::min<std::chrono::seconds>(std::chrono::seconds(ttl), CACHED_ANSWER_LIFE);
    cache[key] = Kept{r.addresses, now + life};
    return r;
  }
  if (stale && (r.status == LookupStatus::failed || r.status == LookupStatus::timed_out) &&
      !cancel.stop_requested()) {
    cache.erase(key);  // once
    LookupResult kept;
    kept.status = LookupStatus::ok;
    kept.addresses = std::move(*stale);
    return kept;
  }
  if (r.status == LookupStatus::not_found) cache.erase(key);
  return r;
}

void set_name_servers(const std::string& servers) {
  std::lock_guard lk(config_mu);
  name_servers = servers;
  cache.clear();
}

void set_resolv_conf(const std::string& path) {
  std::lock_guard lk(config_mu);
  resolv_conf_path = path;
  cache.clear();
}

}  // namespace talvenor::core::names
