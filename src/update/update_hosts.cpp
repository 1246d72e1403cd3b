/*
 * Decides whether an address may supply an update. It must first pass strict_https; its host is
 * then looked up among the allowed names and, failing that, compared with the console's host,
 * where the path must also lie in a release proxy folder. The names and the console address come
 * through two layers: the maps of the scope open on the thread, then a per-thread reading that
 * counts only while the hive's change token stands still. Both layers are thread_local state, so
 * threads share none of it and it needs no lock.
 */
#include "update/update_hosts.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/http_client.h"
#include "core/pytext.h"
#include "platform/registry.h"
#include "settings/cloud_sync_config.h"
#include "settings/settings_client.h"
#include "update/release_catalog.h"
#include "update/url_safety.h"

namespace talvenor::update {
namespace {

// ASCII letters, digits and "_./+-": what a proxy path may hold.
bool path_chars_ok(std::string_view path) {
  // '%' is not in the set, so an encoded dot such as "%2e" fails here and the segment check in
  // _is_proxy_path has only plain dots to look for.
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '/' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void add_names(std::set<std::string>& out, std::string_view list) {
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop: with "a,,b" start runs 0, 2, 3, 5
  // and the empty piece is skipped.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view piece = core::pytext::strip(list.substr(start, comma - start));
    if (!piece.empty()) out.insert(core::pytext::lower(piece));
    start = comma + 1;
  }
}

thread_local HostListsReadOnce* open_scope = nullptr;

// A reading kept on this thread between calls while the default hive is the same one, has had
// no change committed since (by any process) and the environment value it took is the same:
// a repaint judges addresses often and the hive rarely changes, but a change counts at once.
template <class T>
struct Kept {
  // Weak, so a kept reading does not hold its hive open; once that hive is gone lock() gives null
  // and cannot match a new one.
  std::weak_ptr<platform::Registry> hive;
  platform::RegistryChangeToken token = 0;
  std::optional<std::string> env;
  std::optional<T> value;
};

thread_local Kept<std::set<std::string>> kept_update_hosts;
thread_local Kept<std::string> kept_console_url;

std::optional<std::string> env_text(std::string_view name) {
  // The view need not end in a NUL, so getenv gets a std::string copy.
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The hive's change count as the open scope first asked it: one repaint judges its addresses
// against one state of the hive, so its readings ask once.
struct ScopeToken {
  const HostListsReadOnce* scope = nullptr;
  std::weak_ptr<platform::Registry> hive;
  platform::RegistryChangeToken token = 0;
};
thread_local ScopeToken scope_token;

std::optional<platform::RegistryChangeToken> token_of(const std::shared_ptr<platform::Registry>& hive) {
  if (open_scope != nullptr && scope_token.scope == open_scope && scope_token.hive.lock() == hive) {
    return scope_token.token;
  }
  const platform::RegistryChangeToken token = hive->change_token();
  if (open_scope != nullptr) scope_token = {open_scope, hive, token};
  return token;
}

template <class T, class Read>
T kept_reading(Kept<T>& kept, const std::optional<std::string>& env, const Read& read) {
  std::shared_ptr<platform::Registry> hive;
  std::optional<platform::RegistryChangeToken> token;
  try {
    hive = platform::default_registry();
    if (hive) token = token_of(hive);
  } catch (const std::exception&) {
    // A hive that cannot tell whether it changed keeps nothing: the reading is made afresh.
  }
  if (token && kept.value && kept.token == *token && kept.env == env && kept.hive.lock() == hive) return *kept.value;
  // Dropped before the read, so no stale value stays behind if `read` throws.
  kept.value.reset();
  T value = read();
  // Asks the hive itself, not token_of, which inside a scope would repeat the remembered count and
  // hide a change made since. On a mismatch the value is still returned, just not kept on the
  // thread.
  try {
    // Kept only when no change landed while it was read.
    if (token && hive->change_token() == *token) kept = Kept<T>{hive, *token, env, value};
  } catch (const std::exception&) {
  }
  return value;
}

std::optional<core::http::UrlParts> console_parts() {
  try {
    return core::http::urlsplit(HostListsReadOnce::text("console_url", [] {
      return kept_reading(kept_console_url, std::nullopt, [] { return settings::get_cloud_sync_url(); });
    }));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

HostListsReadOnce::HostListsReadOnce() : outermost_(open_scope == nullptr) {
  if (outermost_) open_scope = this;
}

HostListsReadOnce::~HostListsReadOnce() {
  if (outermost_) {
    open_scope = nullptr;
    // A later scope may be built at the same address, so a token left here would pass token_of's
    // pointer test and bring back an old count.
    scope_token = {};
  }
}

std::set<std::string> HostListsReadOnce::list(std::string_view name,
                                              const std::function<std::set<std::string>()>& read) {
  if (open_scope == nullptr) return read();
  auto& kept = open_scope->lists_;
  if (auto at = kept.find(name); at != kept.end()) return at->second;
  // read() runs before emplace is entered, so an exception leaves no entry and the next call tries
  // again.
  return kept.emplace(std::string(name), read()).first->second;
}

std::string HostListsReadOnce::text(std::string_view name, const std::function<std::string()>& read) {
  if (open_scope == nullptr) return read();
  auto& kept = open_scope->texts_;
  if (auto at = kept.find(name); at != kept.end()) return at->second;
  return kept.emplace(std::string(name), read()).first->second;
}

const std::set<std::string>& DEFAULT_UPDATE_HOSTS() {
  static const std::set<std::string> hosts{host_of(RELEASE_BASE)};
  return hosts;
}

std::set<std::string> allowed_update_hosts() {
  return HostListsReadOnce::list("update_hosts", [] {
    const std::optional<std::string> env = env_text(UPDATE_HOSTS_ENV);
    return kept_reading(kept_update_hosts, env, [&env] {
      std::string extra = env.value_or("");
      try {
        auto value =
            settings::settings_client::_read_registry_string(settings::DURER_REGISTRY_PATH, UPDATE_HOSTS_VALUE);
        // The comma keeps the last environment name apart from the first registry name: "a" and
        // "b" become "a,b", not "ab".
        extra += ",";
        extra += value.value_or("");
      } catch (const std::exception&) {
        // The registry being unavailable only leaves the environment's names.
      }
      std::set<std::string> hosts = DEFAULT_UPDATE_HOSTS();
      add_names(hosts, extra);
      return hosts;
    });
  });
}

std::string _qdm_host() {
  auto parts = console_parts();
  if (!parts || !parts->hostname) return "";
  return core::pytext::lower(*parts->hostname);
}

std::string _qdm_path() {
  auto parts = console_parts();
  if (!parts) return "";
  std::string path = parts->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool _is_proxy_path(std::string_view path, std::string_view prefix) {
  if (path.empty() || !path_chars_ok(path)) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  std::string own(prefix);
  while (!own.empty() && own.back() == '/') own.pop_back();
  // With prefix "/tenant/api/" the anchors are "/tenant/api/release/durer/" and
  // "/api/release/durer/"; an empty prefix makes the first one "/release/durer/".
  const std::string anchors[] = {own + "/release/durer/", "/api/release/durer/"};
  for (const auto& anchor : anchors) {
    if (!path.starts_with(anchor)) continue;
    std::string_view rest = path.substr(anchor.size());
    // The first folder after the anchor must have a name: "STABLE/x" gives "STABLE", while "" and
    // "/x" give an empty piece and fail.
    if (!rest.substr(0, rest.find('/')).empty()) return true;
  }
  return false;
}

bool update_url_allowed(std::optional<std::string_view> url) {
  auto canon = strict_https(url);
  if (!canon) return false;
  const std::string host = host_of(*canon);
  if (allowed_update_hosts().contains(host)) return true;
  const std::string qdm = _qdm_host();
  // An unreadable console address gives "", refused here so that it can match no host.
  if (qdm.empty() || host != qdm) return false;
  auto parts = core::http::urlsplit(*canon);
  return parts && _is_proxy_path(parts->path, _qdm_path());
}

}  // namespace talvenor::update
