#include "cloud/machine/entra_status.h"

#include <re2/re2.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/pytext.h"

namespace talvenor::cloud::entra_status {

namespace mcs = platform::machine_cert_store;

namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& log = core::logging::get_logger(LOGGER_NAME);
  return log;
}

}  // namespace

std::optional<std::string> _run_dsregcmd() {
  core::ProcessResult result;
  try {
    core::ProcessOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(DSREGCMD_TIMEOUT);
    options.separate_error = true;
    result = core::run_process({std::string(DSREGCMD_PROGRAM), "/status"}, options);
  } catch (const core::ProcessError& e) {
    logger().debug("dsregcmd invocation failed: %s", std::string(e.what()));
    return std::nullopt;
  }
  if (result.timed_out) {
    logger().debug("dsregcmd invocation failed: %s",
                   "Command '['dsregcmd.exe', '/status']' timed out after 10 seconds");
    return std::nullopt;
  }
  if (result.returncode() != 0) {
    logger().debug("dsregcmd returned %d: %s", result.returncode(), result.error_output.substr(0, 200));
    return std::nullopt;
  }
  return result.output;
}

namespace {

std::unique_ptr<RE2> field_pattern(std::string_view label) {
  return std::make_unique<RE2>("(?mi)^\\s*" + RE2::QuoteMeta(re2::StringPiece(label.data(), label.size())) +
                               "\\s*:\\s*(.+?)\\s*$");
}

// The patterns of the labels the parser reads, compiled once.
const RE2* known_pattern(std::string_view label) {
  static const auto* table = [] {
    auto* t = new std::vector<std::pair<std::string, std::unique_ptr<RE2>>>;
    for (const char* l : {"AzureAdJoined", "DomainJoined", "DeviceId", "TenantId", "TenantName", "Thumbprint",
                          "DeviceCertificateThumbprint", "DeviceCertificate ValidFrom", "NotBefore",
                          "DeviceCertificate ValidTo", "NotAfter"}) {
      t->emplace_back(l, field_pattern(l));
    }
    return t;
  }();
  for (const auto& [l, re] : *table) {
    if (l == label) return re.get();
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> _find_field(std::string_view text, std::string_view label) {
  std::unique_ptr<RE2> own;
  const RE2* re = known_pattern(label);
  if (re == nullptr) {
    own = field_pattern(label);
    re = own.get();
  }
  if (!re->ok()) return std::nullopt;
  re2::StringPiece input(text.data(), text.size());
  std::string value;
  if (!RE2::PartialMatch(input, *re, &value)) return std::nullopt;
  const std::string_view stripped = core::pytext::strip(value);
  if (stripped.empty()) return std::nullopt;
  return std::string(stripped);
}

std::optional<bool> _field_yesno(std::string_view text, std::string_view label) {
  const auto value = _find_field(text, label);
  if (!value) return std::nullopt;
  return core::pytext::upper(core::pytext::strip(*value)) == "YES";
}

EntraStatus parse_dsregcmd_output(std::string_view output) {
  EntraStatus s;
  const bool joined = _field_yesno(output, "AzureAdJoined").value_or(false);
  const bool domain_joined = _field_yesno(output, "DomainJoined").value_or(false);
  s.is_azure_ad_joined = joined;
  s.is_hybrid_joined = joined && domain_joined;
  s.device_id = _find_field(output, "DeviceId");
  s.tenant_id = _find_field(output, "TenantId");
  s.tenant_name = _find_field(output, "TenantName");
  s.device_cert_thumbprint = _find_field(output, "Thumbprint");
  if (!s.device_cert_thumbprint) s.device_cert_thumbprint = _find_field(output, "DeviceCertificateThumbprint");
  s.device_cert_valid_from = _find_field(output, "DeviceCertificate ValidFrom");
  if (!s.device_cert_valid_from) s.device_cert_valid_from = _find_field(output, "NotBefore");
  s.device_cert_valid_to = _find_field(output, "DeviceCertificate ValidTo");
  if (!s.device_cert_valid_to) s.device_cert_valid_to = _find_field(output, "NotAfter");
  return s;
}

std::optional<EntraStatus> get_entra_status() {
  const auto out = _run_dsregcmd();
  if (!out) return std::nullopt;
  return parse_dsregcmd_output(*out);
}

std::optional<std::string> find_entra_device_cert_der(std::string_view thumbprint, mcs::Backend& backend) {
  if (thumbprint.empty()) return std::nullopt;
  if (!backend.present()) return std::nullopt;
  std::string want;
  for (char c : thumbprint) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) want += c;
    else if (c >= 'a' && c <= 'f') want += static_cast<char>(c - 'a' + 'A');
  }
  if (want.empty()) return std::nullopt;
  const auto store = backend.open_store(mcs::CERT_STORE_PROV_SYSTEM_W,
                                        mcs::CERT_SYSTEM_STORE_LOCAL_MACHINE |
                                            mcs::CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG,
                                        "My");
  if (!store) {
    const auto err = mcs::last_error();
    logger().debug("CertOpenStore(My) failed: %s", "[WinError " + std::to_string(err.code) + "] " + mcs::error_text(err));
    return std::nullopt;
  }
  std::optional<std::string> found;
  try {
    for (mcs::CertContext ctx = store->next(nullptr); ctx; ctx = store->next(ctx)) {
      try {
        if (ctx->read_error) continue;
        if (core::crypto::sha1_hex_upper(ctx->der) == want) {
          found = ctx->der;
          break;
        }
      } catch (...) {
        continue;  // one certificate that cannot be hashed is skipped
      }
    }
  } catch (...) {
    found.reset();  // a failed walk gives no certificate
  }
  try {
    store->close();
  } catch (...) {
    // Closing errors are ignored.
  }
  return found;
}

}  // namespace talvenor::cloud::entra_status
