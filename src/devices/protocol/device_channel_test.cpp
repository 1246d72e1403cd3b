#include "devices/protocol/device_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/logging_fake.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/simulated/hid_debug_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;
namespace hid = platform::hid;

// A generation 2 bridge on the virtual bus (240-byte input, 64-byte output reports)
// and a private lock folder for the per-device lock and the session leases.
class DeviceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "run").c_str(), 1); }
  void TearDown() override { ::unsetenv("TALVENOR_PIPE_DIR"); }

  static HidDebugFakeOptions gen2() {
    HidDebugFakeOptions o;
    o.report_size_in = IN_REPORT_SIZE;
    o.report_size_out = OUT_REPORT_SIZE;
    return o;
  }
  // What one module does: lists the debug interfaces and keeps the bridge's.
  std::shared_ptr<DebugHidDevice> module_device() {
    auto listing = list_devices(bus_);
    auto d = listing.next();
    if (!d) throw std::runtime_error("bridge not listed");
    return std::shared_ptr<DebugHidDevice>(std::move(d));
  }
  static DebugConnectionOptions options() {
    DebugConnectionOptions o;
    o.mutex_timeout = 10000ms;
    o.call_timeout = 5000ms;
    o.big_cbor_timeout = 10000ms;
    return o;
  }
  std::shared_ptr<MgmtHidClient> mgmt_client() {
    const auto d = module_device();
    auto client = std::make_shared<MgmtHidClient>(channel_pair(bus_, d->descriptor()),
                                                  static_cast<std::int64_t>(d->descriptor().report_size_out));
    d->close();
    return client;
  }

  talvenor::testing::TempDir dir_{"device-channel"};
  hid::VirtualHidBus bus_;
  HidDebugFake bridge_{bus_, gen2()};
};

// The other program's handles of the same nodes: a backend of its own over the bus,
// so the registry gives it channels of its own, as in another process. Its reader can
// be held back, as a thread not yet scheduled while a report waits in its handle: a
// held read without a deadline waits for release() or its stop; a read with a
// deadline takes what is queued.
class OtherProgram final : public hid::HidBackend {
 public:
  explicit OtherProgram(hid::HidBackend& to) : to_(to) {}
  std::vector<hid::HidDeviceInfo> enumerate() override { return to_.enumerate(); }
  std::unique_ptr<hid::ReportConnection> open(const std::string& path, std::size_t report_size_in,
                                              bool uses_report_ids) override {
    return std::make_unique<Held>(to_.open(path, report_size_in, uses_report_ids), gate_);
  }
  void hold() {
    std::lock_guard lock(gate_->mu);
    gate_->held = true;
  }
  void release() {
    {
      std::lock_guard lock(gate_->mu);
      gate_->held = false;
    }
    gate_->cv.notify_all();
  }
  std::shared_ptr<DebugHidDevice> device() {
    auto listing = list_devices(*this);
    auto d = listing.next();
    if (!d) throw std::runtime_error("bridge not listed");
    return std::shared_ptr<DebugHidDevice>(std::move(d));
  }

 private:
  struct Gate {
    std::mutex mu;  // guards held
    std::condition_variable_any cv;
    bool held = false;
  };
  class Held final : public hid::ReportConnection {
   public:
    Held(std::unique_ptr<hid::ReportConnection> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    void write_report(std::span<const std::uint8_t> data, hid::Deadline deadline, std::stop_token cancel) override {
      inner_->write_report(data, deadline, std::move(cancel));
    }
    std::vector<std::uint8_t> read_report(hid::Deadline deadline, std::stop_token cancel) override {
      if (!deadline) {
        std::unique_lock lock(gate_->mu);
        gate_->cv.wait(lock, cancel, [&] { return !gate_->held; });
        if (cancel.stop_requested()) throw platform::OsError(ECANCELED, "HID read cancelled");
      }
      return inner_->read_report(deadline, std::move(cancel));
    }
    void close() override { inner_->close(); }

   private:
    std::unique_ptr<hid::ReportConnection> inner_;
    std::shared_ptr<Gate> gate_;
  };

