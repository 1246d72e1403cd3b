// Remembered badges: the ticket file as this PC's memory of locally paired
// badges, and the ticket-session plug-in built from it.

#include <cmath>
#include <mutex>

#include "badge/link/badgelink_pairing.h"
#include "badgelink/protocol/pairing.h"
#include "core/bytes.h"
#include "core/logging.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

namespace logging = core::logging;
using badgelink_transport::MacArg;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

// Uses the injected clock when there is one, so tests can move time.
double wall_now() {
  const Sources s = _sources();
  return (s.clock != nullptr ? *s.clock : core::system_clock()).time();
}

}  // namespace

// Returns the stored ticket with its opened key, or nullopt when the mode, the file or the end
// time rules it out. An ended entry is erased on the way, so a look-up can write the file.
std::optional<TicketPair> ticket_for(const MacArg& mac) {
  const Json cfg = settings();
  if (cfg["mode"] != "remember") return std::nullopt;
  const std::int64_t max_days = cfg["max_days"].get<std::int64_t>();
  const std::string key = _key(mac);
  // Held from the load to the save, so that another holder of the lock cannot change the file in
  // between and have its change overwritten.
  std::lock_guard lock(_lock());
  Json d = _load();
  if (!d.is_object() || !d.contains(key)) return std::nullopt;
  // A copy, because entry is still read after d.erase(key) has destroyed the original.
  const Json entry = d[key];
  const double now = wall_now();
  if (static_cast<double>(_until(entry, max_days)) <= now) {
    d.erase(key);
    _save(d);
    // Passing 0 leaves this PC's cap out, which tells whose limit ended the ticket. Paired 8 days
    // ago with max_days 7 and an own end 30 days ahead, the entry is over only by the cap, so the
    // warning names the 7 days.
    const bool own_end_ahead = static_cast<double>(_until(entry, 0)) > now;
    const std::string suffix =
        own_end_ahead ? " (this PC keeps badges " + std::to_string(max_days) + " days at most)" : std::string();
    std::string shown = entry.is_object() && entry.contains("mac") && entry["mac"].is_string()
                            ? entry["mac"].get<std::string>()
                            : std::string();
    if (shown.empty()) shown = key;
    log().warning("badgelink pairing: the ticket for %s ended%s; the code is needed again", shown, suffix);
    return std::nullopt;
  }
  // A missing member, bad base64 or a key that does not open all end in the catch. The entry stays
  // in the file, so a later look-up tries again and warns again.
  try {
    const std::optional<std::string> ticket = core::base64_decode(entry.at("ticket").get<std::string>());
    if (!ticket) throw std::invalid_argument("the ticket is not base64");
    const Bytes k_ticket = _open(entry.at("k_ticket").get<std::string>());
    return TicketPair{Bytes(ticket->begin(), ticket->end()), k_ticket};
  } catch (...) {
    log().log_exception(logging::WARNING, "badgelink pairing: the ticket for %s cannot be read", key);
    return std::nullopt;
  }
}

std::shared_ptr<badgelink::paired_plugin::PairedPlugin> plugin_for(const MacArg& mac) {
  // Asked first: when pairing is not enabled, no look-up happens and an ended entry is not erased.
  if (!enabled()) return nullptr;
  const std::optional<TicketPair> pair = ticket_for(mac);
  if (!pair) return nullptr;
  return _paired_plugin(pair->first, pair->second);
}

std::shared_ptr<badgelink::paired_plugin::PairedPlugin> _paired_plugin(const Bytes& ticket, const Bytes& k_ticket) {
  const MachineKey key = machine_key();
  badgelink::paired_plugin::PairedOptions options;
  if (std::optional<TimeSourceFn> source = time_source()) {
    // The source is moved into the lambda, so the plug-in does not depend on a local of this
    // function.
    options.time_source = [fn = std::move(*source)](const Bytes& nonce) -> std::optional<Bytes> { return fn(nonce); };
  }
  return std::make_shared<badgelink::paired_plugin::PairedPlugin>(badgelink::credential::Signer(key.private_key),
                                                                  key.public_point, ticket, k_ticket,
                                                                  std::move(options));
}

// Returns false, with nothing written, when the key cannot be sealed. A ticket that does not
// decode throws instead, before the file is loaded.
bool remember(const MacArg& mac, const Bytes& ticket, const Bytes& k_ticket) {
  const std::optional<std::string> sealed = _seal(k_ticket);
  if (!sealed) {
    log().warning("badgelink pairing: no DPAPI to seal the ticket's key; %s is paired for this session only", _text(mac));
    return false;
  }
  const std::uint64_t not_after = badgelink::pairing::Ticket::decode(ticket).not_after;
  Json entry = Json::object();
  entry["k_ticket"] = *sealed;
  entry["mac"] = _text(mac);
  entry["not_after"] = not_after;
  // Whole seconds, the fraction cut off: 1704067200.9 is stored as 1704067200.
  entry["paired_at"] = static_cast<std::int64_t>(std::trunc(wall_now()));
  entry["ticket"] = core::base64_encode(std::span<const std::uint8_t>(ticket));
  const std::string key = _key(mac);
  std::lock_guard lock(_lock());
  Json d = _load();
  // Content that is not an object is dropped and a new file content begun.
  if (!d.is_object()) d = Json::object();
  // Replaces an earlier entry whole, so paired_at and the mac text start anew.
  d[key] = std::move(entry);
  _save(d);
  return true;
}

bool forget_ticket(const MacArg& mac) {
  const std::string key = _key(mac);
  bool removed = false;
  {
    std::lock_guard lock(_lock());
    Json d = _load();
    if (d.is_object() && d.contains(key)) {
      d.erase(key);
      _save(d);
      removed = true;
    }
  }
  // Logged and audited after the lock is released and the file is saved, so reporting cannot hold
  // up or undo the removal.
  if (removed) {
    log().warning("badgelink pairing: this PC forgot its pairing with %s", _text(mac));
    _audit("this PC forgot its pairing with badge " + _text(mac));
  }
  return removed;
}

// Returns how many entries were removed. With none, or content that is not an object, the file is
// left alone and nothing is logged or audited.
std::int64_t forget_all() {
  std::int64_t n = 0;
  {
    std::lock_guard lock(_lock());
    const Json d = _load();
    n = d.is_object() ? static_cast<std::int64_t>(d.size()) : 0;
    if (n > 0) _save(Json::object());
  }
  if (n > 0) {
    log().warning("badgelink pairing: this PC forgot all %d of its badge pairings", n);
    _audit("this PC forgot all " + std::to_string(n) + " of its badge pairings");
  }
  return n;
}

}  // namespace talvenor::badge::badgelink_pairing
