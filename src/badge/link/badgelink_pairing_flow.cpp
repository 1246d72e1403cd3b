// The local pairing flow: one pairing per badge at a time, a patient poll that
// rides out short link losses, the PC name, the badge's refusals as texts for
// the user, and the ticket kept or not as this PC's settings say.

#include <unistd.h>

#include <ctime>
#include <map>
#include <typeinfo>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/pairing.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

namespace logging = core::logging;
namespace bt = badgelink_transport;
namespace pp = badgelink::paired_plugin;
using bt::MacArg;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

constexpr std::string_view REFUSED_STATE =
    "the badge is not taking this pairing now: it is pairing with another PC, its owner declined this PC a moment "
    "ago, or wrong codes locked pairing - try again in a minute";
constexpr std::string_view REFUSED_SCOPE =
    "the badge does not pair with PCs without QDM: its owner or its organisation switched pairing off";

// An origin other than the two known ones is shown as it is.
std::string where(const std::string& origin) {
  if (origin == ORIGIN_LOGON) return "on the logon screen";
  if (origin == ORIGIN_CONSOLE) return "in the settings window";
  return origin;
}

struct Running {
  std::string origin;
  StopFlag stop;
};

// A function-local static is built on first use, so the lock exists however early a caller needs
// it.
std::mutex& running_lock() {
  static std::mutex mu;
  return mu;
}

// Guarded by running_lock().
std::map<std::string, Running>& running() {
  static std::map<std::string, Running> m;
  return m;
}

const core::Clock& clock_of(const Sources& s) { return s.clock != nullptr ? *s.clock : core::system_clock(); }

// Formats seconds since the epoch as a UTC day: 86400 gives "1970-01-02". A time whose year
// gmtime_r cannot represent throws std::out_of_range.
std::string utc_date(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::gmtime_r(&tt, &tm) == nullptr) throw std::out_of_range("date out of range");
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

std::optional<std::string> system_hostname() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the text stays terminated even if the name
  // is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

class TunnelAdapter final : public PairingTunnel {
 public:
  explicit TunnelAdapter(bt::BadgeTunnel& tunnel) : tunnel_(tunnel) {}
  std::optional<Bytes> operator()(const Bytes& frame) override { return tunnel_(frame); }
  Bytes poll() override { return tunnel_.poll(); }
  bool has_take_link() const override { return true; }
  void _take_link(std::unique_ptr<bt::BadgeTunnel> fresh) override { tunnel_._take_link(std::move(fresh)); }

 private:
  bt::BadgeTunnel& tunnel_;
};

// One pairing's poll state; touched only by the thread that runs the pairing.
struct PollState {
  int failures = 0;
  std::optional<double> gone_since;
};

// The first call starts the gone period and asks once for the badge back; later calls only
// measure. With a start at 100.0 s, a call at 109.5 s returns and one at 110.0 s ends the pairing
// as link lost. A good poll or a fresh path clears gone_since and so starts this over.
void badge_gone(PollState& st, const Bytes& mac) {
  const Sources s = _sources();
  const double now = bt::mono_s(clock_of(s));
  if (!st.gone_since) {
    // Set before the reconnect request, so the time the request takes counts towards
    // LINK_GONE_SEC, and a request that throws is not repeated in this period.
    st.gone_since = now;
    try {
      if (s.reconnect) {
        s.reconnect(mac, LINK_GONE_SEC);
      } else {
        badgelink_durer::_reconnect(mac, LINK_GONE_SEC);
      }
    } catch (...) {
      log().log_exception(logging::DEBUG, "badgelink pairing: could not ask for the badge back");
    }
    return;
  }
  if (now - *st.gone_since >= LINK_GONE_SEC) throw badgelink::durer_pairing::PairingEnded(badgelink::pairing::ENDED_LINK_LOST);
}

}  // namespace

// The default drops the fresh tunnel. _patient_poll asks has_take_link() first, so it does not
// open a path for a tunnel that cannot move.
void PairingTunnel::_take_link(std::unique_ptr<bt::BadgeTunnel>) {}

std::unique_ptr<PairingTunnel> pairing_tunnel(bt::BadgeTunnel& tunnel) { return std::make_unique<TunnelAdapter>(tunnel); }

