#include "platform/thread_caches.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace talvenor::platform {

namespace {
constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count";
constexpr const char* kVariable = "GLIBC_TUNABLES";
}  // namespace

std::optional<std::string> tunables_without_thread_caches(const char* current) {
  const std::string_view now = current != nullptr ? current : "";
  // Tunables are name=value pairs joined by colons.
  for (std::size_t at = 0; at <= now.size();) {
    const std::size_t end = std::min(now.find(':', at), now.size());
    const std::string_view pair = now.substr(at, end - at);
    if (pair.substr(0, pair.find('=')) == kCacheCount) return std::nullopt;
    at = end + 1;
  }
  std::string value(now);
  if (!value.empty()) value += ':';
  value += kCacheCount;
  value += "=0";
  return value;
}

void restart_without_thread_caches(char** argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
  (void)argv;
#else
  if (argv == nullptr || argv[0] == nullptr) return;
  const char* before = std::getenv(kVariable);
  const std::optional<std::string> value = tunables_without_thread_caches(before);
  if (!value) return;
  const std::optional<std::string> kept = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  if (::setenv(kVariable, value->c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not started again: run on with the caches, as started.
  if (kept) {
    ::setenv(kVariable, kept->c_str(), 1);
  } else {
    ::unsetenv(kVariable);
  }
#endif
}

}  // namespace talvenor::platform
