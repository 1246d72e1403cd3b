// Smart-card sign-in discovery: finds the reader that holds the badge's PIV
// card, makes sure the card answers, finds the key container whose
// certificate names the user (its UPN) and packs a Kerberos certificate logon
// for the Negotiate package. Runs on a tile's smart-card thread, one
// discovery at a time (the discovery lock). Log lines begin "SmartcardLogon:".
//
// A bridge badge's reader is one whose name contains "Talvenor": without a
// reader filter only such readers are walked, so a card in another reader (a
// laptop's own) is never taken for the badge's. A USB badge passes its own
// reader's name as the filter.
//
// Linux mapping: PC/SC through platform/smartcard (pcsc-lite); the card's ATR
// comes from a zero-time status query of the reader (pcsc-lite's
// SCardStatus has no place in our layer); the card name from Windows' card
// database in the hive (SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\<name>,
// REG_BINARY ATR and ATRMask, first masked match): nothing registers
// cards on Linux, so without an entry a card is "not a recognised card type".
// The crypto provider is platform/smartcard_csp over the card itself;
// certificate names come from core/x509_names; the Negotiate lookup from
// platform/lsa (fails on Linux). The PIN is the provider knob SmartcardPin
// (sealed REG_BINARY preferred, clear REG_SZ accepted with one warning).
//
// Threads: any; the process-wide state (asleep memo, timing record, the
// card-did-not-answer flag) has one writer at a time under the discovery
// lock, and the memo its own reader/writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "platform/dpapi.h"
#include "platform/smartcard.h"
#include "platform/smartcard_csp.h"

namespace talvenor::platform::lsa {
class Lsa;
}

namespace talvenor::provider {

inline constexpr std::u16string_view SMARTCARD_CSP_NAME = u"Microsoft Base Smart Card Crypto Provider";
inline constexpr std::string_view BADGE_READER_WORD = "Talvenor";
inline constexpr std::string_view CALAIS_SMART_CARDS_KEY = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";

inline constexpr std::uint64_t ASLEEP_MEMO_MS = 15000;
inline constexpr std::uint32_t PROBE_SLOW_MS = 1500;
inline constexpr std::uint32_t SECOND_PASS_WAIT_MS = 1500;
inline constexpr std::uint64_t SLOW_DISCOVERY_MS = 1000;
inline constexpr std::uint64_t DISCOVERY_LOCK_WAIT_LOG_MS = 100;
inline constexpr std::size_t PROBE_RECEIVE_BYTES = 512;
inline constexpr std::size_t PIV_RECEIVE_BYTES = 300;
inline constexpr int PIV_MAX_EXCHANGES = 64;
inline constexpr std::size_t CSP_INFO_FIXED_BYTES = 56;
inline constexpr std::size_t CSP_INFO_BUFFER_OFFSET = 40;
inline constexpr std::size_t CERT_NAME_MAX_CHARS = 511;
inline constexpr std::uint32_t ATR_BUFFER_BYTES = 36;
// Rescan sleeps of an unfiltered discovery whose container scan failed.
inline constexpr std::uint32_t RESCAN_SLEEPS_MS[] = {250, 500, 750, 1000};

// The card's probe: GET DATA of the CHUID; the SELECT of the PIV application.
inline constexpr std::uint8_t PROBE_GET_CHUID[] = {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C,
                                                   0x03, 0x5F, 0xC1, 0x02, 0x00};
inline constexpr std::uint8_t SELECT_PIV[] = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00,
                                              0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00};

// What discovery learns about the card.
struct SmartcardIdentity {
  std::u16string reader;
  std::u16string card;
  std::u16string container;
  std::u16string provider;
  std::u16string upn;
  std::u16string domain;
  std::u16string user;
  std::u16string displayName;

  bool Usable() const {
    return !reader.empty() && !card.empty() && !container.empty() && !provider.empty() && !upn.empty() &&
           !user.empty();
  }
  void Clear() { *this = SmartcardIdentity{}; }
};

// The last discovery, step by step (milliseconds).
struct DiscoveryTiming {
  std::uint32_t probeMs = 0;
  std::uint32_t selectMs = 0;
  std::uint16_t probeStatusWord = 0;
  std::uint8_t selectSent = 0;
  std::uint32_t scanMs = 0;
  std::uint32_t connectMs = 0;
  std::uint32_t resourceManagerMs = 0;
  std::uint32_t disconnectMs = 0;
  std::uint32_t releaseMs = 0;
  std::uint8_t rescanned = 0;
  std::uint32_t rescanMs = 0;
  std::uint8_t readFromCard = 0;
  std::uint32_t scanError = 0;
  std::uint32_t containersSeen = 0;
  std::uint8_t certStep = 0;  // 1 open, 2 no exchange key, 3 size, 4 read, 5 decode, 6 no UPN
  std::uint32_t certError = 0;
};

// What one discovery gives. Copying copies the serialization pointer;
// exactly one holder frees it (FreeSmartcardResult).
struct SmartcardLogonResult {
  platform::HRESULT hr = platform::E_FAIL;
  std::uint32_t authPackage = 0;
  std::uint32_t serializationSize = 0;
  platform::BYTE* serialization = nullptr;  // task memory
  std::u16string upn;
  std::u16string reason;
  std::u16string displayName;
  std::u16string container;
  bool cardDidNotAnswer = false;

  bool Usable() const { return hr >= 0 && serialization != nullptr && serializationSize != 0; }
};

// Wipes and frees the serialization and empties pointer and size; nothing
// for a null record or pointer.
void FreeSmartcardResult(SmartcardLogonResult* result);

