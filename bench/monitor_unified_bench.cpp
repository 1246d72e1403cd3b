// Unified device monitor, its lines into one discarding sink at INFO and no
// console, each measurement beside its yardstick in the same run:
// - _try_piv_reader of the maker's PIV card through pcscd and vpcd against a
//   bare connect, status, transmit and disconnect of the vendor-information
//   APDU on the same reader (skips without pcscd);
// - one ColoredLogger line against one bare logging call of the same text;
//   a dropped debug_event against one relaxed atomic load and compare (and,
//   for reference, a dropped debug_event whose text is built first, as the
//   call sites do);
// - _process_ctap_device merging a 20-field entry into a stored one against
//   one ordered_json copy of the entry;
// - detection that finds the device in its first listing (no FIDO view, no
//   PIV) against one bare ctap_cofferons::list, both on a scripted
//   key-storage device.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discarding_sink.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "monitors/monitor_unified.h"
#include "platform/device_change_fake.h"
#include "platform/pnp_devices_fake.h"
#include "platform/smartcard.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_card.h"

namespace talvenor::monitors::monitor_unified {
namespace {

namespace lg = core::logging;
using talvenor::bench::DiscardingSink;
namespace sc = platform::smartcard;
namespace cbor = core::cbor;

DiscardingSink& sink() { return talvenor::bench::discard_logs({LOGGER_NAME}); }

// A monitor on fakes: no console, the module logger, no pipe server.
struct Rig {
  core::FakeClock clock;
  platform::device_change::FakeDeviceChange layer;
  platform::pnp::FakePnpDevices pnp;
  std::unique_ptr<UnifiedDeviceMonitor> monitor;

