// Enrollment and logon-health sections: the stored enrollment record, the
// console bearer token's claims (never the token), the join state, proxy and
// wireless profiles as the console programs report them, and the Entra
// reachability probe behind its cache.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/outlived_threads.h"
#include "core/bytes.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/name_resolver.h"
#include "core/process.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "diagnostics/diagnostics.h"
#include "platform/registry.h"
#include "settings/qdm_gate.h"

namespace talvenor::diagnostics {

namespace {

// Collects enrollment and logon facts as JSON, with failures kept as error records inside the part
// they hit, so that one broken source does not hide the rest. Enrollment joins three independent
// parts; logon health runs console programs in turn, parses their text and adds the reachability
// record. An EntraProbe makes that record on a background thread, and a caller gets the last
// stored one or a note that probing is under way. A single stop token ends the probe's look-up
// wait, connect and HTTP request.
constexpr std::string_view ENROLLMENT_FILE = "enrollment.json";
constexpr std::size_t PROXY_RAW_CHARS = 500;
constexpr std::size_t WLAN_RAW_CHARS = 800;
const char* const JOIN_FIELDS[] = {"AzureAdJoined", "EnterpriseJoined", "DomainJoined", "DomainName", "TenantName",
                                   "AzureAdPrt",    "AzureAdPrtAuthority", "OnPremTgt",  "CloudTgt"};

// The first `n` code points of UTF-8 text.
std::string cut_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the character's width: 0x41 is one byte, 0xC3 two, 0xE2 three, 0xF0
    // four. This needs valid UTF-8, which _run_console provides.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A character cut off at the end of the text could push the index past it.
  return text.substr(0, std::min(i, text.size()));
}

// Counts matches that do not overlap. The needle must not be empty, or the search would never move
// on.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

Json error_record(const std::string& text) { return Json{{"error", text}}; }

// Uses the steady clock, so a change of the system time cannot distort the figure.
double mono_ms_since(std::chrono::steady_clock::time_point t0) {
  return core::pytext::round(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), 1);
}

// ---- enrollment parts

Json adcs_part(const DiagnosticsInputs& in) {
  try {
    if (!in.neighbours.inspect_adcs_certs) throw std::runtime_error("machine certificate store not attached");
    return in.neighbours.inspect_adcs_certs();
  } catch (const std::exception& e) {
    return error_record(std::string("cert_store import/scan: ") + e.what());
  }
}

// Has four outcomes: a "read:" error when the file's existence cannot be determined, present false
// when there is none, the parsed JSON as it stands, or a "parse:" error, which also covers a file
// that does not open.
Json state_part(const DiagnosticsInputs& in) {
  fs::path path;
  bool exists = false;
  try {
    path = (in.env.program_data_dir ? *in.env.program_data_dir : PROGRAMDATA_DIR()) / ENROLLMENT_FILE;
    std::error_code ec;
    exists = fs::exists(path, ec);
    // A file that is simply missing leaves ec clear; it is set when the question could not be
    // answered, such as for a folder without access.
    if (ec) throw std::runtime_error(ec.message());
  } catch (const std::exception& e) {
    return error_record(std::string("read: ") + e.what());
  }
  if (!exists) return Json{{"present", false}};
  try {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    if (!core::pytext::is_valid_utf8(text)) throw std::runtime_error("file is not UTF-8 text");
    core::json::ParseOptions strict;
    strict.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
    core::json::ParseResult parsed = core::json::parse(text, strict);
    if (!parsed) throw std::runtime_error(parsed.error);
    return std::move(*parsed.value);
  } catch (const std::exception& e) {
    return error_record(std::string("parse: ") + e.what());
  }
}

