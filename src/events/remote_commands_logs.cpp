// collect_logs: build the log bundle into a temporary file, upload it to the
// console, acknowledge, and announce it live. The work runs on an owned
// worker thread; the command thread only reads the request.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/logging.h"
#include "core/pytext.h"
#include "diagnostics/log_bundle.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"
#include "settings/qdm_http.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
namespace lb = diagnostics::log_bundle;
namespace fs = std::filesystem;

namespace {

// Turns a collect_logs command into an uploaded zip and answers the requester over MQTT. The
// command handler parses the JSON leniently and hands the request to collect_logs_runs_, which
// runs, queues or refuses it. The worker checks cloud sync and then the token before it touches
// the disk, builds the zip, uploads it, acknowledges, and announces a success as a live event. A
// guard object owns the temporary file through the build and upload, so success and exceptions
// both end in its removal.
constexpr std::string_view kNoToken =
    "durer has no auth token (unenrolled or token not yet minted); cannot authenticate POST /api/log_bundles/reserve";

// A new empty file "talvenor-logs-XXXXXX.zip" (mode 0600) in $TMPDIR or the
// system's temporary folder.
fs::path make_temp_bundle() {
  // An unset and an empty TMPDIR both fall back to P_tmpdir.
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : P_tmpdir;
  std::string templ = dir + "/talvenor-logs-XXXXXX.zip";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // The 4 is the length of ".zip", which tells mkstemps that the six X characters end just before
  // it. The call writes the chosen name into the buffer, hence the mutable copy with its own
  // terminator.
  int fd = ::mkstemps(buf.data(), 4);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not create " + templ);
  ::close(fd);
  return fs::path(buf.data());
}

// Holding no path makes the destructor do nothing, so the guard can exist before the file does.
// The error_code overload reports a failed removal without throwing, which matters in a
// destructor.
struct RemoveFile {
  std::optional<fs::path> path;
  ~RemoveFile() {
    if (!path) return;
    std::error_code ec;
    fs::remove(*path, ec);
  }
};

}  // namespace

// A missing key or a value of the wrong type leaves the field at its default instead of failing
// the command.
CollectLogsRequest _collect_logs_request(const Json& payload) {
  CollectLogsRequest r;
  const Json* include = pd::member(payload, "include");
  if (include && include->is_array()) {
    // Engaged before the loop so that an array without strings, such as [1, true], gives an empty
    // list and not an absent one.
    r.include.emplace();
    for (const auto& e : *include) {
      if (e.is_string()) r.include->push_back(e.get<std::string>());
    }
  }
  const Json* by = pd::member(payload, "requested_by");
  if (by && by->is_string()) r.requested_by = by->get<std::string>();
  const Json* hours = pd::member(payload, "event_log_hours");
  if (hours && hours->is_number() && !hours->is_boolean()) {
    double whole = 0;
    if (hours->is_number_integer()) {
      // Unsigned values are read as such: 18446744073709551615 read as int64_t would turn into -1
      // and clamp to 1 instead of 168.
      whole = hours->is_number_unsigned() ? static_cast<double>(hours->get<std::uint64_t>())
                                          : static_cast<double>(hours->get<std::int64_t>());
    } else {
      whole = std::trunc(hours->get<double>());
    }
    if (std::isnan(whole)) whole = 1;
    // The clamp comes before the cast because converting an out-of-range double to int is
    // undefined. So 1e300 gives 168, 2.9 gives 2 and -0.5 gives 1.
    r.event_log_hours = static_cast<int>(std::max(1.0, std::min(whole, 168.0)));
  }
  return r;
}

void EventProcessor::_cmd_collect_logs(const Json& payload, const Json& request_id) {
  CollectLogsRequest request = _collect_logs_request(payload);
  // The closure owns the request and a copy of request_id, since the worker may run after this
  // call's arguments are gone.
  const CommandRuns::Submitted submitted = collect_logs_runs_.submit(
      [this, request = std::move(request), request_id] { _collect_logs_worker(request, request_id); });
  if (submitted == CommandRuns::Submitted::stopping) throw std::runtime_error("collect_logs: the pipeline is stopping");
  if (submitted != CommandRuns::Submitted::refused) return;
  const std::string text = collect_logs_runs_.refusal();
  pd::log().warning("collect_logs refused: %s (request_id=%s)", text, request_id);
  // Silence stays the answer of cloud sync off, as the worker's.
  if (!deps_.allowed || !deps_.allowed()) return;
  _publish_ack(request_id, "collect_logs", "error", Json{{"message", text}, {"bundle_id", nullptr}});
}

