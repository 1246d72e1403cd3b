// Machine proof generation: the certificate proofs through PowerShell, the
// self-signed proof, the 240-second cache and the expiry check.
#include "cloud/machine/auth_proof.h"

#include <cmath>
#include <exception>

#include "cloud/machine/auth_capabilities.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::cloud::auth_proof {

namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& l = core::logging::get_logger("talvenor_durer.auth_proof");
  return l;
}

constexpr int COLLECT_TIMEOUT_SECONDS = 15;
constexpr int SIGN_TIMEOUT_SECONDS = 10;

#define TD_ENTRA_FILTER "$_.Issuer -match 'MS-Organization-Access'"
#define TD_ADCS_FILTER_COLLECT                \
  "$_.Subject -match $env:COMPUTERNAME -and\n" \
  "$_.Issuer -ne $_.Subject -and\n"            \
  "($_.EnhancedKeyUsageList.ObjectId -contains '1.3.6.1.5.5.7.3.2')"
// The signing script keeps the ADCS filter on one line.
constexpr std::string_view ADCS_FILTER_SIGN =
    "$_.Subject -match $env:COMPUTERNAME -and $_.Issuer -ne $_.Subject -and "
    "($_.EnhancedKeyUsageList.ObjectId -contains '1.3.6.1.5.5.7.3.2')";

#define TD_HEAD_OPEN                                   \
  "$cert = Get-ChildItem Cert:\\LocalMachine\\My |\n" \
  "Where-Object {\n"                                   \
  "$_.HasPrivateKey -and\n"                            \
  "$_.NotAfter -gt (Get-Date) -and\n"
#define TD_HEAD_CLOSE                                                      \
  "\n} | Sort-Object NotAfter -Descending | Select-Object -First 1\n" \
  "if (-not $cert) { exit 1 }\n"
#define TD_COLLECT_START                                                                                      \
  "$certs = @([Convert]::ToBase64String($cert.RawData))\n"                                                  \
  "$chain = New-Object System.Security.Cryptography.X509Certificates.X509Chain\n"                           \
  "$chain.ChainPolicy.RevocationMode = [System.Security.Cryptography.X509Certificates.X509RevocationMode]" \
  "::NoCheck\n"                                                                                             \
  "$chainBuilt = $chain.Build($cert)\n"                                                                     \
  "if ($chain.ChainElements.Count -gt 1) {\n"                                                               \
  "$certs = @()\n"                                                                                          \
  "foreach ($element in $chain.ChainElements) {\n"                                                          \
  "$certs += [Convert]::ToBase64String($element.Certificate.RawData)\n"                                     \
  "}\n"                                                                                                     \
  "} else {\n"
#define TD_COLLECT_END                                                        \
  "}\n"                                                                       \
  "$chain.Dispose()\n"                                                        \
  "$sha256 = [System.Security.Cryptography.SHA256]::Create()\n"               \
  "$hash = $sha256.ComputeHash($cert.RawData)\n"                              \
  "$thumbSha256 = [BitConverter]::ToString($hash).Replace('-','').ToLower()\n" \
  "Write-Output ($thumbSha256 + '|' + ($certs -join '|'))"

std::string join_types(const Json& proofs) {
  std::string out = "[";
  for (std::size_t i = 0; i < proofs.size(); ++i) {
    if (i) out += ", ";
    out += core::pytext::repr_str(proofs[i]["cert_type"].get<std::string>());
  }
  return out + "]";
}

Json proof_record(std::string_view cert_type, std::string jwt) {
  Json r = Json::object();
  r["cert_type"] = std::string(cert_type);
  r["jwt"] = std::move(jwt);
  return r;
}

bool flag(const Json& caps, std::string_view key) {
  const Json* v = core::json::member(caps, key);
  return v != nullptr && core::json::truthy(*v);
}

}  // namespace

const std::string_view SELECTION_HEAD_OPEN = TD_HEAD_OPEN;
const std::string_view SELECTION_HEAD_CLOSE = TD_HEAD_CLOSE;

