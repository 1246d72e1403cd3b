#include "durer_v2/pipe/named_pipe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "core/threads.h"
#include "devices/pipe/named_pipe.h"
#include "durer_v2/host/device_services_fake.h"
#include "tests/fixtures/connect_as.h"
#include "tests/fixtures/pipe_churn.h"
#include "tests/fixtures/pipe_shares.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

using devices::DeviceType;
using Json = nlohmann::ordered_json;
namespace pipe = platform::pipe;

devices::DevicePtr full_device() {
  devices::TalvenorDevice d;
  d.serial = "B1";
  d.device_type = DeviceType::BADGE_VIA_BRIDGE;
  d.fw_version = "2.1.0";
  d.hw_version = "3";
  d.hw_version_int = 3;
  d.battery_voltage_mv = 3900;
  d.battery_level = 80;
  d.battery_level_full = false;
  d.pin_set = true;
  d.fingerprint_templates = 2;
  d.reader_name = "Reader 0";
  d.bridge_serial = "BR1";
  d.device_path = "/dev/hidraw1";
  d.ctap_device_path = "/dev/hidraw2";
  d.ccid_device_path = "usb:1-2";
  return std::make_shared<const devices::TalvenorDevice>(d);
}

TEST(NamedPipeReaders, SeventeenKeysInOrderWithNullBatteriesAndUnknownVersions) {
  const Json readers =
      NamedPipeService::_build_readers({full_device(), make_device("BR1", DeviceType::BRIDGE, "", "")});
  ASSERT_EQ(readers.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : readers[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "fw_version", "hw_version", "hw_version_integer", "pin_set",
                                            "fingerprint_templates", "battery_voltage_mv", "battery_level",
                                            "battery_level_full", "reader_name", "interface_type", "connection_type",
                                            "device_path", "ctap_device_path", "ccid_device_path", "detection_method",
                                            "detection_status"}));
  EXPECT_EQ(readers[0]["connection_type"], "bridge");
  EXPECT_EQ(readers[0]["interface_type"], "BADGE_VIA_BRIDGE");
  EXPECT_EQ(readers[0]["detection_status"], "complete");
  EXPECT_EQ(readers[0]["battery_level_full"], false);
  const Json& bridge = readers[1];
  EXPECT_EQ(bridge["interface_type"], "BRIDGE");
  EXPECT_EQ(bridge["connection_type"], "usb");
  EXPECT_EQ(bridge["fw_version"], "unknown");
  EXPECT_EQ(bridge["hw_version"], "unknown");
  EXPECT_EQ(bridge["detection_status"], "basic_only");
  EXPECT_EQ(bridge["detection_method"], "unified_monitor");
  EXPECT_TRUE(bridge["battery_voltage_mv"].is_null());
  EXPECT_TRUE(bridge["battery_level"].is_null());
  EXPECT_TRUE(bridge["battery_level_full"].is_null());
  EXPECT_EQ(bridge["reader_name"], "");
  EXPECT_TRUE(NamedPipeService::_build_readers({}).is_array());
  EXPECT_TRUE(NamedPipeService::_build_readers({}).empty());
}

TEST(NamedPipeReaders, RecordsOfEveryFieldValueRenderWithoutThrowing) {
  struct Case {
    std::string name;
    std::function<void(devices::TalvenorDevice&)> change;
    std::string in_body;
  };
  const Case cases[] = {
      {"empty serial", [](auto& d) { d.serial = ""; }, "\"device_id\": \"\""},
      {"64-bit batteries",
       [](auto& d) {
         d.battery_voltage_mv = std::numeric_limits<std::int64_t>::max();
         d.battery_level = std::numeric_limits<std::int64_t>::min();
       },
       "9223372036854775807"},
      {"non-UTF-8 path", [](auto& d) { d.device_path = std::string("/dev/\xff\xfehid"); }, "\\ufffd"},
      {"empty bridge serial", [](auto& d) { d.bridge_serial = ""; }, "\"connection_type\": \"usb\""},
  };
  for (const auto& c : cases) {
    devices::TalvenorDevice d = *full_device();
    c.change(d);
    const Json readers = NamedPipeService::_build_readers({std::make_shared<const devices::TalvenorDevice>(d)});
    std::string body;
    ASSERT_NO_THROW(body = devices::named_pipe::render_body(Json{{"readers", readers}})) << c.name;
    EXPECT_NE(body.find(c.in_body), std::string::npos) << c.name << "\n" << body;
  }
}

// A blob that fills a socket in a few dozen messages while each send's buffer
// stays within the kernel's small allocations: a larger message needs a
// high-order one, which a loaded machine may refuse (ENOBUFS), and that
// failed write drops the client as any other does.
constexpr std::size_t kSmallBlob = 80'000;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