  explicit Rig(MonitorEnvironment env = {}, bool verbose = false) {
    sink();
    env.clock = &clock;
    env.console = {false, false};
    env.device_change = &layer;
    env.pnp = &pnp;
    if (!env.ctap_list) env.ctap_list = [] { return std::vector<devices::CtapVendorInfo>{}; };
    monitor = std::make_unique<UnifiedDeviceMonitor>(nullptr, 10.0, verbose, nullptr, std::move(env));
  }
};

// ------------------------------------------------------------ PIV probe

const std::vector<std::uint8_t> kPivAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                           0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};

std::vector<std::uint8_t> info_answer(const std::string& serial) {
  cbor::Map m;
  m.emplace_back(1, cbor::Value::bytes(serial));
  m.emplace_back(2, cbor::Value::bytes("2.1.0"));
  m.emplace_back(3, cbor::Value::bytes("B3"));
  m.emplace_back(4, 3);
  m.emplace_back(5, 1);
  m.emplace_back(8, 80);
  const std::string wire = cbor::encode(cbor::Value(std::move(m)));
  std::vector<std::uint8_t> out(wire.begin(), wire.end());
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

// pcscd with the vpcd reader and the maker's PIV card in it.
struct PivPeer {
  std::unique_ptr<talvenor::testing::PcscdPeer> pcscd;
  std::unique_ptr<talvenor::testing::VirtualCard> card;
  std::string reader;
  std::atomic<std::uint64_t> apdus{0};

  bool start() {
    if (!talvenor::testing::PcscdPeer::available()) return false;
    pcscd = std::make_unique<talvenor::testing::PcscdPeer>();
    pcscd->start();
    const std::vector<std::uint8_t> answer = info_answer("S1");
    card = std::make_unique<talvenor::testing::VirtualCard>(
        pcscd->vpcd_port(),
        [this, answer](std::span<const std::uint8_t>) {
          apdus.fetch_add(1, std::memory_order_relaxed);
          return answer;
        },
        kPivAtr);
    if (!card->insert()) return false;
    reader = talvenor::testing::wait_for_card_reader();
    return !reader.empty();
  }
};

// Up for the whole run; stopped when the program exits.
PivPeer* piv_peer() {
  static PivPeer peer;
  static const bool ok = [] {
    if (!peer.start()) peer.reader.clear();
    return !peer.reader.empty();
  }();
  return ok ? &peer : nullptr;
}

void BM_TryPivReaderThroughPcscd(benchmark::State& state) {
  PivPeer* p = piv_peer();
  if (!p) {
    state.SkipWithError("pcscd, vpcd or mount rights are missing");
    return;
  }
  pcsc_cards::Library lib(sc::system_smartcard());
  MonitorEnvironment env;
  env.pcsc = &lib;
  Rig rig(env);
  if (!rig.monitor->_try_piv_reader(p->reader, "S1", "ui", "ud", "USB001")) {
    state.SkipWithError("the probe did not enter the card");
    return;
  }
  const std::uint64_t apdus0 = p->apdus.load();
  for (auto _ : state) benchmark::DoNotOptimize(rig.monitor->_try_piv_reader(p->reader, "S1", "ui", "ud", "USB001"));
  state.counters["apdus"] = static_cast<double>(p->apdus.load() - apdus0) / static_cast<double>(state.iterations());
  rig.monitor.reset();
  lib.reset_context();
}
BENCHMARK(BM_TryPivReaderThroughPcscd)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareConnectStatusTransmitDisconnect(benchmark::State& state) {
  PivPeer* p = piv_peer();
  if (!p) {
    state.SkipWithError("pcscd, vpcd or mount rights are missing");
    return;
  }
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS) {
    state.SkipWithError("no context");
    return;
  }
  std::vector<std::uint8_t> atr, answer;
  const std::uint64_t apdus0 = p->apdus.load();
  for (auto _ : state) {
    sc::CardHandle card = 0;
    std::uint32_t proto = 0;
    api.connect(ctx, p->reader, sc::SCARD_SHARE_SHARED, 3, card, proto);
    api.status(card, atr);
    api.transmit(card, proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1, pcsc_cards::VENDOR_INFO_APDU, answer);
    api.disconnect(card, sc::SCARD_LEAVE_CARD);
    benchmark::DoNotOptimize(answer);
  }
  state.counters["apdus"] = static_cast<double>(p->apdus.load() - apdus0) / static_cast<double>(state.iterations());
  api.release_context(ctx);
}
BENCHMARK(BM_BareConnectStatusTransmitDisconnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ------------------------------------------------------------ log lines

const std::string kLineText = "Successfully processed CTAP device: A1B2C3D4E5F6 (USB path: USB\\VID_1915&PID_520F\\A1B2C3D4E5F6)";

void BM_ColoredLoggerLine(benchmark::State& state) {
  DiscardingSink& s = sink();
  core::FakeClock clock;
  ColoredLogger clog(module_logger(), false, colored_logger::Console{false, false}, clock);
  const std::uint64_t seen0 = s.seen.load();
  for (auto _ : state) clog.ctap_event(kLineText, "USB001");
  state.counters["records"] = static_cast<double>(s.seen.load() - seen0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ColoredLoggerLine);

void BM_BareLoggingCallOfTheLine(benchmark::State& state) {
  DiscardingSink& s = sink();
  core::FakeClock clock;
  std::string line = "[";
  line += colored_logger::LineWriter::timestamp_of(clock.now());
  line += "] [USB001] CTAP: ";
  line += kLineText;
  auto& log = module_logger();
  const std::uint64_t seen0 = s.seen.load();
  for (auto _ : state) log.log(lg::INFO, std::string_view(line));
  state.counters["records"] = static_cast<double>(s.seen.load() - seen0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareLoggingCallOfTheLine);

void BM_DroppedDebugEvent(benchmark::State& state) {
  core::FakeClock clock;
  ColoredLogger clog(module_logger(), false, colored_logger::Console{false, false}, clock);
  const std::string text = "Checking reader: Talvenor Test Reader 00 00";
  for (auto _ : state) {
    clog.debug_event(text, "USB001");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DroppedDebugEvent);

void BM_BareRelaxedLoadAndCompare(benchmark::State& state) {
  std::atomic<bool> verbose{false};
  for (auto _ : state) {
    benchmark::DoNotOptimize(verbose.load(std::memory_order_relaxed) == true);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareRelaxedLoadAndCompare);

// Reference only: what a dropped line costs a call site that builds its text.
void BM_DroppedDebugEventWithBuiltText(benchmark::State& state) {
  core::FakeClock clock;
  ColoredLogger clog(module_logger(), false, colored_logger::Console{false, false}, clock);
  const std::string reader = "Talvenor Test Reader 00 00";
  for (auto _ : state) {
    clog.debug_event("Checking reader: " + reader, "USB001");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DroppedDebugEventWithBuiltText);

// ------------------------------------------------------------ CTAP merge

Json twenty_field_entry(int battery) {
  return Json{{"device_id", "A1B2C3D4E5F6"},
              {"fw_version", "1.4.2"},
              {"hw_version", "B"},
              {"hw_version_integer", 2},
              {"pin_set", true},
              {"fingerprint_templates", 3},
              {"battery_voltage_mv", 3900},
              {"battery_level", battery},
              {"battery_level_full", 100},
              {"crash_available", false},
              {"logout_assertion_state", "LOGOUT_ASSERTION_STATE_NONE"},
              {"capabilities", 5},
              {"product_name", "Cofferon"},
              {"manufacturer", "Talvenor"},
              {"vid", 6421},
              {"pid", 21007},
              {"interface_type", "CTAP"},
              {"connection_type", "USB"},
              {"serial_number", "A1B2C3D4E5F6"},
              {"usb_instance_path", "/dev/hidraw3"}};
}

void BM_ProcessCtapDeviceMerge(benchmark::State& state) {
  Rig rig;
  const Json entry = twenty_field_entry(80);
  rig.monitor->_process_ctap_device("A1B2C3D4E5F6", entry, "USB\\VID_1915&PID_520F\\A1B2C3D4E5F6", "ud", "USB001");
  if (entry.size() != 20 || !rig.monitor->connected_devices.contains("A1B2C3D4E5F6")) {
    state.SkipWithError("the entry was not stored");
    return;
  }
  for (auto _ : state) {
    rig.monitor->_process_ctap_device("A1B2C3D4E5F6", entry, "USB\\VID_1915&PID_520F\\A1B2C3D4E5F6", "ud", "USB001");
  }
  state.counters["stored_fields"] =
      static_cast<double>(rig.monitor->connected_devices.find("A1B2C3D4E5F6")->fields.size());
}
BENCHMARK(BM_ProcessCtapDeviceMerge);

void BM_BareOrderedJsonCopy(benchmark::State& state) {
  const Json entry = twenty_field_entry(80);
  for (auto _ : state) {
    Json copy = entry;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BareOrderedJsonCopy);

// ------------------------------------------------------------ detection

const std::string kKeySerial = "A1B2C3D4E5F6";

void BM_DetectionFoundInFirstListing(benchmark::State& state) {
  talvenor::testing::KeyStorageEnv env;
  talvenor::testing::KeyStorageDevice key(env.bus, {.serial = kKeySerial});
  MonitorEnvironment menv;
  menv.smartcard_available = false;
  menv.ctap_list = [] { return devices::ctap_cofferons::list(); };
  Rig rig(menv);
  const Json info{{"usb_instance_path", "USB\\VID_1915&PID_520F\\" + kKeySerial}, {"usb_device_path", key.path()}};
  if (!rig.monitor->detect_device_with_retry(kKeySerial, info, "USB001", 0)) {
    state.SkipWithError("the device was not found in the listing");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rig.monitor->detect_device_with_retry(kKeySerial, info, "USB001"));
}
BENCHMARK(BM_DetectionFoundInFirstListing)->Unit(benchmark::kMicrosecond);

void BM_BareCtapList(benchmark::State& state) {
  talvenor::testing::KeyStorageEnv env;
  talvenor::testing::KeyStorageDevice key(env.bus, {.serial = kKeySerial});
  if (devices::ctap_cofferons::list().size() != 1) {
    state.SkipWithError("the listing does not hold the device");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(devices::ctap_cofferons::list());
}
BENCHMARK(BM_BareCtapList)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talvenor::monitors::monitor_unified
