/*
 * Builds the control pipe's jobs. Each job function checks its JSON request at once and returns a
 * spec whose `work` runs later on copies of the checked values; a bad request throws
 * std::invalid_argument before there is a spec, while trouble in the work is thrown from the work.
 * JobDeps carries replaceable functions, and where one is empty the real bridge, badge or update
 * function is called. job_deps() ties them to the live Components and job_factories() lists the
 * builders by job name. Apart from the jobs, the USB event and tick functions bring the bridge
 * slots up to date, then the badge sessions.
 */
#include "service/monitor_all_jobs.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badge/link/badgelink_sessions.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_transport.h"
#include "badgelink/protocol/notify.h"
#include "bridge/bridge_service.h"
#include "bridge/bridge_slots.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/version.h"
#include "events/event_processor.h"
#include "local/legacy_cp.h"
#include "service/monitor_all.h"
#include "update/release_catalog.h"

namespace talvenor::service {

namespace {

using local::control_pipe::JobSpec;
using local::local_jobs::JobContext;

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.monitor_all");
  return logger;
}

// With a pause of 0.5 s before each look, 20 s allows about 40 looks, fewer when the look itself
// takes time. The connect request is given 65 s, so it outlasts the wait here.
constexpr double kPairConnectWaitS = 20.0;
constexpr double kPairLookPauseS = 0.5;
constexpr std::int64_t kPairConnectTimeoutMs = 65000;
constexpr std::int64_t kFindDefaultSeconds = 30;

std::string py_text(const JobJson& value) { return core::pytext::str(core::pytext::PyValue(value)); }

// Gives nullptr for a missing key or a request that is no object, but a key set to null gives a
// pointer to that null; find_badge depends on the difference. The pointer leads into `request` and
// is good only as long as that lives.
const JobJson* member(const JobJson& request, const char* key) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

// A channel or address field as the catalog takes it: none when false.
std::optional<std::string> channel_field(const JobJson& request, const char* key) {
  // Unlike read_text(), this does not strip the text: the catalog gets the field as it was sent.
  const JobJson* v = member(request, key);
  if (!v || !core::json::truthy(*v)) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : py_text(*v);
}

const core::Clock& clock_of(const JobDeps& deps) { return deps.clock ? *deps.clock : core::system_clock(); }

void pause_s(const JobDeps& deps, double seconds) {
  const auto d = std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(seconds));
  if (deps.sleeper) {
    deps.sleeper->sleep_for(d);
  } else {
    core::SignalSleeper().sleep_for(d);
  }
}

// Called while the spec is being built, so a request without a badge is refused before any job
// exists.
std::string mac_required(const JobJson& request) {
  std::string mac = read_text(request, "mac");
  if (mac.empty()) throw std::invalid_argument("select a badge first");
  return mac;
}

JobJson mac_params(const std::string& mac) {
  JobJson params = JobJson::object();
  params["mac"] = mac;
  return params;
}

// The UTC day of a time in seconds since 1970, "%Y-%m-%d".
std::string utc_day(std::int64_t seconds) {
  // 86400 gives "1970-01-02". gmtime_r fills the caller's own tm, so jobs on different threads do
  // not share a buffer.
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Text beyond 255 bytes is cut off, so this is for short sentences. The arguments go through C
// varargs unchecked: each must have exactly the type its conversion names, which is why callers
// cast std::int64_t to long long for %lld.
std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// ---- the real components

JobJson real_install_bridge(core::JobContext& ctx, const std::string& device_id,
                            const std::optional<std::string>& channel, const std::string& version,
                            bridge::InstallOptions options) {
  return bridge::install_bridge_firmware(ctx, device_id, channel, version, std::move(options));
}

// The badge link carriage's find or message, with its defaults for the rest.
std::int64_t notify_badge(const JobDeps& deps, const std::string& mac, const BadgeNotice& n) {
  // A replacement gets the whole notice, for either action. Without one, "find" uses the seconds
  // and any other action is sent as a message, where the 30 merely fills the seconds parameter to
  // reach the ones after it.
  if (deps.notify_paired) return deps.notify_paired(mac, n);
  if (n.action == "find") return badge::badgelink_sessions::notify_paired(mac, "find", n.seconds.value_or(30));
  return badge::badgelink_sessions::notify_paired(mac, "message", 30, std::nullopt, n.text, std::nullopt, n.needs_ack,
                                                  n.urgent);
}

std::vector<std::string> real_usb_badges() {
  std::vector<std::string> macs;
  for (const auto& mac : badge::badgelink_transport::usb_badges()) macs.emplace_back(mac.begin(), mac.end());
  return macs;
}

}  // namespace

