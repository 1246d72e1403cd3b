// The crash-record operations and the harvest pass.
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/commands.h"
#include "devices/upkeep/crash_harvester.h"
#include "devices/protocol/factory_commands.h"
#include "platform/std_streams.h"
#include "settings/qdm_gate.h"

namespace talvenor::devices {

namespace crash_harvester {
core::logging::Logger& log();
}

namespace {

using core::cbor::Value;
using crash_harvester::log;

constexpr std::size_t PREVIEW_CHARS = 200;

std::optional<Value> send(Ctap2& ctap, commands::CrashSubCommand sub) {
  // No cancel event and no keep-alive callback.
  return ctap.send_cbor(commands::value(commands::CTAP_CRASH_MANAGE), Value(commands::value(sub)));
}

std::string_view python_type_name(const Value& v) {
  using core::cbor::Type;
  switch (v.type()) {
    case Type::Unsigned:
    case Type::Negative: return "int";
    case Type::Bytes: return "bytes";
    case Type::Text: return "str";
    case Type::Array: return "list";
    case Type::Map: return "dict";
    case Type::Tag: return "CBORTag";
    case Type::Simple: return "CBORSimpleValue";
    case Type::Bool: return "bool";
    case Type::Null: return "NoneType";
    case Type::Undefined: return "UndefinedType";
    case Type::Float: return "float";
  }
  return "object";
}

// The first `n` code points of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

void guarded(const std::function<void()>& op, const char* done, const char* failed) {
  try {
    op();
    log().info("%s", done);
  } catch (...) {
    log().log_exception(core::logging::WARNING, "%s", failed);
  }
}

// Key 1 of a device information answer as the harvest names the device.
std::string serial_of(const std::optional<Value>& info) {
  if (!info || !info->as_map()) return "unknown";
  const Value* id = info->find(1);
  if (!id || !vendor_detail::truthy(*id)) return "unknown";
  if (const std::string* b = id->as_bytes()) return platform::is_valid_utf8(*b) ? *b : std::string("unknown");
  if (const std::string* t = id->as_text()) return *t;
  return vendor_detail::display(*id);
}

}  // namespace

std::optional<std::string> CrashHarvester::read_crash(Ctap2& ctap) {
  std::optional<Value> reply;
  try {
    reply = send(ctap, commands::CTAP_CRASH_P1_READ);
  } catch (const std::exception& e) {
    log().log_exception(core::logging::WARNING, "read_crash CTAP 0xCA raised: %s", std::string(e.what()));
    return std::nullopt;
  }
  if (!reply) {
    log().info(
        "read_crash returned None (firmware reports no crash payload despite crash_available flag \u2014 treat as "
        "firmware bug if flag stays set)");
    return std::nullopt;
  }
  if (const std::string* bytes = reply->as_bytes(); bytes && !bytes->empty()) {
    log().info("read_crash got %d bytes of crash data", bytes->size());
    return *bytes;
  }
  std::string preview;
  try {
    preview = first_chars(vendor_detail::display(*reply), PREVIEW_CHARS);
  } catch (...) {
    preview = "<unreprable>";
  }
  log().warning("read_crash returned unexpected shape: type=%s preview=%s", std::string(python_type_name(*reply)),
                preview);
  if (reply->as_map()) {
    for (const std::int64_t key : {0, 1}) {
      const Value* v = reply->find(key);
      const std::string* bytes = v ? v->as_bytes() : nullptr;
      if (bytes && !bytes->empty()) {
        log().info("read_crash unwrapped %d bytes from key %d", bytes->size(), key);
        return *bytes;
      }
    }
  }
  return std::nullopt;
}

void CrashHarvester::clear_crash(Ctap2& ctap) {
  guarded([&ctap] { send(ctap, commands::CTAP_CRASH_P1_CLEAR); }, "Crash record cleared on device",
          "Failed to clear crash on device");
}

void CrashHarvester::inject_test_crash(Ctap2& ctap) {
  guarded([&ctap] { send(ctap, commands::CTAP_CRASH_P1_INJECT); }, "Test crash injected on device",
          "Failed to inject test crash on device");
}

std::optional<std::string> CrashHarvester::read_crash_bridge(const BridgeCrashConnection& connection) {
  try {
    return connection.crash_read();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "Failed to read crash from bridge");
    return std::nullopt;
  }
}

void CrashHarvester::clear_crash_bridge(const BridgeCrashConnection& connection) {
  guarded([&connection] { connection.crash_clear(); }, "Crash record cleared on bridge",
          "Failed to clear crash on bridge");
}

void CrashHarvester::inject_test_crash_bridge(const BridgeCrashConnection& connection) {
  guarded([&connection] { connection.crash_inject_test(); }, "Test crash injected on bridge",
          "Failed to inject test crash on bridge");
}

void CrashHarvester::poll_and_report() {
  // The whole listing first; every device closes when `listed` goes.
  std::vector<std::unique_ptr<CofferonDevice>> listed;
  try {
    CofferonDevice::Listing listing = CofferonDevice::list_devices();
    while (auto device = listing.next()) listed.push_back(std::move(device));
  } catch (...) {
    log().debug("No Cofferon devices found for crash harvest");
    return;
  }
  for (const auto& device : listed) {
    try {
      _harvest_device(*device);
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "Error harvesting crash from device");
    }
  }
}

void CrashHarvester::_harvest_device(CofferonDevice& device) {
  if (!settings::allowed()) return;
  try {
    const std::optional<Value> info = device.get_ctap_info();
    if (info && info->as_map()) {
      const Value* flag = info->find(12);
      if (!flag || !vendor_detail::truthy(*flag)) return;
    }
  } catch (...) {
    log().debug("Could not get ctap info, trying crash read directly");
  }
  const std::optional<std::string> record = read_crash(device.ctapDevice());
  if (!record) return;
  std::string serial = "unknown";
  try {
    serial = serial_of(device.get_ctap_info());
  } catch (...) {
    serial = "unknown";  // the serial only names the report
  }
  const std::string hash = crash_hash(*record, serial);
  if (is_already_reported(hash)) {
    log().debug("Crash already reported (hash=%s), clearing device", hash.substr(0, 16));
    clear_crash(device.ctapDevice());
    return;
  }
  const std::string url = build_crash_url(*record);
  log().info("New crash from device %s: %s", serial, url);
  const bool sent = submit_crash_url(url);
  clear_crash(device.ctapDevice());
  mark_reported(hash, url, serial);
  if (sent) {
    log().info("Crash report submitted successfully for device %s", serial);
  } else {
    log().warning("Crash report cached but submission failed for device %s (URL saved in cache)", serial);
  }
}

}  // namespace talvenor::devices
