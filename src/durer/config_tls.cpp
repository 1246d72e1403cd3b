// TLS certificate upkeep of the local HTTPS service: judging, recognising and
// generating the agent's own key and certificate pair.

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/pkey.h"
#include "core/x509.h"
#include "durer/config.h"

namespace talvenor::durer {
namespace {

namespace fs = std::filesystem;
namespace x509 = core::x509;
namespace pkey = core::pkey;

// Upper limit in bytes (1 MiB) for a certificate or key file that read_small_file() accepts.
constexpr std::uintmax_t kMaxPemFile = 1024 * 1024;

core::logging::Logger& log() { return core::logging::get_logger("durer.core.config"); }

// Missing, irregular, oversized and unreadable files all give nullopt, so callers cannot tell them
// apart. A symbolic link to a regular file is followed.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxPemFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on text, not badbit on in, so it yields an empty string here and
  // fails later as PEM.
  if (in.bad()) return std::nullopt;
  std::string data = text.str();
  // Checked again on the bytes actually read, because the file may have grown since its size was
  // taken.
  if (data.size() > kMaxPemFile) return std::nullopt;
  return data;
}

// An empty HOME counts as unset. Next comes the passwd entry of the effective user, and if that
// fails too, "~" itself is returned, which then acts as a relative path.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::string buf(16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && pw.pw_dir) {
    // pw_dir points into buf, so it must be copied into the returned string before buf goes away.
    return pw.pw_dir;
  }
  return "~";
}

// (dotted OID, UTF-8 value) of each attribute, in encoded order; nullopt when one does not convert.
std::optional<std::vector<std::pair<std::string, std::string>>> name_attributes(const X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    char oid[128];
    // The last argument asks for the dotted number instead of a name, which is what is_generated()
    // compares with.
    if (OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1) <= 0) return std::nullopt;
    unsigned char* utf8 = nullptr;
    // Converting to UTF-8 makes equal texts compare equal whatever ASN.1 string type holds them.
    // OpenSSL allocates the result, hence the OPENSSL_free() below.
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (len < 0) return std::nullopt;
    out.emplace_back(oid, std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len)));
    OPENSSL_free(utf8);
  }
  return out;
}

bool is_generated(const x509::Certificate& cert) {
  auto subject = name_attributes(X509_get_subject_name(cert.get()));
  auto issuer = name_attributes(X509_get_issuer_name(cert.get()));
  if (!subject || !issuer || *subject != *issuer) return false;
  std::sort(subject->begin(), subject->end());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"2.5.4.10", std::string(GENERATED_CERT_ORG)}, {"2.5.4.3", std::string(GENERATED_CERT_CN)}};
  return *subject == want;
}

std::optional<x509::Certificate> parse_cert(std::string_view pem) {
  try {
    return x509::from_pem(pem);
  } catch (const x509::X509Error&) {
    return std::nullopt;
  }
}

// Trust installation is an extra: a missing callback or an ordinary exception is logged and the
// certificate files stay as they are.
void offer_trust(const fs::path& cert_path, const TlsUpkeep& upkeep) {
  if (!upkeep.ensure_trusted) {
    log().warning("Certificate trust management not available: %s", "not linked into this program");
    return;
  }
  try {
    upkeep.ensure_trusted(cert_path);
  } catch (const std::exception& e) {
    // Only ordinary errors: the trust component's exit request is no std::exception.
    log().error("Error during certificate trust installation: %s", e.what());
  }
}

// Reads the whole source first and then replaces the target through atomic_write(), with the given
// mode instead of the source's.
void copy_domain_file(const fs::path& from, const fs::path& to, mode_t mode) {
  std::optional<std::string> data;
  {
    std::ifstream in(from, std::ios::binary);
    if (!in) throw core::FileError("open", from, errno);
    std::ostringstream text;
    text << in.rdbuf();
    data = text.str();
  }
  core::atomic_write(to, *data, mode);
  // The copy takes over the source's modification time where possible; a failure here is ignored,
  // since the content is already in place.
  std::error_code ec;
  const auto when = fs::last_write_time(from, ec);
  if (!ec) fs::last_write_time(to, when, ec);
}