// Client writer threads alive in this process.
std::size_t writer_threads() {
  const auto threads = core::registered_threads();
  return static_cast<std::size_t>(
      std::count_if(threads.begin(), threads.end(), [](const core::ThreadInfo& t) { return t.name == "named_pipe_client"; }));
}

// Bytes waiting in a client's receive queue.
int queued_bytes(pipe::Connection& c) {
  int n = -1;
  return ::ioctl(c.fd(), SIOCINQ, &n) == 0 ? n : -1;
}

// One frame read off a client connection, as JSON.
std::optional<Json> read_frame(pipe::Connection& c, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::vector<std::uint8_t> buf;
  const auto r = c.read(timeout, buf);
  if (r.status != pipe::Connection::ReadStatus::Message) return std::nullopt;
  const std::string frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
  const auto start = frame.find("MESSAGE_START");
  const auto end = frame.rfind("MESSAGE_END");
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  const std::string body = frame.substr(start + 13, end - start - 13);
  if (frame.substr(0, 12) != "MESSAGE_LEN=" || std::stoul(frame.substr(12)) != body.size()) return std::nullopt;
  return Json::parse(body);
}

class NamedPipeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  void build() {
    host.present({make_device("BR1", DeviceType::BRIDGE, "1.4.15", "/dev/hidraw3"),
                  make_device("B1", DeviceType::BADGE, "", "")});
    NamedPipeService::Options o;
    o.clock = use_clock ? use_clock : &clock;
    o.pipe_path = dir.path() / "talvenor_durer_reader_event_pipe";
    o.has_session = [](uid_t) { return true; };
    o.machine_info = [this] {
      // A test may hold the greeting of the next client here.
      std::unique_lock l(hold_mu);
      if (hold_next) {
        hold_next = false;
        held = true;
        hold_cv.notify_all();
        hold_cv.wait(l, [&] { return !held; });
      }
      return Json{{"machine_id", "m-1"}};
    };
    o.write_timeout = write_timeout;
    if (tune) tune(o);
    service = std::make_shared<NamedPipeService>(o);
    path = o.pipe_path;
  }
  void release_greeting() {
    std::lock_guard l(hold_mu);
    held = false;
    hold_cv.notify_all();
  }
  void TearDown() override {
    service->stop();
    host.bus->shutdown(true);
  }
  std::unique_ptr<pipe::Connection> client() {
    return pipe::connect(path, std::chrono::seconds(5), devices::named_pipe::MESSAGE_LIMIT_BYTES);
  }

  core::logging::ScopedCapture cap{NAMED_PIPE_LOGGER};
  std::chrono::milliseconds write_timeout = PIPE_WRITE_TIMEOUT;
  std::function<void(NamedPipeService::Options&)> tune;  // set before build()
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool hold_next = false;  // under hold_mu
  bool held = false;       // under hold_mu
  talvenor::testing::TempDir dir;
  core::FakeClock clock;
  const core::Clock* use_clock = nullptr;  // set before build(): the service's clock instead of `clock`
  DeviceHostFake host;
  std::shared_ptr<NamedPipeService> service;
  std::filesystem::path path;
};

TEST_F(NamedPipeServiceTest, FirstClientGetsHelloThenTheBuiltStateWhichLaterClientsShare) {
  EXPECT_EQ(service->is_healthy(), false);
  service->start(host.context());
  EXPECT_EQ(service->is_healthy(), true);
  auto a = client();
  auto hello = read_frame(*a);
  ASSERT_TRUE(hello);
  std::vector<std::string> keys;
  for (auto& [k, v] : hello->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"message_type", "message", "protocol_version", "timestamp", "version",
                                            "machine_info"}));
  EXPECT_EQ((*hello)["protocol_version"], 2);
  EXPECT_EQ((*hello)["message"], "Hello from Talvenor Durer v2");
  EXPECT_EQ((*hello)["version"], "2.0.1000");
  EXPECT_EQ((*hello)["machine_info"]["machine_id"], "m-1");
  auto state = read_frame(*a);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["message_type"], "READERS_CHANGED");
  EXPECT_FALSE(state->contains("last_event"));
  EXPECT_EQ((*state)["device_count"], 2);
  EXPECT_EQ((*state)["readers"][0]["interface_type"], "BRIDGE");

  // A device event: broadcast with last_event, and the next client gets that cached message.
  service->_on_device_change({{"device_id", "B1"}, {"change", "DeviceConnected"}});
  auto changed = read_frame(*a);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["last_event"], (Json{{"device_id", "B1"}, {"change", "DeviceConnected"}}));
  auto b = client();
  ASSERT_TRUE(read_frame(*b));  // HELLO
  auto cached = read_frame(*b);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *changed);
}

