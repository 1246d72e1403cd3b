// Probe, topology, release, job and enrollment commands of the control pipe.
#include <algorithm>
#include <cmath>
#include <functional>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "local/control_pipe.h"
#include "update/release_catalog.h"

namespace talvenor::local::control_pipe {

namespace pt = talvenor::core::pytext;
namespace cj = talvenor::core::json;

namespace {

core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger(LOGGER_NAME);
  return log;
}

// The request's text for a catalog argument: a text as it is, null as none,
// anything else by its str().
std::optional<std::string> text_or_none(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return pt::str(pt::PyValue(value));
}

Json guarded(const std::function<Json()>& source, const char* debug_line) {
  if (!source) return nullptr;
  try {
    return source();
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, debug_line);
    return nullptr;
  }
}

const char* const NO_JOBS = "this agent cannot run local jobs";
const char* const ENROLLMENT_UNAVAILABLE =
    "The agent's enrollment component is not running (it may still be starting). Try again in a minute; if it "
    "persists, restart the Talvenor Durer service.";

// Python's float() of a value whose truth is true; none when it has no float.
std::optional<double> as_seconds(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return pt::parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

Json ControlPipeServer::_system_now() { return guarded(opt_.system_info, "control pipe: system info failed"); }

Json ControlPipeServer::_topology_now() { return guarded(opt_.topology, "control pipe: topology failed"); }

Json ControlPipeServer::_jobs_state() {
  if (!opt_.jobs) return nullptr;
  auto jobs = opt_.jobs;
  return guarded([&] { return jobs->state(); }, "control pipe: job state failed");
}

Json ControlPipeServer::_list_releases(const Json& request) {
  const Json& kind = member_or_null(request, "kind");
  Json channel = member_or_null(request, "channel");
  const Json& channel_url = member_or_null(request, "channel_url");
  std::optional<update::ChannelSource> source;  // set while a custom address is in force
  try {
    if (cj::truthy(channel_url)) {
      if (!channel_url.is_string()) throw std::invalid_argument("channel_url must be a text");
      // The catalog's own refusal of a kind that is no text.
      if (!kind.is_string()) throw update::CatalogError("Unknown release kind " + printed(kind));
      const std::string kind_text = kind.get<std::string>();
      const auto channel_text = text_or_none(channel);
      std::optional<std::string_view> channel_arg;
      if (channel_text) channel_arg = *channel_text;
      update::ChannelSource found =
          update::channel_source(kind_text, channel_arg, channel_url.get_ref<const std::string&>());
      if (found.custom) {
        source = std::move(found);
      } else {
        channel = found.name;  // a standard folder: as that channel's name
      }
    }
    Json result;
    if (opt_.release_lister) {
      result = opt_.release_lister(kind, channel, member_or_null(request, "hw_version"),
                                   source ? std::optional<std::string>(source->name) : std::nullopt);
    } else if (kind == update::KIND_BRIDGE || kind == update::KIND_DURER) {
      throw std::runtime_error("this build cannot list releases");
    } else {
      return Json{{"ok", false}, {"error", "unknown release kind " + printed(kind)}};
    }
    if (!result.is_object()) throw std::runtime_error("the release listing is not an object");
    Json reply{{"ok", true}};
    for (const auto& [key, value] : result.items()) reply[key] = value;
    return reply;
  } catch (const update::NothingPublished&) {
    if (source) {
      return Json{{"ok", true},          {"kind", kind},         {"channel", source->name}, {"channel_url", source->name},
                  {"custom", true},      {"releases", Json::array()}, {"nothing_published", true}};
    }
    const auto text = text_or_none(channel);
    return Json{{"ok", true},
                {"kind", kind},
                {"channel", text ? pt::upper(*text) : std::string()},
                {"releases", Json::array()},
                {"nothing_published", true}};
  } catch (const update::CatalogError& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

Json ControlPipeServer::_start_job(const Json& request, const std::string& caller) {
  if (!opt_.jobs) return Json{{"ok", false}, {"error", NO_JOBS}};
  const Json& kind = member_or_null(request, "kind");
  const JobFactory* factory = nullptr;
  if (kind.is_string()) {
    if (auto it = opt_.job_factories.find(kind.get_ref<const std::string&>()); it != opt_.job_factories.end()) {
      factory = &it->second;
    }
  }
  if (!factory || !*factory) return Json{{"ok", false}, {"error", "unknown job " + printed(kind)}};
  const std::string name = kind.get<std::string>();
  JobSpec spec;
  try {
    spec = (*factory)(request, caller);
  } catch (const std::invalid_argument& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
  Json job;
  try {
    job = opt_.jobs->start(name, spec.title, std::move(spec.work), caller, spec.params);
  } catch (const local_jobs::JobBusy& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
  logger().info("control pipe: %s started job %s (%s)", caller, pt::PyValue(job.value("id", Json(nullptr))),
                spec.title);
  return Json{{"ok", true}, {"job", std::move(job)}};
}

Json ControlPipeServer::_job_status(const Json& request) {
  if (!opt_.jobs) return Json{{"ok", false}, {"error", NO_JOBS}};
  const Json& id = member_or_null(request, "id");
  std::string text;
  if (cj::truthy(id)) text = id.is_string() ? id.get<std::string>() : pt::str(pt::PyValue(id));
  auto job = opt_.jobs->get(text);
  if (!job) return Json{{"ok", false}, {"error", "no such job (the agent may have restarted)"}};
  return Json{{"ok", true}, {"job", std::move(*job)}};
}

Json ControlPipeServer::_enrollment_command(const std::string& command, const Json& request,
                                            const std::string& caller) {
  std::optional<EnrollmentAccess> service;
  if (opt_.enrollment) {
    try {
      service = opt_.enrollment();
    } catch (...) {
      logger().log_exception(core::logging::DEBUG, "control pipe: enrollment service lookup failed");
      service.reset();
    }
  }
  if (!service) return Json{{"ok", false}, {"unavailable", true}, {"error", ENROLLMENT_UNAVAILABLE}};
  if (command == "enrollment_status") return Json{{"ok", true}, {"enrollment", service->status()}};
  if (command == "enrollment_check_now") {
    const Json& raw = member_or_null(request, "wait");
    double wait = 0.0;
    if (cj::truthy(raw)) {
      const auto seconds = as_seconds(raw);
      if (!seconds) return Json{{"ok", false}, {"error", "wait must be a number of seconds"}};
      wait = *seconds;
    }
    // min then max, as Python's: NaN ends up as 0.
    wait = std::isnan(wait) ? 0.0 : std::max(0.0, std::min(wait, ENROLLMENT_CHECK_MAX_WAIT_SEC));
    logger().info("control pipe: %s asked the enrollment service to check now", caller);
    return Json{{"ok", true}, {"enrollment", service->check_now(wait)}};
  }
  const Json& raw = member_or_null(request, "seconds");
  const bool number = raw.is_number() && !raw.is_boolean();
  const double seconds = number ? raw.get<double>() : 0.0;
  if (!number || std::isnan(seconds) || seconds < 0 || seconds > ENROLLMENT_FAST_MAX_SEC) {
    return Json{{"ok", false},
                {"error", "seconds must be a number from 0 to " + std::to_string(ENROLLMENT_FAST_MAX_SEC)}};
  }
  logger().debug("control pipe: %s asked for fast enrollment polling for %ss", caller, pt::PyValue(raw));
  return Json{{"ok", true}, {"enrollment", service->request_fast(seconds)}};
}

const Json& member_or_null(const Json& request, const char* key) {
  static const Json null_value;
  const Json* v = cj::member(request, key);
  return v ? *v : null_value;
}

}  // namespace talvenor::local::control_pipe
