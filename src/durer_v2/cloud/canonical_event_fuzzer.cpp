// libFuzzer target: any JSON as inner_event, state_after and machine_info
// with each event type, and bus records with random field values (non-UTF-8
// texts, huge or non-finite floats). Each gives an envelope or a
// CanonicalBuildError with one of the fixed messages; nothing else leaves.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/pytext.h"
#include "durer_v2/cloud/canonical_event.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace dv = talvenor::devices;
using Json = v2::Json;

// True when a refusal's text is a whole entry of the first list or begins with an entry of the
// second. A new message in the builder has to be added here, or the target aborts on the first
// input that reaches it.
bool fixed_message(std::string_view m) {
  static constexpr std::string_view exact[] = {
      "machine_id missing from machine_info", "timestamp_ms must be a non-negative int",
      "event_type is required", "envelope must be a dict", "schema_version must be 1",
      "event_id must be a non-empty string", "machine_id must be a non-empty string", "subject must be a dict",
      "details must be a dict", "bridge event requires non-empty subject.bridge_id",
      "uptime must be a finite number of seconds", "event record holds no device"};
  // These messages end in text taken from the input, so only their start is compared: "unknown
  // event_type: 'abc'" passes whatever follows the colon.
  static constexpr std::string_view prefixes[] = {"unsupported event type: ", "inner_event must be a dict, got ",
                                                  "unknown event_type: ", "no builder for event_type ",
                                                  "event_type must be one of ",
                                                  "action must match ^[a-z][a-z0-9_]*$, got "};
  for (auto e : exact)
    if (m == e) return true;
  for (auto p : prefixes)
    if (m.starts_with(p)) return true;
  return false;
}

// Text that does not parse is kept as one JSON string with its raw bytes, so the builder also
// meets non-object documents and strings that are not UTF-8.
Json any_json(FuzzedDataProvider& in) {
  const std::string text = in.ConsumeRandomLengthString(2048);
  auto parsed = talvenor::core::json::try_parse(text);
  return parsed ? *parsed : Json(text);
}

// Lets through just two endings, an envelope that can also be written as text, or a
// CanonicalBuildError with a known message. Another exception type is not caught here and ends the
// run as a crash.
template <class F>
void expect_envelope_or_refusal(F&& build) {
  try {
    const Json env = build();
    (void)talvenor::core::pytext::dumps_compact(env);
  } catch (const v2::CanonicalBuildError& e) {
    // abort makes libFuzzer save the input as a failing case.
    if (!fixed_message(e.what())) std::abort();
  }
}

// A null pointer is a valid outcome, since a record may hold no device and the builder has a
// refusal for that.
dv::DevicePtr any_device(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return nullptr;
  dv::TalvenorDevice d;
  d.serial = in.ConsumeRandomLengthString(64);
  d.device_type = static_cast<dv::DeviceType>(in.ConsumeIntegralInRange<int>(1, 4));
  d.fw_version = in.ConsumeRandomLengthString(32);
  d.hw_version_int = in.ConsumeIntegral<std::int64_t>();
  // The first draw decides whether the optional is set at all, so both an unreported level and one
  // far outside 0 to 100, negative ones included, get tried.
  if (in.ConsumeBool()) d.battery_level = in.ConsumeIntegral<std::int64_t>();
  if (in.ConsumeBool()) d.battery_charging = in.ConsumeBool();
  d.pin_set = in.ConsumeBool();
  d.reader_name = in.ConsumeRandomLengthString(32);
  d.bl_pk_prefix = in.ConsumeRandomLengthString(16);
  return std::make_shared<const dv::TalvenorDevice>(std::move(d));
}

// Two of the five picks are kept for NaN and the infinities, because ConsumeFloatingPoint returns
// finite values only.
double any_double(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity() * (in.ConsumeBool() ? 1 : -1);
    default: return in.ConsumeFloatingPoint<double>();
  }
}

template <class T>
T with_time(T ev, double ts) {
  ev.timestamp = ts;
  return ev;
}

