#include "core/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <deque>
#include <cctype>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/name_resolver.h"
#include "core/pytext.h"
#include "core/version.h"

namespace talvenor::core::http {

// A pace floor's view of one download across its hops: the bytes moved in all
// (libcurl's counters start afresh on each hop), samples of that count a
// quarter of a span apart, and since when the pace has kept under the floor.
struct PaceRun {
  std::int64_t moved = 0;
  std::int64_t hop_moved = 0;  // of the hop under way
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples;
  std::optional<std::chrono::steady_clock::time_point> under_since;
};

PaceFloor shared_across_hops(PaceFloor floor) {
  floor.run = std::make_shared<PaceRun>();
  return floor;
}

namespace {

// ---------------------------------------------------------------- text helpers

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  std::string h = unbracket(host);
  auto pct = h.find('%');  // IPv6 zone id
  if (pct != std::string::npos) h.resize(pct);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// ---------------------------------------------------------------- libcurl globals

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The DNS cache and TLS sessions of every easy handle of the process.
// Connections are not shared: libcurl does not support that across threads.
class Share {
 public:
  Share() {
    sh_ = curl_share_init();
    if (sh_ == nullptr) throw std::runtime_error("curl_share_init failed");
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return sh_; }

 private:
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kSlots ? i : 0;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mu_[index(data)].unlock();
  }
  static constexpr std::size_t kSlots = static_cast<std::size_t>(CURL_LOCK_DATA_LAST) + 1;
  CURLSH* sh_ = nullptr;
  std::array<std::mutex, kSlots> mu_;  // one lock per kind of shared data
};

Share& process_share() {
  // Never destroyed: easy handles of sessions held in static objects may
  // still be cleaned up during exit.
  static Share* share = new Share();
  return *share;
}

// ---------------------------------------------------------------- RAII

struct UrlHandle {
  CURLU* h = curl_url();
  UrlHandle() {
    if (h == nullptr) throw std::bad_alloc();
  }
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void append(const std::string& s) {
    curl_slist* n = curl_slist_append(list, s.c_str());
    if (n == nullptr) throw std::bad_alloc();
    list = n;
  }
};

// ---------------------------------------------------------------- hop I/O

struct Sink {
  std::string body;
  std::size_t max_body = DEFAULT_MAX_RESPONSE_BYTES;
  // Bytes handed to on_body or dropped with a followed redirect: held to
  // max_body as a collected body is.
  std::size_t passed = 0;
  bool too_big = false;
  // Streaming: the caller's chunk sink, and what it threw.
  const std::function<void(std::string_view)>* on_body = nullptr;
  const std::function<void(int status, const Headers& headers)>* on_head = nullptr;
  CURL* handle = nullptr;
  bool follows_redirects = false;
  int route = 0;  // 0 undecided, 1 collect, 2 stream, 3 drop
  std::exception_ptr body_error;
  std::vector<Headers::Item> fields;  // of the latest response head
  std::string reason;

  Headers headers() const {
    Headers h;
    for (const auto& [k, v] : fields) h.add(k, v);
    return h;
  }
};

bool has_field(const std::vector<Headers::Item>& fields, std::string_view name);

std::size_t write_cb(char* p, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (s->on_body && s->route == 0) {
    long status = 0;
    curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && s->follows_redirects && has_field(s->fields, "Location")) s->route = 3;
    else if (status >= 200 && status < 300) s->route = 2;
    else s->route = 1;
    if (s->route == 2 && s->on_head && *s->on_head) {
      try {
        (*s->on_head)(static_cast<int>(status), s->headers());
      } catch (...) {
        s->body_error = std::current_exception();
        return 0;
      }
    }
  }
  if (s->route == 2 || s->route == 3) {
    if (len > s->max_body - s->passed) {
      s->too_big = true;
      return 0;
    }
    s->passed += len;
  }
  if (s->route == 3) return len;
  if (s->route == 2) {
    try {
      for (std::size_t off = 0; off < len; off += BODY_READER_BLOCK_BYTES)
        (*s->on_body)(std::string_view(p + off, std::min(BODY_READER_BLOCK_BYTES, len - off)));
    } catch (...) {
      s->body_error = std::current_exception();
      return 0;
    }
    return len;
  }
  if (len > s->max_body - s->body.size()) {
    s->too_big = true;
    return 0;  // makes curl fail with CURLE_WRITE_ERROR
  }
  s->body.append(p, len);
  return len;
}

// The stall bound and the caller's stop, checked on libcurl's progress calls
// (made on every pass of the transfer loop below, also while waiting for
// data). libcurl's own stall check takes whole seconds over a moving average,
// which held a 3 s bound for 9 s: the time since the last byte moved either
// way is measured here instead, as given.
struct Progress {
  CURL* handle = nullptr;
  const std::stop_token* cancel = nullptr;
  std::chrono::steady_clock::duration stall_bound{};
  std::chrono::steady_clock::time_point last_move{};
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the request's overall bound
  curl_off_t down = -1, up = -1;
  bool stalled = false;
  bool expired = false;
  // The pace floor, kept here rather than by libcurl's low-speed check for
  // the same reason as the stall bound, and because its run must go on
  // across the hops of one download, which are transfers of their own.
  const PaceFloor* floor = nullptr;
  std::chrono::steady_clock::duration floor_window{};
  PaceRun* run = nullptr;  // set with `floor`
  bool too_slow = false;
};

// The pace is measured over this part of the floor's window.
constexpr int kPaceSpansPerWindow = 24;

// Whether the download's pace has kept under its floor for the whole window:
// as curl's low-speed check, a pace at or above the floor ends a run, so only
// a slow stretch as long as the window ends the transfer.
bool below_floor(Progress& p, std::chrono::steady_clock::time_point now, curl_off_t hop_moved) {
  PaceRun& run = *p.run;
  if (hop_moved > run.hop_moved) run.moved += hop_moved - run.hop_moved;
  run.hop_moved = hop_moved;
  const auto span = p.floor_window / kPaceSpansPerWindow;
  if (run.samples.empty() || now - run.samples.back().first >= span / 4) run.samples.emplace_back(now, run.moved);
  while (run.samples.size() > 1 && run.samples[1].first <= now - span) run.samples.pop_front();
  const auto [since, then] = run.samples.front();
  if (since > now - span) return run.under_since && now - *run.under_since >= p.floor_window;
  const double seconds = std::chrono::duration<double>(now - since).count();
  if (static_cast<double>(run.moved - then) >= static_cast<double>(p.floor->bytes_per_sec) * seconds) {
    run.under_since.reset();
    return false;
  }
  if (!run.under_since) run.under_since = since;
  return now - *run.under_since >= p.floor_window;
}

