// The PIV module's input handling: the first byte picks the path, the rest is
// the input. Bytes through the BER-TLV decoder, GENERATE templates through the
// public-key parser under each algorithm name, card answers through a fake
// reader into the exchange and the card commands, and DER through the
// certificate record. Only the documented errors may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/clock_fake.h"
#include "core/x509.h"
#include "durer/wallet/cert_summary.h"
#include "durer/wallet/pcsc_piv.h"
#include "platform/smartcard_fake.h"

namespace talvenor::durer::piv::detail {
void log_debug(const std::string&) {}
void log_info(const std::string&) {}
void log_warning(const std::string&) {}
}  // namespace talvenor::durer::piv::detail

namespace {

using namespace talvenor;
namespace sc = platform::smartcard;

// Answers cut from the input: a length byte, then that many bytes; when the
// input runs out, the last answer again (so 61 00 can repeat without end).
class Answers {
 public:
  explicit Answers(std::string_view in) : in_(in) {}
  std::vector<std::uint8_t> next() {
    if (!in_.empty()) {
      const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in_[0]), in_.size() - 1);
      last_.assign(in_.begin() + 1, in_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
      in_.remove_prefix(1 + n);
    }
    return last_;
  }

 private:
  std::string_view in_;
  std::vector<std::uint8_t> last_{0x90, 0x00};
};

void card_answers(std::string_view input) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  sc::FakeSmartCard pcsc;
  Answers answers(input);
  pcsc.add_reader("Talvenor Cofferon Test");
  pcsc.insert_card("Talvenor Cofferon Test", {0x3B, 0x00},
                   [&](std::span<const std::uint8_t>) { return answers.next(); });
  durer::PcscPivConnection piv("", pcsc, sleeper);
  auto attempt = [](auto&& f) {
    try {
      f();
    } catch (const durer::DeviceError&) {
    } catch (const std::invalid_argument&) {  // a witness that is not whole 3DES blocks
    } catch (const std::out_of_range&) {      // a cut TLV tag
    }
  };
  attempt([&] { piv.connect(); });
  if (!piv.hcard()) return;
  attempt([&] { piv.get_certificate("9a"); });
  attempt([&] { piv.sign("9c", 0x11, std::string(32, '\x01')); });
  attempt([&] { piv.generate_key_pair("9a", "ECCP256"); });
  attempt([&] { piv.authenticate_mgmt_key("975318642097531864209753186420975318642097531864"); });
  attempt([&] { piv.put_certificate("9d", std::string(600, '\x30')); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      try {
        durer::piv::tlv_decode(input);
        durer::piv::tlv_find(input, 0x7F49);
      } catch (const std::out_of_range&) {
      }
      break;
    case 1:
      for (const char* name : {"RSA2048", "RSA4096", "ECCP256", "ECCP384"}) {
        try {
          durer::piv::parse_public_key_from_generate_response(input, name);
        } catch (const core::pkey::PkeyError&) {
        } catch (const durer::DeviceError&) {  // a missing template or element
        } catch (const std::out_of_range&) {
        }
      }
      break;
    case 2:
      card_answers(input);
      break;
    default:
      try {
        durer::cert_summary::record(core::x509::from_der(input), "9a");
      } catch (const core::x509::X509Error&) {
      } catch (const core::pkey::PkeyError&) {
      }
      break;
  }
  return 0;
}
