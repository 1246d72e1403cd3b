// What root may trust for the local HTTPS service: its own kind of
// certificate alone. The privileged trust step, root's own installs of the
// certificate (the tool's and the host's at its start) and both hosts' trust
// sync all ask this one check, since root trusts for every program of the
// machine what the service's account may have put in its folder.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::cloud::qcm_cert_trust {

// What a refusal says first, before its reason.
inline constexpr std::string_view REFUSAL_PREFIX = "Refusing the certificate: ";

// The most the check reads.
inline constexpr std::size_t MAX_STEP_INPUT_BYTES = 64 * 1024;

// The certificate as PEM of its own DER, or why it is refused (one line).
struct StepCertificate {
  std::optional<std::string> pem;
  std::string refusal;
};

// Exactly one PEM block, a certificate without headers whose DER parses
// whole; not a CA (a CA basic constraint, certificate signing in its key
// usage, a version 1 self-signed one), no critical extension we do not
// know, and naming only the local service: common names and
// subjectAltName entries localhost, 127.0.0.1 or ::1, at least one.
// `source` ends the refusals about the input as a whole ("no PEM
// certificate on standard input").
StepCertificate local_service_certificate(std::string_view input, std::string_view source = "on standard input");

// The same check of a DER certificate: why it is refused, empty when it passes.
std::string local_service_refusal(std::string_view der);

// A refused certificate where an exception carries the outcome; its text
// starts with REFUSAL_PREFIX.
class CertificateRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an operator sees of a certificate before root trusts it, each text
// escaped and bounded for one line of a terminal.
struct CertificateSummary {
  std::string subject;             // RFC 2253, quoted
  std::vector<std::string> names;  // common names, then subjectAltName entries, quoted
  bool ca = false;                 // as the check above counts a CA
};
// Of the first PEM certificate in `pem`; nullopt when there is none.
std::optional<CertificateSummary> summarize_certificate(std::string_view pem);

}  // namespace talvenor::cloud::qcm_cert_trust
