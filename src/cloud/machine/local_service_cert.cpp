// The check of what root may trust for the local HTTPS service, and what an
// operator is shown of a certificate before root trusts it.

#include "cloud/machine/local_service_cert.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <memory>

#include "core/pytext.h"

namespace talvenor::cloud::qcm_cert_trust {

namespace {

// With this deleter each early return frees the certificate without a call of its own.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
// Frees the entries along with the list, so a view that text_of gives of an entry must not outlive
// the list.
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Host names compare without regard to ASCII case.
bool is_localhost(std::string_view name) {
  // Only A to Z are folded, whatever the locale. The whole length is compared, so a NUL inside
  // does not cut the name short: "localhost", a NUL and more text is no match.
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded == "localhost";
}

// The addresses are compared as text, so another spelling of the same address, such as
// 0:0:0:0:0:0:0:1, does not pass.
bool is_local_common_name(std::string_view name) { return is_localhost(name) || name == "127.0.0.1" || name == "::1"; }

bool is_loopback_address(const ASN1_OCTET_STRING* ip) {
  static const unsigned char v4[4] = {127, 0, 0, 1};
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const int n = ASN1_STRING_length(ip);
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  return (n == 4 && std::memcmp(p, v4, 4) == 0) || (n == 16 && std::memcmp(p, v6, 16) == 0);
}

// A text from the certificate, bounded and escaped for one line.
std::string shown(std::string_view text, std::size_t most = 64) {
  // The cut comes before the escaping, so the result can be longer than `most`: 64 plain letters
  // give 66 characters with the quotes, and an escape character alone becomes the four of \x1b.
  return core::pytext::repr_str(text.size() > most ? text.substr(0, most) : text);
}

// A view into the bytes of `s`, not a copy. The length comes from the ASN.1 value, so a NUL inside
// stays part of the text.
std::string_view text_of(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// The common names of the subject as UTF-8; nullopt when one does not decode.
std::optional<std::vector<std::string>> common_names(X509* x) {
  std::vector<std::string> out;
  const X509_NAME* subject = X509_get_subject_name(x);
  // The search goes on after the index it is given: -1 starts at the first entry, `i` moves past
  // the one just read, and a negative answer ends the loop.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the buffer here, so it is copied into `out` and then freed. A negative
    // length means the value could not be converted.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n < 0) return std::nullopt;
    out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

// Why the names of `x` are not only the local service's; empty when they are.
std::string names_problem(X509* x) {
  const auto cns = common_names(x);
  if (!cns) return "a common name does not decode";
  for (const std::string& cn : *cns) {
    if (!is_local_common_name(cn)) return "it names " + shown(cn) + ", not only the local service";
  }
  // Common names count too, so a certificate with CN=localhost and no subjectAltName passes.
  std::size_t names = cns->size();
  int critical = -1;
  std::unique_ptr<GENERAL_NAMES, NamesFree> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr)));
  // OpenSSL leaves `critical` at -1 only when the extension is absent. A null result with any
  // other value means it is there but repeated or unreadable, which must not pass for having no
  // names.
  if (!alt && critical != -1) return "its subjectAltName does not decode";
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt.get(), i);
    if (name->type == GEN_DNS) {
      const std::string_view text = text_of(name->d.dNSName);
      if (!is_localhost(text)) return "it names " + shown(text) + ", not only the local service";
    } else if (name->type == GEN_IPADD) {
      if (!is_loopback_address(name->d.iPAddress)) return "it names an address other than 127.0.0.1 and ::1";
    } else {
      return "its subjectAltName holds a name that is not a host";
    }
    // Only accepted entries get here: one common name and two good entries make 3, while no names
    // at all make 0 and are refused.
    ++names;
  }
  return names == 0 ? "it names no host" : "";
}

// OpenSSL takes a signer that says CA:FALSE for no CA; its key usage still says it signs
// certificates (without the extension X509_get_key_usage answers every bit).
bool is_ca(X509* x, std::uint32_t flags) {
  return X509_check_ca(x) != 0 || ((flags & EXFLAG_KUSAGE) && (X509_get_key_usage(x) & KU_KEY_CERT_SIGN));
}

// The first problem found is the one reported, and an empty text means the certificate passes.
// Extensions that do not decode are refused first, since the CA and name checks build on them; a
// CA that names only localhost is reported as a CA.
std::string refusal_of(X509* x) {
  // Reading the flags decodes the extensions the checks below rely on.
  const std::uint32_t flags = X509_get_extension_flags(x);
  if (flags & EXFLAG_INVALID) return "its extensions do not decode";
  if (flags & EXFLAG_CRITICAL) return "it has a critical extension this step does not know";
  if (is_ca(x, flags)) return "it is a CA certificate";
  return names_problem(x);
}

StepCertificate refused(std::string why) { return {std::nullopt, std::move(why)}; }

std::string with_source(std::string_view what, std::string_view source) {
  return std::string(what) + " " + std::string(source);
}

}  // namespace

