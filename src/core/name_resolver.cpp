#include "core/name_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

namespace talvenor::core::names {

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag library_once;
int library_status = ARES_SUCCESS;

std::mutex config_mu;  // guards name_servers and the cache
std::string name_servers;
struct Kept {
  std::vector<std::string> addresses;
  Clock::time_point until;
};
std::map<std::string, Kept> cache;
constexpr std::size_t MAX_CACHED_NAMES = 64;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* out = static_cast<Outcome*>(arg);
  if (status == ARES_EDESTRUCTION) {  // given up by us: the outcome is already set
    if (res) ares_freeaddrinfo(res);
    return;
  }
  out->done = true;
  out->status = status;
  if (res == nullptr) return;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (n->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
    } else if (n->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (std::find(out->addresses.begin(), out->addresses.end(), text) == out->addresses.end())
      out->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(res);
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

}  // namespace

LookupResult look_up(const std::string& host, Clock::time_point deadline, std::stop_token cancel) {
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
    return r;
  }

  Outcome outcome;  // outlives the channel, whose end may still answer into it
  Channel channel;
  // Read afresh for each look-up: a changed resolv.conf counts at once.
  ares_options options{};
  int rc = ares_init_options(&channel.ch, &options, 0);
  if (rc != ARES_SUCCESS) return failed(LookupStatus::failed, ares_strerror(rc));
  std::string servers;
  {
    std::lock_guard lk(config_mu);
    servers = name_servers;
  }
  if (!servers.empty()) {
    rc = ares_set_servers_ports_csv(channel.ch, servers.c_str());
    if (rc != ARES_SUCCESS) return failed(LookupStatus::failed, ares_strerror(rc));
  }

  WakeFd wake;
  if (wake.fd < 0) return failed(LookupStatus::failed, "eventfd failed");
  std::stop_callback on_stop(cancel, [fd = wake.fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, &on_answer, &outcome);

  while (!outcome.done) {
    if (cancel.stop_requested()) return failed(LookupStatus::cancelled, "look-up cancelled");
    const auto now = Clock::now();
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

    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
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

  LookupResult r;
  switch (outcome.status) {
    case ARES_SUCCESS:
      if (outcome.addresses.empty()) return failed(LookupStatus::not_found, ares_strerror(ARES_ENODATA));
      r.status = LookupStatus::ok;
      r.addresses = std::move(outcome.addresses);
      return r;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return failed(LookupStatus::not_found, ares_strerror(outcome.status));
    default:
      return failed(LookupStatus::failed, ares_strerror(outcome.status));
  }
}

LookupResult look_up_cached(const std::string& host, Clock::time_point deadline, std::stop_token cancel) {
  const std::string key = lower(host);
  {
    std::lock_guard lk(config_mu);
    auto it = cache.find(key);
    if (it != cache.end()) {
      if (Clock::now() < it->second.until) {
        LookupResult r;
        r.status = LookupStatus::ok;
        r.addresses = it->second.addresses;
        return r;
      }
      cache.erase(it);
    }
  }
  LookupResult r = look_up(host, deadline, std::move(cancel));
  if (r.status == LookupStatus::ok) {
    std::lock_guard lk(config_mu);
    const auto now = Clock::now();
    std::erase_if(cache, [now](const auto& e) { return e.second.until <= now; });
    if (cache.size() >= MAX_CACHED_NAMES) cache.erase(cache.begin());
    cache[key] = Kept{r.addresses, now + CACHED_ANSWER_LIFE};
  }
  return r;
}

void set_name_servers(const std::string& servers) {
  std::lock_guard lk(config_mu);
  name_servers = servers;
  cache.clear();
}

}  // namespace talvenor::core::names
