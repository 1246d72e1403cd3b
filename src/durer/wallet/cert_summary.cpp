/*
 * Turns a parsed X.509 certificate into the JSON record that describes one PIV slot. record()
 * assembles it: it takes the raw parts from the certificate and passes names, times, key, usage
 * bits and DER through the small text helpers here. slot_list, csr_pem and trimmed are not on that
 * path and serve callers directly. The functions share no mutable state, so they can be called in
 * any order.
 */
#include "durer/wallet/cert_summary.h"

#include <ctime>
#include <stdexcept>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/pytext.h"

namespace talvenor::durer::cert_summary {

std::string slot_name(std::string_view slot) {
  for (const auto& [key, name] : PIV_SLOT_NAMES)
    if (key == slot) return std::string(name);
  return std::string(slot);
}

std::string slot_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < PIV_SLOT_NAMES.size(); ++i) {
    if (i) out += ", ";
    out += core::pytext::repr_str(PIV_SLOT_NAMES[i].first);
  }
  return out + "]";
}

std::string friendly_dn(const std::vector<core::x509::Certificate::NameAttribute>& attributes) {
  std::string out;
  for (const auto& a : attributes) {
    // An attribute of another type is skipped, so C=SE with O=Acme gives just "O=Acme".
    const char* prefix = a.oid == "2.5.4.3" ? "CN=" : a.oid == "2.5.4.10" ? "O=" : a.oid == "2.5.4.11" ? "OU=" : nullptr;
    if (!prefix) continue;
    if (!out.empty()) out += ",";
    out += prefix + a.value;
  }
  if (!out.empty()) return out;
  // Reached only when no CN, O or OU was found, so a name made of other attributes still yields
  // some text.
  for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
    if (it != attributes.rbegin()) out += ",";
    out += it->oid + "=" + it->value;
  }
  return out;
}

std::string thumbprint(std::string_view der) {
  const std::string hex = core::crypto::sha1_hex_upper(der);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ":";
    out += hex.substr(i, 2);
  }
  return out;
}

std::vector<std::string> key_usage_names(const core::x509::Certificate& cert) {
  const std::optional<std::uint16_t> bits = cert.key_usage_bits();
  std::vector<std::string> out;
  if (!bits) return out;
  // RFC 5280 bit numbers: digitalSignature 0, nonRepudiation 1,
  // keyEncipherment 2, dataEncipherment 3, keyAgreement 4.
  static constexpr std::pair<int, const char*> ORDER[] = {
      {0, "digitalSignature"}, {2, "keyEncipherment"}, {1, "nonRepudiation"}, {3, "dataEncipherment"},
      {4, "keyAgreement"}};
  // The table order is the output order, so bit 2 is tested before bit 1: a value of 7 gives
  // digitalSignature, keyEncipherment, nonRepudiation. A set bit without an entry, such as
  // keyCertSign, is left out.
  for (const auto& [bit, name] : ORDER)
    if (*bits & (1u << bit)) out.emplace_back(name);
  return out;
}

std::string key_algorithm(const core::pkey::Key& key) {
  switch (key.type()) {
    case core::pkey::KeyType::kRsa:
      return "RSA" + std::to_string(key.bits());
    case core::pkey::KeyType::kEc:
      return "ECCP" + std::to_string(key.bits());
    default:
      return "Unknown";
  }
}

std::string utc_time_text(std::int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  // gmtime_r returns null when the year does not fit an int; tm would then hold no date to print.
  if (!gmtime_r(&t, &tm)) throw std::out_of_range("time out of range");
  // Six ints of up to 11 characters, 11 fixed characters and the terminator need 78 bytes, so the
  // text is not cut off.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string csr_pem(std::string_view der) {
  const std::string b64 = core::base64_encode(der);
  std::string out = "-----BEGIN CERTIFICATE REQUEST-----\n";
  // substr shortens the last piece by itself: 68 base64 characters become a line of 64 and one of
  // 4.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += "\n";
  }
  return out + "-----END CERTIFICATE REQUEST-----";
}

std::string trimmed(std::string_view pem) { return std::string(core::pytext::strip(pem)); }

WalletJson record(const core::x509::Certificate& cert, const std::string& slot) {
  const std::string algorithm = key_algorithm(cert.public_key());
  const std::vector<std::string> usage = key_usage_names(cert);
  const std::string print = thumbprint(cert.der());
  WalletJson out = WalletJson::object();
  // The order of these assignments is the key order of the record, which the test compares
  // exactly.
  out["slot"] = slot;
  out["slot_name"] = slot_name(slot);
  out["subject"] = friendly_dn(cert.subject_attributes());
  out["issuer"] = friendly_dn(cert.issuer_attributes());
  out["serial_number"] = cert.serial_decimal();
  out["not_before"] = utc_time_text(cert.not_before());
  out["not_after"] = utc_time_text(cert.not_after());
  out["key_algorithm"] = algorithm;
  out["key_usage"] = usage;
  out["thumbprint"] = print;
  return out;
}

}  // namespace talvenor::durer::cert_summary
