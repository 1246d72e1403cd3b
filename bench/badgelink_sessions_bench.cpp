// Badge link live sessions beside the bare work they are made of, in the same run:
// - links_changed with an unchanged reading of N badges, all relayed (N = 1 and 32),
//   against N bare map look-ups under one mutex; heap allocations per call counted,
//   so the difference between N = 1 and N = 32 shows any allocation per badge;
// - a logon hand-off on the reuse path over the virtual bridge rig (virtual
//   management bridge, simulated bridge, software badge) against a bare relay
//   information read plus a forced route-list read on the same client (apart, and
//   in turns within one loop);
// - a badge arrival to "handed off" over the same rig, with the sum of its own
//   bridge round trips (information, routes, the handshake messages, install and
//   confirmation) timed inside that very arrival: each round trip runs from the
//   request's first OUT report to the IN report that ends it (a tunnel exchange
//   ends at the first answer that is not "pending", so its polls count in it);
// - simultaneous arrivals of N badges, each on a bridge of its own, real clocks and
//   the module's own spawner, each bridge confirming a relay key 50 ms after the
//   install: whether all N are handed off within ARRIVAL_BUDGET_SEC (the spawner
//   starts at most Spawner::MAX_THREADS arrivals at once, hence N = 40).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/allocation_counter.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "badge/link/badgelink_sessions_fake.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/wire.h"
#include "badgelink/peers/sim_bridge.h"
#include "badgelink/peers/soft_badge.h"
#include "core/clock_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/sim_bridge_relay.h"

