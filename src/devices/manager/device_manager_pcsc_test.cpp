// The reader correlation's smart-card calls when one never returns: at most one
// call of each kind stays out (the listing, a reader's serial, a reader's path),
// however many scans come after it, and its late answer serves the next scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cbor.h"
#include "core/logging_fake.h"
#include "devices/manager/device_manager.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/hid_debug.h"
#include "platform/hid_fake.h"
#include "platform/processes_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/outlived_wait.h"

namespace talvenor::devices {
namespace {

namespace cbor = core::cbor;
namespace sc = platform::smartcard;
using namespace std::chrono_literals;

const std::vector<std::uint8_t> kAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                        0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};
const std::string kReaderA = "Talvenor Cofferon A";
const std::string kReaderB = "Talvenor Cofferon B";

sc::FakeSmartCard::Responder serial_answer(const std::string& serial) {
  return [serial](std::span<const std::uint8_t>) {
    const std::string body = cbor::encode(cbor::Value(cbor::Map{{cbor::Value(1), cbor::Value(serial)}}));
    std::vector<std::uint8_t> out(body.begin(), body.end());
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  };
}

// Holds every caller while shut, until opened (or a minute, so a failing test ends).
class Gate {
 public:
  void shut() {
    std::lock_guard l(mu_);
    shut_ = true;
  }
  void open() {
    std::lock_guard l(mu_);
    shut_ = false;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock l(mu_);
    ++calls_;
    if (!shut_) return;
    ++held_;
    cv_.notify_all();
    cv_.wait_for(l, 60s, [this] { return !shut_; });
  }
  int held() const {
    std::lock_guard l(mu_);
    return held_;
  }
  int calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;  // guards shut_, held_, calls_; pairs with cv_
  std::condition_variable cv_;
  bool shut_ = false;
  int held_ = 0;   // callers held while shut
  int calls_ = 0;  // every caller
};

// The in-memory service with a gate before the listing, the card exchange
// (after the connect, so the card handle is open while it waits) and the path query.
class HangingSmartCard : public sc::FakeSmartCard {
 public:
  Gate listing, exchange, path;