// Turns the exp claim into whole seconds. Booleans count as 1 or 0, fractions are cut towards zero
// (1700000000.9 gives 1700000000) and text is parsed. Anything else throws, which decode_claims
// records as decode_error.
std::int64_t int_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::overflow_error("exp is out of range");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just below the largest 64-bit integer, about 9.223e18, because converting a
    // float outside the range is undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw std::overflow_error("exp cannot be converted to an integer");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    if (const std::optional<std::int64_t> n = core::pytext::parse_int(v.get_ref<const std::string&>())) return *n;
    throw std::invalid_argument("exp is not a whole number: " + v.get<std::string>());
  }
  throw std::invalid_argument(std::string("exp of type ") + std::string(core::json::python_type_name(v)) +
                              " cannot be converted to an integer");
}

// Adds the claims in the token's middle part to out. A token without exactly three dot-separated
// parts is taken as opaque: nothing is added, not even an error.
void decode_claims(const std::string& token, Json& out, std::int64_t now) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return;
  try {
    std::string middle = parts[1];
    // Tokens leave out the base64 padding, so it is restored to a multiple of four: 10 characters
    // get two signs, 12 get none.
    middle.append((4 - middle.size() % 4) % 4, '=');
    const core::LenientBase64 raw = core::base64_decode_lenient(middle, core::Base64Alphabet::kUrlSafe);
    if (!raw.bytes) throw std::runtime_error(raw.reason);
    if (!core::pytext::is_valid_utf8(*raw.bytes)) throw std::runtime_error("claims are not UTF-8 text");
    core::json::ParseOptions strict;
    strict.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
    core::json::ParseResult claims = core::json::parse(*raw.bytes, strict);
    if (!claims) throw std::runtime_error(claims.error);
    if (!claims.value->is_object()) throw std::runtime_error("claims are not a JSON object");
    const Json& c = *claims.value;
    // A missing claim becomes null, so the five keys below are present whenever the claims could
    // be read.
    const auto claim = [&c](const char* k) { return c.contains(k) ? c[k] : Json(); };
    out["issuer"] = claim("iss");
    out["audience"] = claim("aud");
    out["subject"] = claim("sub");
    out["org"] = claim("org");
    out["exp"] = claim("exp");
    // Negative once expired: exp 1000 at time 1060 gives -60. If the conversion throws, the claims
    // stored above stay beside decode_error.
    if (c.contains("exp")) out["expires_in_sec"] = int_of(c["exp"]) - now;
  } catch (const std::exception& e) {
    out["decode_error"] = e.what();
  }
}

// Reads the stored value by its registry type and hands text to bearer_summary. Other types are
// described without being shown.
Json bearer_part(const DiagnosticsInputs& in, std::int64_t now) {
  try {
    std::shared_ptr<platform::Registry> hive = in.env.registry ? in.env.registry : platform::default_registry();
    if (!hive) return error_record("winreg unavailable");
    const std::optional<platform::RegistryValue> value = hive->find_value(platform::HKLM, DURER_KEY, "ApiAuthToken");
    if (!value) return bearer_summary(std::nullopt, now);
    if (value->is_string()) return bearer_summary(value->as_string(), now);
    // A stored number of zero counts as no token, any other number as an error.
    if (value->type == platform::REG_DWORD || value->type == platform::REG_DWORD_BIG_ENDIAN ||
        value->type == platform::REG_QWORD) {
      if (value->as_qword() == 0 && value->type != platform::REG_DWORD_BIG_ENDIAN) return bearer_summary(std::nullopt, now);
      if (value->type == platform::REG_DWORD_BIG_ENDIAN && value->as_dword() == 0) return bearer_summary(std::nullopt, now);
      return error_record("ApiAuthToken holds a number, not text");
    }
    // Raw bytes or a string list: counted, not decoded.
    std::size_t length = value->data.size();
    // For a string list the length is the number of strings, not of bytes.
    if (value->type == platform::REG_MULTI_SZ) length = value->as_multi_sz().size();
    Json out = Json{{"present", length != 0}};
    if (length == 0) return out;
    out["length"] = length;
    out["decode_error"] = "ApiAuthToken is not text";
    return out;
  } catch (const std::exception& e) {
    return error_record(e.what());
  }
}

// ---- the probe's connects

