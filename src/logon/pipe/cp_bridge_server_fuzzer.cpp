// Feeds raw pipe messages through the frame checks, a session's dispatch and
// the server's provider event intake (over a socket pair, a fake clock and
// hooks that record), and checks the promises they make about any input:
// nothing throws out of dispatch, every frame the agent writes is a whole
// frame of ASCII JSON within the cap, relayed provider frames hold their ten
// cleaned keys, and agent frames are numbered one after the other.
//
// The first input byte picks how the rest is sent: as a whole message, or as
// the payload of a frame of one of the request types; the second advances the
// fake clock so the budgets refill. Some inputs also go to a dump request and
// the debug snapshot.
#include <limits>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/clock_fake.h"
#include "core/pytext.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/telemetry/cp_event_trace.h"
#include "core/json.h"
#include "logon/pipe/cp_hint_roster.h"
#include "logon/pipe/cp_hint_roster_internal.h"
#include "logon/names/cp_account_names.h"
#include "logon/names/cp_badge_names.h"
#include "logon/names/cp_badge_piv_identity.h"
#include "logon/cp_card_cache_heal.h"
#include "logon/pipe/cp_fido_nudge.h"
#include "logon/cp_l10n.h"
#include "logon/telemetry/cp_login_attribution.h"
#include "logon/presence/cp_usb_badges.h"

// The fuzz target carries no log facility, registry, gate or broker: those
// ties are stubbed, and the presence lock is not part of what is fuzzed.
namespace talvenor::logon {
bool cp_bridge_log::enabled_for(int) { return true; }
void cp_bridge_log::line(int, bool, std::string_view fmt, std::span<const core::pytext::PyValue> args) {
  // Render anyway: a format that does not fit its arguments must not throw here.
  try {
    (void)core::pytext::percent_format(fmt, args);
  } catch (const core::pytext::FormatError&) {
    std::abort();
  }
}
void cp_hint_roster::detail::log_line(int, bool, std::string_view, std::span<const core::pytext::PyValue>) {}
void cp_event_trace::detail::trace_log_info(const std::string&) {}
std::string cp_l10n::effective_language(bool) { return "en"; }
std::string cp_l10n::t(std::string_view key, const Json&) { return std::string(key); }
std::optional<Json> _read_console_session() { return std::nullopt; }
namespace detail {
void cp_log(int, const std::string&) {}
void cp_log_exception(int, const std::string&) {}
bool gate_allowed() { return true; }
LivePublish publish_live(const std::shared_ptr<cloud::DurerMqtt>&, const Json&) { return LivePublish::Down; }
}  // namespace detail
void CpBridgeServer::set_presence_lock(std::shared_ptr<cp_presence_lock::PresenceLock>, std::optional<std::uint64_t>) {}
void CpBridgeServer::_arm_presence_lock(const Json&) {}
void CpBridgeServer::stop_presence_lock() {}
void CpBridgeServer::_tick_presence_lock() {}
Json CpBridgeServer::_debug_presence_lock() const { return nullptr; }
std::shared_ptr<cp_presence_lock::PresenceLock> CpBridgeServer::attached_presence_lock() const { return nullptr; }
// The sign-in helpers, names and USB pieces the requests reach: none is
// installed in the rig, so these only stand in for the linker.
bool cp_fido_nudge::nudge_fido_after_connect(std::string_view) { return false; }
void cp_login_attribution::note_connect(const Json&, const Json&) {}
bool cp_usb_badges::UsbBadgeWatcher::has(std::optional<std::string_view>) { return false; }
void cp_usb_badges::UsbBadgeWatcher::start() {}
void cp_usb_badges::UsbBadgeWatcher::stop(double) {}
int cp_badge_names::BadgeNameCache::forget_piv_containers() { return 0; }
std::set<std::string> cp_badge_names::BadgeNameCache::piv_container_owners(std::string_view) { return {}; }
std::optional<Json> cp_badge_names::BadgeNameCache::credential(std::string_view) { return std::nullopt; }
bool cp_badge_names::BadgeNameCache::record_credential_identity(std::string_view, std::string_view, std::string_view,
                                                                std::string_view, bool) {
  return false;
}
bool cp_badge_names::BadgeNameCache::record_piv_container(std::string_view, std::string_view, bool) { return false; }
std::string cp_account_names::upn_for_sid(std::optional<std::string_view>, const SessionSource&,
                                          const IdentityCacheReader&) {
  return {};
}
std::optional<std::string> cp_badge_piv_identity::served_mac(const Json&) { return std::nullopt; }
cp_card_cache_heal::CardCacheHealer::CardCacheHealer(BumpIdentity, CertificatePresent, const core::Clock& clock, double,
                                                     int)
    : clock_(clock) {}
cp_card_cache_heal::HealResult cp_card_cache_heal::CardCacheHealer::heal() { return {}; }
}  // namespace talvenor::logon

