// Badge link command carriage beside the bare work it is made of, in the same run:
// - one signed command (a deny entry, not critical) delivered over a live session
//   (the real plug-in, a software badge behind a direct path, console and route list as fakes with no latency)
//   against the plug-in's run_command plus one command_result_to_qdm timed alone
//   (apart, and in turns on one session);
// - _tunnel_for with a route list at most 0.25 s old, over a real management client
//   on a virtual bridge (its clock fake, so the cached list stays fresh): requests
//   that reach the bridge counted per call (route lists: none; with the relay key
//   handed off: one 0x52), against one map look-up under the module lock;
// - usb_tick with 20 USB badges and none due (all with sessions, or all tried a
//   moment ago) against 20 bare map look-ups under one mutex; threads started counted;
// - run_ext_apdu on one live session from 1 and 4 threads, the fake exchange
//   counting any overlap of two calls; throughput of each (with a fake exchange of
//   no work, and of 20 us of work).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_carriage_fake.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/durer_session.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "badgelink/peers/soft_badge.h"
#include "core/clock_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "tests/fixtures/badge_link_org.h"

namespace {

using namespace talvenor;
using namespace talvenor::badge::badgelink_sessions;
namespace bt = talvenor::badge::badgelink_transport;
namespace bl = talvenor::badgelink;
using Steady = std::chrono::steady_clock;

const Bytes MAC = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};

// The badge's frame entry behind a tunnel path.
class LinkPath final : public bt::TunnelPath {
 public:
  // The link is the soft badge's entry point, so a call on this path goes straight to the badge
  // without a bridge or a wait.
  explicit LinkPath(bl::durer_plugin::BadgeTransport link) : link_(std::move(link)) {}
  // The timeout is ignored because the link answers within the call. Other operations get an OK
  // status with an empty body, and so does a frame to which the badge gives no answer.
  bt::SubAnswer sub_call(int op, const Bytes& payload, double) override {
    if (op != bt::TUNNEL_OP_BADGELINK) return {bt::ST_OK, {}};
    return {bt::ST_OK, link_(payload).value_or(Bytes{})};
  }
  std::string label() const override { return "bridge"; }

 private:
  bl::durer_plugin::BadgeTransport link_;
};

// The address is in the same byte order as MAC, and the slot matches the one in the live session
// that Delivery stores.
devices::RouteInfo route_on_slot_2() {
  devices::RouteInfo r;
  r.slot_id = 2;
  r.mac = std::string(MAC.begin(), MAC.end());
  r.connected = true;
  return r;
}

// ---------------------------------------------------------------- delivery

constexpr int DELIVERIES = 400;