// A big update (slow to render) and a small one at once, as the event bus runs
// its handlers: the small one starts once the big one's state is stored. The
// state stored last is the one the connected client got last, and so the one
// a new client is given.
TEST_F(NamedPipeServiceTest, UpdatesAtOnceLeaveConnectedAndNewClientsWithOneState) {
  service->start(host.context());
  auto a = client();
  ASSERT_TRUE(read_frame(*a));  // HELLO
  ASSERT_TRUE(read_frame(*a));  // the state
  std::string note;
  for (int i = 0; i < 100'000; ++i) note += "\u00e9";  // six bytes each once escaped
  const Json big = {{"device_id", "B1"}, {"change", "DeviceConnected"}, {"note", note}};
  const Json small = {{"device_id", "B1"}, {"change", "DeviceDisconnected"}};
  std::thread first([&] { service->_on_device_change(big); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto stored = service->last_state();
    if (stored && stored->contains("last_event") && (*stored)["last_event"] == big) break;
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::yield();
  }
  service->_on_device_change(small);
  first.join();
  std::optional<Json> last;
  while (auto m = read_frame(*a, std::chrono::milliseconds(300))) last = std::move(m);
  const auto stored = service->last_state();
  ASSERT_TRUE(last);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*last)["last_event"]["change"], (*stored)["last_event"]["change"])
      << "the connected client keeps another state";
  auto b = client();
  ASSERT_TRUE(read_frame(*b));  // HELLO
  const auto given = read_frame(*b);
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)["last_event"]["change"], (*last)["last_event"]["change"]) << "a new client is given another state";
}

TEST_F(NamedPipeServiceTest, BusEventsAreBroadcastOncePerEventAcrossRestarts) {
  service->start(host.context());
  for (int i = 0; i < 3; ++i) {
    service->stop();
    service->start(host.context());
  }
  auto a = client();
  ASSERT_TRUE(read_frame(*a));
  ASSERT_TRUE(read_frame(*a));
  host.bus->publish(std::make_shared<const devices::DeviceDisconnected>("B1", DeviceType::BADGE));
  auto changed = read_frame(*a);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["last_event"], (Json{{"device_id", "B1"}, {"change", "DeviceDisconnected"}}));
  EXPECT_FALSE(read_frame(*a, std::chrono::milliseconds(300))) << "a second frame for one event";
  EXPECT_EQ(host.bus->handler_count(typeid(devices::DeviceDisconnected)), 1u);
}

TEST_F(NamedPipeServiceTest, KilledClientIsDroppedAtTheNextKeepaliveAndStopSaysByeToTheRest) {
  service->start(host.context());
  auto a = client();
  auto b = client();
  auto c = client();
  for (auto* x : {a.get(), b.get(), c.get()}) {
    ASSERT_TRUE(read_frame(*x));
    ASSERT_TRUE(read_frame(*x));
  }
  for (int i = 0; i < 500 && service->client_count() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  c->disconnect();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(KEEPALIVE_INTERVAL));
  auto keepalive = read_frame(*a);
  ASSERT_TRUE(keepalive);
  EXPECT_EQ((*keepalive)["message_type"], "KEEPALIVE");
  ASSERT_TRUE(wait_for_event(cap, "dead_pipes_removed"));
  EXPECT_EQ(field(events_named(cap, "dead_pipes_removed")[0], "count"), 1);
  ASSERT_TRUE(read_frame(*b));  // its keepalive
  service->stop();
  for (auto* x : {a.get(), b.get()}) {
    auto bye = read_frame(*x);
    ASSERT_TRUE(bye);
    EXPECT_EQ(*bye, (Json{{"message_type", "STOPPING"}, {"message", "Bye"}, {"timestamp", (*bye)["timestamp"]}}));
  }
  EXPECT_EQ(service->is_healthy(), false);
  EXPECT_THROW(pipe::connect_once(path), pipe::PipeError);  // refused at connect after stop
}