int progress_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* p = static_cast<Progress*>(user);
  if (p->cancel->stop_requested()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (p->deadline && now >= *p->deadline) {
    p->expired = true;
    return 1;
  }
  curl_off_t pre = 0;
  curl_easy_getinfo(p->handle, CURLINFO_PRETRANSFER_TIME_T, &pre);
  // Connecting is the connect time-out's; the stall clock starts with the request.
  if (p->run && pre != 0 && below_floor(*p, now, dlnow + ulnow)) {
    p->too_slow = true;
    return 1;
  }
  if (pre == 0 || dlnow != p->down || ulnow != p->up) {
    p->down = dlnow;
    p->up = ulnow;
    p->last_move = now;
    return 0;
  }
  if (now - p->last_move < p->stall_bound) return 0;
  p->stalled = true;
  return 1;
}

// The longest wait for socket activity in one pass of the transfer loop, so
// the progress call comes often enough for a sub-second stall bound.
std::chrono::milliseconds poll_slice(std::chrono::steady_clock::duration stall_bound) {
  using std::chrono::milliseconds;
  const auto quarter = std::chrono::duration_cast<milliseconds>(stall_bound / 4);
  return std::clamp(quarter, milliseconds(5), milliseconds(100));
}

// curl_easy_perform, on the handle's own multi handle (its connections and
// look-ups stay there from request to request, as with the easy form), waking
// at least every `slice`.
// `kept` gets the socket of the connection the transfer left open, if any.
CURLcode perform_on(CURL* h, CURLM* m, std::chrono::milliseconds slice, curl_socket_t* kept = nullptr) {
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
      break;
    }
    if (curl_multi_poll(m, nullptr, 0, static_cast<int>(slice.count()), nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  // Asked while the handle is still in its multi, which holds the connection.
  if (kept && curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, kept) != CURLE_OK) *kept = CURL_SOCKET_BAD;
  curl_multi_remove_handle(m, h);
  return result;
}

// A streamed request body: what the caller's reader threw, if anything.
struct BodySource {
  const BodyReader* reader = nullptr;
  std::optional<std::string> error;
};

std::size_t read_cb(char* p, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<BodySource*>(user);
  try {
    std::size_t max = std::min(size * n, BODY_READER_BLOCK_BYTES);
    std::size_t got = s->reader->read(p, max);
    if (got > max) throw std::length_error("body reader returned more than asked");
    return got;
  } catch (const std::exception& e) {
    s->error = e.what();
  } catch (...) {
    s->error = "body reader failed";
  }
  return CURL_READFUNC_ABORT;
}

int seek_cb(void* user, curl_off_t offset, int origin) {
  auto* s = static_cast<BodySource*>(user);
  if (offset != 0 || origin != SEEK_SET || !s->reader->rewind) return CURL_SEEKFUNC_CANTSEEK;
  try {
    s->reader->rewind();
    return CURL_SEEKFUNC_OK;
  } catch (const std::exception& e) {
    s->error = e.what();
  } catch (...) {
    s->error = "body rewind failed";
  }
  return CURL_SEEKFUNC_FAIL;
}

bool has_field(const std::vector<Headers::Item>& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  return false;
}