// Missing, false and blank values all come back as "", so a caller's empty() check covers them
// together. A value that is not a string is turned into text first, so a version sent as a number
// is still read.
std::string read_text(const JobJson& request, const char* key) {
  const JobJson* v = member(request, key);
  if (!v || !core::json::truthy(*v)) return "";
  const std::string text = v->is_string() ? v->get<std::string>() : py_text(*v);
  return std::string(core::pytext::strip(text));
}

bool read_truth(const JobJson& request, const char* key) {
  const JobJson* v = member(request, key);
  return v && core::json::truthy(*v);
}

// Gives channel name, channel address and the words for a title. Exactly one of the first two is
// set: the address for a custom source, the name otherwise.
std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> _channel_of(const JobJson& request,
                                                                                            std::string_view kind) {
  const std::optional<std::string> channel = channel_field(request, "channel");
  const std::optional<std::string> url = channel_field(request, "channel_url");
  update::ChannelSource source;
  try {
    source = update::channel_source(kind, channel ? std::optional<std::string_view>(*channel) : std::nullopt,
                                    url ? std::optional<std::string_view>(*url) : std::nullopt);
  } catch (const update::CatalogError& e) {
    // Turned into the exception the other request checks throw, so that a caller handles a refused
    // channel like any other bad field.
    throw std::invalid_argument(e.what());
  }
  if (source.custom) return {std::nullopt, source.name, "the channel at " + source.name};
  return {source.name, std::nullopt, source.name};
}

// Sends the closing sentence to the job's log and also makes it the progress text, with no
// percentage.
void _outcome(core::JobContext& ctx, const std::string& text) {
  ctx.log(text);
  ctx.progress(std::nullopt, text);
}