// A keepalive tick with no client reads no time and sends nothing; with a
// client connected it sends the KEEPALIVE stamped with the clock's time.
TEST_F(NamedPipeServiceTest, KeepaliveTickWithoutAClientReadsNoTime) {
  struct CountingClock final : core::Clock {
    explicit CountingClock(const core::Clock& c) : inner(c) {}
    WallTime now() const override {
      ++reads;
      return inner.now();
    }
    MonoTime monotonic() const override { return inner.monotonic(); }
    bool add_listener(core::ClockListener* l) const override { return inner.add_listener(l); }
    void remove_listener(core::ClockListener* l) const override { inner.remove_listener(l); }
    const core::Clock& inner;
    mutable std::atomic<int> reads{0};
  } counting(clock);
  use_clock = &counting;
  build();
  service->_keepalive_once();
  EXPECT_EQ(counting.reads.load(), 0);
  service->start(host.context());
  auto a = client();
  ASSERT_TRUE(read_frame(*a));
  ASSERT_TRUE(read_frame(*a));
  for (int i = 0; i < 500 && service->client_count() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  service->_keepalive_once();
  auto keepalive = read_frame(*a);
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(*keepalive, (Json{{"message_type", "KEEPALIVE"}, {"timestamp", static_cast<std::int64_t>(clock.time())}}));
  service->stop();
  use_clock = nullptr;
  build();  // TearDown's service: not the one whose clock goes with this test
}

TEST_F(NamedPipeServiceTest, NameHeldByALiveListenerIsSaidOnceAndTriedAgain) {
  auto squatter =
      pipe::Listener::bind(path, pipe::parse_sddl(devices::named_pipe::PIPE_SDDL), [](uid_t) { return true; });
  service->start(host.context());
  ASSERT_TRUE(wait_for_event(cap, "pipe_name_held"));
  ASSERT_TRUE(clock.wait_for_waiters(2));  // the retry pause and the keepalive wait
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.wait_for_waiters(2));  // the second try's pause
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(clock.wait_for_waiters(2));
  EXPECT_EQ(events_named(cap, "pipe_name_held").size(), 1u);
  EXPECT_TRUE(events_named(cap, "pipe_accept_error").empty());
  EXPECT_EQ(service->is_healthy(), true);
  // The holder saw no client of the tries.
  EXPECT_EQ(squatter->accept_one().status, pipe::Listener::AcceptStatus::Pending);
}

TEST_F(NamedPipeServiceTest, ClientsBeyondTheLimitAreClosedBeforeHello) {
  // One account (the test's) fills the whole cap here; the shares are the table's below.
  tune = [](NamedPipeService::Options& o) {
    o.max_clients_per_account = PIPE_MAX_CLIENTS;
    o.max_clients_unreserved = PIPE_MAX_CLIENTS;
  };
  build();
  service->start(host.context());
  std::vector<std::unique_ptr<pipe::Connection>> clients;
  for (std::size_t i = 0; i < PIPE_MAX_CLIENTS; ++i) {
    clients.push_back(client());
    auto hello = read_frame(*clients.back());
    ASSERT_TRUE(hello) << i;
    ASSERT_EQ((*hello)["message_type"], "HELLO");
    ASSERT_TRUE(read_frame(*clients.back()));  // the state
  }
  EXPECT_EQ(service->client_count(), PIPE_MAX_CLIENTS);
  for (int i = 0; i < 3; ++i) {
    auto extra = client();
    std::vector<std::uint8_t> buf;
    EXPECT_EQ(extra->read(std::chrono::seconds(5), buf).status, pipe::Connection::ReadStatus::Gone) << i;
  }
  EXPECT_EQ(service->client_count(), PIPE_MAX_CLIENTS);
  const auto warned = events_named(cap, "pipe_client_limit_reached");
  ASSERT_EQ(warned.size(), 1u);  // once for the burst
  EXPECT_EQ(field(warned[0], "max_clients"), Json(PIPE_MAX_CLIENTS));
  // A client that left frees its place once a broadcast's write to it fails.
  clients.front()->disconnect();
  service->_broadcast(devices::named_pipe::keepalive_message(1));
  for (int i = 0; i < 2500 && service->client_count() == PIPE_MAX_CLIENTS; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(service->client_count(), PIPE_MAX_CLIENTS - 1);
  auto next = client();
  auto hello = read_frame(*next);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["message_type"], "HELLO");
}

