#include "cloud/machine/auth_capabilities.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include <re2/re2.h>

#include "core/logging.h"
#include "core/process.h"
#include "core/pytext.h"

namespace talvenor::cloud::auth_capabilities {

namespace pytext = core::pytext;
using Json = nlohmann::ordered_json;

const std::string_view CERT_QUERY_SCRIPT =
    "Get-ChildItem Cert:\\LocalMachine\\My | Where-Object {   $_.HasPrivateKey -and   $_.NotAfter -gt (Get-Date) "
    "-and   $_.Subject -match $env:COMPUTERNAME -and   $_.Issuer -ne $_.Subject -and   "
    "($_.EnhancedKeyUsageList.ObjectId -contains '1.3.6.1.5.5.7.3.2')} | Sort-Object NotAfter -Descending | "
    "Select-Object -First 1 | ForEach-Object {   $_.Thumbprint + '|' + $_.Issuer + '|' + "
    "$_.NotAfter.ToString('o')}";

namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& l = core::logging::get_logger("talvenor_durer.auth_capabilities");
  return l;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Program output is matched as bytes (Latin-1), so bad UTF-8 never stops a
// match; the keywords are ASCII. White space is the ASCII set of Python's
// \s (tab to carriage return, \x1c to \x1f, blank), line ends included.
RE2::Options pattern_options(bool ignore_case) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(!ignore_case);
  options.set_log_errors(false);
  return options;
}

std::optional<std::string> first_capture(const RE2& re, std::string_view text) {
  std::string captured;
  if (RE2::PartialMatch(text, re, &captured)) return captured;
  return std::nullopt;
}

std::string quoted_list(const std::vector<std::string>& items) {
  pytext::PyList list;
  for (const std::string& item : items) list.emplace_back(item);
  return pytext::repr(pytext::PyValue(std::move(list)));
}

std::string py_bool(bool v) { return v ? "True" : "False"; }

std::string text_or_none(const std::optional<std::string>& v) { return v ? *v : "None"; }