namespace {

using namespace talvenor;
using namespace talvenor::badge::badgelink_sessions;
namespace bt = talvenor::badge::badgelink_transport;
using Steady = std::chrono::steady_clock;

// Reads six bytes without checking the length, so a shorter address must not be passed. The text
// takes 17 characters and a terminator, 18 of the 20 bytes in the buffer.
std::string colon(const Bytes& m) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

// The index fills the last two bytes, high byte first: 300 ends in 01 2C. Addresses stay distinct
// up to index 65535. The 0x02 in front marks a locally administered address.
Bytes badge_mac(int i) { return {0x02, 0x10, 0x20, 0x30, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; }

// A connect transport whose bridge is never asked for: an unchanged reading of
// relayed badges starts no arrival.
class IdleBridge final : public talvenor::badge::BadgelinkBridge {
 public:
  std::pair<std::shared_ptr<devices::fido_hid_diag::CtapHidDevice>, std::optional<std::string>> badgelink_bridge()
      const override {
    return {nullptr, std::nullopt};
  }
};

// ---------------------------------------------------------------- links_changed

struct Table {
  // The option callbacks capture this, so a Table has to stay where it was built for as long as
  // its State exists.
  explicit Table(int n) {
    StateOptions o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.current = [this] { return plugin; };
    // Counts the request and drops the work while reporting success, so an arrival that should not
    // have begun shows up in the count without running.
    o.spawn = [this](std::function<void()>) {
      ++spawned;
      return true;
    };
    st = std::make_unique<State>(o);
    for (int i = 0; i < n; ++i) {
      const Bytes m = badge_mac(i);
      reading.put(colon(m), "primary");
      // An empty agent session and a null client are enough here, because an unchanged reading of
      // relayed badges starts no arrival that would use them.
      st->_put(m, std::make_shared<LiveSession>(AgentSession{}, nullptr, Bytes{'b', '1'}, std::string("BR-7"),
                                                std::int64_t{1}, m, 0.0, std::string("BR-7")));
      keys.push_back(bt::mac_key(m));
    }
  }
  // Declaration order matters: the sleeper takes the clock, and the State holds pointers to both.
  // Being declared later, the State is also destroyed before them.
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<badgelink::durer_plugin::DurerPlugin> plugin =
      badgelink::durer_plugin::DurerPlugin::create(std::make_shared<badgelink::InMemoryKeyStore>());
  std::unique_ptr<State> st;
  talvenor::badge::ConnectedBadges reading;
  std::vector<Bytes> keys;
  int spawned = 0;
};

void BM_LinksChangedUnchangedRelayed(benchmark::State& state) {
  Table t(static_cast<int>(state.range(0)));
  const auto transport = std::make_shared<IdleBridge>();
  // One call before the counter is read keeps first-time allocations out of the per-call figure.
  t.st->links_changed(transport, &t.reading);  // warm
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) t.st->links_changed(transport, &t.reading);
  // The counter is global, so whatever allocates during the loop is included. For example, 3000
  // allocations over 1000 passes give 3.0 per call.
  const double per_call = static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  // Guards the meaning of the result: a started arrival or a lost session would mean that
  // something other than the unchanged case was timed. Only the first badge's session is looked
  // up.
  if (t.spawned != 0 || t.st->get(t.keys.front()) == nullptr) state.SkipWithError("the reading was not unchanged");
  state.counters["allocs_per_call"] = per_call;
  state.counters["arrivals_started"] = t.spawned;
  state.counters["badges"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_LinksChangedUnchangedRelayed)->Arg(1)->Arg(32);

void BM_BareMapLookupsUnderOneMutex(benchmark::State& state) {
  Table t(static_cast<int>(state.range(0)));
  std::map<Bytes, LivePtr> live;
  {
    // The live map is copied under the module lock, and the loop then works on the copy with its
    // own mutex. The timed look-ups therefore never touch the State.
    std::lock_guard g(t.st->_lock);
    live = t.st->_live;
  }
  std::mutex mu;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // One lock covers all N look-ups of a pass, so the time of a pass grows with N while the
    // locking cost stays that of one uncontended mutex.
    std::lock_guard g(mu);
    for (const Bytes& k : t.keys) benchmark::DoNotOptimize(live.find(k));
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareMapLookupsUnderOneMutex)->Arg(1)->Arg(32);

// ---------------------------------------------------------------- round-trip timing

// Sums the time the client waits on the bridge: from a request's first OUT
// report to the IN report that ends its exchange.
struct RoundTrips {
  // Reports go out and come in through two separate connections, which may be driven by different
  // threads, so the fields below are changed only under this mutex.
  std::mutex mu;
  // True from the first OUT report until the IN report that ends the exchange. Only one exchange
  // is tracked at a time, so overlapping requests would be merged into one trip.
  bool open = false;
  std::uint8_t op = 0;
  // Kept between reports, because the status byte is found only in the first frame of a tunnel
  // answer while the decision falls at the last frame.
  std::uint8_t tunnel_status = 0;
  Steady::time_point start;
  Steady::duration total{};
  std::int64_t count = 0;
  std::int64_t reports_out = 0;
  std::map<std::uint8_t, std::int64_t> by_op;  // round trips by the operation that began them

  void wrote(std::span<const std::uint8_t> data) {
    const auto f = devices::decode(data);
    std::lock_guard g(mu);
    ++reports_out;
    // Continuation reports, and polls sent while a tunnel answer is pending, leave the start time
    // and operation alone. A trip is thus booked under the operation that began it.
    if (open) return;
    open = true;
    start = Steady::now();
    // The operation is taken only from a frame that opens a request. If a trip began with a
    // different frame, the previous operation would remain.
    if (f && f->ins == devices::INS_V2_REQ_INIT) op = f->op;
  }
  void read(const std::vector<std::uint8_t>& data) {
    const auto f = devices::decode(std::span<const std::uint8_t>(data));
    // Pushes answer no request, so they must not end a trip. Undecodable reports are skipped for
    // the same reason.
    if (!f || f->is_push()) return;
    if (f->ins != devices::INS_V2_RESP_INIT && f->ins != devices::INS_V2_RESP_CONT) return;
    std::lock_guard g(mu);
    if (!open) return;
    const bool tunnel = f->op == devices::OP_TUNNEL_FORWARD || f->op == devices::OP_TUNNEL_POLL;
    if (tunnel && f->is_first()) {
      // The status is the first payload byte of the first frame. An empty payload counts as 0.
      const std::string_view p = f->payload.view();
      tunnel_status = p.empty() ? 0 : static_cast<std::uint8_t>(p[0]);
    }
    // An answer spread over several reports ends the trip only at its last one, so the time to
    // receive the whole answer is included.
    if (!f->is_last()) return;
    // Example: a forward answered "pending", a poll answered "pending" and a second poll with the
    // final answer make one trip, counted once under the forward operation and timed from the
    // forward's first report.
    if (tunnel && tunnel_status == devices::TUNNEL_PENDING) return;  // the poll that follows is the same trip
    total += Steady::now() - start;
    ++count;
    ++by_op[op];
    open = false;
  }
  // Drops a trip still open as well as the sums. The last operation stays, but the next opening
  // request frame overwrites it.
  void reset() {
    std::lock_guard g(mu);
    open = false;
    total = {};
    count = 0;
    reports_out = 0;
    by_op.clear();
  }
};

class TimedConnection final : public platform::hid::ReportConnection {
 public:
  // Only a reference to the counters is kept, so they must outlive the connection.
  TimedConnection(std::unique_ptr<platform::hid::ReportConnection> inner, RoundTrips& trips)
      : inner_(std::move(inner)), trips_(trips) {}
  void write_report(std::span<const std::uint8_t> data, platform::hid::Deadline deadline = std::nullopt,
                    std::stop_token cancel = {}) override {
    // Recorded before the report is passed on. The time of the write then belongs to the trip, and
    // an answer cannot be read before the trip is open.
    trips_.wrote(data);
    inner_->write_report(data, deadline, std::move(cancel));
  }
  std::vector<std::uint8_t> read_report(platform::hid::Deadline deadline = std::nullopt,
                                        std::stop_token cancel = {}) override {
    // The read blocks until a report is there, so the clock is taken after the wait. If the read
    // throws, nothing is recorded and the trip stays open.
    std::vector<std::uint8_t> r = inner_->read_report(deadline, std::move(cancel));
    trips_.read(r);
    return r;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<platform::hid::ReportConnection> inner_;
  RoundTrips& trips_;
};

// The rig, with its bridge's management client timed.
struct TimedRig {
  TimedRig() {
    // Set before a benchmark asks for a client, so that clients opened through this transport
    // state come from the timed channel below and not from the rig's own.
    rig.ts.mgmt = &channel;
    key = bt::mac_key(rig.mac);
  }
  BadgeLinkBridgeRig rig;
  RoundTrips trips;
  // The opener accepts only the rig's own path and throws for others. The write and read
  // transports share one bridge and one reply queue, which is how an answer to a written request
  // reaches the reading side. Both are wrapped around the same counters, because a trip starts on
  // one and ends on the other.
  bridge::MgmtChannel channel{{.open_client = [this](const bridge::MgmtHidDevice& d) -> bridge::MgmtClientPtr {
                                 if (d.descriptor().path != rig.fake.path()) throw std::runtime_error("no such bridge");
                                 auto queue = std::make_shared<devices::VirtualReplyQueue>();
                                 auto bridge = rig.fake.v2_bridge();
                                 return std::make_shared<devices::MgmtHidClient>(
                                     std::make_unique<TimedConnection>(
                                         std::make_unique<devices::VirtualTransport>(bridge, queue, "write"), trips),
                                     std::make_unique<TimedConnection>(
                                         std::make_unique<devices::VirtualTransport>(bridge, queue, "read"), trips),
                                     static_cast<std::int64_t>(devices::OUT_REPORT_SIZE), "bench-mgmt-reader");
                               },
                               .backend = &rig.bus}};
  Bytes key;
};

// Keeps fractions of a microsecond, which the per-call averages need.
double us(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---------------------------------------------------------------- logon reuse

void BM_LogonHandoffReuse(benchmark::State& state) {
  TimedRig t;
  State& st = *t.rig.st;
  // A full hand-off, outside the timed loop, creates the session that the loop then reuses. Its
  // deadline is on the State's monotonic clock, while logon_handoff below is given one on the rig
  // clock's time().
  if (st._handoff(t.rig.plugin(), t.rig.transport.get(), t.rig.mac, st.mono() + ARRIVAL_BUDGET_SEC, true) !=
      "handed off") {
    state.SkipWithError("no first hand-off");
    return;
  }
  // Kept to compare identity after the loop: a session that had been replaced would be a different
  // object, even with equal contents.
  const LivePtr live = st.get(t.key);
  // Removes the first hand-off's handshake and install trips, so that only the reuse path is
  // averaged.
  t.trips.reset();
  for (auto _ : state) {
    // The result holds a reason when the hand-off was refused and is empty on success. The reason
    // becomes the benchmark's error text.
    const auto refused = st.logon_handoff(t.rig.transport.get(), t.rig.mac, t.rig.clock.time() + 10.0, true);
    if (refused) {
      state.SkipWithError(refused->c_str());
      break;
    }
  }
  if (st.get(t.key) != live) state.SkipWithError("the session was not reused");
  // The lower bound of 1 avoids a division by zero if the loop ended before it completed a pass.
  state.counters["round_trips_per_call"] =
      static_cast<double>(t.trips.count) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["round_trip_us_per_call"] =
      us(t.trips.total) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
// Wall time is reported because the calling thread spends part of each call waiting for answers,
// which its own CPU time would not show.
BENCHMARK(BM_LogonHandoffReuse)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareInfoPlusRouteRead(benchmark::State& state) {
  TimedRig t;
  // Fetched after the rig has been pointed at the timed channel. The round-trip counters below
  // depend on the client having come from there.
  const ClientPtr client = bt::mgmt_client(*t.rig.device);
  bt::BridgeRelay relay(client, std::string("BR-7"), {&t.rig.clock, &t.rig.sleeper});
  t.trips.reset();
  for (auto _ : state) {
    benchmark::DoNotOptimize(relay.info(1.0));
    // Forcing the read bypasses the cached list, so each pass asks the bridge for its routes.
    benchmark::DoNotOptimize(client->cached_routes({.force = true, .timeout = 1.0}));
  }
  state.counters["round_trips_per_call"] =
      static_cast<double>(t.trips.count) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["round_trip_us_per_call"] =
      us(t.trips.total) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_BareInfoPlusRouteRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The two above in turns within one loop, so that a change of the machine's load
// between them does not show as a ratio.
void BM_LogonReuseAgainstBareReadsInTurns(benchmark::State& state) {
  TimedRig t;
  State& st = *t.rig.st;
  if (st._handoff(t.rig.plugin(), t.rig.transport.get(), t.rig.mac, st.mono() + ARRIVAL_BUDGET_SEC, true) !=
      "handed off") {
    state.SkipWithError("no first hand-off");
    return;
  }
  const LivePtr live = st.get(t.key);
  const ClientPtr client = bt::mgmt_client(*t.rig.device);
  // Built on the same rig as the logon calls, so both halves of a pass talk to one bridge and
  // differ only in the code above it.
  bt::BridgeRelay relay(client, std::string("BR-7"), {&t.rig.clock, &t.rig.sleeper});
  Steady::duration logon{}, bare{};
  for (auto _ : state) {
    const auto a = Steady::now();
    const auto refused = st.logon_handoff(t.rig.transport.get(), t.rig.mac, t.rig.clock.time() + 10.0, true);
    // This reading closes the logon interval and opens the bare one, so nothing between the two
    // goes unmeasured. Both intervals are added before a refusal is looked at.
    const auto b = Steady::now();
    benchmark::DoNotOptimize(relay.info(1.0));
    benchmark::DoNotOptimize(client->cached_routes({.force = true, .timeout = 1.0}));
    const auto c = Steady::now();
    logon += b - a;
    bare += c - b;
    if (refused) {
      state.SkipWithError(refused->c_str());
      break;
    }
  }
  // Without this check, a session rebuilt during the loop would put a whole handshake into the
  // logon time and still look like a valid ratio.
  if (st.get(t.key) != live) state.SkipWithError("the session was not reused");
  const double n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["logon_us"] = us(logon) / n;
  state.counters["bare_us"] = us(bare) / n;
  // With 300 us for the logons and 200 us for the bare reads the ratio is 1.5. A bare time of zero
  // gives 0 instead of a division by zero.
  state.counters["x_bare"] = bare.count() ? us(logon) / us(bare) : 0.0;
}
BENCHMARK(BM_LogonReuseAgainstBareReadsInTurns)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- arrival

void BM_ArrivalToHandedOff(benchmark::State& state) {
  TimedRig t;
  State& st = *t.rig.st;
  Steady::duration arrivals{};
  Steady::duration trips{};
  std::int64_t count = 0;
  std::map<std::uint8_t, std::int64_t> by_op;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass must begin without a session, otherwise the arrival would find the one left by the
    // previous pass. The clean-up and the counter reset run with the timer paused.
    st.forget(t.key, "bench");
    t.trips.reset();
    state.ResumeTiming();
    // A separate stopwatch runs around the arrival alone, so the counters below are free of the
    // cost of pausing and resuming the benchmark timer.
    const auto start = Steady::now();
    // Called directly on this thread and not through a spawner, so it has finished when it returns
    // and thread start-up is not measured.
    st._arrive(t.rig.transport, t.key);
    arrivals += Steady::now() - start;
    state.PauseTiming();
    {
      // The sums are copied out here because the next pass resets them. The lock keeps a late
      // report from changing them halfway.
      std::lock_guard g(t.trips.mu);
      trips += t.trips.total;
      count += t.trips.count;
      for (const auto& [op, k] : t.trips.by_op) by_op[op] += k;
    }
    const LivePtr live = st.get(t.key);
    // A session alone is not enough: relay_to is set only once the relay key has been handed over,
    // which is what this benchmark waits for.
    const bool handed_off = live && live->relay_to;
    {
      std::lock_guard g(t.rig.mu);
      t.rig.queued.clear();  // follow-ups are not part of the arrival
    }
    state.ResumeTiming();
    // Tested after the timer runs again, so each pause is matched by a resume even when the loop
    // is left early.
    if (!handed_off) {
      state.SkipWithError("the arrival was not handed off");
      break;
    }
  }
  const double n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["arrival_us"] = us(arrivals) / n;
  state.counters["round_trip_sum_us"] = us(trips) / n;
  state.counters["round_trips"] = static_cast<double>(count) / n;
  // Shows how much the module adds to waiting on the bridge. An arrival of 1200 us with 1000 us of
  // round trips gives 1.2, so a fifth comes on top.
  state.counters["x_round_trips"] = trips.count() ? us(arrivals) / us(trips) : 0.0;
  // An operation that did not occur reads as 0, because indexing the map creates a zero entry.
  state.counters["route_list_reads"] = static_cast<double>(by_op[devices::OP_ROUTE_LIST]) / n;
  state.counters["info_reads"] = static_cast<double>(by_op[devices::OP_RELAY_BRIDGE_INFO]) / n;
  state.counters["installs"] = static_cast<double>(by_op[devices::OP_RELAY_KEY_INSTALL]) / n;
  // Polls have no count of their own here, as they belong to the forward that began the exchange.
  state.counters["tunnel_exchanges"] = static_cast<double>(by_op[devices::OP_TUNNEL_FORWARD]) / n;
}
// A fixed number of passes limits the run, since each pass does a complete handshake and install.
BENCHMARK(BM_ArrivalToHandedOff)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// ---------------------------------------------------------------- simultaneous arrivals

constexpr auto CONFIRM_AFTER = std::chrono::milliseconds(50);

// The simulated bridge's relay-key operations, confirming a key CONFIRM_AFTER
// after its install: 0x52 reports "confirming" until then. Nothing sleeps under
// the virtual bridge's lock.
devices::VirtualRelayHandler confirming_late(std::shared_ptr<badgelink::sim_bridge::Bridge> sim,
                                             std::shared_ptr<std::atomic<Steady::rep>> ready_at) {
  // Both callbacks hold the wrapped handler by value and share ready_at, so they stay usable after
  // this function returns.
  const devices::VirtualRelayHandler inner = talvenor::testing::sim_bridge_relay(std::move(sim));
  devices::VirtualRelayHandler h;
  h.install = [inner, ready_at](const std::string& frame) {
    const std::optional<std::uint8_t> r = inner.install(frame);
    // Only an accepted install, result 0, starts the delay, and a refused one leaves the earlier
    // time in place. A second accepted install starts the 50 ms again. The time is stored as a raw
    // tick count so that it fits in an atomic.
    if (r && *r == 0) ready_at->store((Steady::now() + CONFIRM_AFTER).time_since_epoch().count());
    return r;
  };
  h.info = [inner, ready_at]() -> std::optional<std::string> {
    std::optional<std::string> rec = inner.info();
    // ready_at starts at 0, so before the first install the record passes unchanged. After an
    // install at 100 ms, a read at 130 ms is rewritten to "confirming" and one at 150 ms passes
    // through.
    if (!rec || Steady::now().time_since_epoch().count() >= ready_at->load()) return rec;
    // The record is decoded, field 2 alone is replaced and the rest is encoded again, so the
    // identity and other fields remain those of the simulated bridge.
    badgelink::wire::Fields fields = badgelink::wire::decode_tlv(badgelink::wire::Bytes(rec->begin(), rec->end()));
    fields[2] = {static_cast<std::uint8_t>(bt::RELAY_CONFIRMING)};
    const Bytes out = badgelink::wire::encode_tlv(fields);
    return std::string(out.begin(), out.end());
  };
  return h;
}

// One badge on a bridge of its own.
struct Member {
  // Builds a complete chain for one badge: soft badge, simulated bridge, virtual HID device and
  // transport. No bridge is shared between members, so arrivals can compete only for the State and
  // its threads.
  Member(platform::hid::VirtualHidBus& bus, talvenor::testing::BadgeLinkOrg& org, int i) {
    badge = std::make_unique<badgelink::soft_badge::SoftBadge>(
        store, badge_mac(i), badgelink::soft_badge::SoftBadgeOptions{.clock = [] { return std::int64_t{5000}; }});
    org.claim(*badge);
    sim = std::shared_ptr<badgelink::sim_bridge::Bridge>(org.bridge(*badge));
    fake = std::make_unique<devices::HidDebugFake>(bus);
    device = fake->open();
    // Installed before the badge is attached, so no relay request for this badge can meet a bridge
    // without the handler.
    fake->v2_bridge()->set_relay_handler(confirming_late(sim, ready_at));
    auto link = org.link(*badge, 0);
    const Bytes& m = badge->mac;
    // The virtual badge takes its address in reverse byte order: 02 10 20 30 00 07 is handed over
    // as 07 00 30 20 10 02. The text form, the key and the reading use the forward order.
    vbadge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{
        .mac = std::string(m.rbegin(), m.rend()), .caps = RIG_BADGELINK_CAPS, .latency_ms = 0});
    // Passes a tunnelled frame to the soft badge. Other operations, and frames for which the badge
    // has no answer, get an empty reply, so the caller is not left waiting.
    vbadge->set_badgelink_handler([link](std::uint8_t op, const std::string& p) {
      if (op != bt::TUNNEL_OP_BADGELINK) return devices::BadgeLinkAnswer::reply({});
      const std::optional<Bytes> answer = link(Bytes(p.begin(), p.end()));
      return devices::BadgeLinkAnswer::reply(answer ? std::string(answer->begin(), answer->end()) : std::string());
    });
    fake->v2_bridge()->attach_badge(vbadge, 1);
    transport = std::make_shared<FakeBridgeTransport>(device, "BR-" + std::to_string(i));
    mac = colon(m);
    key = bt::mac_key(m);
    reading.put(mac, "primary");
  }
  // The virtual bridge is stopped before the fields its handlers refer to are destroyed.
  ~Member() { fake->v2_bridge()->stop(); }

  std::shared_ptr<badgelink::InMemoryKeyStore> store = std::make_shared<badgelink::InMemoryKeyStore>();
  std::unique_ptr<badgelink::soft_badge::SoftBadge> badge;
  std::shared_ptr<badgelink::sim_bridge::Bridge> sim;
  // Shared with the relay handler. It is initialised here and so already exists when the
  // constructor body passes it on.
  std::shared_ptr<std::atomic<Steady::rep>> ready_at = std::make_shared<std::atomic<Steady::rep>>(0);
  std::unique_ptr<devices::HidDebugFake> fake;
  std::shared_ptr<devices::DebugHidDevice> device;
  std::shared_ptr<devices::VirtualBadge> vbadge;
  std::shared_ptr<FakeBridgeTransport> transport;
  std::string mac;
  Bytes key;
  talvenor::badge::ConnectedBadges reading;
};

struct Fleet {
  explicit Fleet(int n) {
    pc = org.pc("desk-pc", [] { return talvenor::testing::ORG_NOW; });
    // Members are held by pointer, so their addresses stay fixed while the vector grows.
    for (int i = 0; i < n; ++i) members.push_back(std::make_unique<Member>(bus, org, i));
    ts.mgmt = &channel;
    StateOptions o;  // real clocks, the module's own spawner
    o.current = [this] { return pc; };
    // There is no paired plug-in and pairing is off, so arrivals can use only the owner plug-in
    // returned by current. Reports are discarded.
    o.plugin_for = [](const MacArg&) { return std::shared_ptr<badgelink::paired_plugin::PairedPlugin>(); };
    o.report = [](const std::string&, const Json&) {};
    o.mode = [] { return std::string("observe"); };
    o.pairing_enabled = [] { return false; };
    // Created last, once the members and the channel it reaches through the transport state are
    // ready.
    st = std::make_unique<State>(o);
  }
  // The State goes first, while the channel, the transport state and the members that its arrivals
  // use still exist.
  ~Fleet() { st.reset(); }

  platform::hid::VirtualHidBus bus;
  talvenor::testing::BadgeLinkOrg org;
  std::shared_ptr<badgelink::durer_plugin::DurerPlugin> pc;
  std::vector<std::unique_ptr<Member>> members;
  // One channel serves the whole fleet and finds the bridge by device path, so each member's
  // transport reaches its own bridge. An unknown path throws.
  bridge::MgmtChannel channel{{.open_client = [this](const bridge::MgmtHidDevice& d) -> bridge::MgmtClientPtr {
                                 for (const auto& m : members)
                                   if (d.descriptor().path == m->fake->path())
                                     return devices::VirtualBridge::open_client(m->fake->v2_bridge());
                                 throw std::runtime_error("no such bridge");
                               },
                               .backend = &bus}};
  bt::TransportState ts;
  // Declared before the State, so the transport state stays in force until the State is gone.
  bt::ScopedTransportState scoped{ts};
  std::unique_ptr<State> st;
};

void BM_SimultaneousArrivals(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fleet fleet(n);
  int handed_off = 0;
  double slowest = 0;
  for (auto _ : state) {
    // Holds, for each badge, the time at which it was first seen handed off. An empty entry at the
    // end means it never was.
    std::vector<std::optional<double>> done(static_cast<std::size_t>(n));
    const auto start = Steady::now();
    // The calls come one after another from this thread. The arrivals overlap because each runs on
    // a thread of the State's spawner.
    for (const auto& m : fleet.members) fleet.st->links_changed(m->transport, &m->reading);
    // Waiting 5 s beyond the budget lets a late arrival be measured as late, not just reported as
    // missing.
    const auto give_up = start + std::chrono::duration<double>(ARRIVAL_BUDGET_SEC + 5.0);
    for (;;) {
      bool busy = false;
      {
        std::lock_guard g(fleet.st->_lock);
        // Read before the scan below, so the pass that finds no arrival running still looks at all
        // badges once more before the loop ends. The other way round, an arrival that finished
        // between the two steps would be missed.
        busy = !fleet.st->_arrivals_busy.empty();
      }
      // One time serves the whole scan, so a hand-off is timed to the polling step of roughly 1 ms
      // and not to its exact moment.
      const double at = std::chrono::duration<double>(Steady::now() - start).count();
      for (int i = 0; i < n; ++i) {
        const LivePtr live = fleet.st->get(fleet.members[static_cast<std::size_t>(i)]->key);
        if (!done[static_cast<std::size_t>(i)] && live && live->relay_to) done[static_cast<std::size_t>(i)] = at;
      }
      if (!busy || Steady::now() > give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Set afresh in each pass and not added up, so the counters describe the last pass.
    handed_off = 0;
    slowest = 0;
    for (const auto& d : done) {
      if (!d) continue;
      ++handed_off;
      slowest = std::max(slowest, *d);
    }
  }
  state.counters["badges"] = n;
  state.counters["handed_off"] = handed_off;
  state.counters["slowest_s"] = slowest;
  // Needs both conditions: with 39 of 40 handed off the result is 0, however fast those 39 were.
  state.counters["all_within_budget"] = handed_off == n && slowest <= ARRIVAL_BUDGET_SEC ? 1 : 0;
}
// One pass per fleet, because a second would find the badges already relayed and start no
// arrivals. The sizes run up to 40 to show what happens when arrivals have to wait for a thread.
BENCHMARK(BM_SimultaneousArrivals)
    ->Arg(1)->Arg(8)->Arg(16)->Arg(24)->Arg(32)->Arg(40)
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
