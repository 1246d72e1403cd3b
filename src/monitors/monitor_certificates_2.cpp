#include "monitors/monitor_certificates_2.h"

#include <cstring>
#include <optional>
#include <span>

#include "core/logging.h"
#include "core/pytext.h"
#include "core/x509_names.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::monitor_certificates_2 {

namespace csp = platform::smartcard_csp;

CREDENTIAL_STORAGE tmpCredentialStorage;
CREDENTIAL_STORAGE credentialStorage;

std::mutex& storage_mutex() {
  static std::mutex mu;
  return mu;
}

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

// The debugger output: one line at DEBUG.
void debug_out(const std::string& line) { log().debug("%s", line); }

void step_failed(std::string_view message, std::uint32_t last_error) {
  debug_out(std::string(message) + std::to_string(last_error));
}

// One delivered container; appends its record when its certificate was read.
// The name's bytes open the container; its text (invalid UTF-8 replaced) is
// what is printed and stored.
void handle_container(csp::CardKeyApi& keys, const std::string& provider, const std::string& raw_name) {
  const std::string container_uuid = core::pytext::replace_invalid_utf8(raw_name);
  platform::print_stdout(container_uuid);
  csp::ProvHandle container = 0;
  if (keys.acquire_context(container, provider + raw_name, csp::CSP_NAME, csp::PROV_RSA_FULL,
                           csp::CRYPT_SILENT) != csp::S_OK) {
    return;  // no message of its own; the next container follows
  }
  csp::KeyHandle key = 0;
  const csp::Status key_status = keys.get_user_key(container, csp::AT_KEYEXCHANGE, key);
  if (key_status != csp::S_OK) {
    step_failed("Error in CryptGetUserKey: ", key_status);
  } else {
    std::uint32_t length = 0;
    csp::Status s = keys.get_key_param(key, csp::KP_CERTIFICATE, nullptr, length, 0);
    if (s != csp::S_OK) {
      step_failed("Error in CryptGetKeyParam: ", s);
    } else {
      std::vector<std::uint8_t> certificate(length);
      s = keys.get_key_param(key, csp::KP_CERTIFICATE, certificate.data(), length, 0);
      if (s != csp::S_OK) {
        step_failed("Error in CryptGetKeyParam for certificate: ", s);
      } else {
        certificate.resize(std::min<std::size_t>(length, certificate.size()));
        const std::optional<core::x509_names::CertificateNames> names =
            core::x509_names::read_names(std::span<const std::uint8_t>(certificate));
        if (!names) {
          step_failed("Error creating CertContext: ", CRYPT_E_ASN1_BADTAG);
        } else {
          // A context made from DER has no friendly-name property: the simple
          // display name stands for it, as the provider's name query answers.
          Credential c{container_uuid, names->simple_display_name, names->simple_display_name, names->upn};
          tmpCredentialStorage.credentials->push_back(std::move(c));
          tmpCredentialStorage.count = static_cast<std::int64_t>(tmpCredentialStorage.credentials->size());
        }
      }
    }
    keys.destroy_key(key);
  }
  keys.release_context(container, 0);
}

}  // namespace

bool list_certificate_container_ids_for_reader(const std::string& reader_name, csp::CardKeyApi& keys) {
  std::lock_guard lock(storage_mutex());
  csp::ProvHandle prov = 0;
  const std::string provider = "\\\\.\\" + reader_name + "\\";
  debug_out(provider);
  const csp::Status acquired = keys.acquire_context(prov, provider, csp::CSP_NAME, csp::PROV_RSA_FULL,
                                                    csp::CRYPT_MACHINE_KEYSET | csp::CRYPT_SILENT);
  if (acquired != csp::S_OK) {
    debug_out("Error acquiring context: " + std::to_string(acquired));
    return false;
  }
  std::uint32_t flags = csp::CRYPT_FIRST;
  std::uint8_t name[CONTAINER_NAME_BUFFER_BYTES];
  for (;;) {
    std::uint32_t length = CONTAINER_NAME_BUFFER_BYTES;
    std::memset(name, 0, sizeof name);
    // Any failure ends the enumeration, as its end does.
    if (keys.get_prov_param(prov, csp::PP_ENUMCONTAINERS, name, length, flags) != csp::S_OK) break;
    const std::size_t n = strnlen(reinterpret_cast<const char*>(name), sizeof name);
    handle_container(keys, provider, std::string(reinterpret_cast<const char*>(name), n));
    flags = csp::CRYPT_NEXT;
  }
  if (prov != 0) keys.release_context(prov, 0);
  credentialStorage.credentials = tmpCredentialStorage.credentials;
  credentialStorage.count = tmpCredentialStorage.count;
  return true;
}

void run_console(csp::CardKeyApi& keys) {
  const bool success = list_certificate_container_ids_for_reader(std::string(CONSOLE_READER_NAME), keys);
  if (!success) {
    platform::print_stdout("Failed to list certificate container IDs.");
    return;
  }
  std::vector<Credential> creds;
  {
    std::lock_guard lock(storage_mutex());
    creds = *credentialStorage.credentials;
  }
  for (const Credential& c : creds) {
    platform::print_stdout("Container UUID: " + c.containerUuid);
    platform::print_stdout("Friendly Name: " + c.friendlyName);
    platform::print_stdout("Common Name: " + c.commonName);
    platform::print_stdout("User Principal Name: " + c.userPrincipalName);
  }
}

}  // namespace talvenor::monitors::monitor_certificates_2
