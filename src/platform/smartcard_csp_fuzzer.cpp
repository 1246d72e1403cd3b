// Card answers from the input: each answer is one length byte and that many
// bytes (the last ones padded by repetition). The layer must end every
// exchange with a status and never read past what the card sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/smartcard_csp.h"
#include "platform/smartcard_fake.h"

namespace csp = talvenor::platform::smartcard_csp;
namespace sc = talvenor::platform::smartcard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  csp::find_tlv(input, 0x53);
  csp::chuid_guid(input);
  std::vector<std::uint8_t> der;
  csp::certificate_of(input, der);
  std::string refusal;
  if (csp::inflated_certificate_of(input, der, refusal) == csp::S_OK && der.size() > csp::MAX_INFLATED_CERTIFICATE_BYTES) {
    __builtin_trap();  // past the bound
  }

  std::vector<std::vector<std::uint8_t>> answers;
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = data[i++];
    const std::size_t take = std::min(n, size - i);
    answers.emplace_back(data + i, data + i + take);
    i += take;
  }
  std::size_t next = 0;
  sc::FakeSmartCard pcsc;
  const std::string reader = "Fuzz Reader";
  pcsc.add_reader(reader);
  pcsc.insert_card(reader, {0x3B, 0x00}, [&](std::span<const std::uint8_t>) {
    if (answers.empty()) return std::vector<std::uint8_t>{0x6F, 0x00};
    return answers[next++ % answers.size()];
  });
  csp::PivCardKeys keys(pcsc, [](std::string_view) {});
  csp::ProvHandle h = 0;
  if (keys.acquire_context(h, "\\\\.\\" + reader + "\\", csp::CSP_NAME, csp::PROV_RSA_FULL, csp::CRYPT_SILENT) ==
      csp::S_OK) {
    std::uint8_t name[64];
    std::vector<std::string> names;
    std::uint32_t flag = csp::CRYPT_FIRST;
    for (int i = 0; i < 8; ++i) {
      std::uint32_t len = sizeof name;
      if (keys.get_prov_param(h, csp::PP_ENUMCONTAINERS, name, len, flag) != csp::S_OK) break;
      if (len > sizeof name) __builtin_trap();
      names.emplace_back(reinterpret_cast<const char*>(name), len ? len - 1 : 0);
      flag = csp::CRYPT_NEXT;
    }
    keys.release_context(h, 0);
    for (const std::string& c : names) {
      csp::ProvHandle p = 0;
      if (keys.acquire_context(p, "\\\\.\\" + reader + "\\" + c, csp::CSP_NAME, csp::PROV_RSA_FULL,
                               csp::CRYPT_SILENT) != csp::S_OK)
        continue;
      csp::KeyHandle k = 0;
      if (keys.get_user_key(p, csp::AT_KEYEXCHANGE, k) == csp::S_OK) {
        std::uint32_t n = 0;
        if (keys.get_key_param(k, csp::KP_CERTIFICATE, nullptr, n, 0) == csp::S_OK && n <= csp::MAX_OBJECT_BYTES) {
          std::vector<std::uint8_t> cert(n);
          keys.get_key_param(k, csp::KP_CERTIFICATE, cert.data(), n, 0);
        }
        keys.destroy_key(k);
      }
      keys.release_context(p, 0);
    }
  }
  if (keys.open_providers() != 0 || keys.open_keys() != 0 || pcsc.open_cards() != 0 || pcsc.open_contexts() != 0)
    __builtin_trap();
  return 0;
}