JobSpec _job_flash_bridge(const JobDeps& deps, const JobJson& request) {
  const std::string device_id = read_text(request, "device_id");
  const std::string version = read_text(request, "version");
  // The channel first: its refusal wins over a missing bridge or version.
  const auto source = _channel_of(request, update::KIND_BRIDGE);
  const std::optional<std::string> channel = std::get<0>(source);
  const std::optional<std::string> channel_url = std::get<1>(source);
  const std::string& words = std::get<2>(source);
  if (device_id.empty() || version.empty()) throw std::invalid_argument("Say which bridge and which version.");
  const bool allow = read_truth(request, "allow_downgrade");

  JobJson params = JobJson::object();
  params["device_id"] = device_id;
  // With a custom source `channel` is an explicit null and `channel_url` is added; with a named
  // one the address key is left out altogether.
  params["channel"] = channel ? JobJson(*channel) : JobJson(nullptr);
  params["version"] = version;
  params["allow_downgrade"] = allow;
  if (channel_url) params["channel_url"] = *channel_url;

  JobSpec spec;
  spec.title = "Bridge " + device_id + ": firmware " + version + " from " + words;
  spec.params = std::move(params);
  // Everything is captured by value, as the request and the caller's `deps` may be gone by the
  // time the work runs.
  spec.work = [deps, device_id, version, channel, channel_url, allow](JobContext& ctx) -> JobJson {
    // Looked up when the work runs, so it is the service of that moment, not the one from when the
    // job was asked for. It may be null, and the install is called all the same, with an empty
    // table and no report event.
    const std::shared_ptr<bridge::BridgeService> service = deps.bridge_service ? deps.bridge_service() : nullptr;
    bridge::InstallOptions options;
    options.allow_downgrade = allow;
    options.channel_url = channel_url;
    // The table is read at each call, as the bridge service's thread changes it.
    std::weak_ptr<bridge::BridgeService> weak = service;
    // Holds the service weakly, so the options do not keep it alive; once it is gone, each read
    // gives an empty table.
    options.bridge_records = [weak]() -> nlohmann::json {
      const auto svc = weak.lock();
      nlohmann::json table = nlohmann::json::object();
      if (!svc) return table;
      // A snapshot under the table's own lock: each bridge's identifier and information.
      for (const auto& [id, entry] : svc->bridge_records()) {
        if (!entry) continue;
        // Goes through text to turn ordered JSON into the plain kind. The `replace` handler puts
        // U+FFFD in place of invalid UTF-8, on which the default handler would throw and so lose
        // the whole table to one bad record.
        table[id]["info"] = nlohmann::json::parse(
            entry->info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      }
      return table;
    };
    if (service)
      if (const bridge::UpdateMonitorPtr monitor = service->update_monitor()) options.report = monitor->firmware_event();
    const auto& install = deps.install_bridge_firmware ? deps.install_bridge_firmware : real_install_bridge;
    return install(ctx, device_id, channel, version, std::move(options));
  };
  return spec;
}

JobSpec _job_install_durer(const JobDeps& deps, const JobJson& request) {
  const std::string version = read_text(request, "version");
  const auto source = _channel_of(request, update::KIND_DURER);
  const std::optional<std::string> channel = std::get<0>(source);
  const std::optional<std::string> channel_url = std::get<1>(source);
  const std::string& words = std::get<2>(source);
  if (version.empty()) throw std::invalid_argument("Say which agent version.");
  // Handed on as raw JSON, null when absent, with no check here. It also stays out of
  // `spec.params`.
  const JobJson* pid = member(request, "wait_pid");

  update::InstallArgs args;
  args.channel = channel;
  args.version = version;
  args.wait_pid = pid ? *pid : JobJson(nullptr);
  args.channel_url = channel_url;

  JobSpec spec;
  spec.title = "Durer " + version + " from " + words;
  spec.params = JobJson::object();
  spec.params["channel"] = channel ? JobJson(*channel) : JobJson(nullptr);
  spec.params["version"] = version;
  if (channel_url) spec.params["channel_url"] = *channel_url;
  // `mutable` because the running version is filled into the captured `args` only now, when the
  // work starts.
  spec.work = [deps, args](JobContext& ctx) mutable -> JobJson {
    args.current_version = deps.control_version ? deps.control_version() : std::string(core::APP_VERSION);
    if (deps.install_durer) return deps.install_durer(ctx, args);
    return update::install_durer(ctx, args);
  };
  return spec;
}

JobSpec _job_remove_legacy(const JobDeps& deps) {
  JobSpec spec;
  spec.title = "Remove the old Talvenor credential provider";
  spec.params = JobJson::object();
  spec.work = [deps](JobContext& ctx) -> JobJson {
    if (deps.remove_legacy) return deps.remove_legacy(ctx);
    return local::legacy_cp::remove(ctx);
  };
  return spec;
}

// The work goes through four stages: check that pairing is allowed, make the badge reachable, pair
// while showing the code, then report how long the pairing lasts. Each failure throws with a
// sentence meant for the user.
JobSpec _job_pair_badge(const JobDeps& deps, const JobJson& request) {
  const std::string mac = mac_required(request);
  JobSpec spec;
  spec.title = "Pair badge " + mac + " with this PC";
  spec.params = mac_params(mac);
  spec.work = [deps, mac](JobContext& ctx) -> JobJson {
    // Asked in the work, not while building the spec, so a setting changed in between counts.
    // Whether a console agent is present only chooses which refusal is given.
    const bool enabled = deps.pairing_enabled ? deps.pairing_enabled() : badge::badgelink_pairing::enabled();
    if (!enabled) {
      const bool agent = deps.console_agent_present ? deps.console_agent_present()
                                                    : badge::badgelink_durer::current() != nullptr;
      if (agent) throw std::runtime_error("this PC belongs to an organisation: its badges are claimed and trusted through QDM");
      throw std::runtime_error("pairing is switched off on this PC (Pairing tab, or TALVENOR_LOCAL_PAIRING=0)");
    }
    ctx.progress(std::nullopt, "Connecting the badge");
    const auto reachable = [&] {
      if (deps.badge_reachable) return deps.badge_reachable(mac);
      auto tunnel = badge::badgelink_transport::badge_transport_for(mac);
      if (!tunnel) return false;
      tunnel->close();  // it only proves the badge can be reached
      return true;
    };
    if (!reachable()) {
      // Only a badge that cannot be reached yet is connected by force; one already reachable goes
      // straight to pairing.
      if (deps.force_connect) {
        deps.force_connect(mac, kPairConnectTimeoutMs);
      } else {
        const auto hub = deps.event_processor ? deps.event_processor() : nullptr;
        if (!hub) throw std::runtime_error("Event processor not available");
        hub->force_connect_badge(mac, nullptr, 1, kPairConnectTimeoutMs);
      }
      const core::Clock& clock = clock_of(deps);
      // Measured on the monotonic clock, so setting the PC's time neither shortens nor stretches
      // the wait.
      const auto deadline =
          clock.monotonic() + std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(kPairConnectWaitS));
      bool found = false;
      // Pauses before it looks, because the first look has just failed. The deadline is tested
      // before the pause, so the last look can fall after it: a round begun at 19.9 s looks at
      // about 20.4 s.
      while (!found && clock.monotonic() < deadline) {
        pause_s(deps, kPairLookPauseS);
        found = reachable();
      }
      if (!found) throw std::runtime_error("the badge is not on this PC's bridge, or its firmware cannot pair");
    }
    const auto show_code = [&ctx](const std::string& code) {
      // Splits the code for reading: "123456" is shown as "Enter 123 456 on the badge". The size
      // test matters because substr(3) throws on a code shorter than three characters.
      const std::string head = code.substr(0, 3);
      const std::string rest = code.size() > 3 ? code.substr(3) : "";
      // The code is a secret: the window shows it, the service log does not.
      ctx.progress_secret("Enter " + head + " " + rest + " on the badge", "Enter *** *** on the badge");
    };
    bool ticket = false;
    if (deps.pair) {
      ticket = deps.pair(mac, show_code);
    } else {
      const auto result = badge::badgelink_sessions::pair_from_console(
          mac, [&show_code](const std::string& code, std::int64_t /*allows*/) { show_code(code); });
      // Pairing can succeed without a ticket. That is no error here; it leads to the "this session
      // only" outcome below.
      ticket = result && result->ticket.has_value();
    }
    std::optional<std::int64_t> kept;
    if (ticket)
      kept = deps.remembered_until ? deps.remembered_until(mac) : badge::badgelink_pairing::remembered_until(mac);
    // An end time of 0 counts as not remembered, just like no time at all; otherwise the user
    // would be told 1970-01-01.
    if (kept && *kept != 0) {
      const std::string until = utc_day(*kept);
      _outcome(ctx, "The badge remembers this PC until " + until + ".");
      return JobJson{{"remembered_until", until}};
    }
    // Two cases end here. With a ticket but no end time, the PC is set not to keep pairings, and
    // the text says so; without a ticket, only the result is given. Both answer with a null
    // `remembered_until`.
    _outcome(ctx, ticket ? "Paired for this session only: this PC is set not to keep pairings, so the code is "
                           "needed next time."
                         : "Paired for this session only: the code is needed next time.");
    return JobJson{{"remembered_until", nullptr}};
  };
  return spec;
}