// One TCP connect to host:port within the time-out; the peer's address.
std::string tcp_connect(const std::string& address, std::uint16_t port, double timeout_s, int stop_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so this call cannot start a name look-up outside the caller's deadline and stop.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) throw std::runtime_error(std::string("bad address ") + address + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  // Non-blocking, so connect returns at once and the waiting happens in poll, where the time-out
  // and the stop can end it.
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  // Closes the socket on each way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) throw std::runtime_error(std::strerror(errno));
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    // Rounded up so that a small positive time-out does not become zero: 0.0004 seconds waits 1
    // ms. A negative one waits 0.
    const int wait_ms = static_cast<int>(std::max(0.0, std::ceil(timeout_s * 1000.0)));
    const int n = ::poll(p, 2, wait_ms);
    if (n < 0) throw std::runtime_error(std::strerror(errno));
    // Checked before the time-out and the socket, so a stop wins even when the connect finished at
    // the same moment.
    if (p[1].revents != 0) throw std::runtime_error("probe stopped");
    if (n == 0) throw std::runtime_error("timed out");
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket means the connect has ended, not that it succeeded; SO_ERROR holds the
    // outcome.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw std::runtime_error(std::strerror(errno));
    if (err != 0) throw std::runtime_error(std::strerror(err));
  }
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) throw std::runtime_error(std::strerror(errno));
  char text[INET6_ADDRSTRLEN] = {};
  const void* where = peer.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&peer)->sin_addr);
  if (::inet_ntop(peer.ss_family, where, text, sizeof text) == nullptr) throw std::runtime_error(std::strerror(errno));
  return text;
}

// The addresses of `host` from the system's name servers, ended by `deadline`
// or at once by the stop: a look-up that cannot end leaves nothing running.
std::vector<std::string> system_resolve(const std::string& host, std::chrono::steady_clock::time_point deadline,
                                        std::stop_token stop) {
  core::names::LookupResult r = core::names::look_up(host, deadline, stop);
  // Deliberately not a DnsError: the probe puts "dns: " before those, and a stop is no name server
  // failure.
  if (r.status == core::names::LookupStatus::cancelled) throw std::runtime_error("stopped");
  if (r.status != core::names::LookupStatus::ok) throw DnsError(r.error.empty() ? "no address" : r.error);
  if (r.addresses.empty()) throw DnsError("no address");
  return std::move(r.addresses);
}