// Other accounts, each by its own uid: one holding its share, bursts of
// connect-and-close, an account without a session, and root and the
// console's user still admitted; the shipped shares.
TEST_F(NamedPipeServiceTest, EachAccountHoldsAtMostItsShareAndRootAndTheConsoleUserKeepTheirs) {
  if (!talvenor::testing::can_connect_as_others()) GTEST_SKIP() << "needs root to connect as other uids";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  talvenor::testing::PipeShareTable table;
  tune = [&](NamedPipeService::Options& o) {
    o.has_session = table.has_session();
    o.reserved_user = table.reserved();
    o.rate_exempt = [](const devices::named_pipe::ClientAdmission::Account&) { return true; };  // tested apart
  };
  build();
  service->start(host.context());
  // Bound by the accept thread: the name appears once it listens.
  for (int i = 0; i < 2500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(std::filesystem::exists(path));
  table.run(path,
            {.total = PIPE_MAX_CLIENTS, .per_account = PIPE_MAX_CLIENTS_PER_ACCOUNT,
             .unreserved = PIPE_MAX_CLIENTS_UNRESERVED},
            [this] { return service->admitted_clients(); });
}

// An account's connections over its rate cost no thread, greeting or line,
// and the minute's summary counts them.
TEST_F(NamedPipeServiceTest, AnAccountOverItsRateIsClosedAtAcceptAndCounted) {
  if (!talvenor::testing::can_connect_as_others()) GTEST_SKIP() << "needs root to connect as other uids";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::atomic<std::size_t> greetings{0};
  tune = [&](NamedPipeService::Options& o) {
    o.admission_rate = {.burst = talvenor::testing::kPipeRateBurst,
                        .per_second = talvenor::testing::kPipeRatePerSecond};
    o.machine_info = [&] {
      ++greetings;
      return Json{{"machine_id", "m-1"}};
    };
  };
  build();
  service->start(host.context());
  for (int i = 0; i < 2500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(std::filesystem::exists(path));
  const auto churn = talvenor::testing::run_pipe_rate_table(
      path, [&](std::chrono::milliseconds d) { clock.advance(d); }, [&] { return greetings.load(); });
  for (const auto& r : cap.records()) {
    if (r.event == "named_pipe_started") continue;
    EXPECT_LT(r.level, core::logging::INFO) << r.event;
  }
  clock.advance(std::chrono::seconds(60));
  const auto churner = [&] {
    std::vector<core::logging::Record> out;
    for (const auto& r : events_named(cap, "pipe_clients_summary")) {
      if (field(r, "uid") == Json(talvenor::testing::kPipeChurnUid)) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !churner().empty(); }));
  const auto said = churner();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(field(said[0], "connections"), churn.admitted);
  EXPECT_EQ(field(said[0], "closed_over_rate"), churn.closed);
}

// Any number of one account's processes churning over its rate leave room in
// the listener's queue for another account's non-blocking connects (the
// first host's door): beside one and four of them, each is greeted.
TEST_F(NamedPipeServiceTest, ChurningProcessesOfOneAccountLeaveRoomForAnothersNonBlockingConnects) {
  if (!talvenor::testing::can_connect_as_others()) GTEST_SKIP() << "needs root to connect as other uids";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  use_clock = &core::system_clock();  // the door reopens on the real clock
  tune = [](NamedPipeService::Options& o) {
    // Room for all the other account's probes: each closed one holds its
    // place until its writer sees it gone.
    o.max_clients = o.max_clients_per_account = o.max_clients_unreserved = 64;
    o.rate_exempt = [](const devices::named_pipe::ClientAdmission::Account& a) {
      return a && (*a == 0 || *a == talvenor::testing::kPipeOtherUid);
    };
  };
  build();
  service->start(host.context());
  for (int i = 0; i < 2500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(std::filesystem::exists(path));
  const auto greeted = talvenor::testing::greeted_beside_churn(talvenor::testing::kPipeChurnUid,
                                                               talvenor::testing::kPipeOtherUid, path, {1, 4}, 20);
  EXPECT_GE(greeted.at(0), 19u) << "beside one churning process";
  EXPECT_GE(greeted.at(1), 19u) << "beside four churning processes";
}

// Each client's frames wait in its own bounded queue for its own writer:
// eight clients that never read cost the live one and a new greeting
// nothing. The write bound is long: held behind a stalled write, a broadcast
// or a greeting would take the whole bound, six times the 10 s allowed, while
// a served one takes well under a second even on a loaded machine.
TEST_F(NamedPipeServiceTest, StalledClientsHoldUpNeitherTheLiveOneNorAGreeting) {
  write_timeout = std::chrono::seconds(60);
  build();
  service->start(host.context());
  std::vector<std::unique_ptr<pipe::Connection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(client());
    ASSERT_TRUE(read_frame(*stalled.back()));  // HELLO and the state, then never read again
    ASSERT_TRUE(read_frame(*stalled.back()));
  }
  auto live = client();  // the last in the list
  ASSERT_TRUE(read_frame(*live));
  ASSERT_TRUE(read_frame(*live));
  ASSERT_TRUE(eventually([&] { return service->client_count() == 9; }));
  const std::string blob(kSmallBlob, 'b');
  for (int i = 0; i < 40; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    service->_broadcast(Json{{"message_type", "READERS_CHANGED"}, {"n", i}, {"blob", blob}});
    const auto got = read_frame(*live, std::chrono::seconds(10));
    ASSERT_TRUE(got) << i;
    ASSERT_EQ((*got)["n"], i);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "message " << i;
  }
  // Every stalled client's socket holds what it can: its writer waits for room.
  ASSERT_TRUE(eventually([&] {
    std::vector<int> before;
    for (const auto& c : stalled) before.push_back(queued_bytes(*c));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (std::size_t k = 0; k < stalled.size(); ++k) {
      if (before[k] <= 0 || queued_bytes(*stalled[k]) != before[k]) return false;
    }
    return true;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  auto fresh = client();
  const auto hello = read_frame(*fresh, std::chrono::seconds(10));
  ASSERT_TRUE(hello) << "a greeting waited behind the stalled clients";
  EXPECT_EQ((*hello)["message_type"], "HELLO");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(read_frame(*fresh, std::chrono::seconds(10)));  // the state
  // Their queues fill, and each is dropped by the broadcast that finds its queue full.
  for (int i = 0; i < 2 * static_cast<int>(devices::named_pipe::OUTBOX_MAX_MESSAGES) && service->client_count() > 2; ++i) {
    service->_broadcast(devices::named_pipe::keepalive_message(i));
    for (auto* c : {live.get(), fresh.get()}) {
      const auto k = read_frame(*c, std::chrono::seconds(10));
      ASSERT_TRUE(k) << i;
      ASSERT_EQ((*k)["message_type"], "KEEPALIVE");
    }
  }
  EXPECT_EQ(service->client_count(), 2u);
}

// With the shipped bound, each stalled client is dropped when its own write
// has waited the bound out, while the live one is served throughout.
TEST_F(NamedPipeServiceTest, StalledClientsAreDroppedByTheirOwnWriteBound) {
  service->start(host.context());
  std::vector<std::unique_ptr<pipe::Connection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(client());
    ASSERT_TRUE(read_frame(*stalled.back()));
    ASSERT_TRUE(read_frame(*stalled.back()));
  }
  auto live = client();
  ASSERT_TRUE(read_frame(*live));
  ASSERT_TRUE(read_frame(*live));
  ASSERT_TRUE(eventually([&] { return service->client_count() == 5; }));
  // More than a socket holds, and fewer than fill its socket and its queue:
  // no broadcast finds a queue full.
  const std::string blob(kSmallBlob, 'b');
  for (int i = 0; i < 40; ++i) {
    service->_broadcast(Json{{"message_type", "READERS_CHANGED"}, {"n", i}, {"blob", blob}});
    const auto got = read_frame(*live, std::chrono::seconds(10));
    ASSERT_TRUE(got) << i;
    ASSERT_EQ((*got)["n"], i);
  }
  // No broadcast after these: what drops them now is their writers' bound.
  EXPECT_TRUE(eventually([&] { return service->client_count() == 1; }, std::chrono::seconds(20)));
  service->_broadcast(devices::named_pipe::keepalive_message(7));
  const auto k = read_frame(*live);
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)["message_type"], "KEEPALIVE");
}

// One that stays stalled while its queue fills is dropped by the broadcast
// that finds it full; its write in progress is cut, so no thread waits it out.
TEST_F(NamedPipeServiceTest, AClientWithAFullQueueIsDroppedAndItsWriteCut) {
  write_timeout = std::chrono::seconds(20);
  build();
  service->start(host.context());
  auto stalled = client();
  ASSERT_TRUE(read_frame(*stalled));
  ASSERT_TRUE(read_frame(*stalled));
  auto live = client();
  ASSERT_TRUE(read_frame(*live));
  ASSERT_TRUE(read_frame(*live));
  ASSERT_TRUE(eventually([&] { return service->client_count() == 2; }));
  const Json big = {{"message_type", "READERS_CHANGED"}, {"blob", std::string(kSmallBlob, 'b')}};
  for (int i = 0; i < 200 && service->client_count() == 2; ++i) {
    service->_broadcast(big);
    ASSERT_TRUE(read_frame(*live, std::chrono::seconds(10))) << i;
  }
  EXPECT_EQ(service->client_count(), 1u);
  ASSERT_TRUE(wait_for_event(cap, "dead_pipes_removed"));
  // The cut writer ends by itself, long before its 20 s bound and with no stop.
  EXPECT_TRUE(eventually([] { return writer_threads() == 1; }, std::chrono::seconds(10))) << writer_threads();
  service->stop();
  const auto bye = read_frame(*live);
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["message_type"], "STOPPING");
}