// Registers this pairing under the badge's key and returns its stop flag, which the caller must
// hand back to _leave. A second pairing of the same badge throws PairingBusy, except when the
// settings window meets one from the logon screen.
StopFlag _enter(const MacArg& mac, const std::string& origin) {
  const std::string key = _key(mac);
  StopFlag mine = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(running_lock());
  auto& reg = running();
  const auto it = reg.find(key);
  if (it != reg.end()) {
    if (origin == ORIGIN_CONSOLE && it->second.origin == ORIGIN_LOGON) {
      // Only raises the flag; the logon pairing notices it through its cancelled callback and may
      // still be running when its registry entry is overwritten below.
      it->second.stop->store(true);
      log().warning("badgelink pairing: %s - the settings window takes over the logon screen's pairing", _text(mac));
    } else {
      throw PairingBusy(core::pytext::format(
          "this badge is already pairing with this PC %s: type that code, or let it run out", where(it->second.origin)));
    }
  }
  reg[key] = Running{origin, mine};
  return mine;
}

void _leave(const MacArg& mac, const StopFlag& mine) {
  const std::string key = _key(mac);
  std::lock_guard lock(running_lock());
  auto& reg = running();
  const auto it = reg.find(key);
  // The flag's identity tells whose entry this is. A logon pairing that was taken over leaves
  // after the settings window has registered, and without this comparison it would erase the newer
  // entry.
  if (it != reg.end() && it->second.stop == mine) reg.erase(it);
}

bool pairing_in_settings(const MacArg& mac) {
  const std::string key = _key(mac);
  std::lock_guard lock(running_lock());
  const auto it = running().find(key);
  return it != running().end() && it->second.origin == ORIGIN_CONSOLE;
}

// The returned function holds the tunnel by reference, so the tunnel must outlive it, while the
// state and the MAC bytes are its own. None means nothing yet, be it an empty poll or a failure
// that is being waited out.
std::function<std::optional<Bytes>()> _patient_poll(PairingTunnel& tunnel, const MacArg& mac) {
  auto st = std::make_shared<PollState>();
  const Bytes raw = bt::mac_bytes(mac);
  return [&tunnel, st, raw]() -> std::optional<Bytes> {
    try {
      Bytes frame = tunnel.poll();
      st->failures = 0;
      st->gone_since.reset();
      if (frame.empty()) return std::nullopt;
      return frame;
    } catch (const bt::BadgeNotCapable&) {
      // A badge that is not capable will not become so by waiting, so this goes straight to the
      // caller and is not counted as a link failure.
      throw;
    } catch (const bt::BadgeTransportError& e) {
      ++st->failures;
      log().log(st->failures == 1 ? logging::INFO : logging::DEBUG,
                "badgelink pairing: poll failed (%s); still waiting for the code", std::string(e.what()));
    }
    // The count is not reset while no path is found, so after the threshold each further failed
    // poll tries a fresh path again and then checks the gone period. A tunnel without _take_link
    // skips both and keeps waiting.
    if (st->failures >= badgelink_transport::RELINK_AFTER_FAILURES && tunnel.has_take_link()) {
      std::unique_ptr<bt::BadgeTunnel> fresh;
      try {
        const Sources s = _sources();
        fresh = s.transport_for ? s.transport_for(raw) : bt::badge_transport_for(MacArg(raw));
      } catch (...) {
        // An error while opening a path counts the same as getting none.
        fresh = nullptr;
      }
      if (fresh) {
        tunnel._take_link(std::move(fresh));
        st->failures = 0;
        st->gone_since.reset();
      } else {
        badge_gone(*st, raw);
      }
    }
    return std::nullopt;
  };
}

std::string pc_name() {
  std::optional<std::string> host;
  try {
    const Sources s = _sources();
    host = s.hostname ? s.hostname() : system_hostname();
  } catch (...) {
    host.reset();
  }
  if (!host) return "PC";
  // Whole code points only: the badge gets valid UTF-8 of at most MAX_NAME bytes.
  const std::string text = core::pytext::replace_invalid_utf8(*host);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t used = 0;
  std::size_t count = 0;
  while (used < text.size() && count < badgelink::pairing::MAX_NAME) {
    const platform::utf8::Decoded d = platform::utf8::decode(p + used, text.size() - used);
    // Stops before a code point that would cross the limit: with one byte left, a two-byte letter
    // is left out whole and not split.
    if (used + d.len > badgelink::pairing::MAX_NAME) break;
    used += d.len;
    ++count;
  }
  return text.substr(0, used);
}

std::shared_ptr<pp::PairedPlugin> handoff_plugin(const pp::PairingResult& result) {
  return _paired_plugin(result.ticket.value_or(Bytes{}), result.k_ticket.value_or(Bytes{}));
}

