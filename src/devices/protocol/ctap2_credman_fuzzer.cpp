// Device answers through the client PIN and credential management: the input
// is a sequence of answers (two-byte length, then the CBOR after a success
// status), taken in order by getInfo, getKeyAgreement, the token request and
// the enumerations. Only the documented errors may come out, and no loop
// runs past the bound on totals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/cbor.h"
#include "devices/protocol/ctap2_credman.h"
#include "devices/protocol/ctap2_pin.h"
#include "devices/protocol/fido_hid.h"

namespace {

using namespace talvenor::devices;

class AnswerDevice : public CtapDevice {
 public:
  explicit AnswerDevice(std::string_view input) : input_(input) {}
  std::string call(std::uint8_t, std::string_view, const CancelEvent*, const OnKeepalive&,
                   const CallLimits&) override {
    if (++calls_ > credman::MAX_TOTAL * 2 + 16) std::abort();  // a loop past the bound
    if (input_.size() < 2) return std::string(1, '\x2E');   // NO_CREDENTIALS once the input is used up
    const std::size_t n = (static_cast<unsigned char>(input_[0]) << 8 | static_cast<unsigned char>(input_[1])) %
                          (input_.size() - 1);
    std::string answer(1, '\0');
    answer.append(input_.substr(2, n));
    input_.remove_prefix(std::min(input_.size(), n + 2));
    return answer;
  }
  void close() override {}
  const fido_hid::HidDescriptor& descriptor() const override { return desc_; }
  std::optional<std::uint8_t> capability_flags() const noexcept override { return 0x04; }

 private:
  std::string_view input_;
  std::size_t calls_ = 0;
  fido_hid::HidDescriptor desc_{"fuzz", 0, 0, 64, 64, {}, {}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AnswerDevice device(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    Ctap2 ctap(device);
    ClientPin pin(ctap, nullptr, [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 7); });
    const std::string token = pin.get_pin_token("1234", ClientPin::CREDENTIAL_MGMT);
    if (token.size() != 16 && token.size() != 32) std::abort();
    CredentialManagement cm(ctap, pin.protocol(), token);
    for (const auto& rp : cm.enumerate_rps()) {
      const talvenor::core::cbor::Value answer(rp);
      const auto* hash = answer.find(credman::RESULT_RP_ID_HASH);
      const auto creds = cm.enumerate_creds(hash != nullptr && hash->as_bytes() ? *hash->as_bytes() : "");
      if (creds.size() > static_cast<std::size_t>(credman::MAX_TOTAL)) std::abort();
    }
  } catch (const CtapError&) {
  } catch (const std::invalid_argument&) {
  } catch (const MissingMemberError&) {
  } catch (const talvenor::core::cbor::DecodeError&) {
  }
  return 0;
}
