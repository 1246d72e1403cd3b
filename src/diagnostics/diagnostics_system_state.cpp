// Registry, network, sync and local-service sections.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "core/http_client.h"
#include "core/name_resolver.h"
#include "core/pytext.h"
#include "diagnostics/diagnostics.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "settings/qdm_gate.h"

namespace talvenor::diagnostics {

namespace {

constexpr const char* VALUE_NAMES[] = {"CloudSyncEnabled", "CloudSyncUrl", "LogLevel", "ApiAuthToken"};

std::string lower_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Registry data in its JSON form: texts as stored, numbers as integers,
// multi-strings as arrays, anything else as lower-case hex.
Json value_json(const platform::RegistryValue& v) {
  switch (v.type) {
    case platform::REG_SZ:
    case platform::REG_EXPAND_SZ:
      return v.as_string();
    case platform::REG_DWORD:
      return v.as_dword();
    case platform::REG_QWORD:
      return v.as_qword();
    case platform::REG_MULTI_SZ:
      return v.as_multi_sz();
    default:
      return lower_hex(v.data);
  }
}

bool non_empty(const platform::RegistryValue& v) {
  switch (v.type) {
    case platform::REG_SZ:
    case platform::REG_EXPAND_SZ:
      return !v.as_string().empty();
    case platform::REG_DWORD:
      return v.as_dword() != 0;
    case platform::REG_QWORD:
      return v.as_qword() != 0;
    case platform::REG_MULTI_SZ:
      return !v.as_multi_sz().empty();
    default:
      return !v.data.empty();
  }
}

// Bounded as the health request beside it: a name server that never answers
// costs the report this field, not the whole collection.
bool resolves(const std::string& host, double timeout_s) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_s * 1000.0));
  return core::names::look_up(host, deadline).status == core::names::LookupStatus::ok;
}

}  // namespace

Json _read_values(platform::Registry& hive, std::string_view key_path) {
  Json out = Json::object();
  try {
    const platform::RegistryKey key = hive.open_key(platform::HKLM, key_path);
    for (const char* name : VALUE_NAMES) {
      const std::optional<platform::RegistryValue> v = key.find_value(name);
      if (!v) continue;
      if (std::string_view(name) == "ApiAuthToken") {
        out[name] = non_empty(*v) ? "(set)" : "(empty)";  // the token itself is never reported
      } else {
        out[name] = value_json(*v);
      }
    }
  } catch (const platform::RegistryNotFound&) {
    // A missing key reads as no values (a value missing later is skipped above).
  } catch (const std::exception& e) {
    out["_error"] = e.what();
  }
  return out;
}

Json registry_section(const Json& policy_values, const Json& durer_values) {
  Json effective = Json::object();
  for (const char* name : VALUE_NAMES) {
    if (policy_values.contains(name)) {
      effective[name] = {{"value", policy_values[name]}, {"source", "policy"}};
    } else if (durer_values.contains(name)) {
      effective[name] = {{"value", durer_values[name]}, {"source", "durer"}};
    }
  }
  Json out = Json::object();
  out["policy_path"] = "HKLM\\" + std::string(POLICY_KEY);
  out["durer_path"] = "HKLM\\" + std::string(DURER_KEY);
  out["policy_values"] = policy_values;
  out["durer_values"] = durer_values;
  out["effective"] = std::move(effective);
  return out;
}

Json _collect_registry(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        std::shared_ptr<platform::Registry> hive = in.env.registry ? in.env.registry : platform::default_registry();
        const Json policy = _read_values(*hive, POLICY_KEY);
        const Json durer = _read_values(*hive, DURER_KEY);
        return registry_section(policy, durer);
      },
      Json::object());
}

std::string health_url(std::string_view base_url) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url.append("/../health");
  // A reference with a scheme resolves on its own: its dot segments go.
  return core::http::urljoin(url, url);
}

Json _collect_network(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        Json out = Json::object();
        const bool allowed = in.env.allowed ? in.env.allowed() : settings::allowed();
        if (!allowed) {
          out["cloud_sync"] = "off - QDM not probed";
          return out;
        }
        std::optional<std::string> url;
        if (in.hub && in.hub->cloud_sync_url) url = in.hub->cloud_sync_url();
        if (!url || url->empty()) return out;

        const core::Clock& clock = in.clock != nullptr ? *in.clock : core::system_clock();
        core::TransportGuardPtr guard = in.env.http_guard ? in.env.http_guard : settings::transport_guard();
        core::http::RequestOptions options;
        options.timeout = core::http::Seconds(in.env.health_timeout_s);
        options.allow_redirects = true;
        const core::Clock::MonoTime t0 = clock.monotonic();
        try {
          const core::http::Response r = core::http::get(guard, health_url(*url), options);
          const double ms = std::chrono::duration<double, std::milli>(clock.monotonic() - t0).count();
          out["backend_reachable"] = !(r.status_code >= 400 && r.status_code <= 599);
          out["backend_url"] = *url;
          out["backend_response_ms"] = static_cast<std::int64_t>(core::pytext::round(ms, 0));
        } catch (const std::exception& e) {
          out["backend_reachable"] = false;
          out["backend_url"] = *url;
          out["backend_error"] = e.what();
        }
        try {
          const std::optional<core::http::UrlParts> parts = core::http::urlsplit(*url);
          if (!parts) throw std::runtime_error("malformed URL");
          if (parts->hostname && !parts->hostname->empty()) out["dns_resolution_ok"] = resolves(*parts->hostname, in.env.health_timeout_s);
        } catch (...) {
          out["dns_resolution_ok"] = false;
        }
        return out;
      },
      Json::object());
}

Json _collect_sync(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        Json out = Json::object();
        if (!in.hub) return out;
        try {
          if (!in.hub->count_events) return out;
          out["events_unsent"] = in.hub->count_events(false);
          out["events_sent"] = in.hub->count_events(true);
        } catch (...) {
          // The counts stored so far stand; no error text.
        }
        return out;
      },
      Json::object());
}

bool _tcp_open(const std::string& host, std::uint16_t port, double timeout_s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // an address: no name server is asked
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) return false;
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
  bool open = false;
  if (fd >= 0) {
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int wait_ms = static_cast<int>(std::max(0.0, std::ceil(timeout_s * 1000.0)));
      if (::poll(&p, 1, wait_ms) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return open;
}

Json _collect_services(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        const fs::path dir = in.env.pipe_dir ? *in.env.pipe_dir : platform::pipe_dir();
        bool exists = false;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
          if (it->path().filename().string() == READER_EVENT_PIPE) {
            exists = true;
            break;
          }
        }
        Json out = Json::object();
        out["qcm_durer"] = {{"port", QCM_DURER_PORT}, {"running", _tcp_open("127.0.0.1", in.env.qcm_port)}};
        out["named_pipe"] = {{"pipe_name", "\\\\.\\pipe\\" + std::string(READER_EVENT_PIPE)}, {"exists", exists}};
        return out;
      },
      Json::object());
}

}  // namespace talvenor::diagnostics