// ---- Pure helpers (exposed for tests and the fuzz target) -----------------------

// The smart-card CSP information block (zero-filled, 56 + 2 x the four
// lengths): card, reader, container and provider at byte 40, each
// NUL-terminated, offsets in characters from there.
std::vector<platform::BYTE> BuildSmartcardCspInfo(std::u16string_view card, std::u16string_view reader,
                                                  std::u16string_view container, std::u16string_view provider);
// One level of BER-TLV: the value of the first element tagged `wanted`
// (platform/smartcard_csp's walk).
std::optional<std::span<const std::uint8_t>> FindTlv(std::span<const std::uint8_t> bytes, std::uint32_t wanted);
// Whether `atr` matches a card database entry's ATR under its mask (a mask
// of another length than the ATR, or none, compares the bytes as they are).
bool AtrMatches(std::span<const std::uint8_t> atr, std::span<const std::uint8_t> entry_atr,
                std::span<const std::uint8_t> mask);
// The first card name of the hive's card database that matches `atr`; ""
// when none does or the hive cannot be read.
std::u16string CardNameForAtr(std::span<const std::uint8_t> atr);

class SmartcardDiscovery {
 public:
  struct Deps {
    platform::smartcard::SmartCardApi* pcsc = nullptr;          // null: the system's
    platform::smartcard_csp::CardKeyApi* card_keys = nullptr;   // null: the system's
    platform::lsa::Lsa* lsa = nullptr;                          // null: the system's
    std::function<std::uint64_t()> tick_ms;                     // null: CpTickMs
    std::function<void(std::uint32_t ms)> sleep_ms;             // null: the thread sleeps
    // The card name of an ATR. Null: CardNameForAtr.
    std::function<std::u16string(std::span<const std::uint8_t> atr)> card_name;
    // The configured PIN (UTF-8). Null: the SmartcardPin knob.
    std::function<std::optional<platform::dpapi::SecretBytes>()> pin;
  };

  SmartcardDiscovery();
  explicit SmartcardDiscovery(Deps deps);
  SmartcardDiscovery(const SmartcardDiscovery&) = delete;
  SmartcardDiscovery& operator=(const SmartcardDiscovery&) = delete;

  // DiscoverAndPack under the discovery lock.
  SmartcardLogonResult DiscoverSerialized(const char16_t* reader_filter);
  // Discovery and packing; never throws: every failure is in hr and reason.
  SmartcardLogonResult DiscoverAndPack(const char16_t* reader_filter);
  // True with a usable identity; otherwise `reason` says why.
  bool DiscoverCard(SmartcardIdentity& identity, std::u16string& reason, const char16_t* reader_filter);

  bool ProbeCard(platform::smartcard::CardHandle card, std::uint32_t protocol, std::u16string& reason);
  bool ScanContainers(const std::u16string& reader, SmartcardIdentity& identity);
  bool ReadContainerIdentity(const std::u16string& reader, const std::string& container, SmartcardIdentity& identity);
  bool ReadCardDirect(const std::u16string& reader, SmartcardIdentity& identity);
  bool ReadPivIdentity(platform::smartcard::CardHandle card, std::uint32_t protocol, const std::u16string& reader,
                       SmartcardIdentity& identity);
  // GET DATA of a PIV object (tag of at most 3 bytes), chained answers
  // included; at most 64 exchanges.
  bool GetPivData(platform::smartcard::CardHandle card, std::uint32_t protocol, std::uint32_t tag,
                  std::vector<std::uint8_t>& out);
  bool WaitForBadgeCard(platform::smartcard::Context context, const std::vector<std::string>& readers,
                        std::uint32_t timeout_ms);

  DiscoveryTiming DiscoveryTimingSnapshot() const;
  bool CardDidNotAnswer() const;
  void ClearAsleepMemo();
  void ClearAsleepMemoBefore(std::uint64_t tick);

 private:
  struct Memo {
    std::uint64_t expiry = 0;
    std::u16string reason;
    std::uint64_t set_tick = 0;
  };

  platform::smartcard::SmartCardApi& Pcsc() const;
  platform::smartcard_csp::CardKeyApi& Keys() const;
  std::uint64_t Now() const;
  void Sleep(std::uint32_t ms) const;
  std::u16string CardNameOf(platform::smartcard::Context ctx, const std::string& reader) const;
  // Transmit bounded by the receive buffer; false on failure or fewer than 2 bytes.
  bool Exchange(platform::smartcard::CardHandle card, std::uint32_t protocol, std::span<const std::uint8_t> command,
                std::size_t receive_bytes, std::vector<std::uint8_t>& response) const;

  // Publishes the discovery's working record and flag to the readers.
  void Publish();

  Deps deps_;
  std::mutex discovery_mu_;  // one discovery at a time
  // Written only by the discovery in progress (its own thread).
  DiscoveryTiming work_;
  bool work_did_not_answer_ = false;
  mutable std::mutex state_mu_;  // guards the published copies below
  DiscoveryTiming timing_;
  bool card_did_not_answer_ = false;
  mutable std::shared_mutex memo_mu_;  // guards memo_
  Memo memo_;
};

// The process-wide discovery over the system's PC/SC, card keys and LSA.
SmartcardDiscovery& TheSmartcardDiscovery();

SmartcardLogonResult DiscoverSerialized(const char16_t* reader_filter);
DiscoveryTiming DiscoveryTimingSnapshot();
bool CardDidNotAnswer();
void ClearAsleepMemo();
void ClearAsleepMemoBefore(std::uint64_t tick);

}  // namespace talvenor::provider