const std::string_view ENTRA_COLLECT_SCRIPT =
    TD_HEAD_OPEN TD_ENTRA_FILTER TD_HEAD_CLOSE TD_COLLECT_START
    "$issuerCAs = Get-ChildItem Cert:\\LocalMachine\\CA |\n"
    "Where-Object { $_.Subject -eq $cert.Issuer }\n"
    "foreach ($ca in $issuerCAs) {\n"
    "$certs += [Convert]::ToBase64String($ca.RawData)\n"
    "if ($ca.Issuer -ne $ca.Subject) {\n"
    "$rootCAs = @()\n"
    "$rootCAs += Get-ChildItem Cert:\\LocalMachine\\Root |\n"
    "Where-Object { $_.Subject -eq $ca.Issuer }\n"
    "$rootCAs += Get-ChildItem Cert:\\LocalMachine\\CA |\n"
    "Where-Object { $_.Subject -eq $ca.Issuer }\n"
    "foreach ($root in $rootCAs) {\n"
    "$certs += [Convert]::ToBase64String($root.RawData)\n"
    "}\n"
    "}\n"
    "}\n" TD_COLLECT_END;

const std::string_view ADCS_COLLECT_SCRIPT =
    TD_HEAD_OPEN TD_ADCS_FILTER_COLLECT TD_HEAD_CLOSE TD_COLLECT_START
    "$current = $cert\n"
    "for ($i = 0; $i -lt 5; $i++) {\n"
    "if ($current.Issuer -eq $current.Subject) { break }\n"
    "$parent = $null\n"
    "$parent = Get-ChildItem Cert:\\LocalMachine\\CA |\n"
    "Where-Object { $_.Subject -eq $current.Issuer } |\n"
    "Select-Object -First 1\n"
    "if (-not $parent) {\n"
    "$parent = Get-ChildItem Cert:\\LocalMachine\\Root |\n"
    "Where-Object { $_.Subject -eq $current.Issuer } |\n"
    "Select-Object -First 1\n"
    "}\n"
    "if (-not $parent) { break }\n"
    "$certs += [Convert]::ToBase64String($parent.RawData)\n"
    "$current = $parent\n"
    "}\n" TD_COLLECT_END;

std::optional<std::string> signing_script(std::string_view cert_type, std::string_view input) {
  std::string_view filter;
  if (cert_type == CERT_TYPE_ENTRA) {
    filter = TD_ENTRA_FILTER;
  } else if (cert_type == CERT_TYPE_ADCS) {
    filter = ADCS_FILTER_SIGN;
  } else {
    return std::nullopt;
  }
  // The input sits between double quotes in the script; only base64url
  // characters and one "." may go there.
  if (!is_signing_input(input)) return std::nullopt;
  std::string s(SELECTION_HEAD_OPEN);
  s += filter;
  s += SELECTION_HEAD_CLOSE;
  s += "$dataBytes = [System.Text.Encoding]::UTF8.GetBytes(\"";
  s += input;
  s +=
      "\")\n"
      "$rsa = [System.Security.Cryptography.X509Certificates.RSACertificateExtensions]::GetRSAPrivateKey($cert)\n"
      "$sig = $rsa.SignData(\n"
      "$dataBytes,\n"
      "[System.Security.Cryptography.HashAlgorithmName]::SHA256,\n"
      "[System.Security.Cryptography.RSASignaturePadding]::Pkcs1\n"
      ")\n"
      "Write-Output ([Convert]::ToBase64String($sig))";
  return s;
}

#undef TD_ENTRA_FILTER
#undef TD_ADCS_FILTER_COLLECT
#undef TD_HEAD_OPEN
#undef TD_HEAD_CLOSE
#undef TD_COLLECT_START
#undef TD_COLLECT_END

