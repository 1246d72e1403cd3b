// libFuzzer target: any answer bytes through the checked CTAP2 decode, the
// vendor information decode, the scan's shape check and the crash-record
// read. Every outcome is a value or one of the decoders' errors; nothing reads
// past the answer and nesting stays within the CBOR depth bound.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/logging.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "platform/std_streams.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

// Answers every message with the fuzz input after a success status.
class Answering : public CtapDevice {
 public:
  explicit Answering(std::string answer) : answer_(std::move(answer)) {}
  std::string call(std::uint8_t, std::string_view, const CancelEvent*, const OnKeepalive&, const CallLimits&) override {
    return answer_;
  }
  void close() override {}
  const fido_hid::HidDescriptor& descriptor() const override { return descriptor_; }
  std::optional<std::uint8_t> capability_flags() const noexcept override { return CAPABILITY_CBOR_FLAG; }

 private:
  std::string answer_;
  fido_hid::HidDescriptor descriptor_;
};

int quiet() {
  platform::set_std_stream(platform::StdStreamName::Stderr, nullptr);
  platform::set_std_stream(platform::StdStreamName::Stdout, nullptr);
  core::logging::get_logger(crash_harvester::LOGGER).set_level(core::logging::CRITICAL + 10);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int once = quiet();
  (void)once;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<core::cbor::Value> value;
  try {
    value = decode_canonical_answer(body);
  } catch (const core::cbor::DecodeError&) {
  }
  (void)ctap_cofferons::_looks_like_talvenor_ctap_info(value);
  try {
    const CtapVendorInfo info = ctap_cofferons::decode_ctap_info(value);
    if (!info.find("device_id") || !info.find("battery_level_full")) std::abort();
  } catch (const CtapInfoDecodeError&) {
  }
  Answering device(std::string(1, '\0') + std::string(body));
  Ctap2 ctap(device);
  const std::optional<std::string> record = CrashHarvester::read_crash(ctap);
  if (record && record->empty()) std::abort();
  return 0;
}
