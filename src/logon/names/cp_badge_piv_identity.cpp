#include "logon/names/cp_badge_piv_identity.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/x509_names.h"

namespace talvenor::logon::cp_badge_piv_identity {

namespace pytext = core::pytext;
namespace sc = platform::smartcard;
namespace csp = platform::smartcard_csp;

namespace {

// A certificate larger than this is not read (the provider's answer is
// untrusted; real ones are a few kilobytes).
constexpr std::uint32_t MAX_CERTIFICATE_BYTES = 1024 * 1024;

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

std::string container_spec(const std::string& reader, const std::string& container) {
  return "\\\\.\\" + reader + "\\" + container;
}

// Releases a provider handle (and a key) once, on every way out.
struct ProviderGuard {
  csp::CardKeyApi& keys;
  csp::ProvHandle prov = 0;
  csp::KeyHandle key = 0;
  ~ProviderGuard() {
    if (key != 0) keys.destroy_key(key);
    if (prov != 0) keys.release_context(prov, 0);
  }
};

std::string value_text(const Json& v) { return cp_badge_names::_text_of(v); }

double seconds_between(core::Clock::MonoTime later, core::Clock::MonoTime earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

core::Clock::Duration seconds(double s) { return core::to_clock_duration(std::chrono::duration<double>(s)); }

}  // namespace

bool CardIdentity::usable() const {
  const std::string_view upn_text = pytext::strip(upn);
  if (upn_text.empty()) return false;
  return !pytext::strip(upn_text.substr(0, upn_text.find('@'))).empty();
}

// ------------------------------------------------------------ the backend

WinscardBackend::WinscardBackend() : WinscardBackend(Layers{&sc::system_smartcard(), &csp::system_card_keys()}) {
  // The process's card layer says a refused card object in this log.
  csp::set_card_key_note([](std::string_view line) { log().warning("piv_identity: %s", std::string(line)); });
}

WinscardBackend::WinscardBackend(Layers layers) : layers_(layers) {}

std::vector<std::string> WinscardBackend::list_readers() {
  if (layers_.pcsc == nullptr) {
    log().debug("piv_identity: winscard.dll not loadable");
    return {};
  }
  sc::SmartCardApi& pcsc = *layers_.pcsc;
  sc::Context ctx = 0;
  try {
    if (pcsc.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS) {
      log().debug("piv_identity: no smartcard service");
      return {};
    }
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: reader enumeration failed");
    return {};
  }
  std::vector<std::string> readers;
  try {
    if (pcsc.list_readers(ctx, readers) != sc::SCARD_S_SUCCESS) readers.clear();
    std::erase_if(readers, [](const std::string& r) { return r.empty(); });
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: reader enumeration failed");
    readers.clear();
  }
  pcsc.release_context(ctx);
  return readers;
}

std::vector<std::string> WinscardBackend::_containers(const std::string& reader) {
  csp::CardKeyApi& keys = *layers_.keys;
  ProviderGuard guard{keys};
  if (keys.acquire_context(guard.prov, container_spec(reader, ""), CSP_NAME, csp::PROV_RSA_FULL,
                           _CRYPT_MACHINE_KEYSET | _CRYPT_SILENT) != csp::S_OK) {
    guard.prov = 0;
    return {};
  }
  std::uint32_t length = 0;
  keys.get_prov_param(guard.prov, csp::PP_ENUMCONTAINERS, nullptr, length, csp::CRYPT_FIRST);
  const std::uint32_t capacity = std::clamp(length, _CONTAINER_BUFFER_MIN, _CONTAINER_BUFFER_MAX);
  std::vector<std::uint8_t> buffer(capacity, 0);
  std::vector<std::string> names;
  length = capacity;
  std::uint32_t flag = csp::CRYPT_FIRST;
  while (keys.get_prov_param(guard.prov, csp::PP_ENUMCONTAINERS, buffer.data(), length, flag) == csp::S_OK) {
    std::string name;
    for (std::uint32_t i = 0; i < std::min(length, capacity) && buffer[i] != 0; ++i) {
      if (buffer[i] < 0x80) name.push_back(static_cast<char>(buffer[i]));
    }
    if (!name.empty()) names.push_back(std::move(name));
    flag = csp::CRYPT_NEXT;
    length = capacity;
  }
  return names;
}

std::optional<CardIdentity> WinscardBackend::_identity_from_container(const std::string& reader,
                                                                      const std::string& container) {
  csp::CardKeyApi& keys = *layers_.keys;
  ProviderGuard guard{keys};
  if (keys.acquire_context(guard.prov, container_spec(reader, container), CSP_NAME, csp::PROV_RSA_FULL,
                           _CRYPT_SILENT) != csp::S_OK) {
    guard.prov = 0;
    return std::nullopt;
  }
  if (keys.get_user_key(guard.prov, csp::AT_KEYEXCHANGE, guard.key) != csp::S_OK) {
    guard.key = 0;
    return std::nullopt;
  }
  std::uint32_t size = 0;
  if (keys.get_key_param(guard.key, csp::KP_CERTIFICATE, nullptr, size, 0) != csp::S_OK || size == 0 ||
      size > MAX_CERTIFICATE_BYTES) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> der(size);
  if (keys.get_key_param(guard.key, csp::KP_CERTIFICATE, der.data(), size, 0) != csp::S_OK) return std::nullopt;
  der.resize(std::min<std::size_t>(size, der.size()));
  const std::optional<core::x509_names::CertificateNames> names = core::x509_names::read_names(der);
  if (!names) return std::nullopt;
  CardIdentity identity{reader, container, std::string(pytext::strip(names->upn)),
                        std::string(pytext::strip(names->simple_display_name))};
  if (identity.upn.empty() && identity.common_name.empty()) return std::nullopt;
  return identity;
}

std::optional<CardIdentity> WinscardBackend::read_identity(const std::string& reader) {
  if (layers_.keys == nullptr) return std::nullopt;
  try {
    for (const std::string& container : _containers(reader)) {
      if (auto identity = _identity_from_container(reader, container)) return identity;
    }
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: certificate read failed on %r", reader);
  }
  return std::nullopt;
}

// ------------------------------------------------------------ pure rules

std::optional<std::string> served_mac(const Json& connected) {
  if (!connected.is_object()) return std::nullopt;
  std::vector<std::string> served;
  for (const auto& [key, slot] : connected.items()) {
    std::string mac = _norm(key);
    if (mac.empty()) continue;
    if (pytext::lower(value_text(slot)) == SERVED_SLOT) served.push_back(std::move(mac));
  }
  if (served.size() != 1) return std::nullopt;
  return served.front();
}

bool console_is_idle(const std::optional<machine::ConsoleState>& console_state) {
  return console_state && console_state->state && *console_state->state == machine::UNLOCKED;
}

// ------------------------------------------------------------ the probe

PivIdentityProbe::PivIdentityProbe(cp_badge_names::BadgeNameCache& cache, ConnectedMacs connected_macs)
    : PivIdentityProbe(cache, std::move(connected_macs), Options{}) {}

PivIdentityProbe::PivIdentityProbe(cp_badge_names::BadgeNameCache& cache, ConnectedMacs connected_macs,
                                   Options options)
    : cache_(cache),
      connected_macs_(std::move(connected_macs)),
      backend_(options.backend ? std::move(options.backend) : std::make_shared<WinscardBackend>()),
      console_state_(std::move(options.console_state)),
      enabled_(options.enabled ? std::make_shared<const Enabled>(std::move(options.enabled)) : nullptr),
      prefix_(pytext::lower(options.reader_prefix)),
      reread_(options.reread_interval_sec),
      retry_(options.retry_interval_sec),
      clock_(options.clock ? *options.clock : core::system_clock()) {}

void PivIdentityProbe::set_usb_readers(UsbReaders usb_readers) {
  usb_readers_.store(usb_readers ? std::make_shared<const UsbReaders>(std::move(usb_readers)) : nullptr);
}

void PivIdentityProbe::set_enabled(Enabled enabled) {
  enabled_.store(enabled ? std::make_shared<const Enabled>(std::move(enabled)) : nullptr);
}

PivIdentityProbe::UsbEntries PivIdentityProbe::_usb() {
  UsbEntries out;
  const std::shared_ptr<const UsbReaders> source = usb_readers_.load();
  if (!source) return out;
  try {
    const Json badges = (*source)();
    if (!badges.is_object()) return out;
    for (const auto& [mac, reader] : badges.items()) out.emplace_back(_norm(mac), value_text(reader));
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: USB badge read failed");
    out.clear();
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool PivIdentityProbe::_is_enabled() {
  const std::shared_ptr<const Enabled> enabled = enabled_.load();
  if (!enabled) return true;
  try {
    return (*enabled)();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: enabled callable raised");
    return false;
  }
}

std::optional<machine::ConsoleState> PivIdentityProbe::_console() {
  try {
    return console_state_ ? console_state_() : machine::console_state();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: console state unreadable");
    return std::nullopt;
  }
}

Json PivIdentityProbe::_connected() {
  try {
    Json connected = connected_macs_ ? connected_macs_() : Json();
    if (connected.is_null() || (connected.is_object() && connected.empty())) return Json::object();
    return connected;
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: connected-badge read failed");
    return Json();
  }
}

std::optional<std::string> PivIdentityProbe::_bridge_reader() {
  std::vector<std::string> readers;
  try {
    readers = backend_->list_readers();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: list_readers raised");
    return std::nullopt;
  }
  std::set<std::string> own;
  for (const auto& [mac, reader] : _usb()) {
    if (!reader.empty()) own.insert(reader);
  }
  std::vector<std::string> candidates;
  for (const std::string& reader : readers) {
    if (!prefix_.empty() && pytext::lower(reader).find(prefix_) != std::string::npos && !own.count(reader)) {
      candidates.push_back(reader);
    }
  }
  if (candidates.size() > 1) {
    const int count = static_cast<int>(candidates.size());
    if (count != ambiguous_readers_) {
      log().info(
          "piv_identity: %d bridge readers present -- cannot tell which one holds the badge on the served slot, "
          "reading none",
          count);
    }
    ambiguous_readers_ = count;
    return std::nullopt;
  }
  ambiguous_readers_ = 0;
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::optional<double> PivIdentityProbe::_schedule(const std::string& mac, MonoTime now, bool ok) {
  if (reread_ == 0) return std::nullopt;
  std::lock_guard lock(lock_);
  std::erase_if(due_at_, [&](const auto& item) { return seconds_between(now, item.second.first) > reread_; });
  double delay = reread_;
  int failures = 0;
  if (!ok) {
    const auto it = due_at_.find(mac);
    failures = (it == due_at_.end() ? 0 : it->second.second) + 1;
    delay = std::min(reread_, std::max(retry_, 0.0) * std::ldexp(1.0, std::min(failures - 1, 16)));
  }
  due_at_[mac] = {now + seconds(delay), failures};
  return delay;
}

void PivIdentityProbe::_failed(const std::string& mac, MonoTime now, const std::string& why) {
  const std::optional<double> delay = _schedule(mac, now, false);
  if (!delay) {
    log().debug("piv_identity: %s -- %s", mac, why);
  } else {
    log().info("piv_identity: %s -- %s; next try in %d s", mac, why, static_cast<std::int64_t>(*delay));
  }
}

bool PivIdentityProbe::not_due(const std::string& mac, MonoTime now) {
  if (reread_ == 0) return false;
  std::lock_guard lock(lock_);
  const auto it = due_at_.find(mac);
  return it != due_at_.end() && now < it->second.first;
}

std::optional<CardIdentity> PivIdentityProbe::read(const std::string& reader) {
  try {
    return backend_->read_identity(reader);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: read_identity raised on %r", reader);
    return std::nullopt;
  }
}

bool PivIdentityProbe::record(const std::string& mac, const CardIdentity& identity, MonoTime now) {
  try {
    cache_.record_credential_identity(mac, "piv", identity.upn,
                                      identity.common_name.empty() ? identity.upn : identity.common_name);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: recording failed");
    _failed(mac, now, "could not store the certificate's name");
    return false;
  }
  return true;
}

std::optional<std::string> PivIdentityProbe::_probe_bridge() {
  const Json connected = _connected();
  const std::optional<std::string> mac = served_mac(connected);
  if (mac) {
    const UsbEntries usb = _usb();
    if (std::any_of(usb.begin(), usb.end(), [&](const auto& entry) { return entry.first == *mac; })) {
      return std::nullopt;  // read through its own USB reader
    }
  }
  if (!mac) {
    log().debug("piv_identity: no unambiguous badge on the %s slot (%r) -- recording nothing", SERVED_SLOT,
                connected.is_null() ? pytext::PyValue() : pytext::PyValue(connected));
    return std::nullopt;
  }
  const MonoTime now = clock_.monotonic();
  if (not_due(*mac, now)) return std::nullopt;
  const std::optional<std::string> reader = _bridge_reader();
  if (!reader) return std::nullopt;
  const std::optional<CardIdentity> identity = read(*reader);
  if (!identity || !identity->usable()) {
    _failed(*mac, now, "no usable certificate on " + *reader);
    return std::nullopt;
  }
  const std::optional<std::string> again = served_mac(_connected());
  if (again != mac) {
    _failed(*mac, now,
            "the badge on the " + std::string(SERVED_SLOT) + " slot changed during the read (-> " +
                again.value_or("None") + "); discarding the certificate rather than guessing whose it is");
    return std::nullopt;
  }
  if (!console_is_idle(_console())) {
    _failed(*mac, now, "console locked during the read; discarding the certificate");
    return std::nullopt;
  }
  if (!record(*mac, *identity, now)) return std::nullopt;
  _schedule(*mac, now, true);
  if (!identity->container.empty()) {
    try {
      cache_.record_piv_container(*mac, identity->container);
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "piv_identity: container recording failed");
    }
  }
  log().info("piv_identity: %s presented a PIV certificate on %s", *mac, *reader);
  return mac;
}

std::optional<std::string> PivIdentityProbe::_probe_usb() {
  const MonoTime now = clock_.monotonic();
  for (const auto& [mac, reader] : _usb()) {
    if (reader.empty() || not_due(mac, now)) continue;
    const std::optional<CardIdentity> identity = read(reader);
    if (!identity || !identity->usable()) {
      _failed(mac, now, "no usable certificate on " + reader);
      return std::nullopt;
    }
    const UsbEntries again = _usb();
    if (!std::binary_search(again.begin(), again.end(), std::make_pair(mac, reader))) {
      _failed(mac, now, "the badge left USB during the read; discarding the certificate");
      return std::nullopt;
    }
    if (!console_is_idle(_console())) {
      _failed(mac, now, "console locked during the read; discarding the certificate");
      return std::nullopt;
    }
    if (!record(mac, *identity, now)) return std::nullopt;
    _schedule(mac, now, true);
    log().info("piv_identity: %s presented a PIV certificate on its own USB reader %s", mac, reader);
    return mac;
  }
  return std::nullopt;
}

std::optional<std::string> PivIdentityProbe::_run() {
  if (!_is_enabled()) return std::nullopt;
  const std::optional<machine::ConsoleState> console = _console();
  if (!console_is_idle(console)) {
    const std::optional<std::string> state = console ? console->state : std::nullopt;
    log().debug("piv_identity: console is %r -- leaving the reader to the credential provider",
                state ? pytext::PyValue(*state) : pytext::PyValue());
    return std::nullopt;
  }
  if (auto mac = _probe_bridge()) return mac;
  return _probe_usb();
}

std::optional<std::string> PivIdentityProbe::run() {
  try {
    return _run();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "piv_identity: probe failed");
    return std::nullopt;
  }
}

std::map<std::string, std::pair<double, int>> PivIdentityProbe::due_table() {
  const MonoTime now = clock_.monotonic();
  std::lock_guard lock(lock_);
  std::map<std::string, std::pair<double, int>> out;
  for (const auto& [mac, entry] : due_at_) out[mac] = {seconds_between(entry.first, now), entry.second};
  return out;
}

}  // namespace talvenor::logon::cp_badge_piv_identity