void typed_records(FuzzedDataProvider& in, const Json& machine) {
  auto s = [&] { return in.ConsumeRandomLengthString(48); };
  // Drawn before the record type is chosen, so every case below can carry a NaN, infinite or
  // negative time.
  const double ts = any_double(in);
  // The event is passed as a pointer, so each case keeps its record in a local until run returns.
  // The serialiser is called outside the wrapper and has no permitted refusal: an exception from
  // it ends the run.
  auto run = [&](const v2::TypedEvent& ev) {
    expect_envelope_or_refusal([&] { return v2::build_canonical_from_typed(ev, machine, "inst", 1, 2); });
    (void)talvenor::core::pytext::dumps_compact(v2::_serialize_event(ev));
  };
  switch (in.ConsumeIntegralInRange<int>(0, 10)) {
    case 0: { auto e = with_time(dv::UserSessionChanged(s(), s(), in.ConsumeIntegral<std::int64_t>()), ts); run(&e); break; }
    case 1: { auto e = with_time(dv::DeviceConnected(any_device(in)), ts); run(&e); break; }
    case 2: { auto e = with_time(dv::DeviceDisconnected(s(), static_cast<dv::DeviceType>(in.ConsumeIntegralInRange<int>(1, 4))), ts); run(&e); break; }
    case 3: { auto e = with_time(dv::DeviceInfoUpdated(any_device(in)), ts); run(&e); break; }
    case 4: { auto e = with_time(dv::BridgeSettingsApplied(s(), any_json(in)), ts); run(&e); break; }
    case 5: { auto e = with_time(dv::DurerHeartbeat(any_double(in), in.ConsumeIntegral<std::int64_t>(), in.ConsumeIntegral<std::int64_t>()), ts); run(&e); break; }
    case 6: { auto e = with_time(dv::CrashDetected(s(), s()), ts); run(&e); break; }
    case 7: { auto e = with_time(dv::FirmwareUpdateAvailable(any_device(in), s(), s()), ts); run(&e); break; }
    case 8: { auto e = with_time(dv::FirmwareUpdateProgress(s(), s(), any_double(in), any_double(in)), ts); run(&e); break; }
    case 9: {
      std::optional<std::string> badge;
      if (in.ConsumeBool()) badge = s();
      auto e = with_time(dv::BleAdvertisementReceived(s(), badge, in.ConsumeIntegral<std::int64_t>(), any_json(in)), ts);
      run(&e);
      break;
    }
    // Pick 10 lands here: a record of a type the builder has no adapter for, with a random name
    // that ends up in the refusal text.
    default: {
      const v2::OtherEvent e{s(), ts, any_json(in)};
      run(&e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool typed = in.ConsumeBool();
  // A random document seldom holds a usable machine_id, so half of the inputs get a sound one and
  // reach the checks behind that first refusal.
  Json machine = in.ConsumeBool() ? Json::parse(R"({"machine_id":"M","durer_version":"1"})") : any_json(in);
  if (typed) {
    typed_records(in, machine);
    return 0;
  }
  const Json inner = any_json(in);
  const Json state = any_json(in);
  // A null value stands for an argument the caller did not give.
  const Json event_id = in.ConsumeBool() ? any_json(in) : Json();
  const Json ts = in.ConsumeBool() ? any_json(in) : Json();
  // Holds the alias "usb" and the empty type as well, so one input runs through each normaliser
  // and the missing-type refusal with the same documents.
  static constexpr std::string_view types[] = {"user", "reader", "usb", "bridge", "service",
                                               "firmware_update", "ble_advertisement_summary", ""};
  for (auto type : types)
    expect_envelope_or_refusal([&] {
      return v2::build_canonical_event(inner, type, state, machine, "inst", 3, 4, event_id, ts);
    });
  // Takes what is left of the input as the type name, so it has to be the last draw.
  const std::string other = in.ConsumeRemainingBytesAsString();
  expect_envelope_or_refusal(
      [&] { return v2::build_canonical_event(inner, other, state, machine, "inst", 3, 4, event_id, ts); });
  return 0;
}
