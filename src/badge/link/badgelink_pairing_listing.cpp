// The pairings this PC remembers, as the settings window lists them.

#include <algorithm>
#include <mutex>

#include "badge/link/badgelink_pairing.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

// A missing member counts as 0, while one that is present but not an integer throws, so damage is
// not listed as a zero.
std::int64_t int_member(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return 0;
  const std::optional<std::int64_t> n = _int_of(*it);
  if (!n) throw std::invalid_argument(std::string("the entry's ") + key + " is not an integer");
  return *n;
}

}  // namespace

// Rebuilds the list from the ticket file at each call and removes nothing, so ended entries stay
// visible here until a look-up by ticket_for drops them. One malformed entry makes the whole call
// throw.
std::vector<Json> pairings() {
  const Json cfg = settings();
  bool keep = cfg["mode"] == "remember";
  if (keep) {
    try {
      keep = enabled();
    } catch (...) {
      // The mode decides when the question itself fails.
    }
  }
  const Sources s = _sources();
  const double now = (s.clock != nullptr ? *s.clock : core::system_clock()).time();
  const std::int64_t max_days = cfg["max_days"].get<std::int64_t>();
  Json d;
  {
    // The lock covers just the load; the rest works on the local copy.
    std::lock_guard lock(_lock());
    d = _load();
  }
  if (!d.is_object()) throw std::invalid_argument("the ticket file is not an object");
  std::vector<Json> records;
  for (const auto& [key, entry] : d.items()) {
    if (!entry.is_object()) throw std::invalid_argument("a ticket entry is not an object");
    const std::int64_t until = _until(entry, max_days);
    // The end second itself counts as ended: with now at 1000, an until of 1000 is ended and 1001
    // is active, or unused when this PC keeps no tickets. Ended wins over unused.
    const std::string_view status = static_cast<double>(until) <= now ? STATUS_ENDED : keep ? STATUS_ACTIVE : STATUS_UNUSED;
    std::string badge = entry.contains("mac") && entry["mac"].is_string() ? entry["mac"].get<std::string>() : "";
    if (badge.empty()) badge = key;
    Json r = Json::object();
    r["badge"] = badge;
    r["key"] = key;
    r["not_after"] = int_member(entry, "not_after");
    r["paired_at"] = int_member(entry, "paired_at");
    r["until"] = until;
    r["status"] = status;
    records.push_back(std::move(r));
  }
  // Newest pairing first, ties by badge text. Entries without paired_at carry 0 and so come after
  // the dated ones.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    const auto pa = a["paired_at"].get<std::int64_t>(), pb = b["paired_at"].get<std::int64_t>();
    if (pa != pb) return pa > pb;
    return a["badge"].get<std::string>() < b["badge"].get<std::string>();
  });
  return records;
}

// Text that is no badge address gives nullopt, but a malformed ticket file still throws, since the
// pairings call stands outside the try.
std::optional<std::int64_t> remembered_until(const badgelink_transport::MacArg& mac) {
  std::string key;
  try {
    key = _key(mac);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  for (const Json& r : pairings()) {
    if (r["key"] == key && r["status"] == STATUS_ACTIVE) return r["until"].get<std::int64_t>();
  }
  return std::nullopt;
}

bool remembers_any() {
  const std::vector<Json> all = pairings();
  return std::any_of(all.begin(), all.end(), [](const Json& r) { return r["status"] == STATUS_ACTIVE; });
}

}  // namespace talvenor::badge::badgelink_pairing