// Broadcasts racing a stop: every writer is joined, nothing is served after.
TEST_F(NamedPipeServiceTest, BroadcastsRacingAStopLeaveNoClientBehind) {
  for (int round = 0; round < 5; ++round) {
    service->start(host.context());
    auto a = client();
    auto b = client();
    for (auto* x : {a.get(), b.get()}) {
      ASSERT_TRUE(read_frame(*x));
      ASSERT_TRUE(read_frame(*x));
    }
    std::atomic<bool> go{false};
    std::thread broadcaster([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) service->_broadcast(devices::named_pipe::keepalive_message(i));
    });
    go = true;
    service->stop();
    broadcaster.join();
    EXPECT_EQ(service->client_count(), 0u);
  }
}

TEST_F(NamedPipeServiceTest, AClientAcceptedDuringStopIsClosedNotServed) {
  service->start(host.context());
  auto watcher = client();
  ASSERT_TRUE(read_frame(*watcher));
  ASSERT_TRUE(read_frame(*watcher));
  {
    std::lock_guard l(hold_mu);
    hold_next = true;
  }
  auto late = client();  // accepted; its greeting is held
  {
    std::unique_lock l(hold_mu);
    ASSERT_TRUE(hold_cv.wait_for(l, std::chrono::seconds(5), [&] { return held; }));
  }
  std::thread stopper([&] { service->stop(); });
  auto bye = read_frame(*watcher);
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["message_type"], "STOPPING");
  release_greeting();  // the greeting goes on once stop has begun
  stopper.join();
  std::vector<std::uint8_t> buf;
  const auto r = late->read(std::chrono::seconds(2), buf);
  EXPECT_EQ(r.status, pipe::Connection::ReadStatus::Gone) << "served after stop, without STOPPING";
  EXPECT_EQ(service->client_count(), 0u);
}