// Sets up one claimed badge with an open session and a stock of signed commands. The three
// delivery benchmarks each build their own, so command counters and result counts start afresh.
struct Delivery {
  Delivery() {
    badge = std::make_unique<bl::soft_badge::SoftBadge>(
        store, MAC, bl::soft_badge::SoftBadgeOptions{.clock = [] { return std::int64_t{2000}; }});
    org.claim(*badge, talvenor::testing::ORG_NOW);
    w.machine = org.pc("desk-pc", [] { return talvenor::testing::ORG_NOW; });
    link = org.link(*badge);
    routes = {route_on_slot_2()};

    // Starts from the World's fakes and replaces only what this measurement needs to be real or
    // instant.
    CarriageDeps d = w.deps();
    d.agent = AgentOps{};  // the real plug-in's operations
    // Reporting the badge as absent from USB, with no USB transport either, leaves the bridge path
    // as the only way to deliver.
    d.on_usb = [](const MacArg&) { return false; };
    d.usb_transport_for = [](const MacArg&, double) { return TunnelPtr(); };
    d.routes = [this](const ClientPtr&, double, double) { return routes; };
    // A new tunnel is made for each request, so the cost of building it is part of a delivery,
    // while the bare runs reuse one tunnel.
    d.bridge_tunnel = [this](const ClientPtr&, const devices::RouteInfo&, double) {
      return std::make_shared<bt::BadgeTunnel>(std::make_unique<LinkPath>(link));
    };
    d.command_result_to_qdm = [this](const std::string&, const std::optional<Bytes>& reply,
                                     std::optional<std::int64_t>) {
      if (reply) ++results;
    };
    // Kept before the dependencies are moved into the Carriage, so the bare runs report results
    // through the same callback and the same counter.
    result_to_qdm = d.command_result_to_qdm;
    c = std::make_unique<Carriage>(w.st, std::move(d), &w.clock, &w.sleeper);

    direct = std::make_shared<bt::BadgeTunnel>(std::make_unique<LinkPath>(link));
    Plugin p;
    p.machine = w.machine;
    AgentSession sess = w.st._open(p, *direct, MAC);
    // The session pointer is taken out before sess is moved into the live session. Both then refer
    // to one object, so bare runs and deliveries advance the same session state.
    session = std::get<std::shared_ptr<bl::durer_session::DurerSession>>(sess);
    live = std::make_shared<LiveSession>(std::move(sess), nullptr, Bytes{'b', '1'}, std::string("B1"),
                                         std::int64_t{2}, bt::mac_key(MAC), w.st.mono());
    w.st._put(MAC, live);
    const Bytes owner = session->peer_cred->subject();
    // All commands are signed here, outside the timed loops, with counters rising from 1 to 400.
    // Each benchmark uses them in order and each one once, because a signed command carries its
    // own counter.
    for (int i = 0; i < DELIVERIES; ++i) {
      commands.push_back(
          org.command(owner, ++counter, bl::messages::MGMT_DENY_DURER,
                      bl::command::deny_body(Bytes(8, 3), talvenor::testing::ORG_NOW + 60))
              .encode());
    }
  }

  fake::World w;
  std::shared_ptr<bl::InMemoryKeyStore> store = std::make_shared<bl::InMemoryKeyStore>();
  talvenor::testing::BadgeLinkOrg org;
  std::unique_ptr<bl::soft_badge::SoftBadge> badge;
  bl::durer_plugin::BadgeTransport link;
  std::vector<devices::RouteInfo> routes;
  std::function<void(const std::string&, const std::optional<Bytes>&, std::optional<std::int64_t>)> result_to_qdm;
  std::unique_ptr<Carriage> c;
  TunnelPtr direct;
  std::shared_ptr<bl::durer_session::DurerSession> session;
  LivePtr live;
  std::vector<Bytes> commands;
  std::uint64_t counter = 0;
  int results = 0;
};

void BM_DeliverCommandOverLiveSession(benchmark::State& state) {
  Delivery f;
  std::size_t i = 0;
  for (auto _ : state) {
    // The index has no bounds check. It stays within the 400 prepared commands because the
    // registration fixes the number of passes.
    if (!f.c->deliver_command(f.w.machine, MAC, "cmd", f.commands[i++])) {
      state.SkipWithError("the command was not carried");
      break;
    }
  }
  // A delivery that fell back to opening a new session would replace this object, and the time
  // would then include a handshake.
  if (f.w.st.get(MAC) != f.live) state.SkipWithError("the live session was dropped");
  state.counters["results_reported"] = f.results;
}
BENCHMARK(BM_DeliverCommandOverLiveSession)->Iterations(DELIVERIES)->Unit(benchmark::kMicrosecond);

void BM_RunCommandPlusResultAlone(benchmark::State& state) {
  Delivery f;
  // The bare runs send their frames over the ready-made tunnel, which leads to the same badge
  // entry as the delivery path.
  const auto frames = bt::as_transport(*f.direct);
  std::size_t i = 0;
  for (auto _ : state) {
    // Does by hand the two steps a delivery contains, running the command and reporting its reply.
    // Finding the path and the session is left out, and that is the difference being measured.
    const auto [receipt, reply] = f.w.machine->run_command(*f.session, frames, f.commands[i++]);
    f.result_to_qdm("cmd", reply, std::nullopt);
  }
  state.counters["results_reported"] = f.results;
}
BENCHMARK(BM_RunCommandPlusResultAlone)->Iterations(DELIVERIES)->Unit(benchmark::kMicrosecond);