pp::PairingResult pair(PairingTunnel& tunnel, const MacArg& mac, const OnCode& on_code, PairArgs args) {
  // Fetched before _enter, so a failure to get the key throws while no registry entry exists.
  const MachineKey key = machine_key();
  const StopFlag mine = _enter(mac, args.origin);
  const std::string text = _text(mac);
  const Sources s = _sources();
  const core::Clock& clock = clock_of(s);

  pp::PairOptions o;
  o.name = pc_name();
  o.on_code = on_code;
  if (std::optional<TimeSourceFn> source = time_source()) {
    // Wraps the source because the options want an optional result; when signed time is off,
    // o.time_source keeps its default.
    o.time_source = [fn = std::move(*source)](const Bytes& nonce) -> std::optional<Bytes> { return fn(nonce); };
  }
  o.timeout = args.timeout.value_or(PAIRING_TIMEOUT_SEC);
  // Two things can stop the pairing: the flag a takeover raises through _enter, and the caller's
  // own callback, which may be empty.
  o.cancelled = [mine, cancelled = args.cancelled] { return mine->load() || (cancelled && cancelled()); };
  // Wall time is for dates and is cut to whole seconds; the monotonic clock below is separate, so
  // a change of the PC's date does not disturb measured durations.
  o.clock = [&clock] { return static_cast<std::uint64_t>(clock.time()); };
  o.monotonic = [&clock] { return bt::mono_s(clock); };
  core::Sleeper* sleeper = s.sleeper;
  o.sleep = [sleeper](double seconds) { bt::pause_s(sleeper ? *sleeper : core::system_sleeper(), seconds); };

  pp::PairingResult result;
  try {
    const std::function<std::optional<Bytes>()> poll = _patient_poll(tunnel, mac);
    result = pp::pair([&tunnel](const Bytes& frame) { return tunnel(frame); }, poll,
                      badgelink::credential::Signer(key.private_key), key.public_point, std::move(o));
  } catch (const badgelink::ScopeDenied& e) {
    _leave(mac, mine);
    // The exact type is compared because catch also takes derived classes: those keep their own
    // message, and only a plain ScopeDenied gets the user's text, with the original nested inside.
    // StateError below is handled in the same way.
    if (typeid(e) == typeid(badgelink::ScopeDenied)) std::throw_with_nested(badgelink::ScopeDenied(std::string(REFUSED_SCOPE)));
    throw;
  } catch (const badgelink::StateError& e) {
    _leave(mac, mine);
    if (typeid(e) == typeid(badgelink::StateError)) std::throw_with_nested(badgelink::StateError(std::string(REFUSED_STATE)));
    throw;
  } catch (...) {
    _leave(mac, mine);
    throw;
  }
  // The entry goes before the ticket is stored, so pairing_in_settings can already be false while
  // remember is still writing.
  _leave(mac, mine);

  if (result.time_proposal == 1) {
    log().warning("badgelink pairing: %s asks its owner to confirm this PC's date (no signed time to be had)", text);
  }
  // An empty ticket counts as none. Without a ticket, with a PC set not to keep one, or with a key
  // that remember cannot seal, the pairing still succeeds but holds for this session only.
  const bool has_ticket = result.ticket && !result.ticket->empty();
  if (has_ticket && !_keeps_tickets()) {
    log().warning(
        "badgelink pairing: %s would remember this PC, but this PC is set to pair for this session only; no ticket "
        "kept",
        text);
  } else if (has_ticket && remember(mac, *result.ticket, result.k_ticket.value_or(Bytes{}))) {
    // The stored record's end is preferred because it respects this PC's day cap; the ticket's own
    // not_after is used only when no active record is found.
    const std::int64_t until =
        remembered_until(mac).value_or(static_cast<std::int64_t>(result.not_after()));
    const std::string date = utc_date(until);
    log().warning("badgelink pairing: %s remembers this PC until %s", text, date);
    _audit(core::pytext::format("badge %s paired with this PC (%s), remembered until %s", text, args.origin, date));
    // Returning here keeps the audit to one success record per pairing, since the session-only
    // record below would otherwise follow.
    return result;
  } else {
    log().warning("badgelink pairing: %s paired with this PC for this session only", text);
  }
  _audit(core::pytext::format("badge %s paired with this PC (%s) for this session only", text, args.origin));
  return result;
}

}  // namespace talvenor::badge::badgelink_pairing