// A locks folder it must refuse (one a former account left, or opened to
// others) is said once and waited for as a held name is, then served.
TEST_F(NamedPipeServiceTest, ARefusedFolderIsSaidOnceAndWaitedForThenServed) {
  const auto run = dir.path() / "run";
  const auto locks = run / "locks";
  std::filesystem::create_directories(locks);
  ::chmod(run.c_str(), 0755);
  ::chmod(locks.c_str(), 0755);  // refused whoever runs this: others may enter it
  const talvenor::testing::ScopedEnv pipe_dir("TALVENOR_PIPE_DIR", run.string());
  std::atomic<int> tries{0};
  tune = [&](NamedPipeService::Options& o) {
    o.pipe_path = run / "talvenor_durer_reader_event_pipe";
    o.bind = [&, p = o.pipe_path] {
      ++tries;
      return pipe::Listener::bind(p, pipe::parse_sddl(devices::named_pipe::PIPE_SDDL), [](uid_t) { return true; }, 16,
                                  devices::named_pipe::MESSAGE_LIMIT_BYTES);
    };
  };
  build();
  service->start(host.context());
  int tried = 1;
  for (const auto pause : {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}) {
    ASSERT_TRUE(eventually([&] { return tries.load() == tried; })) << tries.load();
    ASSERT_TRUE(clock.wait_for_waiters(2)) << "no wait after try " << tried;  // and the keepalive's
    EXPECT_EQ(service->is_healthy(), true);
    clock.advance(pause - std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.wait_for_waiters(2));
    EXPECT_EQ(tries.load(), tried) << "tried again before " << pause.count() << " s";
    clock.advance(std::chrono::milliseconds(1));
    ++tried;
  }
  ASSERT_TRUE(eventually([&] { return tries.load() == 4; })) << tries.load();
  const auto refused = events_named(cap, "pipe_folder_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, core::logging::ERROR);
  EXPECT_NE(field(refused[0], "error").get<std::string>().find("refusing locks folder with mode 0755"), std::string::npos);
  EXPECT_TRUE(events_named(cap, "pipe_accept_error").empty());
  // The health check says it waits for the folder, not "ok".
  const auto waiting = service->waiting_for();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->rfind("the pipe folder: ", 0), 0u) << *waiting;
  EXPECT_NE(waiting->find("refusing locks folder with mode 0755"), std::string::npos) << *waiting;
  ::chmod(locks.c_str(), 0700);
  ASSERT_TRUE(clock.wait_for_waiters(2));
  clock.advance(std::chrono::seconds(8));
  auto c = pipe::connect(run / "talvenor_durer_reader_event_pipe", std::chrono::seconds(5),
                         devices::named_pipe::MESSAGE_LIMIT_BYTES);
  auto hello = read_frame(*c);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["message_type"], "HELLO");
  const auto bound = events_named(cap, "pipe_name_bound");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(field(bound[0], "refused_tries"), 4);
  EXPECT_FALSE(service->waiting_for());
}