std::size_t header_cb(char* p, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return len;
  if (line.starts_with("HTTP/")) {
    // A new response head begins (1xx, or the final one): keep only its fields.
    s->fields.clear();
    s->reason.clear();
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) s->reason = std::string(trim_ows(line.substr(sp2 + 1)));
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: continues the previous field.
    if (!s->fields.empty()) s->fields.back().second += " " + std::string(trim_ows(line));
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  s->fields.emplace_back(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

// Where a hop goes and how: the parsed URL, and the proxy if any.
struct Target {
  std::string url;     // as libcurl will use it
  std::string scheme;  // lower case
  std::string host;    // as in the URL, brackets removed
  std::string raw_host;  // as libcurl reports it (IPv6 with brackets)
  int port = 0;
  bool explicit_port = false;
  std::string display;  // scheme://host[:port]/path, for messages
};

Target parse_target(std::string_view url, const Params& params) {
  UrlHandle u;
  std::string text(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    throw InvalidUrl("Invalid URL '" + text + "': " + curl_url_strerror(rc));
  }
  Target t;
  t.scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  if (t.scheme != "http" && t.scheme != "https") {
    throw InvalidUrl("No connection adapters were found for '" + text + "'");
  }
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) throw InvalidUrl("Invalid URL '" + text + "': No host supplied");
  t.raw_host = *host;
  t.host = unbracket(*host);
  if (auto port = u.get(CURLUPART_PORT)) {
    t.explicit_port = true;
    t.port = std::atoi(port->c_str());
  } else {
    t.port = t.scheme == "https" ? 443 : 80;
  }
  t.url = u.get(CURLUPART_URL).value_or(text);
  if (!params.empty()) {
    // Appended as text, so the escapes stay as quote_plus wrote them.
    std::string query;
    for (const auto& [k, v] : params) {
      if (!query.empty()) query += "&";
      query += quote_plus(k) + "=" + quote_plus(v);
    }
    auto hash = t.url.find('#');
    std::string fragment = hash == std::string::npos ? "" : t.url.substr(hash);
    if (hash != std::string::npos) t.url.resize(hash);
    auto qm = t.url.find('?');
    if (qm == std::string::npos) t.url += "?";
    else if (qm + 1 != t.url.size() && t.url.back() != '&') t.url += "&";
    t.url += query + fragment;
  }
  t.display = t.scheme + "://" + t.raw_host + (t.explicit_port ? ":" + std::to_string(t.port) : "") +
              u.get(CURLUPART_PATH).value_or("/");
  return t;
}

struct ProxyTarget {
  std::string url;  // scheme://host:port, with user information if given
  std::string host;
  int port = 0;
};

// no_proxy: comma-separated names; "*" matches every host; an entry matches
// the host itself and its subdomains; a ":port" suffix is ignored.
bool bypass_proxy(const std::string& host, std::string_view no_proxy) {
  std::string h = lower(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string_view entry = trim_ows(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string e = lower(entry);
    if (!e.empty() && e.front() == '[') {
      auto close = e.find(']');
      e = e.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
      e.resize(e.find(':'));
    }
    while (e.starts_with("*.")) e.erase(0, 2);
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    while (!e.empty() && e.back() == '.') e.pop_back();
    if (e.empty()) continue;
    std::string hh = h;
    while (!hh.empty() && hh.back() == '.') hh.pop_back();
    if (hh == e) return true;
    if (hh.size() > e.size() && hh.ends_with(e) && hh[hh.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<ProxyTarget> choose_proxy(const Target& t, const RequestOptions& o,
                                        const std::optional<std::string>& session_proxy,
                                        bool trust_env) {
  std::string proxy;
  if (o.proxy) {
    proxy = *o.proxy;
  } else if (session_proxy) {
    proxy = *session_proxy;
  } else if (trust_env) {
    auto no_proxy = env("no_proxy");
    if (!no_proxy) no_proxy = env("NO_PROXY");
    if (no_proxy && bypass_proxy(t.host, *no_proxy)) return std::nullopt;
    std::optional<std::string> p =
        t.scheme == "https" ? env("https_proxy") : env("http_proxy");
    if (!p) p = t.scheme == "https" ? env("HTTPS_PROXY") : env("HTTP_PROXY");
    if (!p) p = env("all_proxy");
    if (!p) p = env("ALL_PROXY");
    proxy = p.value_or("");
  }
  if (proxy.empty()) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  UrlHandle u;
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw InvalidUrl(std::string("Invalid proxy URL: ") + curl_url_strerror(rc));
  std::string scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https")
    throw InvalidUrl("Unsupported proxy scheme '" + scheme + "'");
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) throw InvalidUrl("Invalid proxy URL: no host");
  ProxyTarget p;
  p.host = unbracket(*host);
  auto port = u.get(CURLUPART_PORT);
  p.port = port ? std::atoi(port->c_str()) : (scheme == "https" ? 443 : 80);
  // libcurl's own default proxy port is 1080; name the port so the scheme's
  // default applies, as elsewhere.
  if (!port) curl_url_set(u.h, CURLUPART_PORT, std::to_string(p.port).c_str(), 0);
  p.url = u.get(CURLUPART_URL).value_or(proxy);
  return p;
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool header_value_ok(std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string url_for_message(const Target& t) { return t.display; }

Timeout deadline_passed(double deadline_s, const std::string& method, const Target& t) {
  return Timeout("Request not done within its deadline of " + pytext::repr_float(deadline_s) + " seconds (" + method +
                 " " + url_for_message(t) + ")");
}

// The addresses of a hop's host, looked up within the hop's connect time-out,
// the request's deadline and its cancel, whatever the name server does;
// `connect_ms` keeps what the look-up left of the connect time-out.
std::vector<std::string> look_up_hop(const std::string& host, bool is_proxy, long request_connect_ms, long& connect_ms,
                                     const std::optional<std::chrono::steady_clock::time_point>& deadline,
                                     double deadline_s, const std::stop_token& cancel, const std::string& method,
                                     const Target& t) {
  const auto start = std::chrono::steady_clock::now();
  const auto connect_by = start + std::chrono::milliseconds(request_connect_ms);
  const bool deadline_first = deadline && *deadline <= connect_by;
  const names::LookupResult r =
      names::look_up_cached(normalize_host(host), deadline_first ? *deadline : connect_by, cancel);
  const std::string where = " (" + method + " " + url_for_message(t) + ")";
  switch (r.status) {
    case names::LookupStatus::ok: {
      const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      connect_ms = std::max<long>(1, connect_ms - static_cast<long>(used.count()));
      return r.addresses;
    }
    case names::LookupStatus::cancelled:
      throw Cancelled("request cancelled" + where);
    case names::LookupStatus::timed_out:
      if (deadline_first) throw deadline_passed(deadline_s, method, t);
      throw ConnectTimeout("Resolving timed out after " + std::to_string(request_connect_ms) + " milliseconds" + where);
    default:
      // What the name server said: "Domain name not found", "Timeout while contacting DNS servers".
      if (is_proxy) throw ProxyError("Could not resolve proxy: " + host + ": " + r.error + where);
      throw ConnectionError("Could not resolve host: " + host + ": " + r.error + where);
  }
}

[[noreturn]] void throw_curl_error(CURLcode rc, const char* errbuf, CURL* h, const std::string& method,
                                   const Target& t, const std::optional<ProxyTarget>& proxy,
                                   const Sink& sink) {
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  std::string msg = detail + " (" + method + " " + url_for_message(t) + ")";
  switch (rc) {
    case CURLE_WRITE_ERROR:
      if (sink.too_big)
        throw RequestError("response body larger than " + std::to_string(sink.max_body) + " bytes (" +
                           method + " " + url_for_message(t) + ")");
      throw RequestError(msg);
    case CURLE_ABORTED_BY_CALLBACK:
      throw Cancelled("request cancelled (" + method + " " + url_for_message(t) + ")");
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t pre = 0;
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre == 0) throw ConnectTimeout(msg);
      throw Timeout(msg);
    }
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      throw ProxyError(msg);
    case CURLE_COULDNT_CONNECT:
      if (proxy) throw ProxyError(msg);
      throw ConnectionError(msg);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      throw ConnectionError(msg);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      throw SslError(msg);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw InvalidUrl(msg);
    default:
      throw RequestError(msg);
  }
}

// requests' rule for dropping Authorization on a redirect.
bool should_strip_auth(const Target& old_t, const Target& new_t) {
  if (lower(old_t.host) != lower(new_t.host)) return true;
  if (old_t.scheme == "http" && (!old_t.explicit_port || old_t.port == 80) && new_t.scheme == "https" &&
      (!new_t.explicit_port || new_t.port == 443))
    return false;
  bool changed_port = old_t.explicit_port != new_t.explicit_port ||
                      (old_t.explicit_port && old_t.port != new_t.port);
  bool changed_scheme = old_t.scheme != new_t.scheme;
  auto is_default = [](const Target& t, const std::string& scheme) {
    int def = scheme == "https" ? 443 : 80;
    return !t.explicit_port || t.port == def;
  };
  if (!changed_scheme && is_default(old_t, old_t.scheme) && is_default(new_t, old_t.scheme)) return false;
  return changed_port || changed_scheme;
}

std::string resolve_location(const std::string& base, const std::string& location) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw InvalidUrl("Invalid URL '" + base + "'");
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    throw InvalidUrl("Invalid redirect location '" + location + "': " + curl_url_strerror(rc));
  auto out = u.get(CURLUPART_URL);
  if (!out) throw InvalidUrl("Invalid redirect location '" + location + "'");
  return *out;
}

// An upload's answer (RequestOptions::upload): a 4xx/5xx is the caller's to
// read; anything else is a delivery only as a 2xx from the origin the upload
// was sent to (where its Authorization would still go) with the body the
// caller reads. A captive portal's login page, reached by a redirect or
// answered in the console's place, is none.
void require_delivery(const Response& r, UploadAnswer want,
                      const std::function<bool(const nlohmann::ordered_json&)>& shape, const Target& sent_to,
                      const Target& answered_by, const std::string& method) {
  const int status = r.status_code;
  if (status >= 400 && status <= 599) return;
  const std::string where = " (" + method + " " + url_for_message(sent_to) + ")";
  if (status < 200 || status > 299) {
    std::string what = "answered " + std::to_string(status);
    if (const std::optional<std::string> location = r.headers.get("Location")) {
      try {
        what += ", a redirect to " + url_for_message(parse_target(resolve_location(answered_by.url, *location), {}));
      } catch (const RequestError&) {
        what += ", a redirect to an unusable location";
      }
      what += " not followed";
    }
    throw NotDelivered("Upload not delivered: " + what + where, status);
  }
  if (should_strip_auth(sent_to, answered_by))
    throw NotDelivered("Upload not delivered: answered " + std::to_string(status) + " by " +
                           url_for_message(answered_by) + ", another origin" + where,
                       status);
  if (status == 204 && r.content.empty() && (want == UploadAnswer::json || shape)) return;
  if (want != UploadAnswer::json && !shape) return;
  const std::optional<nlohmann::ordered_json> body = core::json::try_parse(r.content);
  if (!body)
    throw NotDelivered("Upload not delivered: answered " + std::to_string(status) + " with a body that is not JSON" + where,
                       status);
  if (shape && !shape(*body))
    throw NotDelivered("Upload not delivered: answered " + std::to_string(status) +
                           " with JSON that is not its peer's answer" + where,
                       status);
}

const std::string& user_agent() {
  static const std::string ua = "TalvenorDurer/" + std::string(APP_VERSION);
  return ua;
}

}  // namespace

// ---------------------------------------------------------------- Headers

Headers::Headers(std::initializer_list<Item> items) {
  for (const auto& [k, v] : items) add(k, v);
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

bool Headers::contains(std::string_view name) const {
  for (const auto& item : items_)
    if (iequals(item.first, name)) return true;
  return false;
}

void Headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  std::vector<Item> out;
  out.reserve(items_.size() + 1);
  for (auto& item : items_) {
    if (iequals(item.first, name)) {
      if (!placed) {
        out.emplace_back(item.first, std::string(value));
        placed = true;
      }
    } else {
      out.push_back(std::move(item));
    }
  }
  if (!placed) out.emplace_back(std::string(name), std::string(value));
  items_ = std::move(out);
}

void Headers::add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

bool Headers::erase(std::string_view name) {
  auto it = std::remove_if(items_.begin(), items_.end(),
                           [&](const Item& item) { return iequals(item.first, name); });
  bool found = it != items_.end();
  items_.erase(it, items_.end());
  return found;
}

// ---------------------------------------------------------------- Response

void Response::raise_for_status() const {
  std::string kind;
  if (status_code >= 400 && status_code < 500) kind = "Client Error";
  else if (status_code >= 500 && status_code < 600) kind = "Server Error";
  else return;
  throw HttpError(std::to_string(status_code) + " " + kind + ": " + reason + " for url: " + url, status_code);
}

nlohmann::ordered_json Response::json(const core::json::ParseOptions& options) const {
  auto r = core::json::parse(content, options);
  if (!r.ok()) throw JsonError(r.error);
  return std::move(*r.value);
}

// ---------------------------------------------------------------- Session

struct Session::Impl {
  // Handles are pooled by the trust their TLS connections were verified
  // with: libcurl matches connections for reuse by host and settings but not
  // by the SSL_CTX callback's data, so a handle never serves two trusts.
  struct TrustKey {
    platform::tls::TlsContextPtr context;  // null for plain hops
    bool verified = false;
    bool operator==(const TrustKey&) const = default;
  };
  struct Idle {
    CURL* h;
    CURLM* m;  // the handle's own: it keeps the handle's connection between requests
    TrustKey key;
    std::string origin;  // where its connection goes (Lease::origin)
    // Idle through a whole run of requests to its origin (from the first one
    // taken with none in flight to the last one back): not needed, closed then.
    bool stale = false;
    curl_socket_t socket = CURL_SOCKET_BAD;  // of the connection it keeps, if any
    std::vector<std::string> addresses;       // that connection's host's, as looked up
  };
  struct Handles {
    CURL* h;
    CURLM* m;
    curl_socket_t socket = CURL_SOCKET_BAD;
    std::vector<std::string> addresses;
  };
  static void cleanup(Handles hs) {
    curl_easy_cleanup(hs.h);
    curl_multi_cleanup(hs.m);  // closes the connections it kept
  }

  TransportGuardPtr guard;
  SessionOptions options;
  std::mutex mu;  // guards idle, busy and tls
  // Oldest first. A run of requests to an origin keeps as many handles as it
  // had requests at once, and closes the rest when it ends: requests made in
  // turn keep one idle connection per host, not one per request that ever
  // overlapped another. (A run's end cannot be told from a pause within it, so
  // handles a run needed stay until the next one shows they are not needed.)
  std::vector<Idle> idle;
  std::map<std::string, int, std::less<>> busy;  // origin: its requests in flight
  platform::tls::TlsContextPtr tls;  // the default trust, made on first use

  ~Impl() {
    for (const Idle& i : idle) cleanup({i.h, i.m});
  }

  // A request to `origin` is back (mu held). The last of a run that left a
  // connection of its own: the handles the run did not take go to `evicted`,
  // whatever trust they were made under. (A run whose every request failed
  // keeps the older ones.)
  void request_back(const std::string& origin, std::vector<Handles>& evicted) {
    const auto b = busy.find(origin);
    if (b == busy.end() || --b->second > 0) return;
    busy.erase(b);
    if (std::none_of(idle.begin(), idle.end(), [&](const Idle& i) { return i.origin == origin && !i.stale; })) return;
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->origin == origin && it->stale) {
        evicted.push_back({it->h, it->m});
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  Handles acquire(const TrustKey& key, const std::string& origin) {
    {
      std::lock_guard lk(mu);
      if (busy[origin]++ == 0) {
        for (Idle& i : idle)
          if (i.origin == origin) i.stale = true;  // until this run takes it
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->key == key && it->origin == origin) {
          const Handles hs{it->h, it->m};
          idle.erase(std::next(it).base());
          return hs;
        }
      }
    }
    CURLM* m = curl_multi_init();
    CURL* h = m ? curl_easy_init() : nullptr;
    if (h == nullptr) {
      if (m) curl_multi_cleanup(m);
      std::vector<Handles> evicted;
      {
        std::lock_guard lk(mu);
        request_back(origin, evicted);
      }
      for (const Handles& e : evicted) cleanup(e);
      throw RequestError(m ? "curl_easy_init failed" : "curl_multi_init failed");
    }
    // A session with its own look-up keeps its DNS entries to itself, so no
    // injected address reaches another session through the shared cache.
    if (!options.resolver) curl_easy_setopt(h, CURLOPT_SHARE, process_share().get());
    // A handle serves one origin, one request at a time: it needs no more than
    // its last connection.
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    return {h, m};
  }

  // `answered`: the request got its answer, so the handle's connection can
  // serve again; a failed one is dropped, since its connection went with the
  // failure.
  void release(Handles hs, TrustKey key, std::string origin, bool answered) {
    // Drops every pointer into the finished request (error buffer, sinks,
    // lists); the connections, DNS cache and share stay with the handles.
    curl_easy_reset(hs.h);
    std::vector<Handles> evicted;
    {
      std::lock_guard lk(mu);
      if (options.max_idle_handles == 0 || !answered) {
        evicted.push_back(hs);
      } else {
        if (idle.size() >= options.max_idle_handles) {
          evicted.push_back({idle.front().h, idle.front().m});
          idle.erase(idle.begin());
        }
        idle.push_back({hs.h, hs.m, std::move(key), origin, false, hs.socket, std::move(hs.addresses)});
      }
      request_back(origin, evicted);
    }
    for (const Handles& e : evicted) cleanup(e);  // closes connections: not under the lock
  }

  // The addresses of the connection an idle handle for `origin` under `key`
  // keeps (the one acquire would take), while that connection is open and
  // has sent nothing unasked: a request it carries needs no look-up.
  std::optional<std::vector<std::string>> kept_connection(const TrustKey& key, const std::string& origin) {
    std::lock_guard lk(mu);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (!(it->key == key && it->origin == origin)) continue;
      if (it->socket == CURL_SOCKET_BAD || it->addresses.empty()) return std::nullopt;
      pollfd p{it->socket, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) != 0) return std::nullopt;
      return it->addresses;
    }
    return std::nullopt;
  }

  // An easy handle (with its multi handle) for one hop to `origin`, back to the pool afterwards.
  struct Lease {
    Lease(Impl& i, TrustKey k, std::string o)
        : impl(&i), key(std::move(k)), origin(std::move(o)), hs(i.acquire(key, origin)), h(hs.h), m(hs.m) {}
    ~Lease() { impl->release(hs, std::move(key), std::move(origin), answered); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Impl* impl;
    TrustKey key;
    std::string origin;
    Handles hs;
    CURL* h;
    CURLM* m;
    bool answered = false;
  };

  platform::tls::TlsContextPtr default_tls() {
    std::lock_guard lk(mu);
    if (!tls) tls = platform::tls::default_https_context();
    return tls;
  }
};

namespace {

struct Prepared {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  const nlohmann::ordered_json* json = nullptr;
  const BodyReader* stream = nullptr;  // streamed body instead of `body`
};

}  // namespace

Session::Session(TransportGuardPtr guard, SessionOptions options) : impl_(std::make_unique<Impl>()) {
  if (!guard) throw std::invalid_argument("an HTTP session needs a transport guard");
  global_init();
  impl_->guard = std::move(guard);
  impl_->options = std::move(options);
}

Session::~Session() = default;

Session::Session(Session&& other) noexcept
    : verify(other.verify),
      headers(std::move(other.headers)),
      proxy(std::move(other.proxy)),
      trust_env(other.trust_env),
      max_redirects(other.max_redirects),
      impl_(std::move(other.impl_)) {}

const TransportGuardPtr& Session::guard() const { return impl_->guard; }

Response Session::get(std::string_view url, const RequestOptions& o) { return request("GET", url, o); }
Response Session::post(std::string_view url, const RequestOptions& o) { return request("POST", url, o); }
Response Session::put(std::string_view url, const RequestOptions& o) { return request("PUT", url, o); }
Response Session::patch(std::string_view url, const RequestOptions& o) { return request("PATCH", url, o); }
Response Session::del(std::string_view url, const RequestOptions& o) { return request("DELETE", url, o); }
Response Session::head(std::string_view url, const RequestOptions& o) { return request("HEAD", url, o); }
Response Session::options(std::string_view url, const RequestOptions& o) {
  return request("OPTIONS", url, o);
}

Response Session::request(std::string_view method_in, std::string_view url_in, const RequestOptions& o) {
  if (!impl_) throw std::logic_error("HTTP session was moved from");
  Impl& impl = *impl_;
  const auto start = std::chrono::steady_clock::now();

  const double timeout_s = o.timeout ? o.timeout->count() : DEFAULT_TIMEOUT.count();
  if (!(timeout_s > 0) || !std::isfinite(timeout_s))
    throw std::invalid_argument("HTTP time-out must be a positive number of seconds");
  const long connect_ms = static_cast<long>(std::min(std::ceil(timeout_s * 1000.0), 2.0e9));
  const auto stall_bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(timeout_s, 2.0e6)));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const double deadline_s = o.deadline ? o.deadline->count() : 0.0;
  if (o.deadline) {
    if (!(deadline_s > 0) || !std::isfinite(deadline_s))
      throw std::invalid_argument("HTTP deadline must be a positive number of seconds");
    deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::min(deadline_s, 2.0e6)));
  }
  std::chrono::steady_clock::duration floor_window{};
  if (o.pace_floor) {
    const double w = o.pace_floor->window.count();
    if (!(w > 0) || !std::isfinite(w))
      throw std::invalid_argument("HTTP pace floor's window must be a positive number of seconds");
    floor_window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(w, 2.0e6)));
  }
  // One run for every hop of this request, or the caller's for its own hops too.
  const std::shared_ptr<PaceRun> pace_run =
      !o.pace_floor ? nullptr : o.pace_floor->run ? o.pace_floor->run : std::make_shared<PaceRun>();
  const bool verify_tls = o.verify.value_or(verify);
  const std::size_t max_body =
      o.max_response_bytes.value_or(impl.options.max_response_bytes.value_or(DEFAULT_MAX_RESPONSE_BYTES));

  Prepared p;
  p.method = upper(method_in);
  if (p.method.empty()) throw std::invalid_argument("HTTP method must not be empty");
  for (char c : p.method)
    if (c <= 0x20 || c >= 0x7f) throw std::invalid_argument("invalid HTTP method");
  const bool allow_redirects = o.allow_redirects.value_or(p.method != "HEAD");

  // Headers: the session's, then the request's over them.
  p.headers = headers;
  for (const auto& [k, v] : o.headers) p.headers.set(k, v);
  if (o.json) {
    p.body = pytext::dumps(*o.json);
    p.json = &*o.json;
    if (!p.headers.contains("Content-Type")) p.headers.set("Content-Type", "application/json");
  } else if (o.data) {
    p.body = *o.data;
  } else if (o.body_reader) {
    if (!o.body_reader->read) throw std::invalid_argument("a streamed body needs a read function");
    p.stream = &*o.body_reader;
  }
  for (const auto& [k, v] : p.headers) {
    if (!header_name_ok(k)) throw InvalidHeader("Invalid header name " + pytext::repr_str(k));
    if (!header_value_ok(v))
      throw InvalidHeader("Invalid leading whitespace, reserved character(s), or return character(s) in header value for " + pytext::repr_str(k));
  }

  Target target = parse_target(url_in, o.params);
  p.url = target.url;
  std::vector<std::string> history;

  for (int hop = 0;; ++hop) {
    const std::optional<ProxyTarget> proxy_target = choose_proxy(target, o, proxy, trust_env);

    if (o.cancel.stop_requested())
      throw Cancelled("request cancelled (" + p.method + " " + url_for_message(target) + ")");
    long hop_connect_ms = connect_ms;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) throw deadline_passed(deadline_s, p.method, target);
      hop_connect_ms = std::min<long>(connect_ms, static_cast<long>(std::min<long long>(left, 2000000000LL)));
    }
    if (impl.options.hop_check) {
      Hop info{p.method, p.url, target.scheme, target.host, p.headers,
               p.body ? &*p.body : nullptr, p.json, p.stream, hop > 0};
      impl.options.hop_check(info);
    }
    // Ask the guard before any look-up or tunnel.
    std::string connect_host;
    int connect_port = 0;
    if (proxy_target) {
      impl.guard->check_tunnel(target.host);
      impl.guard->check_lookup(proxy_target->host);
      connect_host = proxy_target->host;
      connect_port = proxy_target->port;
    } else {
      impl.guard->check_lookup(target.host);
      connect_host = target.host;
      connect_port = target.port;
    }

    // (Trust is loaded only when a hop needs TLS: loading the default
    // anchors costs far more than a plain request.)
    const bool needs_tls =
        target.scheme == "https" || (proxy_target && proxy_target->url.starts_with("https:"));
    platform::tls::TlsContextPtr tls;
    if (verify_tls && needs_tls) tls = o.tls_context ? o.tls_context : impl.default_tls();
    // What the handle's connection is to: the same host and port under another
    // scheme or through another proxy is another connection.
    std::string origin = target.scheme + "://" + lower(target.raw_host) + ":" + std::to_string(target.port);
    if (proxy_target) origin += " via " + proxy_target->url;

    // The look-up is ours, not libcurl's: libcurl's own ends only when the
    // system's does, and a transfer given up during it waits for it. A kept
    // connection to the host carries the request without one.
    SList resolve;
    std::vector<std::string> addrs;
    if (!is_ip_literal(connect_host)) {
      std::optional<std::vector<std::string>> kept;
      if (impl.options.resolver) {
        try {
          addrs = impl.options.resolver(connect_host, connect_port);
        } catch (const RequestError&) {
          throw;
        } catch (const std::exception& e) {
          throw ConnectionError("Failed to resolve '" + connect_host + "': " + e.what());
        }
        if (addrs.empty()) throw ConnectionError("Failed to resolve '" + connect_host + "'");
      } else if ((kept = impl.kept_connection(Impl::TrustKey{tls, verify_tls && needs_tls}, origin))) {
        addrs = std::move(*kept);
      } else {
        addrs = look_up_hop(connect_host, proxy_target.has_value(), connect_ms, hop_connect_ms, deadline, deadline_s,
                            o.cancel, p.method, target);
      }
      std::string list;
      for (const auto& a : addrs) {
        if (!list.empty()) list += ",";
        list += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      }
      std::string port = std::to_string(connect_port);
      resolve.append(connect_host + ":" + port + ":" + list);
      std::string idna = normalize_host(connect_host);
      if (idna != lower(connect_host)) resolve.append(idna + ":" + port + ":" + list);
    }

    Impl::Lease lease(impl, Impl::TrustKey{tls, verify_tls && needs_tls}, std::move(origin));
    lease.hs.addresses = std::move(addrs);
    CURL* h = lease.h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Sink sink;
    sink.max_body = max_body;
    if (o.on_body) {
      sink.on_body = &o.on_body;
      sink.on_head = &o.on_body_head;
      sink.handle = h;
      sink.follows_redirects = allow_redirects;
    }

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Never waits for a look-up of libcurl's own when a transfer is given up.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_URL, p.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, hop_connect_ms);
    // Said outright, not left to the library's default: a request's head and
    // body are separate writes, and Nagle would hold the body for an ACK.
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
    if (resolve.list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
    // Every request: the stall bound is measured there.
    Progress progress;
    progress.handle = h;
    progress.cancel = &o.cancel;
    progress.stall_bound = stall_bound;
    progress.last_move = std::chrono::steady_clock::now();
    progress.deadline = deadline;
    progress.floor = o.pace_floor ? &*o.pace_floor : nullptr;
    progress.floor_window = floor_window;
    progress.run = pace_run.get();
    if (pace_run) pace_run->hop_moved = 0;  // this hop's counters start at 0
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress_cb);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(&progress));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    // Proxy: always named explicitly, so libcurl never picks one from the
    // environment that the guard was not asked about.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_target ? proxy_target->url.c_str() : "");
    if (proxy_target && target.scheme == "https") curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);

    // Trust.
    if (tls) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &platform::tls::curl_ssl_ctx_function);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(tls.get()));
      // A resumed TLS session skips certificate checks, and libcurl's shared
      // session cache does not know which trust verified a session: a
      // request with trust of its own neither resumes nor leaves sessions.
      if (o.tls_context) curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }

    // Method and body. POST, PUT and PATCH always send a body (maybe empty),
    // so the peer sees "Content-Length: 0" rather than no length at all.
    bool sends_fields = false;
    BodySource source;
    if (p.stream && hop > 0) {
      // Sent again after a 307/308: from the first byte.
      if (!p.stream->rewind) throw RequestError("streamed body cannot be sent again (" + p.method + " " + url_for_message(target) + ")");
      p.stream->rewind();
    }
    if (p.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (p.stream) {
      sends_fields = true;
      source.reader = p.stream;
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.stream->length));
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(BODY_READER_BLOCK_BYTES));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_cb);
      curl_easy_setopt(h, CURLOPT_READDATA, static_cast<void*>(&source));
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_cb);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, static_cast<void*>(&source));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, p.method.c_str());
    } else if (p.body || p.method == "POST" || p.method == "PUT" || p.method == "PATCH") {
      sends_fields = true;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body ? p.body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, p.body ? p.body->data() : "");
      if (p.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, p.method.c_str());
    } else if (p.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, p.method.c_str());
    }

    SList header_list;
    for (const auto& [k, v] : p.headers) {
      header_list.append(v.empty() ? k + ";" : k + ": " + v);
    }
    // libcurl would add these on its own; a caller's header wins.
    if (sends_fields && !p.headers.contains("Content-Type")) header_list.append("Content-Type:");
    if (!p.headers.contains("Expect")) header_list.append("Expect:");
    if (!p.headers.contains("Accept-Encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);

    CURLcode rc = perform_on(h, lease.m, poll_slice(stall_bound), &lease.hs.socket);
    lease.answered = rc == CURLE_OK;
    if (rc != CURLE_OK && sink.body_error) std::rethrow_exception(sink.body_error);
    if (rc != CURLE_OK && source.error) throw ConnectionError(*source.error);
    if (rc == CURLE_ABORTED_BY_CALLBACK && progress.expired) throw deadline_passed(deadline_s, p.method, target);
    if (rc == CURLE_ABORTED_BY_CALLBACK && progress.too_slow)
      throw TooSlow("Operation too slow: less than " + std::to_string(o.pace_floor->bytes_per_sec) +
                    " bytes a second over " + pytext::repr_float(o.pace_floor->window.count()) + " seconds (" +
                    p.method + " " + url_for_message(target) + ")");
    if (rc == CURLE_ABORTED_BY_CALLBACK && progress.stalled)
      throw Timeout("Operation too slow: nothing transferred for " + pytext::repr_float(timeout_s) + " seconds (" +
                    p.method + " " + url_for_message(target) + ")");
    if (rc != CURLE_OK) throw_curl_error(rc, errbuf, h, p.method, target, proxy_target, sink);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    Headers response_headers = sink.headers();
    std::optional<std::string> location = response_headers.get("Location");
    const bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // An upload keeps its method: a redirect that would turn it into a GET ends it.
    const bool keeps_method = status == 307 || status == 308;
    const Target& sent_to = history.empty() ? target : parse_target(history.front(), {});
    // ...and its origin: another would be handed the body before it could be judged.
    bool leaves_origin = false;
    if (o.upload && keeps_method && allow_redirects && location) {
      try {
        leaves_origin = should_strip_auth(sent_to, parse_target(resolve_location(p.url, *location), {}));
      } catch (const RequestError&) {
        leaves_origin = true;  // said as an unusable location
      }
    }
    if (!(allow_redirects && is_redirect && location) || (o.upload && (!keeps_method || leaves_origin))) {
      Response r;
      r.status_code = static_cast<int>(status);
      r.reason = std::move(sink.reason);
      r.url = p.url;
      r.headers = std::move(response_headers);
      r.content = std::move(sink.body);
      r.elapsed = std::chrono::steady_clock::now() - start;
      if (o.upload) {
        try {
          require_delivery(r, *o.upload, o.upload_shape, sent_to, target, p.method);
        } catch (const NotDelivered&) {
          // Whoever answered in the peer's place (a portal, a gateway) may hold
          // this connection: the next request makes a new one.
          lease.answered = false;
          throw;
        }
      }
      r.history = std::move(history);
      return r;
    }

    // Follow the redirect ourselves, so each hop meets the guard.
    if (hop + 1 > max_redirects)
      throw TooManyRedirects("Exceeded " + std::to_string(max_redirects) + " redirects.");
    history.push_back(p.url);
    std::string next_url = resolve_location(p.url, *location);
    Target next = parse_target(next_url, {});
    if ((status == 303 && p.method != "HEAD") || (status == 302 && p.method != "HEAD") ||
        (status == 301 && p.method == "POST")) {
      p.method = "GET";
    }
    if (status != 307 && status != 308) {
      p.body.reset();
      p.stream = nullptr;
      p.json = nullptr;
      p.headers.erase("Content-Length");
      p.headers.erase("Content-Type");
      p.headers.erase("Transfer-Encoding");
    }
    if (should_strip_auth(target, next)) p.headers.erase("Authorization");
    target = std::move(next);
    p.url = target.url;
  }
}