// Creates missing parents first, from the top down. For "a/b" it recurses to "a" and then to the
// empty path, which ends it. New levels get 0700, while existing folders keep their mode.
void create_private_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  create_private_folder(folder.parent_path());
  // EEXIST is accepted because another process may create the folder between the check and this
  // call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("cannot create folder", folder, std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

fs::path expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return fs::path(std::string(path));
  if (path.size() == 1) return fs::path(home_folder());
  if (path[1] != '/') return fs::path(std::string(path));  // ~user is not expanded
  // Dropping just the '~' keeps the slash, so "~/x" with home /home/u becomes /home/u/x.
  return fs::path(home_folder() + std::string(path.substr(1)));
}

// The first problem found is returned, and the certificate is judged before the key: if both are
// missing, the answer is CERT_UNREADABLE. ensure_tls_certs() relies on that value to decide on
// replacement.
std::optional<std::string_view> tls_cert_problem_pem(const std::optional<std::string>& cert_pem,
                                                     const std::optional<std::string>& key_pem, std::int64_t now,
                                                     std::int64_t renew_before) {
  if (!cert_pem) return CERT_UNREADABLE;
  std::optional<x509::Certificate> cert = parse_cert(*cert_pem);
  if (!cert) return CERT_UNREADABLE;
  if (!key_pem) return KEY_UNREADABLE;
  pkey::Key key;
  try {
    key = pkey::load_private_pem(*key_pem);
  } catch (const pkey::PkeyError&) {
    return KEY_UNREADABLE;
  }
  std::string cert_spki;
  std::string key_spki;
  try {
    // Comparing the encoded public keys shows whether the two belong together, whatever form the
    // private key PEM has.
    cert_spki = pkey::public_der(cert->public_key());
    key_spki = pkey::public_der(key);
  } catch (const std::runtime_error&) {
    // Empties OpenSSL's per-thread error queue, so that a later OpenSSL call is not blamed for
    // this failure.
    ERR_clear_error();
    return KEY_MISMATCH;
  }
  if (cert_spki != key_spki) return KEY_MISMATCH;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  try {
    not_before = cert->not_before();
    not_after = cert->not_after();
  } catch (const std::runtime_error&) {
    return CERT_UNREADABLE;
  }
  // Valid from not_before inclusive to not_after exclusive. The renewal margin is inclusive: with
  // renew_before 100, a certificate with 100 seconds left expires soon and one with 101 passes.
  if (now < not_before) return CERT_NOT_YET_VALID;
  if (now >= not_after) return CERT_EXPIRED;
  if (not_after - now <= renew_before) return CERT_EXPIRES_SOON;
  return std::nullopt;
}

std::optional<std::string_view> tls_cert_problem(const fs::path& certfile, const fs::path& keyfile,
                                                 std::int64_t now, std::int64_t renew_before) {
  std::optional<std::string> cert = read_small_file(certfile);
  if (!cert) return CERT_UNREADABLE;
  // An unreadable key goes on as nullopt, so a certificate that does not parse is still reported
  // first.
  return tls_cert_problem_pem(cert, read_small_file(keyfile), now, renew_before);
}

bool is_generated_cert_pem(std::string_view cert_pem) {
  std::optional<x509::Certificate> cert = parse_cert(cert_pem);
  return cert && is_generated(*cert);
}

bool is_generated_cert_file(const fs::path& certfile) {
  std::optional<std::string> pem = read_small_file(certfile);
  return pem && is_generated_cert_pem(*pem);
}

