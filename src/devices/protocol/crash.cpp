#include "devices/protocol/crash.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/bytes.h"
#include "core/logging.h"
#include "devices/protocol/commands.h"
#include "platform/utf8.h"

namespace talvenor::devices {

namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& log = core::logging::get_logger(CRASH_LOGGER);
  return log;
}

std::optional<core::cbor::Value> send(Ctap2& ctap, commands::CrashSubCommand sub) {
  // No cancel event and no keep-alive callback: these exchanges are short.
  return ctap.send_cbor(commands::value(commands::CTAP_CRASH_MANAGE), core::cbor::Value(commands::value(sub)));
}

// Sends a request whose answer does not matter: true unless the exchange failed.
bool accepted(Ctap2& ctap, commands::CrashSubCommand sub, const char* failure) {
  try {
    send(ctap, sub);
    return true;
  } catch (const std::exception&) {
    logger().log_exception(core::logging::WARNING, "%s", failure);
    return false;
  }
}

// The serial as UTF-8 bytes, each lone surrogate written as '?'.
std::string serial_bytes(std::string_view serial) {
  std::string out;
  out.reserve(serial.size());
  std::size_t i = 0;
  while (i < serial.size()) {
    if (const std::size_t len = platform::utf8::sequence_length(serial, i)) {
      out.append(serial.substr(i, len));
      i += len;
      continue;
    }
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(serial[k]); };
    const bool encoded_surrogate = i + 2 < serial.size() && byte(i) == 0xED && byte(i + 1) >= 0xA0 &&
                                   byte(i + 1) <= 0xBF && (byte(i + 2) & 0xC0) == 0x80;
    out.push_back('?');
    i += encoded_surrogate ? 3 : 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> read_crash(Ctap2& ctap) {
  try {
    const std::optional<core::cbor::Value> answer = send(ctap, commands::CTAP_CRASH_P1_READ);
    if (!answer) return std::nullopt;
    const std::string* record = answer->as_bytes();
    if (!record || record->empty()) return std::nullopt;  // any other shape is no record
    return *record;
  } catch (const std::exception&) {
    logger().log_exception(core::logging::DEBUG, "Failed to read crash from device");
    return std::nullopt;
  }
}

bool clear_crash(Ctap2& ctap) {
  return accepted(ctap, commands::CTAP_CRASH_P1_CLEAR, "Failed to clear crash on device");
}

bool inject_test_crash(Ctap2& ctap) {
  return accepted(ctap, commands::CTAP_CRASH_P1_INJECT, "Failed to inject test crash on device");
}

std::string crash_hash(std::string_view crash_binary, std::string_view device_serial) {
  const std::string serial = serial_bytes(device_serial);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), serial.data(), serial.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), crash_binary.data(), crash_binary.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size()) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

namespace {

std::mutex prefix_mu;  // guards prefix_override
std::optional<std::string> prefix_override;

}  // namespace

std::string crash_report_url_prefix() {
  std::lock_guard lock(prefix_mu);
  return prefix_override.value_or(CRASH_REPORT_URL_PREFIX);
}

void set_crash_report_url_prefix_for_testing(std::optional<std::string> prefix) {
  std::lock_guard lock(prefix_mu);
  prefix_override = std::move(prefix);
}

std::string build_crash_url(std::string_view crash_binary) {
  return crash_report_url_prefix() + core::base64url_encode_nopad(crash_binary);
}

}  // namespace talvenor::devices
