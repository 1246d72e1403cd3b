// Any JSON as a "start_job" request of each kind: the factory answers a title
// with an object of parameters, or refuses with one of its sentences. Nothing
// else escapes, and no factory touches a component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "core/logging.h"
#include "service/monitor_all_jobs.h"

namespace {

namespace svc = talvenor::service;
using svc::JobJson;

const std::set<std::string>& sentences() {
  static const std::set<std::string> s = {
      "Say which bridge and which version.",
      "Say which agent version.",
      "select a badge first",
      "seconds is 0..60",
      "write the message first",
      "the message has characters a badge cannot show (control characters, tabs)",
  };
  return s;
}

bool allowed_refusal(const std::string& kind, const std::string& text) {
  if (sentences().count(text)) return true;
  if (text.starts_with("the message is ") && text.ends_with(" bytes; a badge shows at most 600")) return kind == "message_badge";
  // The release catalog's own sentences refuse a channel.
  return (kind == "flash_bridge" || kind == "install_durer") && !text.empty();
}

const svc::JobDeps& untouchable() {
  static const svc::JobDeps deps = [] {
    svc::JobDeps d;
    d.bridge_service = []() -> std::shared_ptr<talvenor::bridge::BridgeService> { std::abort(); };
    d.event_processor = []() -> std::shared_ptr<talvenor::events::EventProcessor> { std::abort(); };
    d.control_version = []() -> std::string { std::abort(); };
    return d;
  }();
  return deps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    talvenor::core::logging::root_logger().set_level(100);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  JobJson request = JobJson::parse(text, nullptr, false);
  if (request.is_discarded()) {
    // Not JSON: the bytes as every field's text, non-UTF-8 included.
    request = JobJson::object();
    for (const char* key : {"mac", "text", "seconds", "device_id", "version", "channel", "channel_url", "needs_ack"})
      request[key] = text;
  }
  static const auto table = svc::job_factories(untouchable());
  for (const auto& [kind, factory] : table) {
    try {
      const auto spec = factory(request, "fuzz");
      if (spec.title.empty() || !spec.params.is_object() || !spec.work) std::abort();
    } catch (const std::invalid_argument& e) {
      if (!allowed_refusal(kind, e.what())) std::abort();
    }
  }
  return 0;
}