// The two above in turns on one session, so that a change of the machine's load
// between them does not show as a ratio.
void BM_DeliveryAgainstRunCommandInTurns(benchmark::State& state) {
  Delivery f;
  const auto frames = bt::as_transport(*f.direct);
  Steady::duration carried{}, bare{};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto a = Steady::now();
    // Each pass uses two commands, the first for the delivery and the second for the bare run.
    // Counters 1, 3, 5 are therefore delivered and 2, 4, 6 run bare, still in rising order on one
    // session.
    const bool ok = f.c->deliver_command(f.w.machine, MAC, "cmd", f.commands[i++]);
    const auto b = Steady::now();
    const auto [receipt, reply] = f.w.machine->run_command(*f.session, frames, f.commands[i++]);
    f.result_to_qdm("cmd", reply, std::nullopt);
    const auto c = Steady::now();
    carried += b - a;
    bare += c - b;
    if (!ok) {
      state.SkipWithError("the command was not carried");
      break;
    }
  }
  const double n = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["delivery_us"] = std::chrono::duration<double, std::micro>(carried).count() / n;
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  // A ratio of 1.1 means that the carriage adds a tenth to the bare work. A bare time of zero
  // gives 0.
  state.counters["x_bare"] = bare.count() ? std::chrono::duration<double>(carried) / std::chrono::duration<double>(bare) : 0.0;
  state.counters["results_reported"] = f.results;
}
// Half as many passes, since each takes two commands: 200 passes use up all 400.
BENCHMARK(BM_DeliveryAgainstRunCommandInTurns)->Iterations(DELIVERIES / 2)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- _tunnel_for, cached route

// Counts the requests that reach the bridge, by operation.
struct Requests {
  // Atomic because the client's own puller can send while the benchmark thread reads the counts.
  std::atomic<std::int64_t> total{0}, route_lists{0}, relay_info{0};
  void wrote(std::span<const std::uint8_t> data) {
    const auto f = devices::decode(data);
    // Only the frame that opens a request is counted, so a request sent in several reports counts
    // once.
    if (!f || f->ins != devices::INS_V2_REQ_INIT) return;
    if (f->op >= devices::OP_ADV_INFO && f->op <= devices::OP_ADV_PAYLOAD) return;  // the client's own puller
    ++total;
    if (f->op == devices::OP_ROUTE_LIST) ++route_lists;
    if (f->op == devices::OP_RELAY_BRIDGE_INFO) ++relay_info;
  }
};