std::optional<std::string> _run_ps(const std::string& script, int timeout) {
  try {
    const auth_capabilities::ProgramRun run = auth_capabilities::run_program(
        {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", script}, timeout);
    if (run.exit_code != 0) return std::nullopt;
    return std::string(core::pytext::strip(run.output));
  } catch (const std::exception& e) {
    logger().debug("PowerShell execution failed: %s", std::string(e.what()));
    return std::nullopt;
  }
}

ProofGenerator::ProofGenerator(ProofDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &core::system_clock();
  if (!deps_.run_ps) deps_.run_ps = [](const std::string& script, int timeout) { return _run_ps(script, timeout); };
  if (!deps_.self_signed_proof) deps_.self_signed_proof = _generate_self_signed_proof;
  if (!deps_.check_expiry) deps_.check_expiry = _check_cert_expiry_notifications;
}

std::optional<CertRecord> ProofGenerator::collect(const std::string& script) const {
  const std::optional<std::string> out = deps_.run_ps(script, COLLECT_TIMEOUT_SECONDS);
  if (!out || out->empty()) return std::nullopt;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = out->find('|', start);
    pieces.push_back(out->substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  CertRecord r;
  r.thumbprint_sha256 = std::move(pieces.front());
  r.cert_chain_b64.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  return r;
}

std::optional<CertRecord> ProofGenerator::collect_entra_device_cert(const Json& caps) const {
  if (!flag(caps, "is_entra_joined") && !flag(caps, "is_hybrid_joined")) return std::nullopt;
  return collect(std::string(ENTRA_COLLECT_SCRIPT));
}

std::optional<CertRecord> ProofGenerator::collect_adcs_machine_cert(const Json& caps) const {
  if (!flag(caps, "has_machine_cert")) return std::nullopt;
  return collect(std::string(ADCS_COLLECT_SCRIPT));
}

std::optional<std::string> ProofGenerator::sign_jwt(std::string_view cert_type, const std::string& machine_id,
                                                    const std::string& hostname, const Json& caps,
                                                    const std::string& thumbprint_sha256,
                                                    const std::vector<std::string>& cert_chain_b64) const {
  const auto iat = static_cast<std::int64_t>(std::floor(deps_.clock->time()));
  const std::string input = signing_input(token_header(cert_chain_b64, thumbprint_sha256),
                                          token_claims(cert_type, machine_id, hostname, caps, thumbprint_sha256, iat));
  const std::optional<std::string> script = signing_script(cert_type, input);
  if (!script) return std::nullopt;
  const std::optional<std::string> out = deps_.run_ps(*script, SIGN_TIMEOUT_SECONDS);
  if (!out || out->empty()) {
    logger().debug("JWT signing failed for %s", std::string(cert_type));
    return std::nullopt;
  }
  std::string sig = *out;
  for (char& c : sig) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!sig.empty() && sig.back() == '=') sig.pop_back();
  std::string token = input + "." + sig;
  logger().debug("JWT created for %s: %s bytes", std::string(cert_type), std::to_string(token.size()));
  return token;
}

Json ProofGenerator::generate(const std::string& machine_id, const std::string& hostname, const Json& caps_in) {
  try {
    const double now = deps_.clock->time();
    if (const std::shared_ptr<const Cached> cached = cache_.load(); cached && now - cached->started < CACHE_DURATION_SECONDS)
      return cached->proofs;
    const Json caps = caps_in.is_object() ? caps_in : Json::object();
    Json proofs = Json::array();
    using Collector = std::optional<CertRecord> (ProofGenerator::*)(const Json&) const;
    static constexpr std::pair<std::string_view, Collector> kinds[] = {
        {CERT_TYPE_ENTRA, &ProofGenerator::collect_entra_device_cert},
        {CERT_TYPE_ADCS, &ProofGenerator::collect_adcs_machine_cert},
    };
    for (const auto& [type, collector] : kinds) {
      try {
        const std::optional<CertRecord> cert = (this->*collector)(caps);
        if (!cert) continue;
        std::optional<std::string> token =
            sign_jwt(type, machine_id, hostname, caps, cert->thumbprint_sha256, cert->cert_chain_b64);
        if (!token || token->empty()) continue;
        proofs.push_back(proof_record(type, std::move(*token)));
        logger().info("Auth proof generated: %s", std::string(type));
      } catch (const std::exception& e) {
        logger().debug("Auth proof '%s' failed (skipped): %s", std::string(type), std::string(e.what()));
      }
    }
    try {
      std::optional<std::string> token = deps_.self_signed_proof(machine_id, hostname, caps);
      if (token && !token->empty()) {
        proofs.push_back(proof_record(CERT_TYPE_SELF_SIGNED, std::move(*token)));
        logger().info("Auth proof generated: self-signed");
      }
    } catch (const std::exception& e) {
      logger().debug("Auth proof 'self-signed' failed (skipped): %s", std::string(e.what()));
    }
    cache_.store(std::make_shared<const Cached>(Cached{proofs, now}));
    deps_.check_expiry(proofs);
    if (!proofs.empty()) {
      logger().info("Auth proofs generated: %s", join_types(proofs));
    } else {
      logger().debug("No auth proofs available (no usable certificates found)");
    }
    return proofs;
  } catch (const std::exception& e) {
    try {
      logger().warning("Auth proof generation failed entirely: %s", std::string(e.what()));
    } catch (...) {
    }
    return Json::array();
  }
}

ProofGenerator& process_proof_generator() {
  static ProofGenerator generator;
  return generator;
}

Json generate_auth_proofs(const std::string& machine_id, const std::string& hostname, const Json& auth_capabilities) {
  return process_proof_generator().generate(machine_id, hostname, auth_capabilities);
}

void reset_for_testing() {
  process_proof_generator().reset();
  process_self_signed_key().reset();
  set_cert_event_callback(nullptr);
}

}  // namespace talvenor::cloud::auth_proof
