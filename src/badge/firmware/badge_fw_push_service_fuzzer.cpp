// Feeds the push service's readers of outside input: push payloads (JSON) to
// the session builder, 0xC9 replies (CBOR) to the badge-shape check and the
// vendor-information decoder, and progress record fields to the throttle.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "badge/firmware/badge_fw_push_service.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/json.h"
#include "core/logging.h"
#include "devices/upkeep/ctap_cofferons.h"

using namespace talvenor;
using namespace talvenor::badge::badge_fw_push_service;
using talvenor::badge::BadgeDevicePtr;

namespace {

// Picks one of three targets by the first input byte modulo 3 and feeds it the rest. Reader takes
// bytes and raw values from the front and yields zeros once the input is used up, so short inputs
// need no special case. One service, with stubs for download, finder and push factory and a fake
// clock, serves every run in the process. Expected errors are caught, while an accepted session
// with values out of range traps.
struct Reader {
  std::string_view in;
  std::uint8_t byte() {
    if (in.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
  }
  // When fewer bytes are left than T needs, the rest of the value stays zero: 01 02 03 read as a
  // 64-bit integer gives 0x030201 on a little-endian machine.
  template <class T>
  T value() {
    T v{};
    const std::size_t n = std::min(sizeof(T), in.size());
    std::memcpy(&v, in.data(), n);
    in.remove_prefix(n);
    return v;
  }
};

core::FakeClock& fuzz_clock() {
  static core::FakeClock clock;
  return clock;
}

BadgeFwPushService& service() {
  // The lambda runs once. It allows the host that the fixed session payload below uses, and raises
  // the log level so that rejected inputs do not flood the output.
  static BadgeFwPushService svc = [] {
    ::setenv("TALVENOR_BADGE_FW_HOSTS", "fw.talvenor.invalid", 1);
    core::logging::get_logger(LOGGER_NAME).set_level(core::logging::CRITICAL);
    ServiceOptions o;
    o.clock = &fuzz_clock();
    o.download_fn = [](const std::string&, const std::string&, core::Clock::MonoTime) -> std::int64_t { return 0; };
    o.device_finder = [](const std::string&, double, bool) { return BadgeDevicePtr(); };
    o.fwpush_factory = [](const BadgeDevicePtr&, devices::FidoInProgressFn, devices::ProgressCallback) {
      return PushSessionPtr();
    };
    return BadgeFwPushService(nullptr, nullptr, o);
  }();
  return svc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{std::string_view(reinterpret_cast<const char*>(data), size)};
  // An empty input reads as 0 and goes to the JSON case.
  switch (r.byte() % 3) {
    case 0: {
      const std::optional<Json> parsed = core::json::try_parse(r.in);
      if (!parsed) return 0;
      const Json& payload = *parsed;
      try {
        auto s = service()._build_session_from_payload(payload);
        if (s->command_id.empty() || s->badge_serial.empty()) __builtin_trap();
        // The builder must not let through a time outside 0 to 86400 s; the negated comparison
        // traps on NaN as well.
        for (double d : {s->quiescent_window_sec, s->init_timeout_sec, s->push_timeout_sec, s->apply_timeout_sec})
          if (!(d >= 0.0 && d <= 86400.0)) __builtin_trap();
      } catch (const BadgePushError&) {
      } catch (const PushValueError&) {
      }
      break;
    }
    case 1: {
      std::optional<core::cbor::Value> reply;
      try {
        reply = core::cbor::decode(r.in);
      } catch (const core::cbor::DecodeError&) {
        return 0;
      }
      // The decoder runs after the shape check has passed, the same order as in the finder.
      if (devices::ctap_cofferons::_looks_like_talvenor_ctap_info(reply)) {
        try {
          (void)devices::ctap_cofferons::decode_ctap_info(reply);
        } catch (const devices::CtapInfoDecodeError&) {
        }
      }
      break;
    }
    default: {
      // Static, so that session and publisher are built once and any state they hold carries over
      // from one input to the next.
      static auto session = service()._build_session_from_payload(
          Json{{"command_id", "fuzz"}, {"badge_serial", "B"}, {"fw_url", "https://fw.talvenor.invalid/a.zip"}});
      static auto publish = service()._make_progress_publisher(session, 4096);
      while (!r.in.empty()) {
        ProgressFields f;
        // One bit per field decides what the record contains: 0x05 sets phase and total_bytes and
        // leaves the rest unset. The doubles are raw bits, so NaN and infinity occur too.
        const std::uint8_t mask = r.byte();
        if (mask & 1) f.phase = std::string(1, static_cast<char>('a' + r.byte() % 3));
        if (mask & 2) f.bytes_sent = r.value<std::int64_t>();
        if (mask & 4) f.total_bytes = r.value<std::int64_t>();
        if (mask & 8) f.percent = r.value<double>();
        if (mask & 16) f.speed_kbps = r.value<double>();
        if (mask & 32) f.eta_seconds = r.value<double>();
        // Moves time by 0 to 255 ms per record, so the throttle sees records close together as
        // well as spaced out.
        fuzz_clock().advance(std::chrono::milliseconds(r.byte()));
        publish(f);  // never throws
      }
      break;
    }
  }
  return 0;
}