Json text_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string replace_crlf(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

double wall_seconds(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

}  // namespace

Json AuthCapabilities::to_json() const {
  Json j = Json::object();
  j["is_domain_joined"] = is_domain_joined;
  j["domain_name"] = text_json(domain_name);
  j["is_entra_joined"] = is_entra_joined;
  j["is_hybrid_joined"] = is_hybrid_joined;
  j["entra_tenant_id"] = text_json(entra_tenant_id);
  j["entra_device_id"] = text_json(entra_device_id);
  j["is_arc_enabled"] = is_arc_enabled;
  j["arc_resource_id"] = text_json(arc_resource_id);
  j["has_machine_cert"] = has_machine_cert;
  j["machine_cert_issuer"] = text_json(machine_cert_issuer);
  j["machine_cert_expiry"] = text_json(machine_cert_expiry);
  j["machine_cert_thumbprint"] = text_json(machine_cert_thumbprint);
  j["can_obtain_kerberos_ticket"] = can_obtain_kerberos_ticket;
  j["available_auth_methods"] = available_auth_methods;
  return j;
}

AuthCapabilities _safe_defaults() { return AuthCapabilities{}; }

ProgramRun run_program(const std::vector<std::string>& argv, int timeout) {
  if (argv.empty()) throw std::invalid_argument("empty argument list");
  std::vector<std::string> resolved = argv;
  if (argv[0].find('/') == std::string::npos) {
    const std::optional<std::filesystem::path> program = core::find_program_absolute(argv[0]);
    if (!program) throw std::runtime_error("[Errno 2] No such file or directory: " + pytext::repr_str(argv[0]));
    resolved[0] = program->string();
  }
  core::ProcessOptions options;
  options.separate_error = true;  // standard error captured apart, dropped
  options.timeout = std::chrono::seconds(timeout);
  options.kill_grace = std::chrono::milliseconds(1000);
  core::ProcessResult r = core::run_process(resolved, options);
  if (r.timed_out)
    throw ProgramTimeout("Command '" + quoted_list(argv) + "' timed out after " + std::to_string(timeout) +
                         " seconds");
  return ProgramRun{r.returncode(), replace_crlf(pytext::replace_invalid_utf8(r.output))};
}

std::optional<std::string> _run_command(const std::vector<std::string>& argv, int timeout) {
  try {
    return run_program(argv, timeout).output;
  } catch (const ProgramTimeout&) {
    logger().debug("Command '%s' timed out after %ss", quoted_list(argv), std::to_string(timeout));
    return std::nullopt;
  } catch (const std::exception& e) {
    logger().debug("Command '%s' failed: %s", quoted_list(argv), std::string(e.what()));
    return std::nullopt;
  }
}

void _parse_dsregcmd(AuthCapabilities& caps, std::string_view output) {
  static const RE2 joined(R"(AzureAdJoined[\t-\r\x1c-\x1f ]*:[\t-\r\x1c-\x1f ]*(\w+))", pattern_options(true));
  static const RE2 domain(R"(DomainJoined[\t-\r\x1c-\x1f ]*:[\t-\r\x1c-\x1f ]*(\w+))", pattern_options(true));
  static const RE2 tenant(R"(TenantId[\t-\r\x1c-\x1f ]*:[\t-\r\x1c-\x1f ]*([\w-]+))", pattern_options(false));
  static const RE2 device(R"(DeviceId[\t-\r\x1c-\x1f ]*:[\t-\r\x1c-\x1f ]*([\w-]+))", pattern_options(false));
  if (const auto word = first_capture(joined, output); word && ascii_upper(*word) == "YES") caps.is_entra_joined = true;
  const auto domain_word = first_capture(domain, output);
  const bool dsreg_domain = domain_word && ascii_upper(*domain_word) == "YES";
  caps.is_hybrid_joined = caps.is_entra_joined && (caps.is_domain_joined || dsreg_domain);
  if (auto t = first_capture(tenant, output)) caps.entra_tenant_id = std::move(*t);
  if (auto d = first_capture(device, output)) caps.entra_device_id = std::move(*d);
}

void _parse_arc_show(AuthCapabilities& caps, std::string_view output) {
  static const RE2 status(R"(Agent Status[\t-\r\x1c-\x1f ]*:[\t-\r\x1c-\x1f ]*(\w+))", pattern_options(true));
  static const RE2 resource(R"(Resource Id[\t-\r\x1c-\x1f ]*:[\t-\r\x1c-\x1f ]*(.+))", pattern_options(false));
  if (const auto word = first_capture(status, output); word && ascii_lower(*word) == "connected")
    caps.is_arc_enabled = true;
  if (const auto id = first_capture(resource, output)) caps.arc_resource_id = std::string(pytext::strip(*id));
}

void _parse_cert_query(AuthCapabilities& caps, std::string_view output) {
  const std::string_view text = pytext::strip(output);
  const std::size_t first = text.find('|');
  if (first == std::string_view::npos) return;
  const std::size_t second = text.find('|', first + 1);
  if (second == std::string_view::npos) return;
  caps.has_machine_cert = true;
  caps.machine_cert_thumbprint = std::string(pytext::strip(text.substr(0, first)));
  caps.machine_cert_issuer = std::string(pytext::strip(text.substr(first + 1, second - first - 1)));
  caps.machine_cert_expiry = std::string(pytext::strip(text.substr(second + 1)));
}

void _parse_klist(AuthCapabilities& caps, const std::optional<std::string>& output) {
  if (output && ascii_lower(*output).find("krbtgt") != std::string::npos) {
    caps.can_obtain_kerberos_ticket = true;
    logger().info("Kerberos: machine TGT available");
    return;
  }
  caps.can_obtain_kerberos_ticket = caps.is_domain_joined;
  logger().info("Kerberos: domain-joined but TGT not confirmed (DC may be unreachable)");
}

void _summarize(AuthCapabilities& caps) {
  std::vector<std::string> methods;
  if (caps.is_arc_enabled) methods.emplace_back("arc-managed-identity");
  if (caps.is_entra_joined || caps.is_hybrid_joined) methods.emplace_back("entra-device-token");
  if (caps.has_machine_cert) methods.emplace_back("adcs-machine-cert");
  if (caps.can_obtain_kerberos_ticket) methods.emplace_back("kerberos");
  if (methods.empty()) methods.emplace_back("machine-id-only");
  caps.available_auth_methods = std::move(methods);
}

Deps Deps::defaults() {
  Deps d;
  d.join_information = []() -> JoinInformation { throw std::runtime_error("netapi32 is not available"); };
  d.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  d.run_command = [](const std::vector<std::string>& argv, int timeout) { return _run_command(argv, timeout); };
  d.path_exists = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  d.find_arc_agent = [] { return core::find_program_absolute("azcmagent"); };
  d.clock = &core::system_clock();
  return d;
}

Discoverer::Discoverer(Deps deps) : deps_(std::move(deps)) {
  const Deps fallback = Deps::defaults();
  if (!deps_.join_information) deps_.join_information = fallback.join_information;
  if (!deps_.getenv) deps_.getenv = fallback.getenv;
  if (!deps_.run_command) deps_.run_command = fallback.run_command;
  if (!deps_.path_exists) deps_.path_exists = fallback.path_exists;
  if (!deps_.find_arc_agent) deps_.find_arc_agent = fallback.find_arc_agent;
  if (!deps_.clock) deps_.clock = fallback.clock;
}

void Discoverer::check_domain_join(AuthCapabilities& caps) const {
  JoinInformation info;
  try {
    info = deps_.join_information();
  } catch (const std::exception& e) {
    logger().warning("Domain-join query failed, reading the environment: %s", std::string(e.what()));
    try {
      std::optional<std::string> domain = deps_.getenv("USERDNSDOMAIN");
      if (!domain || domain->empty()) domain = deps_.getenv("USERDOMAIN");
      const std::string computer = deps_.getenv("COMPUTERNAME").value_or("");
      if (domain && !domain->empty() && ascii_upper(*domain) != ascii_upper(computer)) {
        caps.is_domain_joined = true;
        caps.domain_name = *domain;
      }
    } catch (const std::exception&) {
      // environment unreadable: the fields keep what they had
    }
    return;
  }
  if (info.result != 0) {
    logger().debug("NetGetJoinInformation returned %s", std::to_string(info.result));
    return;
  }
  if (info.status == 3) {
    caps.is_domain_joined = true;
    caps.domain_name = info.name;
    logger().info("Machine is domain-joined: %s", info.name);
  } else {
    logger().info("Machine join status: %s (not domain-joined)", std::to_string(info.status));
  }
}

void Discoverer::check_entra_status(AuthCapabilities& caps) const {
  const std::optional<std::string> out = deps_.run_command({"dsregcmd", "/status"}, 10);
  if (!out || out->empty()) {
    logger().debug("dsregcmd not available or failed");
    return;
  }
  try {
    _parse_dsregcmd(caps, *out);
    if (caps.is_entra_joined)
      logger().info("Entra ID: joined=%s, hybrid=%s, tenant=%s, device=%s", py_bool(caps.is_entra_joined),
                    py_bool(caps.is_hybrid_joined), text_or_none(caps.entra_tenant_id),
                    text_or_none(caps.entra_device_id));
  } catch (const std::exception& e) {
    logger().warning("Error parsing dsregcmd output: %s", std::string(e.what()));
  }
}

void Discoverer::check_azure_arc(AuthCapabilities& caps) const {
  try {
    // With ProgramFiles unset (a Linux service) the agent is looked up by
    // program search.
    std::optional<std::filesystem::path> agent;
    if (const std::optional<std::string> pf = deps_.getenv("ProgramFiles")) {
      const std::filesystem::path p = std::filesystem::path(*pf) / "AzureConnectedMachineAgent" / "azcmagent.exe";
      if (deps_.path_exists(p)) agent = p;
    } else {
      agent = deps_.find_arc_agent();
    }
    if (!agent) {
      logger().debug("Azure Arc agent not installed");
      return;
    }
    const std::optional<std::string> out = deps_.run_command({agent->string(), "show"}, 10);
    if (!out || out->empty()) {
      logger().debug("azcmagent show failed");
      return;
    }
    _parse_arc_show(caps, *out);
    if (caps.is_arc_enabled) logger().info("Azure Arc: connected, resource=%s", text_or_none(caps.arc_resource_id));
  } catch (const std::exception& e) {
    logger().warning("Error checking Azure Arc: %s", std::string(e.what()));
  }
}

void Discoverer::check_machine_certificates(AuthCapabilities& caps) const {
  try {
    const std::optional<std::string> out = deps_.run_command(
        {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::string(CERT_QUERY_SCRIPT)}, 15);
    if (!out || pytext::strip(*out).empty()) {
      logger().debug("No AD CS machine certificate found");
      return;
    }
    _parse_cert_query(caps, *out);
    if (caps.has_machine_cert)
      logger().info("AD CS machine cert found: issuer=%s, expires=%s", text_or_none(caps.machine_cert_issuer),
                    text_or_none(caps.machine_cert_expiry));
  } catch (const std::exception& e) {
    logger().warning("Error checking machine certificates: %s", std::string(e.what()));
  }
}

void Discoverer::check_kerberos(AuthCapabilities& caps) const {
  if (!caps.is_domain_joined) return;
  try {
    _parse_klist(caps, deps_.run_command({"klist"}, 10));
  } catch (const std::exception& e) {
    logger().warning("Error checking Kerberos: %s", std::string(e.what()));
  }
}

AuthCapabilities Discoverer::discover(bool force_refresh) {
  try {
    const double now = wall_seconds(*deps_.clock);
    if (!force_refresh) {
      const std::shared_ptr<const Cached> cached = cache_.load();
      if (cached && now - cached->started < CACHE_DURATION_SECONDS) return cached->caps;
    }
    logger().info("Discovering authentication capabilities...");
    AuthCapabilities caps = _safe_defaults();
    using Check = void (Discoverer::*)(AuthCapabilities&) const;
    static constexpr std::pair<const char*, Check> checks[] = {
        {"domain_join", &Discoverer::check_domain_join},
        {"entra_status", &Discoverer::check_entra_status},
        {"azure_arc", &Discoverer::check_azure_arc},
        {"machine_certs", &Discoverer::check_machine_certificates},
        {"kerberos", &Discoverer::check_kerberos},
    };
    for (const auto& [name, check] : checks) {
      try {
        (this->*check)(caps);
      } catch (const std::exception& e) {
        logger().warning("Auth capability check '%s' failed (skipped): %s", std::string(name), std::string(e.what()));
      }
    }
    try {
      _summarize(caps);
    } catch (const std::exception& e) {
      logger().warning("Auth capability summary failed: %s", std::string(e.what()));
      caps.available_auth_methods = {"machine-id-only"};
    }
    cache_.store(std::make_shared<const Cached>(Cached{caps, now}));
    logger().info("Auth capabilities discovered: %s", quoted_list(caps.available_auth_methods));
    return caps;
  } catch (const std::exception& e) {
    try {
      logger().error("Auth capability discovery failed entirely (returning defaults): %s", std::string(e.what()));
    } catch (...) {
    }
    return _safe_defaults();
  }
}

AuthCapabilities discover_auth_capabilities(bool force_refresh) {
  static Discoverer discoverer;
  return discoverer.discover(force_refresh);
}

}  // namespace talvenor::cloud::auth_capabilities
