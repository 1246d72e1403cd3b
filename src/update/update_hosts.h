// The hosts from which the agent may take its own updates: the release
// server's host, the names an administrator lists (registry value
// DurerUpdateHosts, environment TALVENOR_DURER_UPDATE_HOSTS), and the
// console's release proxy on the console's own host.
//
// Every call reads the environment afresh; the registry's names and the
// console address are read again whenever the hive has had a change committed
// (by any process) since this thread last read them, so an administrator's
// change counts at the next check, unless a HostListsReadOnce is open on the
// calling thread. No function here throws.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talvenor::update {

inline constexpr std::string_view UPDATE_HOSTS_ENV = "TALVENOR_DURER_UPDATE_HOSTS";
inline constexpr std::string_view UPDATE_HOSTS_VALUE = "DurerUpdateHosts";

// While one is open on a thread, the host lists and the console address read
// here (and by the firmware host check) are read once and kept until it
// closes: one repaint judges several addresses against one reading. Scopes
// nest; the outermost keeps the readings. A reading that throws is not kept.
class HostListsReadOnce {
 public:
  HostListsReadOnce();
  ~HostListsReadOnce();
  HostListsReadOnce(const HostListsReadOnce&) = delete;
  HostListsReadOnce& operator=(const HostListsReadOnce&) = delete;

  // The reading called `name`: kept by the scope open on this thread, or
  // made with `read` (and kept, if a scope is open).
  static std::set<std::string> list(std::string_view name, const std::function<std::set<std::string>()>& read);
  static std::string text(std::string_view name, const std::function<std::string()>& read);

 private:
  bool outermost_;
  std::map<std::string, std::set<std::string>, std::less<>> lists_;
  std::map<std::string, std::string, std::less<>> texts_;
};

// The release server's host alone.
const std::set<std::string>& DEFAULT_UPDATE_HOSTS();

// DEFAULT_UPDATE_HOSTS plus the listed names, trimmed and lower-cased.
std::set<std::string> allowed_update_hosts();

// Host (lower case) and path (trailing "/" removed) of the console address;
// "" when it cannot be read or split.
std::string _qdm_host();
std::string _qdm_path();

// True when `path` names at least a channel folder below
// "<prefix>/release/durer/" or "/api/release/durer/".
bool _is_proxy_path(std::string_view path, std::string_view prefix = "/api");

// True when `url` is strict https and on an allowed host, or on the console
// host under one of its release proxy folders. The port is never compared.
bool update_url_allowed(std::optional<std::string_view> url);

}  // namespace talvenor::update
