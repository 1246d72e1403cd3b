// The broker's answers as outside input: bytes as each success body
// (profiles, user look-up, session, password), and the session answer's
// "expiresAt" and "fidoChallenge" texts. A body of the wrong shape may throw
// (the caller sees it); nothing may crash, stall or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "durer/pwm/broker.h"

namespace talvenor::durer::pwm::broker_detail {
void log_debug(const std::string&) {}
void log_info(const std::string&) {}
void log_warning(const std::string&) {}
void log_error(const std::string&) {}
}  // namespace talvenor::durer::pwm::broker_detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer::pwm;
  if (size < 1) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0:
        for (const AppProfile& p : broker_detail::profiles_from_body(input)) {
          if (p.platforms.empty()) std::abort();  // the record refuses an empty list
        }
        break;
      case 1:
        (void)broker_detail::user_from_body(input);
        break;
      case 2: {
        const SessionCreated s = broker_detail::session_from_body(input);
        // Each byte that is not UTF-8 may come back as U+FFFD, three bytes.
        if (s.session_id.size() > 3 * size || s.rp_id.size() > 3 * size) std::abort();
        break;
      }
      case 3: {
        const CredentialResponse r = broker_detail::password_from_body(input, "s");
        if (!r.success || r.session_id != "s" || r.ttl_seconds != 30) std::abort();
        break;
      }
      case 4: {
        const DateTime t = broker_detail::parse_expires_at(input);
        if (t.utc_offset && (*t.utc_offset > std::chrono::hours(24) || *t.utc_offset < -std::chrono::hours(24))) {
          std::abort();
        }
        break;
      }
      default: {
        const talvenor::core::LenientBase64 d = talvenor::core::base64_decode_lenient(input);
        if (d.bytes && d.bytes->size() > input.size()) std::abort();
        break;
      }
    }
  } catch (const std::exception&) {
    // a wrong-shaped answer reaches the caller as an error
  }
  return 0;
}