  sc::Status list_readers(sc::Context ctx, std::vector<std::string>& out) override {
    listing.pass();
    return FakeSmartCard::list_readers(ctx, out);
  }
  sc::Status transmit(sc::CardHandle card, sc::Protocol protocol, std::span<const std::uint8_t> command,
                      std::vector<std::uint8_t>& response) override {
    exchange.pass();
    return FakeSmartCard::transmit(card, protocol, command, response);
  }
  std::optional<std::string> reader_instance_id(sc::Context ctx, const std::string& reader) override {
    path.pass();
    return FakeSmartCard::reader_instance_id(ctx, reader);
  }
};

std::size_t os_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (bounded) for the workers the scans left to end: they still use the fake.
bool left_workers_end() { return talvenor::testing::outlived_end_within(10s); }

std::vector<core::logging::Record> records_of(const core::logging::ScopedCapture& cap, std::string_view event) {
  std::vector<core::logging::Record> out;
  for (const auto& r : cap.records()) {
    if (r.event == event) out.push_back(r);
  }
  return out;
}

// The lines themselves, for a failure's message.
std::string lines(const std::vector<core::logging::Record>& records) {
  std::string out;
  for (const auto& r : records) out += "\n  " + r.message;
  return out;
}

DevicePtr badge(const std::string& serial) {
  return std::make_shared<const TalvenorDevice>(TalvenorDevice{.serial = serial, .device_type = DeviceType::BADGE});
}

constexpr int kScans = 1000;

enum class Hung { listing, serial, path };

struct Counts {
  std::size_t threads;
  int cards;
  int contexts;
  bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.threads << " threads, " << c.cards << " card handles, " << c.contexts << " contexts";
}

TEST(ReaderCallsLeftRunning, OneCallOfEachKindStaysOutAndItsLateAnswerServesTheNextScan) {
  for (const Hung hung : {Hung::listing, Hung::serial, Hung::path}) {
    const char* name = hung == Hung::listing ? "the listing" : hung == Hung::serial ? "a card's serial" : "a reader's path";
    SCOPED_TRACE(name);
    HangingSmartCard pcsc;
    pcsc.add_reader(kReaderA);
    pcsc.insert_card(kReaderA, kAtr, serial_answer("S7"));
    pcsc.set_reader_instance_id(kReaderA, "USB\\X\\A");
    // Only the shut call may reach the deadline: on a loaded machine a call the fake answers
    // at once took more than 50 ms and was left running too.
    DeviceEnumeration en({.smartcard = &pcsc, .pcsc_call_timeout_sec = 2.0});
    DeviceMap devices;
    devices.put("S7:BADGE", badge("S7"));
    devices.put("S8:BADGE", badge("S8"));
    core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
    Gate& gate = hung == Hung::listing ? pcsc.listing : hung == Hung::serial ? pcsc.exchange : pcsc.path;
    const auto calls = [&] { return gate.calls(); };
    if (hung == Hung::listing) {
      en._correlate_pcsc_readers(devices);  // a listing that answered, to fall back on
      ASSERT_EQ(devices.get("S7:BADGE")->reader_name, kReaderA);
    }
    gate.shut();
    const int calls_before = calls();
    en._correlate_pcsc_readers(devices);  // waits its deadline, then leaves the call
    ASSERT_EQ(gate.held(), 1);
    const Counts level{os_threads(), pcsc.open_cards(), pcsc.open_contexts()};
    const auto started = std::chrono::steady_clock::now();
    for (int i = 1; i < kScans; ++i) en._correlate_pcsc_readers(devices);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "a scan waited for the call left out";
    EXPECT_EQ((Counts{os_threads(), pcsc.open_cards(), pcsc.open_contexts()}), level);
    EXPECT_EQ(calls(), calls_before + 1) << "asked again while its call was out";
    EXPECT_EQ(gate.held(), 1);
    const auto left = records_of(cap, enumeration_events::PCSC_CALL_LEFT_RUNNING);
    ASSERT_EQ(left.size(), 1u) << "one warning for the call left running:" << lines(left);
    EXPECT_EQ(left[0].level, core::logging::WARNING);
    EXPECT_TRUE(records_of(cap, enumeration_events::PCSC_CALL_RETURNED).empty());
    if (hung == Hung::listing) {
      EXPECT_EQ(devices.get("S7:BADGE")->reader_name, kReaderA) << "the last listing that answered serves";
      EXPECT_EQ(pcsc.connect_calls(), 1) << "the serial known for the reader is kept";
      pcsc.add_reader(kReaderB);  // the late listing names it
      pcsc.insert_card(kReaderB, kAtr, serial_answer("S8"));
    } else {
      // Without its serial the reader names no badge; without its path the badge keeps none.
      EXPECT_EQ(devices.get("S7:BADGE")->reader_name, hung == Hung::serial ? "" : kReaderA);
      EXPECT_TRUE(devices.get("S7:BADGE")->ccid_device_path.empty());
    }

    gate.open();
    ASSERT_TRUE(left_workers_end());
    const auto returned = records_of(cap, enumeration_events::PCSC_CALL_RETURNED);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].level, core::logging::INFO);
    const int calls_after = calls();
    en._correlate_pcsc_readers(devices);
    EXPECT_EQ(calls(), calls_after) << "the late answer serves instead of a new call";
    switch (hung) {
      case Hung::listing:
        EXPECT_EQ(devices.get("S8:BADGE")->reader_name, kReaderB);
        break;
      case Hung::serial:
        EXPECT_EQ(devices.get("S7:BADGE")->reader_name, kReaderA);
        break;
      case Hung::path:
        EXPECT_EQ(devices.get("S7:BADGE")->ccid_device_path,
                  "\\\\?\\usb#x#a#{50dd5230-ba8a-11d1-bf5d-0000f805f530}");
        break;
    }
    EXPECT_EQ(pcsc.open_cards(), 0);
    // The late listing's context went with its worker; a listing that answered keeps its own.
    EXPECT_EQ(pcsc.open_contexts(), hung == Hung::listing ? 0 : 1);
    EXPECT_EQ(records_of(cap, enumeration_events::PCSC_CALL_LEFT_RUNNING).size(), 1u);
  }
}

