// The reader monitor over the in-memory card service, driven by any bytes:
//   0: the bytes are a PIV card's answer -> run_apdu's decode and record;
//   1: the bytes shape the observer's `actions` -> a trace or the cards handled;
//   2: the bytes are JSON CTAP records -> logout detection and the path link.
// Nothing may crash or leak; output streams are absent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock_fake.h"
#include "monitors/monitor_cards.h"
#include "platform/sessions_fake.h"
#include "platform/smartcard_fake.h"
#include "platform/std_streams.h"

namespace mc = talvenor::monitors::monitor_cards;
namespace cm = talvenor::monitors::card_monitor;
namespace sc = talvenor::platform::smartcard;
namespace cbor = talvenor::core::cbor;

namespace {

const std::vector<std::uint8_t> PIV_ATR = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                           0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};

cbor::Value to_cbor(const nlohmann::json& j, int depth = 0) {
  if (depth > 8) return cbor::Value();
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return cbor::Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return cbor::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return cbor::Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return cbor::Value(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return cbor::Value(j.get<double>());
    case nlohmann::json::value_t::array: {
      cbor::Array a;
      for (const auto& x : j) a.push_back(to_cbor(x, depth + 1));
      return cbor::Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      cbor::Map m;
      for (const auto& [k, v] : j.items()) m.emplace_back(cbor::Value(k), to_cbor(v, depth + 1));
      return cbor::Value(std::move(m));
    }
    default:
      return cbor::Value();
  }
}

// Any JSON as a device list: each member of an array that is an object is a
// record; anything else gives no records.
std::vector<talvenor::devices::CtapVendorInfo> records_of(const nlohmann::json& j) {
  static const std::string NAMES[] = {"device_id", "usb_instance_path", "microsoft_logout_assertion_state"};
  std::vector<talvenor::devices::CtapVendorInfo> out;
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    talvenor::devices::CtapVendorInfo rec;
    if (item.is_object()) {
      for (const std::string& name : NAMES) {
        if (item.contains(name)) rec.add(name, to_cbor(item[name]));
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    talvenor::platform::set_std_stream(talvenor::platform::StdStreamName::Stdout, nullptr);
    talvenor::platform::set_std_stream(talvenor::platform::StdStreamName::Stderr, nullptr);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::vector<std::uint8_t> rest(data + 1, data + size);
  sc::FakeSmartCard api;
  talvenor::monitors::pcsc_cards::Library lib(api);
  mc::ReaderInfoMap info;
  mc::PivCardOberver observer(nullptr, lib, info);
  switch (data[0] % 3) {
    case 0: {
      api.add_reader("R");
      api.insert_card("R", PIV_ATR, [rest](std::span<const std::uint8_t>) { return rest; });
      auto card = std::make_shared<cm::CardRecord>(cm::CardRecord{"R", PIV_ATR, nullptr});
      observer.update(nullptr, cm::Actions{{card}, {}});
      if (!info.find("R")) __builtin_trap();  // full or short, a record is stored
      break;
    }
    case 1: {
      cm::Actions actions;
      for (std::size_t i = 0; i < rest.size() && i < 16; ++i) {
        if (rest[i] == 0xFF) {
          actions.emplace_back();
          continue;
        }
        if (actions.empty()) actions.emplace_back();
        const bool piv = rest[i] & 1;
        actions.back().push_back(
            rest[i] & 2 ? nullptr
                        : std::make_shared<cm::CardRecord>(cm::CardRecord{"R" + std::to_string(rest[i] >> 4),
                                                                          piv ? PIV_ATR : std::vector<std::uint8_t>{0x3B},
                                                                          nullptr}));
      }
      observer.update(nullptr, actions);
      if (actions.size() != 2 && !info.names().empty()) __builtin_trap();  // a bad shape stores nothing
      break;
    }
    default: {
      const nlohmann::json j = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, false);
      if (j.is_discarded()) break;
      const auto records = records_of(j);
      cbor::Map m;
      m.emplace_back(1, cbor::Value::bytes("D1"));
      m.emplace_back(2, cbor::Value::bytes("1"));
      m.emplace_back(3, cbor::Value::bytes("1"));
      std::string wire = cbor::encode(cbor::Value(std::move(m)));
      std::vector<std::uint8_t> answer(wire.begin(), wire.end());
      answer.push_back(0x90);
      answer.push_back(0x00);
      api.add_reader("R");
      api.insert_card("R", PIV_ATR, [answer](std::span<const std::uint8_t>) { return answer; });
      talvenor::platform::sessions::FakeSessionApi sessions;
      talvenor::core::FakeClock clock;
      talvenor::core::FakeSleeper sleeper(clock);
      cm::CardMonitor cards(lib);
      mc::ReaderMonitorEnvironment env;
      env.library = &lib;
      env.card_monitor = &cards;
      env.info = &info;
      env.sessions = &sessions;
      env.sleeper = &sleeper;
      env.ctap_list = [&records](bool) { return records; };
      mc::ReaderMonitor monitor([](const mc::ReadersMap&, const mc::ChangeSummary&) {}, nullptr, env);
      monitor.update();
      monitor.update();
      break;
    }
  }
  return 0;
}