// Counts on the way out only, since a request is known from its first written report. It holds a
// reference to the counters, which must outlive it.
class CountingConnection final : public platform::hid::ReportConnection {
 public:
  CountingConnection(std::unique_ptr<platform::hid::ReportConnection> inner, Requests& requests)
      : inner_(std::move(inner)), requests_(requests) {}
  void write_report(std::span<const std::uint8_t> data, platform::hid::Deadline deadline = std::nullopt,
                    std::stop_token cancel = {}) override {
    requests_.wrote(data);
    inner_->write_report(data, deadline, std::move(cancel));
  }
  std::vector<std::uint8_t> read_report(platform::hid::Deadline deadline = std::nullopt,
                                        std::stop_token cancel = {}) override {
    return inner_->read_report(deadline, std::move(cancel));
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<platform::hid::ReportConnection> inner_;
  Requests& requests_;
};

const Bytes SESSION_ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

struct CachedRoute {
  // Prepares a session whose route is already cached. The flag decides whether the live session
  // also records its relay key as handed over to this bridge.
  explicit CachedRoute(bool relay_key) {
    badge = std::make_shared<devices::VirtualBadge>(
        devices::VirtualBadgeFields{.mac = std::string(MAC.begin(), MAC.end()), .latency_ms = 0});
    bridge->attach_badge(badge, 1);
    const Bytes identity = bl::crypto::public_bytes(bl::crypto::generate_p256());
    devices::VirtualRelayHandler h;
    // Reports a ready relay key. Field 4 holds the first 8 of the 10 session id bytes, cut from
    // the same constant that the pairing result gets below, so the record and the live session
    // agree.
    h.info = [identity]() -> std::optional<std::string> {
      const Bytes rec = bl::wire::encode_tlv({{1, identity},
                                              {2, Bytes{static_cast<std::uint8_t>(bt::RELAY_READY)}},
                                              {4, Bytes(SESSION_ID.begin(), SESSION_ID.begin() + 8)}});
      return std::string(rec.begin(), rec.end());
    };
    bridge->set_relay_handler(h);
    auto queue = std::make_shared<devices::VirtualReplyQueue>();
    // The client runs on the World's clock. Nothing in the timed loop advances it, so the cached
    // route list does not age, however long the benchmark runs.
    client = std::make_shared<devices::MgmtHidClient>(
        std::make_unique<CountingConnection>(std::make_unique<devices::VirtualTransport>(bridge, queue, "write"),
                                             requests),
        std::make_unique<CountingConnection>(std::make_unique<devices::VirtualTransport>(bridge, queue, "read"),
                                             requests),
        static_cast<std::int64_t>(devices::OUT_REPORT_SIZE), "bench-mgmt-reader",
        devices::MgmtHidClientOptions{.clock = &w.clock, .sleeper = &w.sleeper});
    // This forced read fills the client's cache, and the loop then relies on it.
    const devices::RouteList list = client->cached_routes({.force = true, .timeout = 2.0});
    // The result points into the list, so the list must stay in scope while the route's slot and
    // address are read below.
    const devices::RouteInfo* r = list ? bt::find_route(list.get(), MacArg(MAC)) : nullptr;
    if (!r) throw std::runtime_error("the badge is not on the route list");
    auto pairing = std::make_shared<bl::durer_pairing::PairingResult>();
    pairing->session_id = SESSION_ID;
    // Slot and address come from the route that was found, so the live session matches the cached
    // list. The last argument names the same bridge when the relay key counts as handed over and
    // is empty otherwise.
    live = std::make_shared<LiveSession>(AgentSession(pairing), client, Bytes{'b', '1'}, std::string("B1"),
                                         std::optional<std::int64_t>(r->slot_id), bt::bytes_of(r->mac), w.st.mono(),
                                         relay_key ? std::optional<std::string>("B1") : std::nullopt);
    w.st._put(MAC, live);

    CarriageDeps d = w.deps();
    d.routes = nullptr;  // the real ones over the client's cache
    d.relay_info = nullptr;
    d.bridge_tunnel = nullptr;
    d.usb_transport_for = nullptr;  // no USB monitor here: none
    d.on_usb = nullptr;
    c = std::make_unique<Carriage>(w.st, std::move(d), &w.clock, &w.sleeper);
  }
  // The Carriage is dropped before the client it works over, and the bridge is stopped after both.
  ~CachedRoute() {
    c.reset();
    client.reset();
    bridge->stop();
  }

