/*
 * Builds the progress events of one job and hands them to its publish function. A scope points a
 * thread-local variable at its own reporter and puts the earlier pointer back when it ends, so
 * note, fail and failure act on the calling thread's innermost scope that has a publisher. Scopes
 * must therefore end on the thread that opened them, in reverse order of opening.
 */
#include "badge/link/badgelink_progress.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_progress {
namespace {

namespace logging = core::logging;

logging::Logger& log() { return logging::get_logger("talvenor_durer.badgelink_progress"); }

// The reporter of this thread's innermost scope with a publish function.
thread_local _Reporter* t_current = nullptr;

}  // namespace

std::string event_mac(const Json& mac) {
  std::string text;
  if (mac.is_string()) {
    text = mac.get<std::string>();
  } else if (!mac.is_null()) {
    // A value that is neither text nor null goes through its Python text form, so the number 12
    // gives "12".
    text = core::pytext::str(core::pytext::PyValue(mac));
  }
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (c != ':' && c != '-') kept.push_back(c);
  }
  return core::pytext::upper(kept);
}

_Reporter::_Reporter(Publish publish, std::string mac, std::optional<std::string> ask, const core::Clock& clock)
    : _publish(std::move(publish)), _mac(std::move(mac)), _ask(std::move(ask)), clock_(clock), _t0(clock.monotonic()) {}

Json _Reporter::event(const std::string& stage, const Json& fields) const {
  // The duration comes from the monotonic clock, so setting the wall clock during a job can't
  // distort it; 1.234567 s gives ms 1234.
  const double elapsed = std::chrono::duration<double>(clock_.monotonic() - _t0).count();
  const double wall = clock_.time();
  Json ev = Json::object();
  // The fixed members are distinct: appended without a look-up, into room made once.
  auto& members = ev.get_ref<Json::object_t&>();
  members.reserve(5 + (fields.is_object() ? fields.size() : 0));
  members.emplace_back("mac", _mac);
  members.emplace_back("stage", stage);
  members.emplace_back("ms", static_cast<std::int64_t>(std::trunc(elapsed * 1000.0)));
  members.emplace_back("timestamp", static_cast<std::int64_t>(std::trunc(wall)));
  if (_ask && !_ask->empty()) members.emplace_back("ask", *_ask);
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      if (value.is_null()) continue;
      ev[key] = value;  // an existing key keeps its place
    }
  }
  return ev;
}

void _Reporter::operator()(const std::string& stage, const Json& fields) const {
  // The event is built inside the try as well, so a failure there costs no more than the event.
  try {
    _publish(event(stage, fields));
  } catch (...) {
    log().log_exception(logging::DEBUG, "badgelink: progress step %s not published", stage);
  }
}

Scope::Scope(Publish publish, const Json& mac, const Json& ask, const core::Clock* clock) {
  if (!publish) return;
  std::optional<std::string> kept_ask;
  if (ask.is_string()) kept_ask = ask.get<std::string>();
  reporter_.emplace(std::move(publish), event_mac(mac), std::move(kept_ask),
                    clock != nullptr ? *clock : core::system_clock());
  previous_ = t_current;
  t_current = &*reporter_;
}

Scope::~Scope() {
  // A scope without a publisher never saved a pointer; restoring its null would silence the outer
  // scope.
  if (reporter_) t_current = previous_;
}

void note(const std::string& stage, const Json& fields) {
  if (t_current != nullptr) (*t_current)(stage, fields);
}

void fail(const std::optional<std::string>& stage, const Json& fields) {
  if (t_current == nullptr) return;
  if (!stage) {
    t_current->failure.reset();
    return;
  }
  Json kept = Json::object();
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      if (!value.is_null()) kept[key] = value;
    }
  }
  t_current->failure = Failure{*stage, std::move(kept)};
}

std::optional<Failure> failure() {
  if (t_current == nullptr) return std::nullopt;
  // Returns a copy, which outlives the scope; once the scope ends, its failure can't be asked for.
  return t_current->failure;
}

}  // namespace talvenor::badge::badgelink_progress
