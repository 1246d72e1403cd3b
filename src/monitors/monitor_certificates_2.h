// The key containers of the card in one reader, through the smart-card crypto
// provider (platform/smartcard_csp: the PIV certificate objects on Linux), with
// the names of each container's key-exchange certificate. Also a console tool
// of its own (talvenor_card_containers), which lists a fixed reader.
//
//   if (list_certificate_container_ids_for_reader("Reader 0")) { ... credentialStorage ... }
//
// Provider steps and their failures go to the module's logger at DEBUG (the
// debugger output of the Windows form). The two stores are module objects
// under one mutex, so overlapping calls wait for each other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smartcard_csp.h"

namespace talvenor::monitors::monitor_certificates_2 {

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.monitor_certificates_2";
inline constexpr std::string_view CONSOLE_READER_NAME = "YourSmartCardReaderName";
inline constexpr std::uint32_t CONTAINER_NAME_BUFFER_BYTES = 256;
// What CertCreateCertificateContext leaves in the last error for bytes that
// are no certificate.
inline constexpr std::uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310Bu;

// One container: its name and its certificate's friendly, common and user
// principal names ("" until read).
struct Credential {
  std::string containerUuid;
  std::string friendlyName;
  std::string commonName;
  std::string userPrincipalName;
  bool operator==(const Credential&) const = default;
};

struct CREDENTIAL_STORAGE {
  std::shared_ptr<std::vector<Credential>> credentials = std::make_shared<std::vector<Credential>>();
  std::int64_t count = 0;
};

// Guards both stores.
std::mutex& storage_mutex();
// Filled by every call and never emptied.
extern CREDENTIAL_STORAGE tmpCredentialStorage;
// After a successful call: the very list of tmpCredentialStorage and its count.
extern CREDENTIAL_STORAGE credentialStorage;

// True when the reader's card was opened and its containers enumerated; false
// when the reader context could not be acquired (the stores stay as they were).
bool list_certificate_container_ids_for_reader(
    const std::string& reader_name,
    platform::smartcard_csp::CardKeyApi& keys = platform::smartcard_csp::system_card_keys());

// The console tool's steps: lists CONSOLE_READER_NAME and prints four lines
// per container, or "Failed to list certificate container IDs.".
void run_console(platform::smartcard_csp::CardKeyApi& keys = platform::smartcard_csp::system_card_keys());

}  // namespace talvenor::monitors::monitor_certificates_2
