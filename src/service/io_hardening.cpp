#include "service/io_hardening.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "platform/std_streams.h"

namespace talvenor::service {

namespace {

// Filled at most once, then read without a lock by the factory on any thread.
std::atomic<std::shared_ptr<platform::tls::TlsContext>>& shared_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<platform::tls::TlsContext>>();
  return *slot;
}

// Serialises harden_default_https_context so two callers cannot make two
// contexts; start-up calls it on one thread, so this lock is never contended.
std::mutex& harden_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

void harden_stdio_utf8() {
  for (auto name : {platform::StdStreamName::Stdout, platform::StdStreamName::Stderr}) {
    try {
      auto stream = platform::std_stream(name);
      if (!stream || !stream->can_reconfigure()) continue;
      stream->reconfigure("utf-8", "backslashreplace");
    } catch (const std::exception&) {
      // Ignored on purpose: the stream keeps its previous mode and the other
      // stream is still handled.
    }
  }
}

void harden_default_https_context() {
  std::lock_guard lock(harden_mutex());
  if (shared_slot().load()) return;
  try {
    shared_slot().store(platform::tls::create_default_context(platform::tls::Purpose::ServerAuth));
    platform::tls::set_default_https_context_factory(
        [](const platform::tls::HttpsContextRequest&) { return shared_slot().load(); });
  } catch (const std::exception&) {
    // Ignored on purpose: a failed creation leaves the slot empty and the
    // factory as it was, and a later call tries again.
  }
}

platform::tls::TlsContextPtr shared_https_context() { return shared_slot().load(); }

namespace detail {
void reset_shared_https_context_for_tests() {
  std::lock_guard lock(harden_mutex());
  shared_slot().store(nullptr);
}
}  // namespace detail

}  // namespace talvenor::service
