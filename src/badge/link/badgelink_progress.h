#pragma once

// Progress events of console-started badge link jobs. The job's owner opens a
// scope with a publish function; code deeper down on the same thread reports
// stages with `note` and records why the job failed with `fail`. Outside a
// scope both do nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace talvenor::badge::badgelink_progress {

using Json = nlohmann::ordered_json;
using Publish = std::function<void(const Json& event)>;

inline constexpr std::string_view EVENT_TYPE = "badgelink_link";

// Fields are a JSON object in the order given; members of value null are left out.
using Failure = std::pair<std::string, Json>;

class _Reporter {
 public:
  _Reporter(Publish publish, std::string mac, std::optional<std::string> ask, const core::Clock& clock);
  // Publishes one event; a delivery error is logged at debug level only.
  void operator()(const std::string& stage, const Json& fields = Json::object()) const;
  // The event itself, without publishing it.
  Json event(const std::string& stage, const Json& fields) const;

  std::optional<Failure> failure;

 private:
  Publish _publish;
  std::string _mac;
  std::optional<std::string> _ask;
  const core::Clock& clock_;
  core::Clock::MonoTime _t0;
};

// The scope of one job, bound to the thread that opens it.
class Scope {
 public:
  // With `publish` empty nothing is installed: the reporter current before stays.
  Scope(Publish publish, const Json& mac, const Json& ask = nullptr, const core::Clock* clock = nullptr);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::optional<_Reporter> reporter_;
  _Reporter* previous_ = nullptr;
};

// `mac` in event form: every ":" and "-" removed, upper case; "" for null.
std::string event_mac(const Json& mac);

void note(const std::string& stage, const Json& fields = Json::object());
// A null `stage` clears an earlier failure.
void fail(const std::optional<std::string>& stage, const Json& fields = Json::object());
std::optional<Failure> failure();

}  // namespace talvenor::badge::badgelink_progress