// Only a missing `seconds` takes the default of 30. One that is present must be a whole number
// within range, and 0 is valid: it tells the badge to stop.
JobSpec _job_find_badge(const JobDeps& deps, const JobJson& request) {
  const std::string mac = mac_required(request);
  std::int64_t seconds = kFindDefaultSeconds;
  if (const JobJson* v = member(request, "seconds")) {
    // Whole numbers only (30.0 is a float here); true and false are 1 and 0.
    if (v->is_boolean()) {
      seconds = v->get<bool>() ? 1 : 0;
    } else if (v->is_number_integer()) {
      // A large unsigned number is replaced by 61 before the signed conversion, which could not
      // hold it: 18446744073709551615 becomes 61 and fails the range check.
      seconds = v->is_number_unsigned() && v->get<std::uint64_t>() > 60 ? 61 : v->get<std::int64_t>();
    } else {
      // Floats, strings and an explicit null become -1, so the range check below refuses them with
      // the same sentence.
      seconds = -1;
    }
    if (seconds < 0 || seconds > badgelink::notify::FIND_MAX_SECONDS)
      throw std::invalid_argument("seconds is 0..60");
  }
  JobSpec spec;
  spec.title = "Find badge " + mac;
  spec.params = mac_params(mac);
  spec.work = [deps, mac, seconds](JobContext& ctx) -> JobJson {
    ctx.progress(std::nullopt, seconds != 0 ? "Asking the badge to show itself" : "Stopping the badge");
    BadgeNotice notice;
    notice.action = "find";
    notice.seconds = seconds;
    const std::int64_t got = notify_badge(deps, mac, notice);
    // Worded from the number the call returned, not the one asked for, so the two may differ. %lld
    // needs the cast.
    _outcome(ctx, got != 0 ? format("The badge beeps and blinks for %lld s.", static_cast<long long>(got))
                           : std::string("The badge stopped."));
    return JobJson{{"seconds", got}};
  };
  return spec;
}

