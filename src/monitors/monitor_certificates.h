// The certificates on the card in one reader, read through the smart-card
// crypto provider (platform/smartcard_csp): the key-exchange certificate of
// each key container, as DER.
//
//   std::optional<std::vector<std::string>> certs = list_certificates_for_reader("Reader 0");
//   // nullopt: the reader's containers could not be opened
//
// The listing never runs in the caller's process: each call runs the worker
// program talvenor_card_certs with the reader name, waits for its one JSON
// line (at most WORKER_TIMEOUT, then its process group is killed) and hands
// back its answer or its error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "monitors/monitor_certificates_2.h"
#include "platform/smartcard_csp.h"

namespace talvenor::monitors::monitor_certificates {

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.monitor_certificates";
inline constexpr std::string_view WORKER_PROGRAM = "talvenor_card_certs";
inline constexpr std::chrono::milliseconds WORKER_TIMEOUT{30000};
inline constexpr std::uint32_t CONTAINER_NAME_BUFFER_BYTES = 256;

// Unused by the listing; kept with the provider's other numbers.
inline constexpr std::uint32_t AT_SIGNATURE = 2;
inline constexpr std::uint32_t X509_ASN_ENCODING = 1;
inline constexpr std::uint32_t PKCS_7_ASN_ENCODING = 0x10000;
inline constexpr std::uint32_t CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr std::uint32_t CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr std::uint32_t CERT_NAME_UPN_TYPE = 8;

namespace detail {
void log_debug(const std::string& message);
void log_error(const std::string& message);
}  // namespace detail

// false (nullopt) or the DER certificates in enumeration order.
using CertificateList = std::optional<std::vector<std::string>>;

// A container name that is not UTF-8.
class ContainerNameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The worker failed otherwise, or gave no usable answer.
class CertificateListingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using monitor_certificates_2::CREDENTIAL_STORAGE;
// The module's stores (nothing fills tmpCredentialStorage).
extern CREDENTIAL_STORAGE tmpCredentialStorage;
extern CREDENTIAL_STORAGE credentialStorage;

// The listing itself, in the calling process (the worker's body). Throws
// ContainerNameError.
CertificateList list_certificates_for_reader_core(
    const std::string& reader_name,
    platform::smartcard_csp::CardKeyApi& keys = platform::smartcard_csp::system_card_keys());

// The worker's answer line: "false", a list of lower-case hex DER, or
// {"error": kind, "message": text}.
std::string encode_answer(const CertificateList& result);
std::string encode_error(std::string_view kind, std::string_view message);
// The worker's standard output back to a result; throws the error it
// carries, or CertificateListingError "certificate worker did not answer"
// for anything else.
CertificateList decode_answer(std::string_view output);

struct WorkerOptions {
  std::filesystem::path program;  // empty: talvenor_card_certs beside the running executable
  std::chrono::milliseconds timeout = WORKER_TIMEOUT;
};

// Runs the listing in a worker process of its own.
CertificateList list_certificates_for_reader(const std::string& reader_name, const WorkerOptions& options = {});

// The worker program's body: lists argv[1], prints the answer line; 0.
int worker_main(int argc, char** argv,
                platform::smartcard_csp::CardKeyApi& keys = platform::smartcard_csp::system_card_keys());

}  // namespace talvenor::monitors::monitor_certificates
