// DurerPipeClient: why the agent cannot be reached (service state, an agent
// update in progress, a busy system installer) and the verdict the placeholder
// tile shows.
#include "platform/installer_mutex.h"
#include "platform/registry.h"
#include "provider/durer_pipe_client.h"
#include "provider/durer_pipe_client_internal.h"

namespace talvenor::provider {

namespace {

// Read from HKLM by read_marker. The values under it are optional, and a missing key reads the
// same as no update.
constexpr std::string_view UPDATE_KEY = "SOFTWARE\\Talvenor\\Durer\\Update";
// The update marker's texts are read into a 126-byte buffer: 62 characters and the NUL.
constexpr std::size_t UPDATE_TEXT_MAX_CHARS = 62;
struct UpdateMarker {
  bool installing = false;
  std::int64_t started_utc = 0;
  std::u16string from_version;
  std::u16string to_version;
};

// A REG_SZ of the marker; nullopt for another type, an absent value or one too long for the buffer.
std::optional<std::u16string> marker_text(platform::Registry& hive, std::string_view name) {
  const auto v = hive.find_value(platform::HKLM, UPDATE_KEY, name);
  if (!v || v->type != platform::REG_SZ) return std::nullopt;
  std::u16string text = Utf8ToWide(v->as_string());
  if (text.size() > UPDATE_TEXT_MAX_CHARS) return std::nullopt;
  return text;
}

// Each value is read on its own, so a malformed text or start time costs that field and leaves the
// others. A given registry takes precedence over the platform default.
UpdateMarker read_marker(const std::shared_ptr<platform::Registry>& given) {
  UpdateMarker m;
  try {
    const auto hive = given ? given : platform::default_registry();
    if (!hive || !hive->key_exists(platform::HKLM, UPDATE_KEY)) return m;
    if (const auto state = marker_text(*hive, "State")) {
      m.installing = durer_detail::EqualsIgnoreCase(*state, u"installing");
    }
    if (const auto to = marker_text(*hive, "TargetVersion")) m.to_version = *to;
    if (const auto from = marker_text(*hive, "FromVersion")) m.from_version = *from;
    const auto started = hive->find_value(platform::HKLM, UPDATE_KEY, "StartedUtc");
    // The type and the 8-byte size are checked before the value is decoded, so a DWORD start time
    // counts as absent.
    if (started && started->type == platform::REG_QWORD && started->data.size() == 8) {
      const std::uint64_t s = started->as_qword();
      // Zero stands for no start time, and a value above INT64_MAX would turn negative in the
      // cast, so both leave started_utc at 0.
      if (s != 0 && s <= static_cast<std::uint64_t>(INT64_MAX)) m.started_utc = static_cast<std::int64_t>(s);
    }
  } catch (...) {
    // An unreadable hive leaves the defaults.
  }
  return m;
}

}  // namespace

std::string_view DurerVerdictName(std::uint32_t code) noexcept {
  switch (code) {
    case 0:
      return "starting";
    case 1:
      return "updating";
    case 2:
      return "stopping";
    case 3:
      return "not_responding";
    case 4:
      return "stopped";
    case 5:
      return "disabled";
    case 6:
      return "not_installed";
    default:
      return "unknown";
  }
}

std::string_view DurerScmStateName(std::uint32_t scm_state) noexcept {
  switch (scm_state) {
    case 1:
      return "not_installed";
    case 2:
      return "stopped";
    case 3:
      return "start_pending";
    case 4:
      return "stop_pending";
    case 5:
      return "running";
    case 6:
      return "other";
    default:
      return "unknown";
  }
}

// Pure function of the status. A fresh update marker outranks the service state: a service running
// for 10 s with an update 899 s old is updating, at 901 s it falls through to starting, and with
// the installer busy the limit is 7200 s.
DurerServiceVerdict DurerVerdictOf(const DurerServiceStatus& s) {
  DurerServiceVerdict v;
  const std::int64_t limit = s.installer_busy ? 7200 : 900;
  if (s.update_installing && s.update_age_s >= 0 && s.update_age_s < limit) {
    v.code = DURER_VERDICT_UPDATING;
    v.from_version = s.from_version;
    v.to_version = s.to_version;
    return v;
  }
  switch (s.scm_state) {
    case 1:
      v.code = DURER_VERDICT_NOT_INSTALLED;
      break;
    case 2:
      v.code = s.disabled ? DURER_VERDICT_DISABLED : DURER_VERDICT_STOPPED;
      break;
    case 4:
      v.code = s.seen_s >= 120 ? DURER_VERDICT_NOT_RESPONDING : DURER_VERDICT_STOPPING;
      break;
    case 5: {
      // Without a process age (-1), the time this client has seen the state stands in: seen for
      // 130 s gives not_responding.
      const std::int64_t age = s.process_age_s != -1 ? s.process_age_s : s.seen_s;
      v.code = age < 120 ? DURER_VERDICT_STARTING : DURER_VERDICT_NOT_RESPONDING;
      break;
    }
    default:
      v.code = DURER_VERDICT_STARTING;
      break;
  }
  return v;
}

// Gathers the probe, the marker and the installer state before taking mu_, so the hooks and the
// registry run without the lock. The status then goes through DurerVerdictOf and the result is
// stored in verdict_.
std::pair<DurerServiceVerdict, DurerServiceStatus> DurerPipeClient::Impl::DurerStatus() {
  const auto hooks = Hooks();
  DurerServiceStatus s;
  if (hooks->service_probe) {
    try {
      const DurerServiceProbe probe = hooks->service_probe();
      s.scm_state = probe.scm_state <= 6 ? probe.scm_state : 6;
      s.disabled = probe.disabled;
      if (s.scm_state == 5 && probe.main_pid > 0) s.process_age_s = std::max<std::int64_t>(-1, probe.process_age_s);
    } catch (...) {
      // A probe that throws leaves no half-filled status behind.
      s = DurerServiceStatus{};
    }
  }
  const UpdateMarker marker = read_marker(hooks->registry);
  s.update_installing = marker.installing;
  s.from_version = marker.from_version;
  s.to_version = marker.to_version;
  // A start time ahead of the clock gives age 0, not a negative age that would read as unknown.
  if (marker.started_utc != 0) s.update_age_s = std::max<std::int64_t>(0, UnixSeconds() - marker.started_utc);
  try {
    s.installer_busy = hooks->installer_busy ? hooks->installer_busy() : platform::installer_busy();
  } catch (...) {
    s.installer_busy = false;
  }

  const std::uint64_t now = Tick();
  {
    std::lock_guard lock(mu_);
    // The first call or a changed state restarts the count, so seen_s is 0 then and grows while
    // later calls find the same state.
    if (!observed_scm_ || *observed_scm_ != s.scm_state) {
      observed_scm_ = s.scm_state;
      observed_scm_tick_ = now;
    }
    s.seen_s = static_cast<std::int64_t>((now - observed_scm_tick_) / 1000);
  }
  const DurerServiceVerdict v = DurerVerdictOf(s);
  {
    std::lock_guard lock(mu_);
    verdict_ = v;
  }
  return {v, s};
}

}  // namespace talvenor::provider
