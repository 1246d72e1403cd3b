// Which machine authentication proofs this computer can make: domain join,
// Entra join, Azure Arc, an AD CS client-authentication certificate and
// Kerberos. Discovery only reads; its record is cached for an hour.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace talvenor::cloud::auth_capabilities {

inline constexpr double CACHE_DURATION_SECONDS = 3600.0;

// Certificate query handed to PowerShell (one line).
extern const std::string_view CERT_QUERY_SCRIPT;

struct AuthCapabilities {
  bool is_domain_joined = false;
  std::optional<std::string> domain_name;
  bool is_entra_joined = false;
  bool is_hybrid_joined = false;
  std::optional<std::string> entra_tenant_id;
  std::optional<std::string> entra_device_id;
  bool is_arc_enabled = false;
  std::optional<std::string> arc_resource_id;
  bool has_machine_cert = false;
  std::optional<std::string> machine_cert_issuer;
  std::optional<std::string> machine_cert_expiry;
  std::optional<std::string> machine_cert_thumbprint;
  bool can_obtain_kerberos_ticket = false;
  std::vector<std::string> available_auth_methods{"machine-id-only"};

  // Keys in field order; flags as booleans, absent texts as null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const AuthCapabilities&) const = default;
};

// Answer of the domain-join query.
struct JoinInformation {
  std::uint32_t result = 0;  // 0: success
  std::string name;
  std::uint32_t status = 0;  // 3: joined to a domain
};

struct Deps {
  // The platform join query; throws when it cannot be made at all.
  // Default: not available on this platform.
  std::function<JoinInformation()> join_information;
  // One environment variable; nullopt when unset. Default: getenv.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Runs one program (argument vector, time limit in seconds); standard
  // output or nullopt. Default: _run_command.
  std::function<std::optional<std::string>(const std::vector<std::string>&, int)> run_command;
  // Whether something exists at a path. Default: std::filesystem::exists.
  std::function<bool(const std::filesystem::path&)> path_exists;
  // The Arc agent found by program search when ProgramFiles is unset.
  // Default: core::find_program_absolute("azcmagent").
  std::function<std::optional<std::filesystem::path>()> find_arc_agent;
  // Wall clock of the cache (default: core::system_clock()).
  const core::Clock* clock = nullptr;

  static Deps defaults();
};

// One discovery and its one-hour cache (the cache is one immutable record
// and its start time, swapped as a unit).
class Discoverer {
 public:
  explicit Discoverer(Deps deps = Deps::defaults());

  AuthCapabilities discover(bool force_refresh = false);

  void check_domain_join(AuthCapabilities& caps) const;
  void check_entra_status(AuthCapabilities& caps) const;
  void check_azure_arc(AuthCapabilities& caps) const;
  void check_machine_certificates(AuthCapabilities& caps) const;
  void check_kerberos(AuthCapabilities& caps) const;

 private:
  struct Cached {
    AuthCapabilities caps;
    double started = 0.0;
  };
  Deps deps_;
  std::atomic<std::shared_ptr<const Cached>> cache_;
};

// Process-wide discovery (production dependencies).
AuthCapabilities discover_auth_capabilities(bool force_refresh = false);
AuthCapabilities _safe_defaults();

// Runs argv (program resolved on PATH, skipping entries that name the
// working folder); standard output decoded as UTF-8 with bad bytes
// replaced, CR LF turned into LF, exit code ignored; nullopt on a time-out
// or a failure to start. Taking a vector, the "argv list, not a string"
// refusal cannot arise.
std::optional<std::string> _run_command(const std::vector<std::string>& argv, int timeout = 10);

// What one finished run of run_program gave.
struct ProgramRun {
  int exit_code = -1;  // -signal when the child was killed
  std::string output;  // standard output, decoded and with LF line ends
};
// A run that passed its time limit (the child was ended).
class ProgramTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The runner under _run_command and the proof module's PowerShell runs:
// program resolution, /dev/null input, standard error dropped, decoding.
// Throws ProgramTimeout ("Command '[...]' timed out after N seconds") or
// std::runtime_error ("[Errno 2] No such file or directory: 'x'", ...).
ProgramRun run_program(const std::vector<std::string>& argv, int timeout);

// Output parsers (public for tests and the fuzz target).
void _parse_dsregcmd(AuthCapabilities& caps, std::string_view output);
void _parse_arc_show(AuthCapabilities& caps, std::string_view output);
void _parse_cert_query(AuthCapabilities& caps, std::string_view output);
void _parse_klist(AuthCapabilities& caps, const std::optional<std::string>& output);
void _summarize(AuthCapabilities& caps);

}  // namespace talvenor::cloud::auth_capabilities