// The first host (or a `debug` run) serving the name: the accept thread
// stays, says so once with the holder, tries again 1 s, 2 s, 4 s ... at most a
// minute apart on its clock, and serves once the name is free.
TEST_F(NamedPipeServiceTest, AHeldNameIsWaitedForWithADoublingPauseThenServed) {
  auto holder = pipe::Listener::bind(path, pipe::parse_sddl(devices::named_pipe::PIPE_SDDL));
  std::mutex tries_mu;
  std::vector<core::Clock::MonoTime> tries;
  tune = [&](NamedPipeService::Options& o) {
    o.bind = [&, p = o.pipe_path] {
      {
        std::lock_guard lock(tries_mu);
        tries.push_back(clock.monotonic());
      }
      return pipe::Listener::bind(p, pipe::parse_sddl(devices::named_pipe::PIPE_SDDL), [](uid_t) { return true; }, 16,
                                  devices::named_pipe::MESSAGE_LIMIT_BYTES);
    };
  };
  build();
  const auto tried = [&] {
    std::lock_guard lock(tries_mu);
    return tries.size();
  };
  service->start(host.context());
  const auto start = clock.monotonic();
  // The accept thread's pause and the keepalive's.
  const std::vector<std::chrono::seconds> pauses{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                 std::chrono::seconds(4),  std::chrono::seconds(8),
                                                 std::chrono::seconds(16), std::chrono::seconds(32),
                                                 std::chrono::seconds(60), std::chrono::seconds(60)};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    ASSERT_TRUE(clock.wait_for_waiters(2)) << "no wait after try " << i + 1;
    ASSERT_EQ(tried(), i + 1);
    EXPECT_EQ(service->is_healthy(), true);
    clock.advance(pauses[i] - std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.wait_for_waiters(2));
    EXPECT_EQ(tried(), i + 1) << "tried again before " << pauses[i].count() << " s";
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return tried() == i + 2; })) << "no try after " << pauses[i].count() << " s";
  }
  {
    std::lock_guard lock(tries_mu);
    EXPECT_EQ(tries.back() - start, std::chrono::seconds(183));
  }
  const auto held = events_named(cap, "pipe_name_held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].level, core::logging::ERROR);
  EXPECT_EQ(field(held[0], "holder_uid"), Json(::geteuid()));
  EXPECT_EQ(field(held[0], "pipe"), std::string(PIPE_NAME));
  EXPECT_TRUE(events_named(cap, "pipe_accept_error").empty());
  holder.reset();
  ASSERT_TRUE(clock.wait_for_waiters(2));
  clock.advance(std::chrono::seconds(60));
  auto c = client();
  auto hello = read_frame(*c);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["message_type"], "HELLO");
  const auto bound = events_named(cap, "pipe_name_bound");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(field(bound[0], "refused_tries"), 9);
}

// An account connecting and closing as fast as it likes: a debug line per
// client, no warning or error, and once a minute per account how many came
// and how many left before their greeting.
TEST_F(NamedPipeServiceTest, ChurnIsSaidOnceAMinutePerAccount) {
  service->start(host.context());
  {
    std::lock_guard l(hold_mu);
    hold_next = true;
  }
  client().reset();
  {
    std::unique_lock l(hold_mu);
    ASSERT_TRUE(hold_cv.wait_for(l, std::chrono::seconds(5), [&] { return held; }));
  }
  // Queued behind the held greeting, each gone before it is accepted.
  for (int i = 0; i < 10; ++i) client().reset();
  release_greeting();
  ASSERT_TRUE(eventually([&] { return events_named(cap, "pipe_client_connected").size() == 11; }));
  ASSERT_TRUE(eventually([&] { return service->admitted_clients() == 0; }));
  auto kept = client();
  ASSERT_TRUE(read_frame(*kept));
  for (const auto& r : cap.records()) {
    if (r.event == "named_pipe_started") continue;
    EXPECT_LT(r.level, core::logging::INFO) << r.event << " is more than a debug line";
  }
  EXPECT_TRUE(events_named(cap, "pipe_clients_summary").empty()) << "said before its minute";
  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(eventually([&] { return !events_named(cap, "pipe_clients_summary").empty(); }));
  const auto said = events_named(cap, "pipe_clients_summary");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, core::logging::INFO);
  EXPECT_EQ(field(said[0], "uid"), Json(::geteuid()));
  EXPECT_EQ(field(said[0], "connections"), 12);
  EXPECT_EQ(field(said[0], "left_before_greeting"), 11);
}

}  // namespace
}  // namespace talvenor::durer_v2