// Counts the PEM blocks, decodes the one there is, checks it and then encodes the parsed
// certificate afresh, so text around the block in the input never reaches the result. On refusal
// `pem` stays unset and `refusal` says why.
StepCertificate local_service_certificate(std::string_view input, std::string_view source) {
  // The bound also keeps the later cast of the size to int in range.
  if (input.size() > MAX_STEP_INPUT_BYTES) return refused(with_source("more than 64 KiB", source));
  std::size_t blocks = 0;
  // Counts blocks of every kind, so a key beside the certificate makes two and is refused, not
  // passed over.
  for (std::size_t at = input.find("-----BEGIN"); at != std::string_view::npos; at = input.find("-----BEGIN", at + 1))
    ++blocks;
  if (blocks == 0) return refused(with_source("no PEM certificate", source));
  if (blocks > 1) return refused(with_source("more than one PEM block", source));

  BIO* bio = BIO_new_mem_buf(input.data(), static_cast<int>(input.size()));
  if (bio == nullptr) return refused("out of memory");
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads the label, headers and bytes separately, so that each can be checked before anything is
  // parsed as a certificate.
  const bool read = PEM_read_bio(bio, &label, &header, &data, &len) == 1;
  BIO_free(bio);
  X509Ptr x;
  std::string problem;
  // Has to be tested first: after a failed read `label` and `header` are still null, and the
  // branches below read through them.
  if (!read) {
    problem = with_source("no PEM certificate", source);
  } else if (std::string_view(label) != PEM_STRING_X509) {
    problem = "the PEM block is " + shown(label) + ", not a certificate";
  } else if (*header != '\0') {
    problem = "the PEM block has headers";
  } else {
    const unsigned char* p = data;
    x.reset(d2i_X509(nullptr, &p, len));
    // d2i_X509 moves `p` past what it parsed. If a block of 900 bytes holds a certificate of 890,
    // `p` stops 10 short of the end and the block is refused.
    if (!x || p != data + len) problem = "the certificate does not parse";
  }
  // Every branch comes through here, and `problem` holds its own copy of the label by now.
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Empties the thread's OpenSSL error queue, so that a failure here is not taken for one of a
  // later call.
  ERR_clear_error();
  if (!problem.empty()) return refused(problem);
  if (std::string why = refusal_of(x.get()); !why.empty()) return refused(std::move(why));

  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr || PEM_write_bio_X509(out, x.get()) != 1) {
    BIO_free(out);
    ERR_clear_error();
    return refused("the certificate does not encode");
  }
  char* bytes = nullptr;
  const long n = BIO_get_mem_data(out, &bytes);
  // `bytes` points into the buffer of `out`, so the copy must be made before BIO_free.
  std::string pem(bytes, static_cast<std::size_t>(n));
  BIO_free(out);
  return {std::move(pem), {}};
}

std::string local_service_refusal(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(INT_MAX)) return "the certificate does not parse";
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Bytes left after the certificate count as a failure to parse, as they do for PEM input.
  const bool whole = x && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  ERR_clear_error();
  if (!whole) return "the certificate does not parse";
  return refusal_of(x.get());
}

// Describes a certificate without judging it: a CA or a foreign name is shown, not refused. Text
// before the PEM block is skipped.
std::optional<CertificateSummary> summarize_certificate(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  // The callback answers an empty passphrase, so an encrypted block fails to read where OpenSSL's
  // default would prompt on the terminal.
  const X509Ptr x(PEM_read_bio_X509(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  BIO_free(bio);
  ERR_clear_error();
  if (!x) return std::nullopt;

  CertificateSummary summary;
  BIO* out = BIO_new(BIO_s_mem());
  // UTF-8 as it is, control characters left to the one escaping below.
  constexpr unsigned long kSubjectFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~ASN1_STRFLGS_ESC_CTRL;
  // If the name cannot be printed, the subject stays empty and the rest is still filled in.
  if (out != nullptr && X509_NAME_print_ex(out, X509_get_subject_name(x.get()), 0, kSubjectFlags) >= 0) {
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(out, &bytes);
    summary.subject = shown(std::string_view(bytes, static_cast<std::size_t>(n)), 200);
  }
  BIO_free(out);
  ERR_clear_error();

  constexpr std::size_t kMostNames = 16;
  // Names past the sixteenth are left out. Common names are added first and so take the first
  // places.
  const auto add = [&](std::string text) {
    if (summary.names.size() < kMostNames) summary.names.push_back(shown(text));
  };
  // When one common name does not decode, none is listed, and the subjectAltName entries still
  // follow.
  if (const auto cns = common_names(x.get())) {
    for (const std::string& cn : *cns) add(cn);
  }
  std::unique_ptr<GENERAL_NAMES, NamesFree> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt.get(), i);
    if (name->type == GEN_DNS) {
      add(std::string(text_of(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      const int n = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = "";
      // inet_ntop reads a fixed 4 or 16 bytes by family, so other lengths must not reach it.
      const bool shown_ip = (n == 4 || n == 16) && ::inet_ntop(n == 4 ? AF_INET : AF_INET6,
                                                               ASN1_STRING_get0_data(name->d.iPAddress), text,
                                                               sizeof text) != nullptr;
      add(shown_ip ? std::string(text) : "an address that does not decode");
    } else if (name->type == GEN_EMAIL) {
      add("email:" + std::string(text_of(name->d.rfc822Name)));
    } else if (name->type == GEN_URI) {
      add("URI:" + std::string(text_of(name->d.uniformResourceIdentifier)));
    } else {
      add("a name that is not a host");
    }
  }
  // Uses the same is_ca as the refusal, so the two cannot disagree on what a CA is.
  summary.ca = is_ca(x.get(), X509_get_extension_flags(x.get()));
  ERR_clear_error();
  return summary;
}

}  // namespace talvenor::cloud::qcm_cert_trust