// The addresses of `host`, or "stopped" as soon as `stop` is requested. The
// system's look-up ends by `deadline` and the stop on this thread. A
// configured resolver cannot be cut short, so it runs on a thread of its own
// that owns all it uses: a stop leaves it to end by itself and the probe goes
// on without it (such a resolver must therefore own, or share, whatever it
// uses).
std::vector<std::string> resolve_unless_stopped(const decltype(EntraProbeConfig::resolve)& resolve, const std::string& host,
                                                std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  if (!resolve) return system_resolve(host, deadline, stop);
  struct Call {
    std::mutex mu;  // guards the three fields below; pairs with cv
    std::condition_variable_any cv;
    bool done = false;
    std::vector<std::string> addresses;
    std::exception_ptr error;
  };
  // Shared with the thread, which may outlive this call after a stop. For the same reason the
  // lambda holds copies of the resolver and the host.
  auto call = std::make_shared<Call>();
  core::NamedThread lookup("entra-resolve", [call, resolve, host](std::stop_token) {
    std::vector<std::string> addresses;
    std::exception_ptr error;
    try {
      // Runs without the lock. The waiting side needs that lock to wake up, so holding it here
      // would delay a stop until the resolver returned.
      addresses = resolve(host);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(call->mu);
    call->addresses = std::move(addresses);
    call->error = error;
    call->done = true;
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  // Returns the predicate's value, so false means the stop came while no result was stored. A
  // result that is already there is still used.
  if (!call->cv.wait(lock, stop, [&] { return call->done; })) {
    // Released before the thread is handed over, since the thread needs this lock to store its
    // result and end.
    lock.unlock();
    // Owned on: joined once its look-up returns, never by this stopping probe.
    core::keep_outlived(std::move(lookup));
    throw std::runtime_error("stopped");
  }
  lock.unlock();
  lookup.join();
  // After the join no other thread touches the record, so it is read without the lock. The rethrow
  // keeps the type, and a DnsError from the resolver still gets its prefix.
  if (call->error) std::rethrow_exception(call->error);
  return std::move(call->addresses);
}

// An eventfd that a stop request makes readable.
class StopFd {
 public:
  explicit StopFd(std::stop_token st) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    // Registered after the descriptor is open: if the stop was already requested, the callback
    // runs right here and writes to it.
    cb_.emplace(std::move(st), [this] { signal(); });
  }
  ~StopFd() {
    // Deregistered first: this waits for a stop running signal() on another thread, so no
    // write can land on the number once it is closed (and perhaps another file's).
    cb_.reset();
    ::close(fd_);
  }
  // Not copyable, because the callback holds this object's address and the destructor closes the
  // descriptor.
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int fd() const { return fd_; }

 private:
  void signal() {
    // An eventfd takes exactly eight bytes. Nothing reads the count back, so the descriptor stays
    // readable and later polls with it return at once.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  int fd_;
  // Optional so that it can be created after the descriptor is checked and removed before the
  // descriptor is closed.
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace

// ---------------------------------------------------------------- enrollment

Json bearer_summary(const std::optional<std::string>& token, std::int64_t now) {
  Json out = Json::object();
  out["present"] = token.has_value() && !token->empty();
  if (!token || token->empty()) return out;
  // The length is taken from the decoded text, not from the stored bytes.
  out["length"] = core::pytext::decode_surrogateescape(*token).size();
  decode_claims(*token, out, now);
  return out;
}

Json _collect_enrollment(const DiagnosticsInputs& in) {
  const core::Clock& clock = in.clock != nullptr ? *in.clock : core::system_clock();
  // Read once in whole seconds, the unit of the exp claim it is subtracted from.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  Json out = Json::object();
  out["adcs"] = adcs_part(in);
  out["state"] = state_part(in);
  out["bearer"] = bearer_part(in, now);
  return out;
}

// ---------------------------------------------------------------- console

Json _run_console(const std::vector<std::string>& args, double timeout_s) {
  try {
    if (args.empty()) throw std::invalid_argument("no program to run");
    const std::optional<fs::path> program = core::find_program_absolute(args[0]);
    if (!program) return error_record(args[0] + " not found");
    std::vector<std::string> argv = args;
    // The absolute path is what runs, while messages keep the short name the caller gave.
    argv[0] = program->string();
    core::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000.0));
    options.separate_error = true;  // read and dropped
    const core::ProcessResult r = core::run_process(argv, options);
    if (r.timed_out) {
      return error_record("Command '" + args[0] + "' timed out after " + core::pytext::format("%s", timeout_s) +
                          " seconds");
    }
    Json out = Json::object();
    // A non-zero code is reported, not treated as an error. The result holds either error or
    // stdout, and callers rely on that when they read stdout after checking for error.
    out["returncode"] = r.returncode();
    // Bytes that are not UTF-8 are replaced here because serialising the Json later would throw on
    // them, and cut_chars needs valid text.
    out["stdout"] = core::pytext::replace_invalid_utf8(r.output);
    return out;
  } catch (const std::exception& e) {
    return error_record(e.what());
  }
}

// Collects the "key : value" lines into a flat table. Lines without a colon, key or value are
// skipped, and a repeated key keeps its last value.
Json _parse_dsregcmd(std::string_view text) {
  Json table = Json::object();
  std::size_t i = 0;
  // The equality lets a final empty line through, which is skipped; the index then passes the size
  // and the loop ends.
  while (i <= text.size()) {
    std::size_t end = i;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    const std::string_view line = text.substr(i, end - i);
    // CR and LF together count as one line end.
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    i = end + 1;
    // Splits at the first colon, so "At : 10:30" keeps "10:30" as its value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = core::pytext::strip(line.substr(0, colon));
    const std::string_view value = core::pytext::strip(line.substr(colon + 1));
    if (key.empty() || value.empty()) continue;
    // A space left inside the key marks a heading or sentence, so "Last Run : 5" is dropped.
    // Border characters are ignored for this test.
    if (core::pytext::strip(key, "+-| ").find(' ') != std::string_view::npos) continue;
    table[std::string(key)] = std::string(value);
  }
  return table;
}

// Copies the listed fields that are there and leaves the others out. hybrid_ready needs exactly
// "YES" in both join fields, so a missing one counts as no.
Json join_summary(const Json& table) {
  Json out = Json::object();
  for (const char* field : JOIN_FIELDS) {
    if (table.contains(field)) out[field] = table[field];
  }
  const auto yes = [&table](const char* k) { return table.contains(k) && table[k] == "YES"; };
  out["hybrid_ready"] = yes("AzureAdJoined") && yes("DomainJoined");
  return out;
}

Json wlan_summary(const std::string& output) {
  const std::int64_t all = static_cast<std::int64_t>(count_of(output, "All User Profile"));
  // "User Profile" is also found inside "All User Profile", so those matches are taken off: two
  // all-user lines and one current-user line count 2 and 3, which leaves 1.
  const std::int64_t per = std::max<std::int64_t>(0, static_cast<std::int64_t>(count_of(output, "User Profile")) - all);
  Json out = Json::object();
  out["all_user_profiles"] = all;
  out["per_user_profiles"] = per;
  // True when profiles exist but each belongs to a single user: 0 and 2 is a gap, 0 and 0 is not.
  out["has_logon_screen_gap"] = all == 0 && per > 0;
  out["raw"] = cut_chars(output, WLAN_RAW_CHARS);
  return out;
}

// The console programs run one after another, so their time limits add up in the worst case.
Json _collect_logon_health(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        // One override replaces all three programs' own limits.
        const auto limit = [&in](double own) { return in.env.console_timeout_s.value_or(own); };
        Json out = Json::object();
        const Json dsreg = _run_console({"dsregcmd", "/status"}, limit(20));
        out["join"] = dsreg.contains("error") ? error_record(dsreg["error"].get<std::string>())
                                              : join_summary(_parse_dsregcmd(dsreg["stdout"].get<std::string>()));
        const Json proxy = _run_console({"netsh", "winhttp", "show", "proxy"}, limit(10));
        // Stripped before the cut, so surrounding blanks do not use up the character limit.
        out["winhttp_proxy"] =
            proxy.contains("error")
                ? error_record(proxy["error"].get<std::string>())
                : Json{{"raw", cut_chars(std::string(core::pytext::strip(proxy["stdout"].get<std::string>())),
                                         PROXY_RAW_CHARS)}};
        const Json wlan = _run_console({"netsh", "wlan", "show", "profiles"}, limit(10));
        out["wlan"] = wlan.contains("error") ? error_record(wlan["error"].get<std::string>())
                                             : wlan_summary(wlan["stdout"].get<std::string>());
        EntraProbe& probe = in.entra_probe != nullptr ? *in.entra_probe : entra_probe();
        out["entra_reachability"] = probe._entra_reachability_cached();
        if (in.hub && in.hub->recent_fido_summary) {
          // Caught separately, so a failing summary does not cost the parts already collected. No
          // summary leaves the key out.
          try {
            if (std::optional<Json> summary = in.hub->recent_fido_summary()) out["fido_correlation"] = std::move(*summary);
          } catch (const std::exception& e) {
            out["fido_correlation"] = error_record(e.what());
          }
        }
        return out;
      },
      Json{{"error", "collector failed"}});
}