// The text is checked in full before the spec exists, and the work sends exactly the bytes that
// passed.
JobSpec _job_message_badge(const JobDeps& deps, const JobJson& request) {
  namespace notify = badgelink::notify;
  const std::string mac = mac_required(request);
  const JobJson* text_v = member(request, "text");
  // Not read with read_text(), which would accept a number and strip the text. Stripping serves
  // only to find a blank message here; spaces around a real one are sent.
  if (!text_v || !text_v->is_string() || core::pytext::strip(text_v->get_ref<const std::string&>()).empty())
    throw std::invalid_argument("write the message first");
  // CR LF becomes LF; a lone CR stays (and is refused below).
  const std::string& text = text_v->get_ref<const std::string&>();
  std::string raw;
  raw.reserve(text.size());
  // Drops a CR only when an LF follows at once: "a\r\nb" goes from 4 bytes to 3, while "\r\r\n"
  // still keeps its first CR.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    raw.push_back(text[i]);
  }
  // Counts bytes, not characters, and only after the line ends are folded: "é" in UTF-8 takes two,
  // and a CR LF pair takes one.
  if (raw.size() > notify::MESSAGE_MAX_TEXT)
    throw std::invalid_argument(format("the message is %zu bytes; a badge shows at most %zu", raw.size(),
                                       notify::MESSAGE_MAX_TEXT));
  if (!notify::text_ok(notify::ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())))
    throw std::invalid_argument("the message has characters a badge cannot show (control characters, tabs)");
  const bool needs_ack = read_truth(request, "needs_ack");
  const bool urgent = read_truth(request, "urgent");
  JobSpec spec;
  spec.title = "Send a message to badge " + mac;
  // Only the address goes into the parameters; the message text is left out of them and of the
  // title.
  spec.params = mac_params(mac);
  spec.work = [deps, mac, raw, needs_ack, urgent](JobContext& ctx) -> JobJson {
    ctx.progress(std::nullopt, "Sending the message");
    BadgeNotice notice;
    notice.action = "message";
    notice.text = raw;
    notice.needs_ack = needs_ack;
    notice.urgent = urgent;
    const std::int64_t got = notify_badge(deps, mac, notice);
    _outcome(ctx, "The message is on the badge's screen.");
    return JobJson{{"msg_id", got}};
  };
  return spec;
}

JobSpec _job_forget_pairing(const JobDeps& deps, const JobJson& request) {
  const std::string mac = mac_required(request);
  JobSpec spec;
  spec.title = "Forget the pairing with badge " + mac;
  spec.params = mac_params(mac);
  spec.work = [deps, mac](JobContext& ctx) -> JobJson {
    // False means there was nothing to forget, so the job still ends normally and reports
    // `forgotten` as false.
    const bool gone = deps.forget ? deps.forget(mac) : badge::badgelink_pairing::forget_ticket(mac);
    _outcome(ctx, gone ? "Forgotten." : "This PC had no ticket for that badge.");
    return JobJson{{"forgotten", gone}};
  };
  return spec;
}

