// Opening a badge link session and reporting a badge's clock anomalies.

#include <cstdio>
#include <type_traits>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/protocol/credential.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

}  // namespace

// The lambda refers to the caller's tunnel and does not own it, so the tunnel must outlive every
// use of the send function.
AgentSession State::_open(const Plugin& plugin, bt::BadgeTunnel& transport, const MacArg& mac) {
  return _open(plugin, [&transport](const Bytes& frame) { return transport(frame); }, mac);
}

// Opens the session with the plugin at hand, then looks at what the handshake said about the
// badge's clock. Handshake errors reach the caller, but a failure while reporting the clock does
// not: the session is good without it.
AgentSession State::_open(const Plugin& plugin, const std::function<std::optional<Bytes>(const Bytes&)>& send,
                          const MacArg& mac) {
  AgentSession sess;
  // The machine's plugin comes first, so a paired one is used only where no machine plugin is set.
  if (plugin.machine) {
    sess = std::shared_ptr<badgelink::durer_session::DurerSession>(plugin.machine->open_session(send));
  } else if (plugin.paired) {
    sess = std::shared_ptr<badgelink::durer_pairing::TicketSession>(plugin.paired->open_session(send));
  } else {
    throw std::invalid_argument("no badge link plugin");
  }

  std::optional<std::int64_t> time_proposal;
  std::int64_t flags = 0;
  std::optional<Bytes> owner;
  std::visit(
      [&](const auto& s) {
        if (!s) return;
        using T = std::decay_t<decltype(*s)>;
        // Only a ticket session carries a time proposal, and only a DurerSession gives the owner's
        // key. Any other kind of session leaves flags at 0, so nothing is reported for it.
        if constexpr (std::is_same_v<T, badgelink::durer_pairing::TicketSession>) {
          time_proposal = s->time_proposal;
          flags = s->clock_flags;
        } else if constexpr (std::is_same_v<T, badgelink::durer_session::DurerSession>) {
          flags = s->clock_flags;
          if (s->peer_cred) owner = s->peer_cred->subject();
        }
      },
      sess);

  if (time_proposal && *time_proposal == 1) {
    std::optional<Bytes> key;
    // A MAC that cannot be parsed costs only its place in the warning, which then shows "?".
    try {
      key = bt::mac_key(mac);
    } catch (const std::invalid_argument&) {
    }
    log().warning("badgelink: %s: no signed time to be had; the badge asks its owner to confirm this PC's date",
                  key ? key_hex(*key) : std::string("?"));
  }
  try {
    if (flags != 0) _report_clock(mac, owner, "session", flags);
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: clock note failed");
  }
  return sess;
}

// Logs and reports a finding once per badge within CLOCK_REPORT_SEC. Only the latest finding of a
// badge is remembered, so two that alternate are reported each time.
void State::_report_clock(const MacArg& mac, const std::optional<Bytes>& owner_pub, const std::string& source,
                          std::int64_t flags, const Json& extra) {
  const Bytes key = bt::mac_key(mac);
  // Source, flags and anomalies make up the finding. The skew is left out, so a changed skew alone
  // does not count as news.
  ClockFinding finding{source, flags, Json()};
  if (extra.is_object() && extra.contains("anomalies")) finding.anomalies = extra["anomalies"];
  const double now = mono();
  {
    // Check and stamp share one lock, so of several threads with the same finding one goes on. The
    // stamp also stays if a later step throws.
    std::lock_guard lock(_lock);
    const auto it = _clock_reported.find(key);
    if (it != _clock_reported.end() && it->second.first == finding && now - it->second.second < CLOCK_REPORT_SEC) {
      return;
    }
    _clock_reported[key] = {finding, now};
  }

  Json names = Json::array();
  std::string joined;
  for (const auto& [bit, name] : CLOCK_FLAG_NAMES) {
    // Bits without a name add nothing: 3 gives "needs_fresh, ahead", while 16 gives an empty list
    // and "no flags" in the log.
    if (flags & bit) {
      names.push_back(name);
      if (!joined.empty()) joined += ", ";
      joined += name;
    }
  }

  // The extras go in first, so the computed fields below replace any of the same name. An
  // owner_kid among them survives only when no owner key is given.
  Json fields = extra.is_object() ? extra : Json::object();
  fields["badge_mac"] = colon_text(bt::mac_bytes(mac));
  fields["source"] = source;
  fields["clock_flags"] = flags;
  fields["flag_names"] = names;
  if (owner_pub && !owner_pub->empty()) fields["owner_kid"] = bt::hex_of(badgelink::credential::kid_of(*owner_pub));

  std::string skew;
  if (extra.is_object() && extra.contains("skew_sec")) {
    const Json& v = extra["skew_sec"];
    if (!v.is_number_integer()) throw std::invalid_argument("skew_sec is not an integer");
    // The sign is always printed: -5 gives ", -5 s from this PC" and 0 gives ", +0 s from this
    // PC".
    skew = core::pytext::format(", %+d s from this PC", v.get<std::int64_t>());
  }
  log().warning("badgelink: %s: badge clock out of step (%s: %s%s)", key_hex(key), source,
                joined.empty() ? std::string("no flags") : joined, skew);
  if (options_.report) {
    options_.report("badge_clock_desync", fields);
  } else {
    badgelink_durer::report("badge_clock_desync", fields);
  }
}

}  // namespace talvenor::badge::badgelink_sessions
