// Whose badge is it: the PIV certificate on the badge's card.
//
// WinscardBackend lists the smart-card readers and reads, from the card in
// one reader, the first key container whose key-exchange certificate names
// someone (its UPN and simple display name), through the card-key layer.
// PivIdentityProbe runs one pass per call of run() on the logon pipe server's
// refresh thread: while the console is unlocked it reads the card of the
// badge served on the bridge's primary slot, or of a badge's own USB reader,
// and records the names in the badge name cache. Re-reads and the failure
// back-off run on the monotonic clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "logon/names/cp_badge_names.h"
#include "machine/console_session.h"
#include "platform/smartcard.h"
#include "platform/smartcard_csp.h"

namespace talvenor::logon::cp_badge_piv_identity {

using Json = nlohmann::ordered_json;
using cp_badge_names::_norm;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.cp_badge_piv_identity";
inline constexpr std::string_view CSP_NAME = platform::smartcard_csp::CSP_NAME;
inline constexpr std::uint32_t _CRYPT_MACHINE_KEYSET = platform::smartcard_csp::CRYPT_MACHINE_KEYSET;
inline constexpr std::uint32_t _CRYPT_SILENT = platform::smartcard_csp::CRYPT_SILENT;
inline constexpr std::uint32_t _CONTAINER_BUFFER_MIN = 256;
inline constexpr std::uint32_t _CONTAINER_BUFFER_MAX = 4096;

inline constexpr std::string_view SERVED_SLOT = "primary";
inline constexpr double REREAD_INTERVAL_SEC = 3600.0;
inline constexpr double FAILED_RETRY_SEC = 60.0;
inline constexpr std::string_view TALVENOR_READER_PREFIX = "Talvenor Cofferon";

struct CardIdentity {
  std::string reader;
  std::string container;
  std::string upn;
  std::string common_name;

  // True when the UPN has a non-blank part before its first "@".
  bool usable() const;
  bool operator==(const CardIdentity&) const = default;
  auto operator<=>(const CardIdentity&) const = default;
};

// What the probe needs of a card reader.
class IdentityBackend {
 public:
  virtual ~IdentityBackend() = default;
  virtual std::vector<std::string> list_readers() = 0;
  virtual std::optional<CardIdentity> read_identity(const std::string& reader) = 0;
};

class WinscardBackend final : public IdentityBackend {
 public:
  // Null layers stand for a system without them ("unavailable").
  struct Layers {
    platform::smartcard::SmartCardApi* pcsc = nullptr;
    platform::smartcard_csp::CardKeyApi* keys = nullptr;
  };
  WinscardBackend();  // the system's layers
  explicit WinscardBackend(Layers layers);

  // Reader names in the system's order; empty on any failure.
  std::vector<std::string> list_readers() override;
  // The first container's identity; none on any failure.
  std::optional<CardIdentity> read_identity(const std::string& reader) override;

  std::vector<std::string> _containers(const std::string& reader);
  std::optional<CardIdentity> _identity_from_container(const std::string& reader, const std::string& container);

 private:
  Layers layers_;
};

// The normalised MAC of the one badge on the served slot of a connected-badges
// map, or none.
std::optional<std::string> served_mac(const Json& connected);
// True only for a console that is unlocked.
bool console_is_idle(const std::optional<machine::ConsoleState>& console_state);

class PivIdentityProbe {
 public:
  using ConnectedMacs = std::function<Json()>;  // {mac: slot}
  using ConsoleStateFn = std::function<std::optional<machine::ConsoleState>()>;
  using Enabled = std::function<bool()>;
  using UsbReaders = std::function<Json()>;  // {mac: reader}

  struct Options {
    std::shared_ptr<IdentityBackend> backend;  // null: a WinscardBackend
    ConsoleStateFn console_state;              // empty: machine::console_state
    Enabled enabled;                           // empty: always on
    std::string reader_prefix = std::string(TALVENOR_READER_PREFIX);
    double reread_interval_sec = REREAD_INTERVAL_SEC;
    double retry_interval_sec = FAILED_RETRY_SEC;
    const core::Clock* clock = nullptr;  // monotonic time; null: the system clock
  };

  PivIdentityProbe(cp_badge_names::BadgeNameCache& cache, ConnectedMacs connected_macs);
  PivIdentityProbe(cp_badge_names::BadgeNameCache& cache, ConnectedMacs connected_macs, Options options);

  // Swapped atomically; the next read of the source sees the new one.
  void set_usb_readers(UsbReaders usb_readers);
  void set_enabled(Enabled enabled);

  // One pass; the MAC recorded, or none. Never throws.
  std::optional<std::string> run();

  // The due table: MAC -> (seconds until due, failures in a row) (tests).
  std::map<std::string, std::pair<double, int>> due_table();

 private:
  using MonoTime = core::Clock::MonoTime;

  std::optional<std::string> _run();
  std::optional<std::string> _probe_bridge();
  std::optional<std::string> _probe_usb();
  std::optional<std::string> _bridge_reader();
  std::optional<double> _schedule(const std::string& mac, MonoTime now, bool ok);
  void _failed(const std::string& mac, MonoTime now, const std::string& why);
  bool not_due(const std::string& mac, MonoTime now);
  // (normalised MAC, reader) pairs sorted by MAC then reader; two keys that
  // normalise to one MAC stay two entries.
  using UsbEntries = std::vector<std::pair<std::string, std::string>>;
  UsbEntries _usb();
  bool _is_enabled();
  std::optional<machine::ConsoleState> _console();
  Json _connected();
  std::optional<CardIdentity> read(const std::string& reader);
  bool record(const std::string& mac, const CardIdentity& identity, MonoTime now);

  cp_badge_names::BadgeNameCache& cache_;
  ConnectedMacs connected_macs_;
  std::shared_ptr<IdentityBackend> backend_;
  ConsoleStateFn console_state_;
  std::atomic<std::shared_ptr<const Enabled>> enabled_;
  std::string prefix_;
  double reread_;
  double retry_;
  const core::Clock& clock_;
  std::mutex lock_;  // guards due_at_ only
  std::map<std::string, std::pair<MonoTime, int>> due_at_;
  int ambiguous_readers_ = 0;  // passes only
  std::atomic<std::shared_ptr<const UsbReaders>> usb_readers_;
};

}  // namespace talvenor::logon::cp_badge_piv_identity
