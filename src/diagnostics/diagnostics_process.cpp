// Process, thread and cloud-link sections.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "core/version.h"
#include "diagnostics/diagnostics.h"

namespace talvenor::diagnostics {

namespace {

constexpr double FRESH_CPU_SAMPLE_S = 0.1;

std::string hostname() {
  if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr) return name;
  utsname u{};
  if (::uname(&u) != 0) throw std::runtime_error("uname failed");
  return u.nodename;
}

std::string os_version() {
  utsname u{};
  if (::uname(&u) != 0) throw std::runtime_error("uname failed");
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(); }
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// The hub's reading, else a fresh sampler's over 0.1 s.
core::ProcessReading process_reading(const DiagnosticsInputs& in, const core::Clock& clock) {
  if (in.hub && in.hub->process_reading) {
    if (std::optional<core::ProcessReading> r = in.hub->process_reading()) return *r;
  }
  std::unique_ptr<core::ProcessSampler> sampler =
      in.env.make_process_sampler ? in.env.make_process_sampler()
                                  : core::make_self_process_sampler(clock, core::process_cpu_seconds, 0.0);
  if (!sampler) throw std::runtime_error("no process information");
  (void)sampler->cpu_percent();
  if (in.env.sleep) {
    in.env.sleep(FRESH_CPU_SAMPLE_S);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(FRESH_CPU_SAMPLE_S));
  }
  core::ProcessReading r;
  r.cpu_percent = sampler->cpu_percent();
  r.rss_bytes = sampler->rss_bytes();
  return r;
}

std::vector<ThreadCheck> checked_threads() {
  std::vector<ThreadCheck> out;
  for (const core::ThreadInfo& t : core::registered_threads()) {
    std::error_code ec;
    const bool alive = std::filesystem::exists("/proc/self/task/" + std::to_string(t.tid), ec);
    out.push_back({t.name, alive});
  }
  return out;
}

}  // namespace

Json _collect_system(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        const core::Clock& clock = in.clock != nullptr ? *in.clock : core::system_clock();
        std::string version;
        try {
          version = core::APP_VERSION.empty() ? std::string("unknown") : std::string(core::APP_VERSION);
        } catch (...) {
          version = "unknown";
        }
        const core::ProcessReading reading = process_reading(in, clock);
        const double start = in.hub && in.hub->service_start_time ? in.hub->service_start_time() : 0.0;
        Json machine_id = "unknown";
        if (in.hub && in.hub->machine_info) {
          const Json info = in.hub->machine_info();
          if (info.is_object() && info.contains("machine_id")) machine_id = info["machine_id"];
        }
        Json out = Json::object();
        out["hostname"] = hostname();
        out["os_version"] = os_version();
        out["machine_id"] = machine_id;
        out["durer_version"] = version;
        // The start stays wall time; the uptime is the hub's, on the monotonic clock.
        out["uptime_seconds"] =
            start != 0.0 && in.hub->uptime_seconds ? Json(in.hub->uptime_seconds()) : Json();
        out["service_start_time"] = start != 0.0 ? Json(start) : Json();
        out["pid"] = static_cast<std::int64_t>(::getpid());
        out["memory_mb"] = core::pytext::round(reading.rss_bytes / 1024.0 / 1024.0, 2);
        out["cpu_percent"] = reading.cpu_percent;
        out["thread_count"] = core::registered_threads().size();
        return out;
      },
      Json::object());
}

Json threads_section(const std::vector<ThreadCheck>& threads) {
  std::vector<std::string> alive, dead;
  for (const ThreadCheck& t : threads) (t.alive ? alive : dead).push_back(t.name);
  std::sort(alive.begin(), alive.end());
  std::sort(dead.begin(), dead.end());
  Json out = Json::object();
  out["alive"] = alive;
  out["dead"] = dead;
  return out;
}

Json _collect_threads() {
  return _safe([] { return threads_section(checked_threads()); },
               Json{{"alive", Json::array()}, {"dead", Json::array()}});
}

Json _collect_mqtt(const std::shared_ptr<cloud::DurerMqtt>& client) {
  return _safe(
      [&client] {
        Json out = Json::object();
        if (!client) {
          out["connected"] = false;
          out["reason"] = "no client";
          return out;
        }
        const cloud::BrokerConfigPtr cfg = client->current_config();
        out["connected"] = client->connected();
        out["broker"] = cfg ? cfg->host + ":" + std::to_string(cfg->port) : std::string("?:?");
        out["tls"] = cfg ? cfg->tls : false;
        out["grants"] = client->grant_status();
        return out;
      },
      Json::object());
}

Json _collect_adv_stream(const DiagnosticsInputs& in, const StreamSelector& stream) {
  return _safe(
      [&] {
        Json out = Json::object();
        std::optional<Json> snap;
        if (in.hub) {
          const auto& read = stream.other ? in.hub->adv_other_stream_snapshot : in.hub->adv_stream_snapshot;
          if (read) snap = read();
        }
        if (!snap) {
          out["available"] = false;
          return out;
        }
        out["available"] = true;
        if (snap->is_object()) {
          for (auto& [k, v] : snap->items()) out[k] = v;
        }
        const std::shared_ptr<cloud::DurerMqtt>& client = in.mqtt_client;
        if (client) {
          out["topic_granted"] = opt(stream.other ? client->adv_other_stream_granted() : client->adv_stream_granted());
          out["topic"] = opt(stream.other ? client->get_adv_other_stream_topic() : client->get_adv_stream_topic());
          const Json grants = client->grant_status();
          const Json* adds = grants.is_object() && grants.contains("token_adds") ? &grants["token_adds"] : nullptr;
          if (adds != nullptr && adds->is_array()) {
            out["reconnect_pending"] = std::find(adds->begin(), adds->end(), Json(stream.grant_key)) != adds->end();
          } else {
            out["reconnect_pending"] = nullptr;
          }
        } else {
          out["topic_granted"] = nullptr;
          out["topic"] = nullptr;
          out["reconnect_pending"] = nullptr;
        }
        return out;
      },
      Json::object());
}

Json _collect_cloud_sync(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        Json out = Json::object();
        if (!in.hub) return out;
        out["enabled"] = in.hub->cloud_sync_enabled ? opt(in.hub->cloud_sync_enabled()) : Json();
        out["url"] = in.hub->cloud_sync_url ? opt(in.hub->cloud_sync_url()) : Json();
        return out;
      },
      Json::object());
}

}  // namespace talvenor::diagnostics
