/*
 * Forwards each firmware source question to one process-wide set of callbacks, which can be
 * replaced while the process runs. A call copies the shared pointer under the mutex and runs the
 * callback after releasing it, so a slow callback holds up no other caller and a replacement
 * cannot destroy the set in use. With its callback empty, the yes/no query answers false and the
 * others throw UntrustedFirmwareSource.
 */
#include "update/firmware_source.h"

#include <memory>
#include <mutex>

namespace talvenor::update {
namespace {

std::mutex g_mu;  // guards g_checks
// Starts as a set of empty callbacks rather than null, because the functions below dereference it
// unchecked.
std::shared_ptr<const FirmwareSourceChecks> g_checks = std::make_shared<FirmwareSourceChecks>();

std::shared_ptr<const FirmwareSourceChecks> current() {
  std::lock_guard lock(g_mu);
  return g_checks;
}

[[noreturn]] void not_installed() {
  throw UntrustedFirmwareSource("no firmware source checks are installed; refusing it");
}

}  // namespace

void set_firmware_source_checks(FirmwareSourceChecks checks) {
  auto next = std::make_shared<const FirmwareSourceChecks>(std::move(checks));
  std::lock_guard lock(g_mu);
  g_checks = std::move(next);
}

bool firmware_url_allowed(std::optional<std::string_view> url) {
  auto c = current();
  return c->firmware_url_allowed && c->firmware_url_allowed(url);
}

std::string require_firmware_url(std::string_view url) {
  auto c = current();
  if (!c->require_firmware_url) not_installed();
  return c->require_firmware_url(url);
}

std::string plain_relpath(std::optional<std::string_view> relpath) {
  auto c = current();
  if (!c->plain_relpath) not_installed();
  return c->plain_relpath(relpath);
}

std::filesystem::path confined_path(const std::filesystem::path& root,
                                    std::optional<std::string_view> relpath) {
  auto c = current();
  if (!c->confined_path) not_installed();
  return c->confined_path(root, relpath);
}

std::string require_pinned_nrfutil(std::optional<std::string_view> sha256_hex) {
  auto c = current();
  if (!c->require_pinned_nrfutil) not_installed();
  return c->require_pinned_nrfutil(sha256_hex);
}

}  // namespace talvenor::update
