// Fuzz target: arbitrary JSON as roster settings, observations and source
// answers, over several passes of a fake clock that also steps the wall clock.
// Checks: merged never throws; every payload holds at most max(0, max_tiles)
// hint objects of 16 keys in order with unique ids; the generation never
// decreases.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/clock_fake.h"
#include "core/json.h"
#include "logon/telemetry/cp_event_trace.h"
#include "logon/pipe/cp_hint_roster.h"
#include "logon/pipe/cp_hint_roster_internal.h"
#include "logon/cp_l10n.h"
#include "logon/presence/cp_presence_lock.h"

using talvenor::logon::cp_hint_roster::HintRoster;
using talvenor::logon::cp_hint_roster::Json;
using talvenor::logon::cp_hint_roster::RosterConfig;

namespace {

// Cuts one JSON document into a ring of items and deals them out to a live roster: pass p takes
// item p as settings, p + 1 as observations and p + 2 to p + 9 as the source answers. A single
// item therefore plays different parts in successive passes. A broken rule ends in abort, which
// the fuzzer reports as a crash. The table below holds the hint keys in wire order.
constexpr std::array<std::string_view, 16> kWireKeys = {
    "hint_id",    "display",    "subtitle",     "state",  "rssi",        "rssi_peak",     "known",     "sid",
    "hw_version", "fw_version", "action_label", "action", "avatar_seed", "piv_container", "transport", "reader"};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The fuzz target carries no log facility and no registry: the log lines go
// nowhere and the tile texts are their keys, in English.
namespace talvenor::logon {
void cp_hint_roster::detail::log_line(int, bool, std::string_view, std::span<const core::pytext::PyValue>) {}
void cp_event_trace::detail::trace_log_info(const std::string&) {}
std::string cp_l10n::effective_language(bool) { return "en"; }
std::string cp_l10n::t(std::string_view key, const Json&) { return std::string(key); }
}  // namespace talvenor::logon

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // 4096 bytes are still accepted. The length and the nesting limit of 32 bound the work of one
  // run.
  if (size > 1 << 12) return 0;
  auto parsed = talvenor::core::json::try_parse(
      std::string_view(reinterpret_cast<const char*>(data), size), {.max_depth = 32});
  if (!parsed) return 0;
  // A scalar, an object or an empty array is wrapped as one item, so n is at least 1 and the
  // modulo below never divides by zero.
  Json items = parsed->is_array() && !parsed->empty() ? *parsed : Json::array({*parsed});
  const std::size_t n = items.size();
  auto item = [&](std::size_t k) -> const Json& { return items[k % n]; };

  talvenor::core::FakeClock clock;
  // Declared outside the loop because the source lambdas capture it by reference: their answers
  // move on as it counts up.
  std::size_t pass = 0;
  HintRoster::Options o;
  o.clock = &clock;
  // Repeatable randomness: the call number, low byte first and repeated after eight bytes.
  // Successive calls differ, which the check for unique hint ids relies on.
  o.random = [counter = std::uint64_t{0}](std::span<std::uint8_t> out) mutable {
    ++counter;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(counter >> (8 * (i % 8)));
  };
  o.sources.connected_macs = [&] { return item(pass + 2); };
  o.sources.usb_badges = [&] { return item(pass + 3); };
  o.sources.exclude_macs = [&] { return item(pass + 4); };
  o.sources.name_lookup = [&](const std::string&) { return item(pass + 5); };
  o.sources.refused = [&](const std::string&) { return item(pass + 6); };
  o.sources.bridge_status = [&] { return item(pass + 7); };
  o.sources.not_ready = [&](const std::string&) { return item(pass + 8); };
  o.sources.container_lookup = [&](const std::string&) { return item(pass + 9); };
  HintRoster roster(std::move(o));

  std::int64_t generation = 0;
  RosterConfig cfg;
  constexpr std::size_t kPasses = 4;
  for (pass = 0; pass < kPasses; ++pass) {
    try {
      cfg = cfg.merged(item(pass));
    } catch (...) {
      std::abort();  // merged never throws
    }
    // The copy keeps the forced switch out of cfg, on which the next merge builds. Passes 0, 1 and
    // 3 run enabled; pass 2 keeps what the input says.
    RosterConfig installed = cfg;
    if (pass % 3 != 2) installed.enabled = true;
    roster.set_config(installed);

    // Steps of 300, 1000, 1700 and 2400 ms; the wall clock also goes back an hour in pass 1 and
    // forward two in pass 3.
    clock.advance(std::chrono::milliseconds(700 * static_cast<int>(pass) + 300));
    if (pass == 1) clock.set_now(clock.now() - std::chrono::hours(1));
    if (pass == 3) clock.set_now(clock.now() + std::chrono::hours(2));

    roster.refresh(item(pass + 1));
    check(roster.generation() >= generation);
    generation = roster.generation();

    const Json payload = roster.wire_payload();
    const Json& hints = payload.at("hints");
    check(hints.is_array());
    check(static_cast<std::int64_t>(hints.size()) <= std::max<std::int64_t>(0, installed.max_tiles));
    std::set<std::string> ids;
    for (const Json& h : hints) {
      check(h.is_object() && h.size() == kWireKeys.size());
      std::size_t i = 0;
      // The size check above keeps i within the table.
      for (const auto& [key, value] : h.items()) check(key == kWireKeys[i++]);
      check(ids.insert(h.at("hint_id").get<std::string>()).second);
    }
    if (pass + 1 == kPasses) check(roster.debug_snapshot().contains("generation"));
    // Ids just handed out must resolve. Changing their state may step the generation, hence the
    // second comparison below.
    for (const std::string& id : ids) {
      check(roster.resolve(id).has_value());
      roster.set_state(id, "connecting");
    }
    check(roster.generation() >= generation);
    generation = roster.generation();
  }
  return 0;
}