  hid::HidBackend& to_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Exchanges each side of a two-program run makes; TALVENOR_CROSSING_EXCHANGES sets
// another count for a longer measurement.
int crossing_exchanges(int suite_count) {
  const char* env = std::getenv("TALVENOR_CROSSING_EXCHANGES");
  return env && std::atoi(env) > 0 ? std::atoi(env) : suite_count;
}

TEST_F(DeviceChannelTest, ModulesOfOneProcessShareOneConnectionPerNode) {
  {
    auto a = module_device();
    auto b = module_device();
    auto client = mgmt_client();
    EXPECT_EQ(bridge_.device()->open_connections(), 1u);
    EXPECT_EQ(DeviceChannel::live_channels(), 1u);
    EXPECT_EQ(channel_of(a->connection().get()), channel_of(b->connection().get()));
    // Closing one module's device leaves the others theirs.
    a->close();
    DebugConnection conn(b, options());
    EXPECT_EQ(conn.echo().size(), IN_REPORT_SIZE);
    EXPECT_EQ(client->open_session()->echo("x"), "x");
    client->close();
    b->close();
  }
  EXPECT_EQ(DeviceChannel::live_channels(), 0u);
  EXPECT_EQ(bridge_.device()->open_connections(), 0u);
}

// Two modules' connections and a management client on one node, each exchanging from
// several threads at once: every reply reaches its asker, and nothing is a warning.
TEST_F(DeviceChannelTest, TwoClientsInterleavingFromSeveralThreadsEachGetTheirOwnReplies) {
  core::logging::ScopedCapture debug_log(HID_DEBUG_LOGGER, core::logging::WARNING);
  core::logging::ScopedCapture mgmt_log(MGMT_HID_LOGGER_NAME, core::logging::WARNING);
  auto da = module_device();
  auto db = module_device();
  DebugConnection a(da, options());
  DebugConnection b(db, options());
  auto client = mgmt_client();
  bridge_.set_stream_before_reply(1);  // stream packets keep coming in between
  std::atomic<int> streams{0};
  a.set_stream_handler([&](const std::string& p) {
    if (static_cast<std::uint8_t>(p[0]) == ADV_STREAM_DATA_INS) ++streams;
  });

  constexpr int kRounds = 30;
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  auto debug_worker = [&](DebugConnection& conn, char tag) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string mine = std::string(1, tag) + std::to_string(i);
      try {
        const auto reply = conn.safe_call(INS::ECHO, mine);
        if (!reply || reply->substr(1, mine.size()) != mine) ++wrong;
        if (i % 10 == 0 && conn.big_echo(mine + std::string(150, tag)) != mine + std::string(150, tag)) ++wrong;
        ++done;
      } catch (const std::exception& e) {
        ADD_FAILURE() << tag << i << ": " << e.what();
      }
    }
  };
  auto mgmt_worker = [&](char tag) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string mine = std::string(1, tag) + std::to_string(i);
      try {
        auto session = client->session();
        if (session->echo(mine) != mine) ++wrong;
        ++done;
      } catch (const std::exception& e) {
        ADD_FAILURE() << tag << i << ": " << e.what();
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.emplace_back(debug_worker, std::ref(a), 'a');
    threads.emplace_back(debug_worker, std::ref(a), 'b');
    threads.emplace_back(debug_worker, std::ref(b), 'c');
    threads.emplace_back(debug_worker, std::ref(b), 'd');
    threads.emplace_back(mgmt_worker, 'm');
    threads.emplace_back(mgmt_worker, 'n');
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(done.load(), 6 * kRounds);
  // The node's handler gets the stream packets whichever module's exchange read them.
  EXPECT_GT(streams.load(), kRounds);
  EXPECT_EQ(debug_log.messages(), std::vector<std::string>{});
  EXPECT_EQ(mgmt_log.messages(), std::vector<std::string>{});
  client->close();
  da->close();
  db->close();
}

// Management clients of one node draw their sids from the same six: a sid another
// client holds (of this process, or of another one through its lock file) is
// skipped, so neither takes the other's frames.
TEST_F(DeviceChannelTest, ClientsOfOneNodeNeverHoldTheSameSessionId) {
  auto first = mgmt_client();
  auto second = mgmt_client();
  auto s1 = first->open_session();
  auto s2 = second->open_session();
  EXPECT_EQ(s1->sid(), 1);
  EXPECT_EQ(s2->sid(), 2);
  // Another process's channel on the node holds sid 3 through its lock file.
  const auto d = module_device();
  auto other_process = std::make_shared<DeviceChannel>(fido_hid::open_connection(bus_, d->descriptor()),
                                                       d->descriptor());
  auto held = other_process->lease_session(3);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(other_process->lease_session(3), nullptr);
  auto s3 = first->open_session();
  EXPECT_EQ(s3->sid(), 4);
  // Each session gets its own answer although every client sees every frame.
  EXPECT_EQ(s1->echo("one"), "one");
  EXPECT_EQ(s2->echo("two"), "two");
  EXPECT_EQ(s3->echo("three"), "three");
  // A closed session's sid is free again for any client of the node.
  s1->close();
  EXPECT_EQ(second->open_session()->sid(), 1);
  held.reset();
  EXPECT_EQ(first->open_session()->sid(), 3);
  // Six held in all: the seventh is refused.
  std::vector<std::shared_ptr<MgmtSession>> rest;
  rest.push_back(second->open_session());
  EXPECT_EQ(rest.back()->sid(), 5);
  rest.push_back(first->open_session());
  EXPECT_EQ(rest.back()->sid(), 6);
  EXPECT_THROW(second->open_session(), MgmtHidError);
  first->close();
  second->close();
  other_process.reset();
  d->close();
}

// A generation 2 bridge answers its records over the management channel as over
// the debug channel: one state, two ways to reach it.
TEST_F(DeviceChannelTest, TheManagementChannelReadsAndWritesTheDebugChannelsRecords) {
  bridge_.set_device_info(std::string("\xa1\x01\x66" "BR0001", 9));
  bridge_.set_settings_v1(std::string("\x01\x02\x03\x04\x05", 5));
  auto d = module_device();
  DebugConnection conn(d, options());
  auto client = mgmt_client();
  auto session = client->session();
  EXPECT_EQ(session->get_device_info(), conn.get_ctap_info().substr(0, 9));
  EXPECT_EQ(session->get_settings(), std::string("\x01\x02\x03\x04\x05", 5));
  session->set_settings(std::string("\x05\x04\x03\x02\x01", 5));
  EXPECT_EQ(bridge_.settings_v1(), std::string("\x05\x04\x03\x02\x01", 5));
  EXPECT_EQ(conn.get_settings().substr(0, 5), std::string("\x05\x04\x03\x02\x01", 5));
  // A bridge with layout-2 settings answers and takes those.
  bridge_.set_settings_v2(std::string("\x01\x01\x01\x01\x01\x01", 6));
  EXPECT_EQ(session->get_settings(), std::string("\x01\x01\x01\x01\x01\x01", 6));
  session->set_settings(std::string("\x02\x02\x02\x02\x02\x07", 6));
  EXPECT_EQ(bridge_.settings_v2(), std::string("\x02\x02\x02\x02\x02\x07", 6));
  client->close();
  d->close();
}

TEST_F(DeviceChannelTest, AnUnplugFailsEveryHolderAndTheNextListingOpensAFreshChannel) {
  auto old_device = module_device();
  DebugConnection conn(old_device, options());
  auto client = mgmt_client();
  EXPECT_EQ(conn.echo()[0], 0);
  bridge_.unplug();
  EXPECT_THROW(conn.echo(), platform::OsError);
  for (int i = 0; i < 200 && !client->is_hid_failed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(client->is_hid_failed());
  // The bridge comes back: the failed channel is not handed out again.
  HidDebugFake again(bus_, gen2());
  auto fresh = module_device();
  EXPECT_NE(channel_of(fresh->connection().get()), channel_of(old_device->connection().get()));
  DebugConnection conn2(fresh, options());
  EXPECT_EQ(conn2.echo()[0], 0);
  client->close();
  old_device->close();
  fresh->close();
}

// The other program's exchange has returned and the mutex is ours, while its reply
// still waits in our handle, our reader not yet run: the drain must take it first.
TEST_F(DeviceChannelTest, AReplyToTheOtherProgramStillInOurHandleIsNotTakenAsOurs) {
  OtherProgram other(bus_);
  auto da = module_device();
  auto db = other.device();
  ASSERT_NE(channel_of(da->connection().get()), channel_of(db->connection().get()));
  EXPECT_EQ(bridge_.device()->open_connections(), 2u);
  DebugConnection a(da, options());
  DebugConnection b(db, options());
  other.hold();
  const auto ra = a.safe_call(INS::ECHO, std::string("from-a"));
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->substr(1, 6), "from-a");
  // Our reader runs again once our request is out.
  const std::size_t before = bridge_.requests().size();
  std::thread scheduler([&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (bridge_.requests().size() <= before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    other.release();
  });
  const auto rb = b.safe_call(INS::ECHO, std::string("from-b"));
  scheduler.join();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->substr(1, 6), "from-b");
  da->close();
  db->close();
}

// Two programs on one node, each exchanging back to back under the node's lock: every
// reply reaches its own asker, the zero-headed replies of the other's requests included.
TEST_F(DeviceChannelTest, TwoProgramsExchangingBackToBackNeverTakeEachOthersReplies) {
  OtherProgram other(bus_);
  bridge_.set_fingerprints(3);
  auto da = module_device();
  auto db = other.device();
  DebugConnection a(da, options());
  DebugConnection b(db, options());
  const int rounds = crossing_exchanges(500);
  struct Side {
    std::atomic<int> crossed{0};
    std::atomic<int> errors{0};
  };
  // Echoes against echoes, then echoes against GET_INFO (whose zero-free count an
  // echo reply would replace by its first payload byte).
  for (bool info : {false, true}) {
    SCOPED_TRACE(info ? "echo and GET_INFO" : "echo and echo");
    Side sa, sb;
    auto echoes = [&](DebugConnection& conn, char tag, Side& side) {
      for (int i = 0; i < rounds; ++i) {
        const std::string mine = std::string(1, tag) + std::to_string(i);
        try {
          const auto reply = conn.safe_call(INS::ECHO, mine);
          if (!reply || reply->substr(1, mine.size()) != mine) ++side.crossed;
        } catch (const std::exception&) {
          ++side.errors;
        }
      }
    };
    auto counts = [&](DebugConnection& conn, Side& side) {
      for (int i = 0; i < rounds; ++i) {
        try {
          if (conn.get_number_of_fingerprints() != 3) ++side.crossed;
        } catch (const std::exception&) {
          ++side.errors;
        }
      }
    };
    {
      std::jthread one([&] { echoes(a, 'a', sa); });
      std::jthread two([&] {
        if (info) {
          counts(b, sb);
        } else {
          echoes(b, 'b', sb);
        }
      });
    }
    EXPECT_EQ(sa.crossed + sb.crossed, 0) << "of " << 2 * rounds << " exchanges";
    EXPECT_EQ(sa.errors + sb.errors, 0);
  }
  da->close();
  db->close();
}

// Two modules asked for the node's stream: each gets every packet whichever exchange
// reads it, and one letting go (or going) leaves the other's registration alone.
TEST_F(DeviceChannelTest, EveryModuleThatAskedForTheStreamGetsItsPackets) {
  auto da = module_device();
  auto db = module_device();
  auto dc = module_device();
  ASSERT_EQ(channel_of(da->connection().get()), channel_of(db->connection().get()));
  std::vector<std::string> seen_a, seen_b;
  std::mutex mu;
  auto reader = std::make_unique<DebugConnection>(dc, options());  // asks for nothing
  auto a = std::make_unique<DebugConnection>(da, options());
  auto b = std::make_unique<DebugConnection>(db, options());
  a->set_stream_handler([&](const std::string& p) {
    std::lock_guard lock(mu);
    seen_a.push_back(p.substr(1, 2));
  });
  b->set_stream_handler([&](const std::string& p) {
    std::lock_guard lock(mu);
    seen_b.push_back(p.substr(1, 2));
  });
  bridge_.push_stream("p1");
  (void)reader->echo();  // the reader's exchange reads the packet
  b->set_stream_handler({});
  bridge_.push_stream("p2");
  (void)reader->echo();
  b->set_stream_handler([&](const std::string& p) {
    std::lock_guard lock(mu);
    seen_b.push_back(p.substr(1, 2));
  });
  a.reset();  // a module that goes takes only its own registration along
  bridge_.push_stream("p3");
  (void)reader->echo();
  EXPECT_EQ(seen_a, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(seen_b, (std::vector<std::string>{"p1", "p3"}));
  reader.reset();
  b.reset();
  da->close();
  db->close();
  dc->close();
}

// Catch-up requests from several threads while reports keep coming: each returns once
// the reader has gone through what was queued, and none outlives a failing node.
TEST_F(DeviceChannelTest, CatchUpsAnswerWhileReportsFlowAndEndWhenTheNodeGoes) {
  auto d = module_device();
  const auto channel = channel_of(d->connection().get());
  ASSERT_TRUE(channel);
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    for (int i = 0; pushing && i < 2000; ++i) {
      bridge_.push_stream("s");
      if (i % 20 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> answered{0};
  {
    std::jthread one([&] {
      for (int i = 0; i < 50; ++i) answered += channel->catch_up(2000ms) ? 1 : 0;
    });
    std::jthread two([&] {
      for (int i = 0; i < 50; ++i) answered += channel->catch_up(2000ms) ? 1 : 0;
    });
  }
  pushing = false;
  pusher.join();
  EXPECT_EQ(answered.load(), 100);
  bridge_.unplug();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel->catch_up(2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  d->close();
}

// Modules opening and letting go of the node from two threads at once.
TEST_F(DeviceChannelTest, OpeningAndClosingFromTwoThreadsAtOnce) {
  std::atomic<int> failures{0};
  auto churn = [&] {
    for (int i = 0; i < 40; ++i) {
      try {
        auto d = module_device();
        DebugConnection conn(d, options());
        if (conn.echo().size() != IN_REPORT_SIZE) ++failures;
        d->close();
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    }
  };
  {
    std::jthread one(churn);
    std::jthread two(churn);
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(DeviceChannel::live_channels(), 0u);
  EXPECT_EQ(bridge_.device()->open_connections(), 0u);
}

}  // namespace
}  // namespace talvenor::devices
