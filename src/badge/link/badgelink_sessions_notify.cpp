// Find and message to badges paired with a PC that belongs to no organisation.

#include "badge/link/badgelink_sessions_carriage.h"
#include "badgelink/agent/durer_notify.h"
#include "badgelink/protocol/notify.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;
namespace bl = badgelink;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

// Raises the text meant for the user. It never returns, so code after a check may rely on what the
// check established.
[[noreturn]] void refuse(const std::string& text) { throw NotifyError(text); }

}  // namespace

// Sends over the live session if there is one; otherwise it first has the relay key handed off
// through the bridge and expects a session to come of it. The send itself runs under the session's
// lock. Failures the user can act on leave as NotifyError. The timeout applies to each lock wait
// separately, so a call can wait longer than it in total.
std::int64_t Carriage::notify_paired(const MacArg& mac, const std::string& what, std::int64_t seconds,
                                     std::optional<std::int64_t> flags, const std::string& text,
                                     std::optional<std::int64_t> msg_id, bool needs_ack, bool urgent,
                                     double timeout) {
  // Checked before the kind of message, so a PC of an organisation answers with this refusal even
  // for an unknown kind.
  if (deps_.current()) {
    refuse("this PC belongs to an organisation: Find and messages for its badges are sent from QDM");
  }
  if (what != "find" && what != "message") throw std::invalid_argument("what is find or message");
  const Bytes key = bt::mac_key(mac);
  const std::string tag = key_hex(key);
  LivePtr live = st_.get(mac);
  if (!live) {
    static constexpr const char* kNotPaired =
        "this PC holds no session with the badge and is not paired with it: pair it first (Pair the selected badge)";
    const Plugin plugin = st_._plugin_for(mac);
    std::shared_ptr<BridgeServiceTransport> bridge = st_.relay_transport();
    // A missing bridge alone is no refusal yet while its badges can still be read further down.
    if (!plugin || (!bridge && !deps_.read_bridge_links)) refuse(kNotPaired);
    std::shared_ptr<std::timed_mutex> badge = st_._badge_lock(key);
    if (!try_lock_s(*badge, timeout)) refuse("the badge is busy; try again");
    std::optional<std::string> skipped;
    {
      std::unique_lock held(*badge, std::adopt_lock);
      // Nothing has read the bridge's badges since the start: Find reads them
      // itself, holding the badge, so an arrival the reading starts leaves the
      // badge to it.
      if (!bridge) bridge = deps_.read_bridge_links();
      if (!bridge) refuse(kNotPaired);
      // An arrival that held the badge until now may have opened the session.
      if (!st_.get(mac)) {
        try {
          const std::string outcome =
              deps_.handoff(plugin, *bridge, mac, st_.mono() + ARRIVAL_BUDGET_SEC, false, false);
          log().info("badgelink: %s: %s without a session - relay key %s", tag, what, outcome);
        } catch (const HandoffSkipped& e) {
          // Only noted here and raised after the block, so the badge's lock is already free when
          // the caller sees the refusal.
          skipped = e.what();
        }
      }
    }
    if (skipped) refuse(core::pytext::format("the badge is not on this PC's bridge (%s)", *skipped));
    // Looked up again because a hand-off can report success without having left a session in the
    // table.
    live = st_.get(mac);
    if (!live) refuse("no session with the badge");
  }
  if (!try_lock_s(live->lock, timeout)) refuse("the session with the badge is busy; try again");
  std::int64_t result = 0;
  {
    std::unique_lock held(live->lock, std::adopt_lock);
    std::optional<std::string> failure;
    try {
      TunnelPtr tunnel = _tunnel_for(live, mac, live->client, timeout);
      if (!tunnel) {
        failure = "the badge left the bridge";
      } else if (what == "find") {
        // The caller's flags win, even when they are 0. Without them 30 seconds sends FIND_FLAGS,
        // and 0 seconds sends 0.
        const std::int64_t sent = flags ? *flags : (seconds != 0 ? bl::notify::FIND_FLAGS : 0);
        result = deps_.agent.find(live->sess, bt::as_transport(*tunnel), seconds, sent);
      } else {
        std::int64_t id = 0;
        if (msg_id) {
          id = *msg_id;
        } else {
          // A drawn id is never 0: draws of 0, 0 and 4294967295 give 4294967295. An id from the
          // caller goes out as it is, 0 included.
          do {
            id = deps_.random32();
          } while (id == 0);
        }
        result = deps_.agent.show_message(live->sess, bt::as_transport(*tunnel), id, text, needs_ack, urgent);
      }
    } catch (const bl::durer_notify::NotifyRefused& e) {
      if (e.sw() == 0x6985) {
        failure = "the badge belongs to an organisation: only its QDM may send it a Find or a message";
      } else if (e.sw() == 0x6D00) {
        failure = "the badge's firmware has no Find or messages";
      } else {
        // Any other status word is shown as four upper-case hex digits, 0x6a80 as "SW 6A80". Like
        // the two above, it leaves the session in the table.
        failure = core::pytext::format("the badge refused (SW %04X)", static_cast<std::int64_t>(e.sw()));
      }
    } catch (const bt::BadgeBusy&) {
      failure = "the badge is busy (a prompt on its screen?); try again in a moment";
    } catch (const std::exception& e) {
      // Only errors that mean a broken session are turned into a refusal. Others go on unchanged,
      // and the unique_lock frees the session as they pass.
      if (!session_lost_class(e)) throw;
      // The session's lock is given up first, so it is not held while the table is changed.
      held.unlock();
      st_.forget(mac, what + " failed: " + _reason(e), live);
      failure = core::pytext::format("the session with the badge broke (%s)", _reason(e));
    }
    if (failure) {
      // The broken-session branch has unlocked already, and unlocking a unique_lock that owns
      // nothing throws std::system_error.
      if (held.owns_lock()) held.unlock();
      refuse(*failure);
    }
  }
  log().info("badgelink: %s: %s sent from this PC (%d)", tag, what, result);
  return result;
}

}  // namespace talvenor::badge::badgelink_sessions