// ---------------------------------------------------------------- one-shots

Response request(TransportGuardPtr guard, std::string_view method, std::string_view url,
                 const RequestOptions& options, SessionOptions session_options) {
  session_options.max_idle_handles = 0;
  Session s(std::move(guard), std::move(session_options));
  return s.request(method, url, options);
}

Response get(TransportGuardPtr guard, std::string_view url, const RequestOptions& options,
             SessionOptions session_options) {
  return request(std::move(guard), "GET", url, options, std::move(session_options));
}

Response post(TransportGuardPtr guard, std::string_view url, const RequestOptions& options,
              SessionOptions session_options) {
  return request(std::move(guard), "POST", url, options, std::move(session_options));
}

// ---------------------------------------------------------------- URLs

std::optional<UrlParts> urlsplit(std::string_view url_in) {
  // Python strips leading C0 controls and spaces, and removes tab, CR and LF
  // anywhere.
  std::string url;
  url.reserve(url_in.size());
  std::size_t i = 0;
  while (i < url_in.size() && static_cast<unsigned char>(url_in[i]) <= 0x20) ++i;
  for (; i < url_in.size(); ++i) {
    char c = url_in[i];
    if (c == '\t' || c == '\r' || c == '\n') continue;
    url.push_back(c);
  }
  UrlParts out;
  std::string_view rest = url;
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    unsigned char first = static_cast<unsigned char>(rest[0]);
    bool ok = std::isalpha(first) && first < 0x80;
    for (std::size_t k = 0; ok && k < colon; ++k) {
      unsigned char c = static_cast<unsigned char>(rest[k]);
      ok = c < 0x80 && (std::isalnum(c) || c == '+' || c == '-' || c == '.');
    }
    if (ok) {
      out.scheme = lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    out.netloc = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    bool open = out.netloc.find('[') != std::string::npos;
    bool close = out.netloc.find(']') != std::string::npos;
    if (open != close) return std::nullopt;  // "Invalid IPv6 URL"
  }
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);

  std::string_view hostinfo = out.netloc;
  auto at = hostinfo.rfind('@');
  if (at != std::string_view::npos) hostinfo.remove_prefix(at + 1);
  std::string_view hostname;
  auto lb = hostinfo.find('[');
  if (lb != std::string_view::npos) {
    std::string_view after = hostinfo.substr(lb + 1);
    hostname = after.substr(0, after.find(']'));
  } else {
    hostname = hostinfo.substr(0, hostinfo.find(':'));
  }
  if (!hostname.empty()) out.hostname = lower(hostname);
  return out;
}

