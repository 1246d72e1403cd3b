// The expiry check over arbitrary bytes as a JSON proof sequence (bytes that
// are no JSON become the token of one proof): nothing escapes, and every
// notice is a CERT_EXPIRING record with fewer than 30 days left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/machine/auth_proof.h"
#include "core/clock_fake.h"
#include "core/json.h"

using namespace talvenor;
using cloud::auth_proof::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> proofs = core::json::try_parse(text);
  if (!proofs) proofs = Json::array({Json{{"cert_type", "self-signed"}, {"jwt", std::string(text)}}});
  static const core::FakeClock clock;
  std::size_t calls = 0;
  const cloud::auth_proof::CertEventCallback hook = [&](const Json& record) {
    ++calls;
    const Json& body = record.at("event");
    if (record.at("event_type") != "cert_rotation" || body.at("change") != "CERT_EXPIRING") std::abort();
    if (body.at("days_remaining").get<std::int64_t>() >= cloud::auth_proof::EXPIRY_NOTICE_DAYS) std::abort();
    if (body.at("not_after").get<std::string>().size() != 25) std::abort();
  };
  cloud::auth_proof::check_cert_expiry(*proofs, &hook, clock);
  if (calls > (proofs->is_array() ? proofs->size() : 0)) std::abort();
  return 0;
}
