#include "devices/protocol/device_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