// ---------------------------------------------------------------- Entra probe

EntraProbe::EntraProbe(EntraProbeConfig config) : config_(std::move(config)) {
  // Filled before the address below, whose default is built from the first host and so needs a
  // non-empty list.
  if (config_.hosts.empty()) config_.hosts.assign(std::begin(_ENTRA_PROBE_HOSTS), std::end(_ENTRA_PROBE_HOSTS));
  if (config_.discovery_url.empty()) config_.discovery_url = "https://" + config_.hosts.front() + "/common/discovery/keys";
}

// The worker uses this object's members, so it has to be joined before they go.
EntraProbe::~EntraProbe() { stop(); }

const core::Clock& EntraProbe::clock() const {
  return config_.clock != nullptr ? *config_.clock : core::system_clock();
}

double EntraProbe::wall() const { return std::chrono::duration<double>(clock().now().time_since_epoch()).count(); }

bool EntraProbe::running() const {
  std::lock_guard lock(_entra_probe_lock);
  return _entra_probe_running;
}

int EntraProbe::started() const {
  std::lock_guard lock(thread_mu_);
  return started_;
}

// Tries the hosts in order, then the discovery address, and returns one record. A host's failure
// goes into its own entry and clears the overall flag; the remaining hosts are still tried.
Json EntraProbe::_probe_entra_reachability(std::stop_token stop) const {
  Json out = Json::object();
  out["probed_at"] = static_cast<std::int64_t>(wall());
  const core::TransportGuardPtr guard = config_.guard ? config_.guard : settings::transport_guard();
  const StopFd stop_fd(stop);
  bool all = true;
  Json hosts = Json::object();
  for (const std::string& host : config_.hosts) {
    if (stop.stop_requested()) {
      all = false;
      break;  // the hosts not reached yet stay out of the record
    }
    const auto t0 = std::chrono::steady_clock::now();
    Json r = Json::object();
    try {
      // Asked before any look-up of the name; if it throws, the host gets an error entry.
      guard->check_lookup(host);
      std::vector<std::string> addresses;
      try {
        // Looking the name up is part of reaching the host: it takes the connect's bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(
                                                                      config_.connect_timeout_s * 1000.0));
        addresses = resolve_unless_stopped(config_.resolve, host, deadline, stop);
      } catch (const DnsError& e) {
        throw std::runtime_error(std::string("dns: ") + e.what());
      }
      std::string last_error = "no address";
      std::optional<std::string> peer;
      for (const std::string& address : addresses) {
        try {
          // Each address gets the full time-out, so two dead addresses at 3 seconds take 6. The
          // first that connects wins; if none does, the last error is reported.
          peer = tcp_connect(address, config_.port, config_.connect_timeout_s, stop_fd.fd());
          break;
        } catch (const std::exception& e) {
          last_error = e.what();
          if (stop.stop_requested()) break;
        }
      }
      if (!peer) throw std::runtime_error(last_error);
      r["tcp_443"] = true;
      r["resolved_ip"] = *peer;
    } catch (const std::exception& e) {
      r["tcp_443"] = false;
      r["error"] = e.what();
      all = false;
    }
    r["elapsed_ms"] = mono_ms_since(t0);
    hosts[host] = std::move(r);
  }
  out["hosts"] = std::move(hosts);
  Json discovery = Json::object();
  const auto t0 = std::chrono::steady_clock::now();
  try {
    core::http::RequestOptions options;
    options.timeout = core::http::Seconds(config_.discovery_timeout_s);
    // The same stop that wakes the connects also cancels this request.
    options.cancel = stop;
    options.tls_context = config_.tls_context;
    options.proxy = config_.proxy;
    const core::http::Response resp = core::http::get(guard, config_.discovery_url, options);
    // Any answer below 400 will do: 302 passes, 404 does not.
    discovery["ok"] = resp.status_code < 400;
    discovery["status_code"] = resp.status_code;
    discovery["elapsed_ms"] = mono_ms_since(t0);
  } catch (const std::exception& e) {
    // Replaces the whole record, so an error never stands beside a status from the same attempt.
    discovery = Json{{"ok", false}, {"error", e.what()}};
    all = false;
  }
  if (!discovery["ok"].get<bool>()) all = false;
  out["https_discovery"] = std::move(discovery);
  out["all_reachable"] = all;
  return out;
}

