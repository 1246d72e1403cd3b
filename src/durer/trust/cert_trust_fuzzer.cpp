// libFuzzer target: bytes as a certificate file (thumbprint, and the Linux
// compare of two files), as openssl fingerprint output, as a keychain
// listing and as the privileged step's standard input. Answers are none,
// false or a parsed value; never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "durer/trust/cert_trust.h"
#include "durer/trust/cert_trust_log.h"

// The pure parts log nothing; the manager's log lines are not linked in.
namespace talvenor::durer::cert_trust_log {
void line(int, std::string_view) {}
void exception(std::string_view) {}
}  // namespace talvenor::durer::cert_trust_log

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer::cert_trust_detail;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      if (const auto thumbprint = thumbprint_of_pem(input)) {
        if (thumbprint->size() != 40 || thumbprint->find_first_not_of("0123456789ABCDEF") != std::string::npos) {
          std::abort();
        }
      }
      const std::size_t cut = input.size() / 2;
      const auto a = first_certificate_der(input.substr(0, cut));
      const auto b = first_certificate_der(input.substr(cut));
      if (a && a->empty()) std::abort();
      // A parsed certificate comes from a certificate block.
      if (a && !first_certificate_block(input.substr(0, cut))) std::abort();
      if (a && b && *a == *b && thumbprint_of_pem(input.substr(0, cut)) != thumbprint_of_pem(input.substr(cut))) {
        std::abort();
      }
      break;
    }
    case 1: {
      const std::string fingerprint = fingerprint_from_openssl(input);
      if (fingerprint.find(':') != std::string::npos) std::abort();
      for (char c : fingerprint) {
        if (c >= 'a' && c <= 'z') std::abort();
      }
      break;
    }
    case 2: {
      const std::size_t nl = input.find('\n');
      const std::string_view wanted = nl == std::string_view::npos ? input : input.substr(0, nl);
      (void)find_certificate_lists(input, fingerprint_from_openssl(wanted));
      (void)powershell_quote(input);
      break;
    }
    case 3: {
      // What the step accepts is one certificate, and accepted again as it is.
      const StepCertificate step = local_service_certificate(input);
      if (step.pem.has_value() == !step.refusal.empty()) std::abort();
      if (step.refusal.find('\n') != std::string::npos) std::abort();
      if (step.pem && (first_certificate_der(*step.pem) != first_certificate_der(input) ||
                       !local_service_certificate(*step.pem).pem)) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
