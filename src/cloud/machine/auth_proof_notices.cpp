// Certificate notices: the process-wide hook, its records and the expiry
// check over a fresh sequence of proofs.
#include <time.h>

#include <cmath>
#include <cstdio>

#include "cloud/machine/auth_proof.h"
#include "core/bytes.h"
#include "core/json.h"

namespace talvenor::cloud::auth_proof {

namespace {

std::atomic<std::shared_ptr<const CertEventCallback>>& hook_slot() {
  static std::atomic<std::shared_ptr<const CertEventCallback>> slot;
  return slot;
}

std::int64_t whole_seconds(const core::Clock& clock) {
  return static_cast<std::int64_t>(std::floor(clock.time()));
}

// The token's header: its text up to the first ".", padded, URL-safe
// lenient base64, JSON. nullopt when any of that fails, or the JSON is no
// object.
std::optional<Json> token_header_of(const std::string& token) {
  std::string part = token.substr(0, token.find('.'));
  while (part.size() % 4 != 0) part.push_back('=');
  const core::LenientBase64 decoded = core::base64_decode_lenient(part, core::Base64Alphabet::kUrlSafe);
  if (!decoded.bytes) return std::nullopt;
  core::json::ParseOptions options;
  options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  std::optional<Json> header = core::json::try_parse(*decoded.bytes, options);
  if (!header || !header->is_object()) return std::nullopt;
  return header;
}

// The first element of x5c (the first character of a text); nullopt where
// indexing it would fail.
std::optional<std::string> first_x5c_text(const Json& x5c) {
  if (x5c.is_array()) {
    if (!x5c.front().is_string()) return std::nullopt;
    return x5c.front().get<std::string>();
  }
  if (x5c.is_string()) {
    // A text is indexed by code point: its first UTF-8 sequence.
    const std::string& s = x5c.get_ref<const std::string&>();
    std::size_t n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
    return s.substr(0, n);
  }
  return std::nullopt;
}

}  // namespace

void set_cert_event_callback(CertEventCallback callback) {
  hook_slot().store(callback ? std::make_shared<const CertEventCallback>(std::move(callback)) : nullptr);
}

std::shared_ptr<const CertEventCallback> cert_event_callback() { return hook_slot().load(); }

Json key_rotated_record(const std::string& new_fingerprint, std::int64_t timestamp) {
  Json body = Json::object();
  body["change"] = "KEY_ROTATED";
  body["cert_type"] = std::string(CERT_TYPE_SELF_SIGNED);
  body["new_fingerprint"] = new_fingerprint;
  Json record = Json::object();
  record["event_type"] = "cert_rotation";
  record["event"] = std::move(body);
  record["timestamp"] = timestamp;
  return record;
}

Json cert_expiring_record(const Json& cert_type, std::int64_t days_remaining, const std::string& not_after,
                          std::int64_t timestamp) {
  Json body = Json::object();
  body["change"] = "CERT_EXPIRING";
  body["cert_type"] = cert_type;
  body["days_remaining"] = days_remaining;
  body["not_after"] = not_after;
  Json record = Json::object();
  record["event_type"] = "cert_rotation";
  record["event"] = std::move(body);
  record["timestamp"] = timestamp;
  return record;
}

std::string iso_utc(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void check_cert_expiry(const Json& proofs, const CertEventCallback* hook, const core::Clock& clock) {
  try {
    if (hook == nullptr || !*hook || !proofs.is_array() || proofs.empty()) return;
    const double now = clock.time();
    for (const Json& proof : proofs) {
      if (!proof.is_object()) return;  // a proof that is no record ends the check
      const Json* type_member = core::json::member(proof, "cert_type");
      const Json cert_type = type_member ? *type_member : Json("");
      const Json* token = core::json::member(proof, "jwt");
      if (token == nullptr || !core::json::truthy(*token)) continue;
      if (!token->is_string()) return;
      const std::optional<Json> header = token_header_of(token->get<std::string>());
      if (!header) return;  // a malformed header ends the check
      const Json* x5c = core::json::member(*header, "x5c");
      if (x5c == nullptr || !core::json::truthy(*x5c)) continue;
      try {
        const std::optional<std::string> first = first_x5c_text(*x5c);
        if (!first) continue;
        const core::LenientBase64 der = core::base64_decode_lenient(*first, core::Base64Alphabet::kStandard);
        if (!der.bytes) continue;
        const core::x509::Certificate cert = core::x509::from_der(*der.bytes);
        const std::int64_t not_after = cert.not_after();
        const auto days = static_cast<std::int64_t>(std::floor((static_cast<double>(not_after) - now) / 86400.0));
        if (days < EXPIRY_NOTICE_DAYS) {
          (*hook)(cert_expiring_record(cert_type, days, iso_utc(not_after), whole_seconds(clock)));
        }
      } catch (...) {
        // this proof only; the next one is still examined
      }
    }
  } catch (...) {
    // nothing escapes the check
  }
}

void _check_cert_expiry_notifications(const Json& proofs) {
  const std::shared_ptr<const CertEventCallback> hook = cert_event_callback();
  check_cert_expiry(proofs, hook.get(), core::system_clock());
}

}  // namespace talvenor::cloud::auth_proof
