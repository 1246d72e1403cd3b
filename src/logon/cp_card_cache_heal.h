// Card-cache healer: when the logon screen suspects that Windows' cached view
// of a badge card lacks its certificate, read the PIV Authentication
// certificate object straight from the card and, only when the card really
// holds it, ask the bridge to present the card under a new identity epoch so
// that Windows reads it afresh. Rate-limited per healer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "platform/smartcard.h"

namespace talvenor::logon::cp_card_cache_heal {

// Result words, passed on to the credential provider as they are.
inline constexpr std::string_view HEALED = "healed";
inline constexpr std::string_view NO_CERTIFICATE = "card_has_no_certificate";
inline constexpr std::string_view UNREADABLE = "card_unreadable";
inline constexpr std::string_view RATE_LIMITED = "rate_limited";
inline constexpr std::string_view UNSUPPORTED = "bridge_unsupported";
inline constexpr std::string_view FAILED = "bridge_failed";

inline constexpr double MIN_INTERVAL_SEC = 60.0;
inline constexpr int MAX_PER_DAY = 8;
inline constexpr std::string_view TALVENOR_READER_PREFIX = "talvenor cofferon";
inline constexpr double DAY_SEC = 86400.0;
inline constexpr double PROBE_TIMEOUT_SEC = 4.0;
inline constexpr double CONNECT_RETRY_PAUSE_SEC = 0.3;
inline constexpr double ATTEMPT_PAUSE_SEC = 0.4;
inline constexpr std::size_t RECEIVE_MAX_BYTES = 1024;
// A transmit whose answer does not fit the receive buffer fails with this
// status, as WinSCard's and pcsc-lite's own fixed-buffer transmits do.
inline constexpr platform::smartcard::Status SCARD_E_INSUFFICIENT_BUFFER = 0x80100008u;

inline constexpr std::uint32_t SCARD_PROTOCOL_T0_T1 = 3;

// SELECT of the PIV application (right-truncated identifier), Le 00.
inline constexpr std::uint8_t SELECT_PIV[] = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00,
                                              0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00};
// GET DATA of object 5FC105, the certificate for PIV Authentication (key 9A).
inline constexpr std::uint8_t GET_CERT_9A[] = {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1, 0x05, 0x00};

struct HealResult {
  std::string outcome;
  std::optional<std::int64_t> epoch;
  std::string detail;
  bool refreshed() const { return outcome == HEALED; }
};

// Verdict true (certificate there), false (the card says none), none (no
// definite answer), and the text of the last thing that happened.
using Presence = std::pair<std::optional<bool>, std::string>;

// The error a failed smart-card call raises inside the probe (the only kind
// the probe catches).
class SmartCardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The card's verdict on one GET DATA answer (data then SW1 SW2).
std::optional<bool> classify_cert_answer(std::span<const std::uint8_t> resp);

// Sends one command and returns the card's answer (at most 1024 bytes).
// Throws SmartCardError "SCardTransmit 0x%08X" on a failed transmit; an
// answer longer than the receive buffer is such a failure
// (SCARD_E_INSUFFICIENT_BUFFER), never cut.
std::vector<std::uint8_t> transmit(platform::smartcard::SmartCardApi& api, platform::smartcard::CardHandle card,
                                   std::uint32_t proto, std::span<const std::uint8_t> apdu);

// Reads the certificate object from the first of the maker's readers, retrying
// until `timeout_sec` has passed (tested before each attempt).
Presence raw_certificate_present(double timeout_sec = PROBE_TIMEOUT_SEC,
                                 platform::smartcard::SmartCardApi& api = platform::smartcard::system_smartcard(),
                                 const core::Clock& clock = core::system_clock(),
                                 core::Sleeper& sleeper = core::system_sleeper());

class CardCacheHealer {
 public:
  // New epoch, or none when the bridge offers no bump; may throw.
  using BumpIdentity = std::function<std::optional<std::int64_t>()>;
  using CertificatePresent = std::function<Presence()>;

  explicit CardCacheHealer(BumpIdentity bump_identity, CertificatePresent certificate_present = nullptr,
                           const core::Clock& clock = core::system_clock(), double min_interval_sec = MIN_INTERVAL_SEC,
                           int max_per_day = MAX_PER_DAY);

  // Whole calls follow one another; the probe and the bump run under the lock.
  HealResult heal();

 private:
  double now() const;

  BumpIdentity bump_;
  CertificatePresent present_;
  const core::Clock& clock_;
  double min_interval_;
  int max_per_day_;
  std::mutex mu_;  // serialises heal(); guards heals_
  std::deque<double> heals_;
};

}  // namespace talvenor::logon::cp_card_cache_heal