JobSpec _job_forget_all_pairings(const JobDeps& deps) {
  JobSpec spec;
  spec.title = "Forget every badge pairing on this PC";
  spec.params = JobJson::object();
  spec.work = [deps](JobContext& ctx) -> JobJson {
    const std::int64_t count = deps.forget_all ? deps.forget_all() : badge::badgelink_pairing::forget_all();
    // 0 has a sentence of its own, 1 gives "Forgot 1 pairing." and 3 gives "Forgot 3 pairings."
    _outcome(ctx, count == 0 ? std::string("This PC had no pairings.")
                             : format("Forgot %lld pairing%s.", static_cast<long long>(count), count == 1 ? "" : "s"));
    return JobJson{{"forgotten", count}};
  };
  return spec;
}

// Sets just the two lookups that need the running service. They hold Components weakly because the
// result is copied into every factory and job, which would otherwise keep it alive. Once it is
// gone they return null, which the pairing job reports as "Event processor not available".
JobDeps job_deps(const std::shared_ptr<Components>& components) {
  std::weak_ptr<Components> weak = components;
  JobDeps deps;
  deps.bridge_service = [weak]() -> std::shared_ptr<bridge::BridgeService> {
    const auto c = weak.lock();
    return c ? c->bridgeService.load() : nullptr;
  };
  deps.event_processor = [weak]() -> std::shared_ptr<events::EventProcessor> {
    const auto c = weak.lock();
    return c ? c->eventProcessor.load() : nullptr;
  };
  return deps;
}

// Each entry keeps its own copy of `deps`, so the table does not depend on the argument's
// lifetime. The keys are the job names a request must use; the second argument is ignored
// throughout.
local::control_pipe::JobFactories job_factories(JobDeps deps) {
  using Request = const local::control_pipe::Json&;
  local::control_pipe::JobFactories table;
  table["flash_bridge"] = [deps](Request r, const std::string&) { return _job_flash_bridge(deps, r); };
  table["install_durer"] = [deps](Request r, const std::string&) { return _job_install_durer(deps, r); };
  table["remove_legacy_cp"] = [deps](Request, const std::string&) { return _job_remove_legacy(deps); };
  table["pair_badge"] = [deps](Request r, const std::string&) { return _job_pair_badge(deps, r); };
  table["find_badge"] = [deps](Request r, const std::string&) { return _job_find_badge(deps, r); };
  table["message_badge"] = [deps](Request r, const std::string&) { return _job_message_badge(deps, r); };
  table["forget_pairing"] = [deps](Request r, const std::string&) { return _job_forget_pairing(deps, r); };
  table["forget_all_pairings"] = [deps](Request, const std::string&) { return _job_forget_all_pairings(deps); };
  return table;
}

namespace {

// Hands over the full list of USB badges as it is now, not a single change, so an event and a tick
// can share it.
void refresh_usb_slots(const JobDeps& deps) {
  const std::vector<std::string> macs = deps.usb_badges ? deps.usb_badges() : real_usb_badges();
  if (deps.usb_update) {
    deps.usb_update(macs);
  } else {
    bridge::bridge_slots::usb_update(macs);
  }
}

}  // namespace

// The slots are refreshed before the sessions hear of the event, so session code that looks at
// them finds the new state. Nothing thrown here reaches the caller; it is logged with the kind of
// event.
void _badge_usb_event(const JobDeps& deps, const std::string& kind, const badge::DirectBadgeRecord& rec) {
  try {
    refresh_usb_slots(deps);
    if (deps.usb_changed) {
      deps.usb_changed(kind, rec);
    } else {
      badge::badgelink_sessions::usb_changed(kind, rec.device_id);
    }
  } catch (...) {
    log().exception("badgelink: USB badge %s not handled", kind);
  }
}

// Keeps the same order as the event handler, slots before sessions, but catches nothing: an
// exception goes on to the caller.
void _badge_usb_tick(const JobDeps& deps) {
  refresh_usb_slots(deps);
  if (deps.usb_tick) {
    deps.usb_tick();
  } else {
    badge::badgelink_sessions::usb_tick();
  }
}

}  // namespace talvenor::service
