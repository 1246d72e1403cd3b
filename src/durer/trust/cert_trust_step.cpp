// What the privileged trust step takes from its caller: the certificate on
// standard input, checked to be the local service's own kind, and nothing
// that says where it goes.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/pytext.h"
#include "durer/trust/cert_trust.h"
#include "platform/machine_cert_store.h"

namespace talvenor::durer {

namespace fs = std::filesystem;

fs::path privileged_step_ca_dir(const TrustEnvironment& env, bool as_root) {
  const fs::path machine = std::string(platform::machine_cert_store::DEFAULT_LOCAL_CA_DIR);
  if (!env.local_ca_dir.empty()) return env.local_ca_dir;
  if (as_root) return machine;
  const char* dir = std::getenv("TALVENOR_LOCAL_CA_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : machine;
}

std::map<std::string, std::string> privileged_step_environment() {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}, {"LANG", "C"}, {"HOME", "/root"}};
}

bool enter_privileged_step_environment(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr || argv[1] != PRIVILEGED_TRUST_STEP || ::geteuid() != 0) return false;
  // Every variable of the caller goes, then the step's own are set; a step
  // that cannot make its environment does not run.
  if (::clearenv() != 0) std::abort();
  for (const auto& [name, value] : privileged_step_environment()) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) std::abort();
  }
  return true;
}

namespace cert_trust_detail {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// Host names compare without regard to ASCII case.
bool is_localhost(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded == "localhost";
}

bool is_local_common_name(std::string_view name) { return is_localhost(name) || name == "127.0.0.1" || name == "::1"; }

bool is_loopback_address(const ASN1_OCTET_STRING* ip) {
  static const unsigned char v4[4] = {127, 0, 0, 1};
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const int n = ASN1_STRING_length(ip);
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  return (n == 4 && std::memcmp(p, v4, 4) == 0) || (n == 16 && std::memcmp(p, v6, 16) == 0);
}

// A name from the certificate, bounded and escaped for the one-line refusal.
std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 64;
  return core::pytext::repr_str(text.size() > kShown ? text.substr(0, kShown) : text);
}

StepCertificate refused(std::string why) { return {std::nullopt, std::move(why)}; }

// Why the names of `x` are not only the local service's; empty when they are.
std::string names_problem(X509* x) {
  int names = 0;
  const X509_NAME* subject = X509_get_subject_name(x);
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return "a common name does not decode";
    const std::string cn(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    if (!is_local_common_name(cn)) return "it names " + shown(cn) + ", not only the local service";
    ++names;
  }
  int critical = -1;
  std::unique_ptr<GENERAL_NAMES, NamesFree> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr)));
  if (!alt && critical != -1) return "its subjectAltName does not decode";
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                  static_cast<std::size_t>(ASN1_STRING_length(dns)));
      if (!is_localhost(text)) return "it names " + shown(text) + ", not only the local service";
    } else if (name->type == GEN_IPADD) {
      if (!is_loopback_address(name->d.iPAddress)) return "it names an address other than 127.0.0.1 and ::1";
    } else {
      return "its subjectAltName holds a name that is not a host";
    }
    ++names;
  }
  return names == 0 ? "it names no host" : "";
}

}  // namespace

StepCertificate local_service_certificate(std::string_view input) {
  if (input.size() > MAX_STEP_INPUT_BYTES) return refused("more than 64 KiB on standard input");
  std::size_t blocks = 0;
  for (std::size_t at = input.find("-----BEGIN"); at != std::string_view::npos; at = input.find("-----BEGIN", at + 1))
    ++blocks;
  if (blocks == 0) return refused("no PEM certificate on standard input");
  if (blocks > 1) return refused("more than one PEM block on standard input");

  BIO* bio = BIO_new_mem_buf(input.data(), static_cast<int>(input.size()));
  if (bio == nullptr) return refused("out of memory");
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool read = PEM_read_bio(bio, &label, &header, &data, &len) == 1;
  BIO_free(bio);
  std::unique_ptr<X509, X509Free> x;
  std::string problem;
  if (!read) {
    problem = "no PEM certificate on standard input";
  } else if (std::string_view(label) != PEM_STRING_X509) {
    problem = "the PEM block is " + shown(label) + ", not a certificate";
  } else if (*header != '\0') {
    problem = "the PEM block has headers";
  } else {
    const unsigned char* p = data;
    x.reset(d2i_X509(nullptr, &p, len));
    if (!x || p != data + len) problem = "the certificate does not parse";
  }
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  if (!problem.empty()) return refused(problem);

  // Reading the flags decodes the extensions the checks below rely on.
  const std::uint32_t flags = X509_get_extension_flags(x.get());
  if (flags & EXFLAG_INVALID) return refused("its extensions do not decode");
  if (flags & EXFLAG_CRITICAL) return refused("it has a critical extension this step does not know");
  // OpenSSL takes a signer that says CA:FALSE for no CA; its key usage still says it signs
  // certificates (without the extension X509_get_key_usage answers every bit).
  if (X509_check_ca(x.get()) != 0 || ((flags & EXFLAG_KUSAGE) && (X509_get_key_usage(x.get()) & KU_KEY_CERT_SIGN)))
    return refused("it is a CA certificate");
  if (const std::string names = names_problem(x.get()); !names.empty()) return refused(names);

  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr || PEM_write_bio_X509(out, x.get()) != 1) {
    BIO_free(out);
    ERR_clear_error();
    return refused("the certificate does not encode");
  }
  char* bytes = nullptr;
  const long n = BIO_get_mem_data(out, &bytes);
  std::string pem(bytes, static_cast<std::size_t>(n));
  BIO_free(out);
  return {std::move(pem), {}};
}

}  // namespace cert_trust_detail

}  // namespace talvenor::durer