// Stores a record even when the probe throws, so the running mark is cleared and later callers see
// the error.
void EntraProbe::_worker(std::stop_token stop) {
  // The age counts from the start of the run, not its end.
  const core::Clock::MonoTime began = clock().monotonic();
  Json result;
  try {
    result = _probe_entra_reachability(stop);
  } catch (const std::exception& e) {
    result = Json{{"error", e.what()}, {"probed_at", static_cast<std::int64_t>(wall())}};
  }
  auto stored = std::make_shared<const Json>(std::move(result));
  // Result, time and mark change under one lock, so no caller sees the mark cleared with the old
  // record still in place. The slow work is already done by then.
  std::lock_guard lock(_entra_probe_lock);
  _entra_probe_result = std::move(stored);
  _entra_probe_result_at = began;
  _entra_probe_running = false;
}

// Returns the last record with its age and starts a new run when that one is stale. An old record
// is still served while its replacement is being made.
Json EntraProbe::_entra_reachability_cached() {
  const core::Clock::MonoTime now = clock().monotonic();
  const auto seconds_since = [&](core::Clock::MonoTime t) { return std::chrono::duration<double>(now - t).count(); };
  std::shared_ptr<const Json> record;
  double record_age = 0.0;
  bool start = false;
  {
    std::lock_guard lock(_entra_probe_lock);
    record = _entra_probe_result;
    if (record) record_age = seconds_since(_entra_probe_result_at);
    const std::optional<double> age =
        _entra_probe_started_at ? std::optional<double>(seconds_since(*_entra_probe_started_at)) : std::nullopt;
    // The age is that of the last start. Without a record a run is due at once, unless one is
    // under way.
    const bool stale = !record || (age && *age > _ENTRA_PROBE_TTL_SEC);
    if (stale && !_entra_probe_running) {
      // Set under the same lock as the check, so two callers cannot both start a run.
      _entra_probe_running = true;
      _entra_probe_started_at = now;
      start = true;
    }
  }
  if (start) {
    // A thread that cannot start leaves no running mark behind.
    struct ClearMark {
      EntraProbe* self;
      bool armed = true;
      ~ClearMark() {
        if (!armed) return;
        std::lock_guard lock(self->_entra_probe_lock);
        self->_entra_probe_running = false;
      }
    } clear{this};
    // Declared after the clearing guard and so released before it acts: the two mutexes are not
    // held together here.
    std::lock_guard tl(thread_mu_);
    if (!stopped_) {
      // The previous probe has stored its result (the mark was clear): its thread is ending.
      if (thread_) thread_->join();
      thread_.emplace("entra-probe", [this](std::stop_token st) { _worker(st); });
      ++started_;
      // From here on the worker clears the mark. After a stop this line is not reached, and the
      // guard clears it.
      clear.armed = false;
    }
  }
  // The very first call ends here, even though it has just started the run.
  if (!record) {
    return Json{{"status", "probing"}, {"note", "result available on the next diagnostics pull"}};
  }
  // The stored record is shared and const, so the age goes into a copy.
  Json view = *record;
  if (view.is_object()) {
    view["age_sec"] = core::pytext::round(record_age, 1);
    view["ttl_sec"] = _ENTRA_PROBE_TTL_SEC;
  }
  return view;
}

// Ends the worker and bars new ones. A second call finds no thread and does nothing.
void EntraProbe::stop() {
  std::optional<core::NamedThread> t;
  {
    std::lock_guard tl(thread_mu_);
    stopped_ = true;
    t = std::move(thread_);
    // A moved-from optional still holds a value, so without the reset a later stop would try to
    // join an empty thread.
    thread_.reset();
  }
  if (t) {
    // Done outside the lock, so started() and other callers are not held up while the worker ends.
    t->request_stop();
    t->join();
  }
}

EntraProbe& entra_probe() {
  // Built on first use and destroyed at exit, where the destructor joins its worker.
  static EntraProbe probe;
  return probe;
}

// Lasting for the whole process: the shared probe starts no further runs after this.
void stop_entra_probe() { entra_probe().stop(); }

}  // namespace talvenor::diagnostics
