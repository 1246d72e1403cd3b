/*
 * Replaces the running process with a fresh exec of the same binary, with glibc's thread cache
 * count set to zero in its environment. Both processes pass through the same entry point: the
 * first finds no cache setting, adds one and execs; the second finds it, so it restores its
 * process name and carries on. That variable is the only thing that tells the two apart and stops
 * an endless restart.
 */
#include "platform/thread_caches.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace talvenor::platform {

namespace {
constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count";
constexpr const char* kVariable = "GLIBC_TUNABLES";
}  // namespace

std::optional<std::string> tunables_without_thread_caches(const char* current) {
  const std::string_view now = current != nullptr ? current : "";
  // Tunables are name=value pairs joined by colons.
  for (std::size_t at = 0; at <= now.size();) {
    // The last pair has no colon, so npos is clamped to the size: "a=1:b=2" gives 0 to 3, then 4
    // to 7, and at becomes 8, past the size of 7.
    const std::size_t end = std::min(now.find(':', at), now.size());
    const std::string_view pair = now.substr(at, end - at);
    // Without an equals sign the whole pair is the name, so a bare name counts as set.
    if (pair.substr(0, pair.find('=')) == kCacheCount) return std::nullopt;
    at = end + 1;
  }
  std::string value(now);
  if (!value.empty()) value += ':';
  value += kCacheCount;
  value += "=0";
  return value;
}

void keep_program_name() {
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || std::string_view(name) != "exe") return;
  std::error_code ec;
  std::string file = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  if (ec) return;
  // A file replaced since the start still runs under its old name.
  constexpr std::string_view kDeleted = " (deleted)";
  // "app (deleted)" has 13 characters and loses 10, leaving "app".
  if (file.size() > kDeleted.size() && file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
  if (file.empty() || file == "exe") return;
  (void)::prctl(PR_SET_NAME, file.substr(0, sizeof name - 1).c_str());
}

void restart_without_thread_caches(char** argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
  (void)argv;
#else
  if (argv == nullptr || argv[0] == nullptr) return;
  const char* before = std::getenv(kVariable);
  const std::optional<std::string> value = tunables_without_thread_caches(before);
  if (!value) {
    keep_program_name();  // started again here: the exec named the process "exe"
    return;
  }
  // Copied because setenv may invalidate the pointer getenv returned, and a failed exec needs the
  // old text.
  const std::optional<std::string> kept = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  // execv passes on this process's own environment, so the variable must be set before it.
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