namespace {

namespace logon = talvenor::logon;
using logon::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::array<std::uint16_t, 10> kTypes = {
    logon::MSG_HELLO,          logon::MSG_GET_HINTS,    logon::MSG_CP_EVENT,    logon::MSG_CONNECT_BADGE,
    logon::MSG_DISCONNECT_BADGE, logon::MSG_REFRESH_CARD, logon::MSG_CANCEL_CONNECT, logon::MSG_BADGE_IDENTITY,
    logon::MSG_HINTS_CHANGED,  0x0999};

// Connects at once with one step; disconnects; offers no card bump.
struct QuickExecutor : logon::ConnectExecutor {
  bool available() override { return true; }
  logon::ConnectResult connect(const std::string&, std::optional<double> budget, const Progress& progress,
                               const Cancelled&, bool) override {
    check(budget && *budget >= 2.0 && *budget <= 30.0);
    if (progress) progress(logon::CONNECT_CONNECTED, "step");
    return {true, logon::ERR_SUCCESS, "Badge ready"};
  }
  logon::ConnectResult disconnect(const std::string&) override { return {true, logon::ERR_SUCCESS, ""}; }
};

struct Rig {
  talvenor::core::FakeClock clock;
  std::unique_ptr<logon::CpBridgeServer> server;
  logon::SessionPtr session;
  int peer = -1;
  std::int64_t last_seq = 0;
  std::string hint;  // a live hint of the roster
  int results = 0;          // CONNECT_RESULT frames drained
  int card_results = 0;     // CARD_REFRESH_RESULT frames drained
  int sessions = 0;

  Rig() {
    const auto dir = std::filesystem::temp_directory_path() / ("cp_bridge_fuzz_" + std::to_string(::getpid()));
    logon::CpBridgeServer::Options o;
    o.clock = &clock;
    o.incident_dir = (dir / "incidents").string();
    o.durer_version = "fuzz";
    o.executor = std::make_shared<QuickExecutor>();
    o.upn_for_sid = [](const std::string&) { return std::string(); };
    server = std::make_unique<logon::CpBridgeServer>(std::move(o));
    logon::CpServerHooks hooks;
    hooks.note_connect = [](const Json&, const Json&) {};
    hooks.nudge_fido = [](const std::string&) { return false; };
    hooks.note_ceremony = [](const Json&, const std::string&, const Json&, const Json&, const Json&, const Json&) {};
    hooks.note_cp_event = [](const std::string&, const Json&, const Json&, const Json&) {};
    server->set_hooks(hooks);
    server->_note_dump_request("r", std::numeric_limits<std::int64_t>::max());
    server->set_event_sink([](Json f) {
      check(f.is_object() && f.size() == 10);
      check(f["source"] == "cp" && f["kind"].is_string());
      check(f["data"].is_object());
      check(f["kind"].get<std::string>().size() <= 64 * 4);
    });
    server->set_live_sink([this](Json f) {
      check(f["source"] == "durer");
      const auto seq = f["seq"].get<std::int64_t>();
      check(seq == last_seq + 1);
      last_seq = seq;
    });
    connect();
    server->reconfigure(Json{{"enabled", true}, {"membership_dwell_sec", 0.0}, {"named_only", false},
                             {"hint_ttl_sec", 1.0e9}, {"freshness_sec", 1.0e9}});
    const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    server->roster().refresh(Json::array({Json::array({"C2:0A:1B:3C:4D:5E", 1, "1.0", -50, "", now})}));
    if (!server->roster().hints().empty()) hint = server->roster().hints()[0].hint_id;
  }

  // A new session, served as an admitted one is, so that dump requests and
  // hint pushes reach it; the one before (closed by the server) goes.
  void connect() {
    if (peer >= 0) ::close(peer);
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
    peer = fds[0];
    session = std::make_shared<logon::Session>(std::make_unique<talvenor::platform::pipe::Connection>(fds[1]),
                                               *server, "conn#" + std::to_string(++sessions));
    server->_serve_session(session, "CpBridgeSessFuzz");
  }