void EventProcessor::_collect_logs_worker(const CollectLogsRequest& request, const Json& request_id) {
  if (!deps_.allowed || !deps_.allowed()) {
    pd::log().info("collect_logs ignored: cloud sync is off");
    return;
  }
  const core::http::Headers auth = _auth_headers();
  if (auth.get("Authorization").value_or("").empty()) {
    pd::log().warning("collect_logs: %s", std::string(kNoToken));
    _publish_ack(request_id, "collect_logs", "error", Json{{"message", kNoToken}});
    return;
  }
  // Declared outside the try, so the file is removed only after a handler has sent its
  // acknowledgement.
  RemoveFile temp;
  try {
    temp.path = make_temp_bundle();
    const lb::BundleResult built =
        lb::build_bundle(*temp.path, request.include, std::nullopt, lb::DEFAULT_MAX_ZIP_BYTES, request.event_log_hours);
    pd::log().info("collect_logs: built bundle size=%d sha=%s files=%d", static_cast<long long>(built.size),
                   built.sha256.substr(0, 16), static_cast<long long>(built.archived.size()));
    lb::UploadOptions options;
    const std::string base = _get_endpoint_url();
    options.requested_by = request.requested_by;
    const Json* mid = pd::member(machine_info(), "machine_id");
    if (mid && mid->is_string()) options.machine_id = mid->get<std::string>();
    options.auth_proofs = _get_auth_proofs();
    settings::qdm_http::GatedSession session = settings::qdm_http::session();
    // The options keep a pointer, so the session has to outlive upload_bundle.
    options.request_session = &session;
    options.cancel = request_cancel_token();
    const Json result = lb::upload_bundle(base, *temp.path, auth, options);
    // Gives null for a missing key or a result that is not an object, so the acknowledgement keeps
    // its keys.
    auto field = [&result](const char* name) {
      const Json* v = result.is_object() ? pd::member(result, name) : nullptr;
      return v ? *v : Json(nullptr);
    };
    Json extra = Json::object();
    extra["bundle_id"] = field("bundle_id");
    extra["size_bytes"] = field("size_bytes");
    extra["sha256"] = field("sha256");
    _publish_ack(request_id, "collect_logs", "ok", extra);
    if (const EventMqttClientPtr client = mqtt()) {
      // A failure here must not reach the outer handlers, which would send "error" after the "ok"
      // above.
      try {
        Json event = extra;
        event["archived_files"] = built.archived.size();
        event["request_id"] = request_id;
        Json message = Json::object();
        message["event_type"] = "log_bundle_ready";
        message["timestamp"] = now_seconds();
        message["event"] = std::move(event);
        client->publish_event(message);
      } catch (...) {
        pd::log().log_exception(core::logging::DEBUG, "collect_logs: publish_event failed");
      }
    }
    pd::log().info("collect_logs: uploaded bundle_id=%s size=%d", extra["bundle_id"].is_string() ? extra["bundle_id"].get<std::string>() : core::pytext::dumps(extra["bundle_id"]),
                   static_cast<long long>(built.size));
  } catch (const lb::LogBundleUploadError& e) {
    pd::log().exception("collect_logs failed");
    // The bundle id is known once the reservation succeeded: a refused upload reports it, a
    // refused reservation reports null.
    _publish_ack(request_id, "collect_logs", "error",
                 Json{{"message", e.what()}, {"bundle_id", e.bundle_id.value_or(Json(nullptr))}});
  } catch (...) {
    pd::log().exception("collect_logs failed");
    _publish_ack(request_id, "collect_logs", "error", Json{{"message", current_error_text()}, {"bundle_id", nullptr}});
  }
}

}  // namespace talvenor::events