// A running manager whose scans keep finding the call out stops within its
// join, and so does its destructor; the call lets its card go when it returns.
TEST(ReaderCallsLeftRunning, AManagerScanningPastALeftCallStopsWithinItsJoin) {
  platform::hid::VirtualHidBus hid;
  DeviceProtocol protocol;
  protocol.DebugConnection = [](std::shared_ptr<DebugHidDevice> d) { return std::make_shared<DebugConnection>(std::move(d)); };
  protocol.hid_list_devices = [&hid] { return list_devices(hid); };
  protocol.CofferonDevice = [&hid] { return CofferonDevice::Listing(fido_hid_diag::list_devices(hid)); };
  HangingSmartCard pcsc;
  pcsc.add_reader(kReaderA);
  pcsc.insert_card(kReaderA, kAtr, serial_answer("S7"));
  pcsc.set_reader_instance_id(kReaderA, "USB\\X\\A");  // learned once: no context of its own at every scan
  pcsc.exchange.shut();
  auto en = std::make_shared<DeviceEnumeration>(DeviceEnumerationOptions{
      .smartcard = &pcsc,
      .host_name = [] { return std::string("PC-7"); },
      .cached_report = [](const std::string&) { return BadgeSettingsReport(); },
      .pcsc_call_timeout_sec = 0.05});
  EventBus bus{1};
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  auto dm = std::make_unique<DeviceManager>(
      bus, DeviceManagerOptions{.poll_interval = 0.005,
                                .protocol = &protocol,
                                .enumeration = en,
                                .forget = [](const std::string&) {},
                                .fw_state_query = [](CofferonDevice*) { return std::optional<std::int64_t>(); },
                                .window_available = [] { return false; },
                                .processes = std::make_shared<platform::FakeProcesses>(),
                                .stop_join_timeout_sec = 0.5});
  dm->start();
  const auto scans_reach = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (pcsc.list_calls() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  ASSERT_TRUE(scans_reach(5));
  const Counts level{os_threads(), pcsc.open_cards(), pcsc.open_contexts()};
  ASSERT_TRUE(scans_reach(60));
  const Counts later{os_threads(), pcsc.open_cards(), pcsc.open_contexts()};
  // A scan's own listing worker may be running at either look.
  EXPECT_LE(later.threads, level.threads + 1) << later << " after " << level;
  EXPECT_EQ(later.cards, 1);
  EXPECT_EQ(later.contexts, 2) << "the listing's and the card call's";
  EXPECT_EQ(pcsc.exchange.calls(), 1);
  const auto stopping = std::chrono::steady_clock::now();
  dm->stop();
  dm.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s) << "the stop waited for the call left out";
  EXPECT_TRUE(records_of(cap, device_manager_events::MONITOR_OUTLIVED_STOP).empty());
  const auto left = records_of(cap, enumeration_events::PCSC_CALL_LEFT_RUNNING);
  EXPECT_EQ(left.size(), 1u) << lines(left);
  EXPECT_EQ(pcsc.open_cards(), 1) << "the call is still out";
  pcsc.exchange.open();
  ASSERT_TRUE(left_workers_end());
  EXPECT_EQ(pcsc.open_cards(), 0);
  EXPECT_EQ(records_of(cap, enumeration_events::PCSC_CALL_RETURNED).size(), 1u);
  en.reset();
  EXPECT_EQ(pcsc.open_contexts(), 0);
  bus.shutdown(true);
}

}  // namespace
}  // namespace talvenor::devices