  // Waits for the request workers, so their frames are all written.
  void settle() {
    for (int i = 0; i < 20000 && (server->workers_alive() != 0 || server->connect_progress()); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    server->_reap_workers();
  }

  // Reads back every frame the session wrote and checks it.
  void drain() {
    std::string buf(logon::FRAME_MAX + 16, '\0');
    while (true) {
      const ssize_t n = ::recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf.data());
      const auto checked = logon::check_frame(std::span(bytes, static_cast<std::size_t>(n)));
      check(checked.check == logon::FrameCheck::Frame);
      check(checked.payload.has_value());
      if (checked.header.msg_type == logon::MSG_CONNECT_RESULT) ++results;
      if (checked.header.msg_type == logon::MSG_CARD_REFRESH_RESULT) ++card_results;
      const auto t = checked.header.msg_type;
      if (t == logon::MSG_CONNECT_PROGRESS || t == logon::MSG_CONNECT_RESULT || t == logon::MSG_CARD_REFRESH_RESULT) {
        check(checked.header.seq == 0);
      }
      for (ssize_t i = logon::HEADER_SIZE; i < n; ++i) check(bytes[i] < 0x80);
    }
  }
};

Rig& rig() {
  static Rig* r = [] {
    auto* made = new Rig();  // lives for the whole run
    // Its session and request threads end before the leak check at exit, so
    // none is caught alive or half-way out by it.
    std::atexit([] { rig().server->stop(5.0); });
    return made;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > logon::FRAME_MAX + 64) return 0;
  Rig& r = rig();
  // A session that timed out its handshake, or was closed for not reading, is replaced.
  if (r.session->dead()) r.connect();
  r.clock.advance(std::chrono::milliseconds(data[1] * 50));
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> rest(data + 2, size - 2);

  std::string message;
  if (mode < 0x80) {
    message.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  } else {
    message.assign(logon::HEADER_SIZE, '\0');
    logon::pack_header({kTypes[mode % kTypes.size()], 7, static_cast<std::uint32_t>(rest.size())},
                       reinterpret_cast<std::uint8_t*>(message.data()));
    message.append(reinterpret_cast<const char*>(rest.data()), rest.size());
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  const auto checked = logon::check_frame(std::span(bytes, message.size()));
  if (checked.check == logon::FrameCheck::Frame) {
    check(checked.header.length + logon::HEADER_SIZE == message.size());
    check(!checked.payload || checked.payload->is_object());
    std::optional<Json> payload = checked.payload;
    if (payload && payload->is_object() && (mode & 0x10) && !r.hint.empty()) (*payload)["hint_id"] = r.hint;
    r.drain();
    r.results = 0;
    r.card_results = 0;
    const auto type = checked.header.msg_type;
    if (type == logon::MSG_BADGE_IDENTITY && r.session->handshaken()) {
      // Checked on this thread: an identity worker would outlive the input.
      r.server->note_badge_identity(r.session, payload && payload->is_object() ? *payload : Json::object());
    } else {
      r.session->_dispatch(type, checked.header.seq, payload);
    }
    const bool request =
        type == logon::MSG_CONNECT_BADGE || type == logon::MSG_DISCONNECT_BADGE || type == logon::MSG_REFRESH_CARD;
    const bool live = r.session->handshaken() && !r.session->dead();
    if (request) {
      r.settle();
      r.drain();
    }
    if (request && live && !r.session->dead()) {
      // Exactly one result answers each of them.
      if (type == logon::MSG_REFRESH_CARD) {
        check(r.card_results == 1);
      } else {
        check(r.results == 1);
      }
    }
    if (checked.payload && (mode & 0x40)) {
      r.server->reconfigure(*checked.payload);  // never throws for a value in the updates
    }
    if (checked.payload && (mode & 0x20)) {
      const Json& p = *checked.payload;
      const int asked = r.server->request_cp_dump(p.contains("request_id") ? p["request_id"] : Json(nullptr),
                                                  p.contains("reason") ? p["reason"] : Json("console"));
      check(asked == 0 || asked == 1);
      check(r.server->pending_dump_requests().size() <= logon::CP_DUMP_PENDING_MAX);
      check(r.server->debug_state().size() == 18);
    }
  } else {
    check(checked.check != logon::FrameCheck::BadJson || !checked.error.empty());
  }
  r.drain();
  return 0;
}