// The key path comes first here, but the certificate path comes first in tls_cert_problem(). Both
// have the same type, so the compiler will not notice a swap.
void generate_tls_pair(const fs::path& keyfile, const fs::path& certfile, std::int64_t now) {
  create_private_folder(keyfile.parent_path());
  const pkey::Key key = pkey::generate_rsa(2048);
  x509::SelfSignedRequest request;
  request.name = {{"CN", std::string(GENERATED_CERT_CN)}, {"O", std::string(GENERATED_CERT_ORG)}};
  request.not_before = now;
  request.not_after = now + CERT_VALIDITY_SECONDS;
  request.digest = pkey::Digest::kSha256;
  // The names cover every usual way to reach the local service. In "IP:::1" the first colon ends
  // the type and "::1" is the address.
  request.extensions = {{"subjectAltName", "DNS:localhost,IP:127.0.0.1,IP:::1"},
                        {"keyUsage", "critical,digitalSignature,keyEncipherment"},
                        {"extendedKeyUsage", "critical,serverAuth"}};
  const x509::Certificate cert = x509::build_self_signed(key, request);
  // These are two separate writes. A stop between them leaves the new key beside an old generated
  // certificate or none, which the next ensure_tls_certs() finds as a mismatch or a missing file
  // and generates again.
  core::atomic_write(keyfile, pkey::private_pkcs8_pem(key), 0600);
  core::atomic_write(certfile, cert.pem(), 0644);
}

// Ends in one of three ways: the domain pair is copied over the configured paths, the existing
// pair is kept, or a new pair is generated. Trust is offered last in each case, when the files are
// in place, and only if the caller asked for it.
void ensure_tls_certs(bool prompt_trust_install, const TlsUpkeep& upkeep) {
  const std::shared_ptr<const Settings> settings = get_settings();
  const auto now = [&] { return upkeep.now ? upkeep.now() : static_cast<std::int64_t>(::time(nullptr)); };
  std::error_code ec;
  if (settings->use_domain_cert) {
    const fs::path domain_key = expand_user(settings->domain_key_path);
    const fs::path domain_cert = expand_user(settings->domain_cert_path);
    // Both domain files must exist; with just one of them, control falls through to the local pair
    // as if the option were off.
    if (fs::exists(domain_key, ec) && fs::exists(domain_cert, ec)) {
      const fs::path keyfile = expand_user(settings->ssl_keyfile);
      const fs::path certfile = expand_user(settings->ssl_certfile);
      create_private_folder(keyfile.parent_path());
      // Copied on each call, so a newly distributed pair takes effect the next time this runs.
      copy_domain_file(domain_key, keyfile, 0600);
      copy_domain_file(domain_cert, certfile, 0644);
      log().info("Using domain-distributed certificate: %s", domain_cert.string());
      // The copies are judged, not the sources. A problem is just logged, and the function still
      // returns without generating anything.
      if (std::optional<std::string_view> problem = tls_cert_problem(certfile, keyfile, now())) {
        log().warning("Domain-distributed certificate %s: %s. It is not replaced automatically; distribute a new one.",
                      domain_cert.string(), std::string(*problem));
      }
      if (prompt_trust_install) offer_trust(certfile, upkeep);
      return;
    }
  }
  const fs::path keyfile = expand_user(settings->ssl_keyfile);
  const fs::path certfile = expand_user(settings->ssl_certfile);
  if (fs::exists(keyfile, ec) && fs::exists(certfile, ec)) {
    const std::optional<std::string_view> problem = tls_cert_problem(certfile, keyfile, now());
    if (!problem) {
      if (prompt_trust_install) offer_trust(certfile, upkeep);
      return;
    }
    // An unreadable certificate cannot be recognised as generated, so it is let through for
    // replacement explicitly. With other problems the origin decides: an expired generated
    // certificate is replaced, an expired foreign one is kept with a warning.
    if (*problem != CERT_UNREADABLE && !is_generated_cert_file(certfile)) {
      log().warning("TLS certificate %s: %s. It was not generated by the agent, so it is kept; replace it.",
                    certfile.string(), std::string(*problem));
      if (prompt_trust_install) offer_trust(certfile, upkeep);
      return;
    }
    log().warning("TLS certificate %s: %s. Generating a new one.", certfile.string(), std::string(*problem));
  }
  // Reached when either file is missing or the pair may be replaced; both files are then written
  // anew, never one alone.
  generate_tls_pair(keyfile, certfile, now());
  log().info("Generated TLS certificate: %s", certfile.string());
  log().info("Generated TLS private key: %s", keyfile.string());
  if (prompt_trust_install) offer_trust(certfile, upkeep);
}

}  // namespace talvenor::durer
