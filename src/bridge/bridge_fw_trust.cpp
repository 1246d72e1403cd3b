#include "bridge/bridge_fw_trust.h"

#include <cstdlib>
#include <regex>

#include "core/pytext.h"
#include "settings/cloud_sync_config.h"
#include "settings/settings_client.h"
#include "update/update_hosts.h"
#include "update/url_safety.h"

namespace talvenor::bridge {
namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::set<std::string> _local_list(const std::vector<std::string>& env_names,
                                  const std::vector<std::string>& reg_names) {
  std::string gathered;
  for (std::size_t i = 0; i < env_names.size(); ++i) {
    const char* v = std::getenv(env_names[i].c_str());
    if (i) gathered += ",";
    gathered += v ? v : "";
  }
  try {
    for (const auto& name : reg_names) {
      auto v = settings::settings_client::_read_registry_string(settings::DURER_REGISTRY_PATH, name);
      gathered += "," + v.value_or("");
    }
  } catch (...) {
    // The registry adds nothing it cannot give; what came so far counts.
  }
  std::set<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto comma = gathered.find(',', start);
    std::string_view piece = std::string_view(gathered).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string entry = core::pytext::lower(core::pytext::strip(piece));
    if (!entry.empty()) out.insert(entry);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::set<std::string> allowed_firmware_hosts() {
  return update::HostListsReadOnce::list("firmware_hosts", [] {
    std::set<std::string> hosts = DEFAULT_FIRMWARE_HOSTS;
    auto local = _local_list({"TALVENOR_FIRMWARE_HOSTS", "TALVENOR_BADGE_FW_HOSTS"}, {"FirmwareHosts", "BadgeFwHosts"});
    hosts.insert(local.begin(), local.end());
    return hosts;
  });
}

bool firmware_url_allowed(std::optional<std::string_view> url) {
  auto hosts = allowed_firmware_hosts();
  return update::https_url_on_hosts(url, std::vector<std::string>(hosts.begin(), hosts.end()));
}

std::string require_firmware_url(std::string_view url) {
  if (!firmware_url_allowed(url))
    throw UntrustedFirmwareSource("bridge firmware channel " + core::pytext::repr_str(url) +
                                  " is not https on an allowed firmware host (FirmwareHosts); refusing it");
  return std::string(url);
}

std::string plain_relpath(std::optional<std::string_view> relpath) {
  if (!relpath || core::pytext::strip(*relpath).empty())
    throw UntrustedFirmwareSource("empty path in the firmware database");
  std::string p(*relpath);
  for (char& c : p)
    if (c == '\\') c = '/';
  bool refuse = p.starts_with("/") || (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') ||
                p.find(':') != std::string::npos || p.find('\0') != std::string::npos;
  std::size_t start = 0;
  while (!refuse) {
    auto slash = p.find('/', start);
    std::string_view seg = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == ".." || seg == ".") refuse = true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (refuse)
    throw UntrustedFirmwareSource("firmware database path " + core::pytext::repr_str(*relpath) +
                                  " is not a plain relative path; refusing it");
  return p;
}

fs::path confined_path(const fs::path& root, std::optional<std::string_view> relpath) {
  std::string rel = plain_relpath(relpath);
  fs::path base = fs::absolute(root).lexically_normal();
  if (base.has_filename() == false && base != base.root_path()) base = base.parent_path();
  fs::path full = base;
  std::size_t start = 0;
  while (true) {
    auto slash = rel.find('/', start);
    std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!seg.empty()) full /= seg;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  full = fs::absolute(full).lexically_normal();
  // The whole base, component by component, must lead the full path.
  auto b = base.begin();
  auto f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (f == full.end() || *b != *f)
      throw UntrustedFirmwareSource("firmware database path " + core::pytext::repr_str(*relpath) +
                                    " leaves the cache folder");
  }
  return full;
}

std::set<std::string> pinned_nrfutil_hashes() {
  static const std::regex kSha256Re("^[0-9a-f]{64}$");
  std::set<std::string> out = PINNED_NRFUTIL_SHA256;
  for (const auto& d : _local_list({"TALVENOR_NRFUTIL_SHA256"}, {"NrfutilSha256"})) {
    if (std::regex_match(d, kSha256Re)) out.insert(d);
  }
  return out;
}

std::string require_pinned_nrfutil(std::optional<std::string_view> sha256_hex) {
  std::string d = core::pytext::lower(core::pytext::strip(sha256_hex.value_or("")));
  if (pinned_nrfutil_hashes().count(d)) return d;
  throw UntrustedFirmwareSource("nrfutil.exe with SHA-256 " + (d.empty() ? std::string("<none>") : d) +
                                " is not a build this agent trusts; not running it");
}

void install_firmware_source_checks() {
  update::FirmwareSourceChecks c;
  c.firmware_url_allowed = [](std::optional<std::string_view> u) { return firmware_url_allowed(u); };
  c.require_firmware_url = [](std::string_view u) { return require_firmware_url(u); };
  c.plain_relpath = [](std::optional<std::string_view> p) { return plain_relpath(p); };
  c.confined_path = [](const fs::path& root, std::optional<std::string_view> p) { return confined_path(root, p); };
  c.require_pinned_nrfutil = [](std::optional<std::string_view> d) { return require_pinned_nrfutil(d); };
  update::set_firmware_source_checks(std::move(c));
}

}  // namespace talvenor::bridge