  fake::World w;
  // Declared before the client, whose two connections refer to it.
  Requests requests;
  std::shared_ptr<devices::VirtualBridge> bridge = std::make_shared<devices::VirtualBridge>();
  std::shared_ptr<devices::VirtualBadge> badge;
  ClientPtr client;
  LivePtr live;
  std::unique_ptr<Carriage> c;
};

void BM_TunnelForCachedRoute(benchmark::State& state) {
  CachedRoute f(state.range(0) != 0);
  // Proves that a path exists and takes any first-call work out of the loop. A missing path ends
  // the run, since timing a failure would look fast.
  if (!f.c->_tunnel_for(f.live, MAC, f.client, 8.0)) {
    state.SkipWithError("no path");
    return;
  }
  // Setup has already sent requests, among them the forced route read. The counters below use only
  // the increase from here on.
  const std::int64_t total = f.requests.total, lists = f.requests.route_lists, infos = f.requests.relay_info;
  for (auto _ : state) benchmark::DoNotOptimize(f.c->_tunnel_for(f.live, MAC, f.client, 8.0));
  // If the session had been judged stale and dropped, the loop would have timed a different path.
  if (f.w.st.get(MAC) != f.live) state.SkipWithError("the live session was dropped");
  const double n = static_cast<double>(state.iterations());
  state.counters["bridge_requests_per_call"] = static_cast<double>(f.requests.total - total) / n;
  state.counters["route_list_requests_per_call"] = static_cast<double>(f.requests.route_lists - lists) / n;
  state.counters["relay_info_requests_per_call"] = static_cast<double>(f.requests.relay_info - infos) / n;
}
BENCHMARK(BM_TunnelForCachedRoute)->ArgName("relay_key")->Arg(0)->Arg(1)->UseRealTime();

// The baseline for one step of the call above: the module's own lock and one search in its live
// map, with the key prepared beforehand.
void BM_MapLookupUnderModuleLock(benchmark::State& state) {
  fake::World w;
  const Bytes key = bt::mac_key(MAC);
  w.st._put(MAC, w.relayed());
  for (auto _ : state) {
    std::lock_guard g(w.st._lock);
    benchmark::DoNotOptimize(w.st._live.find(key));
  }
}
BENCHMARK(BM_MapLookupUnderModuleLock);

// ---------------------------------------------------------------- usb_tick

constexpr int USB_BADGES = 20;

// The last byte runs from 1 to 20, which gives each badge its own address.
Bytes usb_mac(int i) { return {0x02, 0x44, 0x55, 0x66, 0x00, static_cast<std::uint8_t>(i + 1)}; }

// Prepares one of the two states in which no badge is due: all have a live USB session, or all
// were tried just now without success.
struct UsbFleet {
  explicit UsbFleet(bool sessions) {
    for (int i = 0; i < USB_BADGES; ++i) addresses.push_back(usb_mac(i));
    CarriageDeps d = w.deps();
    d.usb_badges = [this] { return addresses; };
    c = std::make_unique<Carriage>(w.st, std::move(d), &w.clock, &w.sleeper);
    if (sessions) {
      for (const Bytes& a : addresses)
        w.st._put(a, std::make_shared<LiveSession>(AgentSession{}, nullptr, Bytes{}, std::nullopt, std::nullopt, a,
                                                   w.st.mono(), std::nullopt, true));
      return;
    }
    // One tick tries each badge (no USB path answers here); from then on none is due.
    c->usb_tick();
    // Attempts run on other threads, so the setup waits for both conditions. An empty busy set
    // alone would not show that all 20 were tried, and 20 entries alone would not show that the
    // attempts had ended. The wait on the spawner below then lets the last threads finish, so none
    // is counted as started by the loop.
    for (;;) {
      {
        std::lock_guard g(w.st._lock);
        if (w.st._usb_busy.empty() && w.st._usb_tried.size() == addresses.size()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (w.st._spawner.running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fake::World w;
  std::vector<Bytes> addresses;
  std::unique_ptr<Carriage> c;
};

void BM_UsbTickNoneDue(benchmark::State& state) {
  UsbFleet f(state.range(0) != 0);
  // Copied before the loop, so that a badge tried again during it can be told from the attempts
  // made in the setup.
  std::map<Bytes, double> stamps;
  {
    std::lock_guard g(f.w.st._lock);
    stamps = f.w.st._usb_tried;
  }
  for (auto _ : state) f.c->usb_tick();
  std::size_t started = 0;
  {
    std::lock_guard g(f.w.st._lock);
    // Changed stamps add one, however many badges were tried, so the total tells "none" from
    // "some" and is not an exact number of threads.
    started = f.w.st._usb_busy.size() + (f.w.st._usb_tried != stamps ? 1 : 0);
  }
  state.counters["threads_started"] = static_cast<double>(started + f.w.st._spawner.running());
}
BENCHMARK(BM_UsbTickNoneDue)->ArgName("all_with_sessions")->Arg(1)->Arg(0);

void BM_Bare20MapLookupsUnderOneMutex(benchmark::State& state) {
  // Uses the same 20 sessions as the tick, but copies the map and prepares the keys first, so the
  // loop holds only one uncontended lock and 20 searches.
  UsbFleet f(true);
  std::map<Bytes, LivePtr> live;
  {
    std::lock_guard g(f.w.st._lock);
    live = f.w.st._live;
  }
  std::vector<Bytes> keys;
  for (const Bytes& a : f.addresses) keys.push_back(bt::mac_key(a));
  std::mutex mu;
  for (auto _ : state) {
    std::lock_guard g(mu);
    for (const Bytes& k : keys) benchmark::DoNotOptimize(live.find(k));
  }
}
BENCHMARK(BM_Bare20MapLookupsUnderOneMutex);

// ---------------------------------------------------------------- run_ext_apdu from several threads

struct ExtApdu {
  explicit ExtApdu(std::int64_t work_us) : work(std::chrono::microseconds(work_us)) {
    w.route_on(2);
    CarriageDeps d = w.deps();
    d.routes = [this](const ClientPtr&, double, double) { return w.routes; };
    d.bridge_tunnel = [this](const ClientPtr&, const devices::RouteInfo&, double) { return path; };
    d.usb_transport_for = [](const MacArg&, double) { return TunnelPtr(); };
    // The fake exchange notes when two calls are inside it at once, spends the requested time and
    // answers with the APDU reversed.
    d.agent.ext_apdu = [this](const PluginPtr&, const AgentSession&, const FrameFn&, const Bytes& apdu) {
      // fetch_add returns the number of calls already inside. The first caller sees 0; a second
      // one entering before the first has left sees 1 and is counted as an overlap.
      if (inside.fetch_add(1) != 0) ++overlaps;
      if (work.count() > 0) {
        const auto until = Steady::now() + work;
        // Spins instead of sleeping, because a sleep of 20 us can last much longer and would
        // distort the throughput.
        while (Steady::now() < until) {
        }
      }
      inside.fetch_sub(1);
      ++calls;
      return Bytes(apdu.rbegin(), apdu.rend());
    };
    c = std::make_unique<Carriage>(w.st, std::move(d), &w.clock, &w.sleeper);
    live = w.relayed();
    w.st._put(MAC, live);
  }
  fake::World w;
  Steady::duration work;
  // Built from the World, so it has to stay declared after it.
  TunnelPtr path = w.tunnel("bridge");
  std::unique_ptr<Carriage> c;
  LivePtr live;
  std::atomic<int> inside{0};
  std::atomic<std::int64_t> overlaps{0};
  std::atomic<std::int64_t> calls{0};
};

// Shared by the benchmark's threads. Thread 0 creates it before the loop and deletes it after; the
// others use it only inside the loop, which the library starts and ends for all threads together.
ExtApdu* g_ext = nullptr;
const Bytes APDU = {0x80, 0x10, 0x00, 0x00, 0x02, 0xAB, 0xCD};

void BM_RunExtApduOneSession(benchmark::State& state) {
  if (state.thread_index() == 0) g_ext = new ExtApdu(state.range(0));
  // Local to each thread, so counting failures adds no contention to the measured calls.
  std::int64_t failed = 0;
  for (auto _ : state) {
    if (!g_ext->c->run_ext_apdu(g_ext->w.machine, g_ext->live, MAC, APDU)) ++failed;
  }
  // Each thread reports its own passes and the library adds them up, which gives the throughput of
  // all threads together.
  state.SetItemsProcessed(state.iterations());
  // Averaged over the threads: 8 failures in one of four threads show as 2.
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    // Set by thread 0 alone, so the library's summing over threads does not multiply it.
    state.counters["overlaps"] = static_cast<double>(g_ext->overlaps.load());
    delete g_ext;
    g_ext = nullptr;
  }
}
// With 20 us of work per call, calls that run strictly one at a time cannot exceed 50000 per
// second, whether one thread or four are calling. Wall time is used because waiting for the
// session must count.
BENCHMARK(BM_RunExtApduOneSession)->ArgName("work_us")->Arg(0)->Arg(20)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
