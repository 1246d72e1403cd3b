// Helpers shared by the modules of EventProcessor (not a public API).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/logging.h"
#include "core/pytext.h"
#include "events/event_processor.h"

namespace talvenor::events {

// Set while the hub exists; callbacks handed to neighbours run only while it
// is, and the destructor waits for those running.
struct EventProcessor::Alive {
  std::shared_mutex mu;
  bool alive = true;
};

template <class F>
auto EventProcessor::guarded(F fn) const {
  std::weak_ptr<Alive> weak = alive_;
  return [weak, fn = std::move(fn)](auto&&... args) {
    const std::shared_ptr<Alive> a = weak.lock();
    if (!a) return;
    std::shared_lock lock(a->mu);
    if (!a->alive) return;
    fn(std::forward<decltype(args)>(args)...);
  };
}

namespace pipeline_detail {

core::logging::Logger& log();

// The member `key` of an object, or nullptr.
const Json* member(const Json& object, std::string_view key);
// Python's dict.get: the member's value, or null (or `fallback`).
Json get(const Json& object, std::string_view key, Json fallback = nullptr);
// Python truthiness: none of null, false, 0, "", [] and {}.
bool truthy(const Json& value);
inline bool truthy(const Json* value) { return value != nullptr && truthy(*value); }
// Python's str() and repr() of a decoded value.
std::string py_str(const Json& value);
std::string py_repr(const Json& value);
// The first `n` characters of a text (code points).
std::string head(std::string_view text, std::size_t n);
// The text a session identifier has as a key of the sessions map.
std::string session_key(const Json& session);
// Marks every unsent row stamped before EVENT_FILTER_CUTOFF_TIMESTAMP sent
// and commits; returns how many there were (0: nothing written).
std::int64_t mark_pre_cutoff_events_sent(Session& session);
// POSTs one push body to `url` through the hub's console access, with the
// machine proofs injected, the bearer header and `timeout_sec`; what the
// post throws reaches the caller. With `body_bytes`, stores the size of the
// body as sent (json.dumps form).
core::http::Response post_push(EventProcessor& hub, const std::string& url, Json body, double timeout_sec,
                               std::size_t* body_bytes = nullptr);

}  // namespace pipeline_detail
}  // namespace talvenor::events
