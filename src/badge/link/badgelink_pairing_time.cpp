// The signed time source of local pairing: a time authority's clock envelope
// for a badge's nonce, with failures logged at most once an hour.

#include <chrono>
#include <mutex>

#include "badge/link/badgelink_pairing.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

namespace logging = core::logging;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

struct Throttle {
  std::mutex mu;  // guards failed_at
  // Never logged yet: the first failure always logs, even right after boot.
  std::optional<double> failed_at;
};

// Never freed, so a time source still running while the process exits can use the mutex.
Throttle& throttle() {
  static Throttle* t = new Throttle();
  return *t;
}

// Uses the monotonic clock, so setting the PC's time neither silences nor repeats the warnings.
double mono_seconds(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

}  // namespace

const std::string& TIME_URL() { return badgelink::time_client::DEFAULT_URL; }

void _reset_time_throttle() {
  std::lock_guard lock(throttle().mu);
  throttle().failed_at.reset();
}

// A string setting wins, and an empty one switches signed time off. Otherwise the environment
// variable decides, and the default URL applies only if that variable is absent: one that is set
// but empty also switches signed time off.
std::optional<TimeSourceFn> time_source() {
  const Json url_setting = settings()["time_url"];
  std::string url;
  if (url_setting.is_string()) {
    url = url_setting.get<std::string>();
  } else {
    const Sources s = _sources();
    std::optional<std::string> env;
    if (s.getenv) {
      env = s.getenv(std::string(TIME_URL_ENV));
    } else if (const char* v = std::getenv(std::string(TIME_URL_ENV).c_str())) {
      env = std::string(v);
    }
    url = std::string(core::pytext::strip(env.value_or(TIME_URL())));
  }
  if (url.empty()) return std::nullopt;

  const Sources s = _sources();
  // The returned function keeps this pointer, so an injected clock must outlive it.
  const core::Clock* clock = s.clock != nullptr ? s.clock : &core::system_clock();
  badgelink::time_client::TimeSource client =
      badgelink::time_client::http_time_source(url, TIME_TIMEOUT_SEC, s.time_opener);
  // URL, client and clock are fixed here; later settings changes need a new call to time_source().
  return TimeSourceFn([url, client = std::move(client), clock](const Bytes& nonce) -> Bytes {
    try {
      Bytes envelope = client(nonce);
      log().info("badgelink pairing: signed time from %s for the badge", url);
      return envelope;
    } catch (const std::exception& e) {
      const double now = mono_seconds(*clock);
      bool say = false;
      {
        std::lock_guard lock(throttle().mu);
        // Only a logged failure moves failed_at, so quiet ones do not prolong the silence. The
        // throttle is shared by all time sources, whatever their URL.
        if (!throttle().failed_at || now - *throttle().failed_at >= TIME_LOG_SEC) {
          throttle().failed_at = now;
          say = true;
        }
      }
      if (say) log().warning("badgelink pairing: no signed time from %s (%s); the badge gets this PC's time", url, e.what());
      // Throttling affects the log alone: the caller sees every failure.
      throw;
    }
  });
}

}  // namespace talvenor::badge::badgelink_pairing