std::optional<std::string> curl_url_host(std::string_view url) {
  global_init();
  UrlHandle u;
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return unbracket(*host);
}

bool is_loopback_host(std::string_view host_in) {
  std::string host = normalize_host(host_in);
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, loop);
  }
  return false;
}

std::string quote_plus(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
  std::string in(path);
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      std::size_t start = in[0] == '/' ? 1 : 0;
      auto next = in.find('/', start);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// RFC 3986 section 5.2.2: `ref` resolved against the absolute `base`.
std::string urljoin(std::string_view base_url, std::string_view ref_url) {
  const std::string base(base_url);
  const std::string ref(ref_url);
  auto b = urlsplit(base);
  auto r = urlsplit(ref);
  if (!b || !r) return ref;
  auto has_authority = [](std::string_view s) {
    auto colon = s.find(':');
    auto rest = colon == std::string_view::npos ? s : s.substr(colon + 1);
    return rest.starts_with("//");
  };
  std::string scheme, netloc, path, query;
  bool ref_has_auth = ref.starts_with("//") || (!r->scheme.empty() && has_authority(ref));
  if (!r->scheme.empty()) {
    scheme = r->scheme;
    netloc = r->netloc;
    path = remove_dot_segments(r->path);
    query = r->query;
  } else {
    scheme = b->scheme;
    if (ref_has_auth) {
      netloc = r->netloc;
      path = remove_dot_segments(r->path);
      query = r->query;
    } else {
      netloc = b->netloc;
      bool ref_has_query = ref.find('?') != std::string::npos;
      if (r->path.empty()) {
        path = b->path;
        query = ref_has_query ? r->query : b->query;
      } else {
        if (r->path.starts_with("/")) {
          path = remove_dot_segments(r->path);
        } else {
          std::string merged;
          if (!b->netloc.empty() && b->path.empty()) {
            merged = "/" + r->path;
          } else {
            auto slash = b->path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : b->path.substr(0, slash + 1)) + r->path;
          }
          path = remove_dot_segments(merged);
        }
        query = r->query;
      }
    }
  }
  std::string out = scheme + "://" + netloc + path;
  if (!query.empty()) out += "?" + query;
  return out;
}

}  // namespace talvenor::core::http
