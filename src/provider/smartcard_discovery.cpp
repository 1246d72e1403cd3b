/*
 * Finds the user named by the certificate on a smart card. DiscoverCard narrows the reader list,
 * connects, and has ProbeCard confirm that the card responds before ScanContainers walks its key
 * containers; if that finds nobody, an unfiltered run rescans after pauses and a filtered one
 * reads the PIV objects directly. A card that stays silent is remembered for a while, so
 * unfiltered runs in that time return at once. Steps record timings and errors in work_ without a
 * lock, so discoveries must not overlap; Publish copies the record out under state_mu_ when a run
 * ends.
 */
#include "provider/smartcard_discovery.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/x509_names.h"
#include "platform/registry.h"
#include "provider/cp_json.h"
#include "provider/cp_log.h"

namespace talvenor::provider {

namespace sc = platform::smartcard;
namespace csp = platform::smartcard_csp;
using platform::BYTE;
using platform::HRESULT;

namespace {

// GetLastError of a certificate that does not decode (CRYPT_E_ASN1_BADTAG).
constexpr std::uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310Bu;
// pcsc-lite's refusal under polkit; counts as ERROR_ACCESS_DENIED.
constexpr sc::Status SCARD_E_NO_ACCESS = 0x80100027u;
constexpr std::uint32_t SCARD_PROTOCOL_T0 = 1;
constexpr std::uint32_t SCARD_PROTOCOL_T1 = 2;

// Saturates instead of wrapping: 0x100000005 ms becomes 0xFFFFFFFF, not 5.
std::uint32_t Ms32(std::uint64_t ms) { return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms); }

// A value other than T1, zero included, is treated as T0.
sc::Protocol ProtocolOf(std::uint32_t active) { return active == SCARD_PROTOCOL_T1 ? sc::Protocol::T1 : sc::Protocol::T0; }

// Folds ASCII letters alone; other characters must match exactly in EqualNoCase.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

bool IsBadgeReader(std::string_view name) { return name.find(BADGE_READER_WORD) != std::string_view::npos; }

// Splits a UPN at its first "@".
void SplitUpn(SmartcardIdentity& id) {
  // "a@b@c" gives user "a" and domain "b@c". Without an "@" the whole UPN is the user and the
  // domain stays empty, which Usable accepts; "@b" gives an empty user, which it refuses.
  const std::size_t at = id.upn.find(u'@');
  if (at == std::u16string::npos) {
    id.user = id.upn;
    id.domain.clear();
  } else {
    id.user = id.upn.substr(0, at);
    id.domain = id.upn.substr(at + 1);
  }
}

std::u16string CutChars(std::u16string text, std::size_t chars) {
  if (text.size() > chars) text.resize(chars);
  return text;
}

// Scope guard running a function on exit.
template <typename F>
struct OnExit {
  F f;
  // Destructors are noexcept by default, so an exception leaving f would end the process. Guards
  // in one scope run in reverse order of declaration, which the callers rely on to close a key or
  // card before its context.
  ~OnExit() {
    try {
      f();
    } catch (...) {
      // a release that throws has nothing left to release
    }
  }
};
template <typename F>
OnExit(F) -> OnExit<F>;

}  // namespace

// ---- pure helpers ----------------------------------------------------------------

void FreeSmartcardResult(SmartcardLogonResult* result) {
  if (result == nullptr || result->serialization == nullptr) return;
  // The wipe has to come before the free, while the block is still ours. Clearing pointer and size
  // afterwards makes a second call on the same record do nothing, but a copy of the record keeps
  // the old pointer.
  platform::SecureZeroMemory(result->serialization, result->serializationSize);
  platform::CoTaskMemFree(result->serialization);
  result->serialization = nullptr;
  result->serializationSize = 0;
}

std::vector<BYTE> BuildSmartcardCspInfo(std::u16string_view card, std::u16string_view reader,
                                        std::u16string_view container, std::u16string_view provider) {
  const std::size_t chars = card.size() + reader.size() + container.size() + provider.size();
  // The strings start at byte 40 and need 2 x (chars + 4) bytes with their terminators, which
  // leaves 8 spare bytes. Lengths 4, 6, 3 and 5 give a block of 92 bytes, offsets 0, 5, 12 and 16,
  // and text ending at byte 84.
  std::vector<BYTE> block(CSP_INFO_FIXED_BYTES + 2 * chars, 0);
  // Writes the low byte first whatever the host's byte order.
  auto put32 = [&block](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put32(0, static_cast<std::uint32_t>(block.size()));  // dwCspInfoLen
  put32(4, 1);                                          // MessageType
  put32(20, 1);                                         // KeySpec: AT_KEYEXCHANGE
  std::size_t offset = 0;  // in characters from bBuffer
  const std::u16string_view parts[] = {card, reader, container, provider};
  // The four offsets fill bytes 24 to 39, right before the text. Advancing by the length plus one
  // leaves a zero unit from the initial fill as terminator, so an empty string still takes one
  // unit.
  for (int i = 0; i < 4; ++i) {
    put32(24 + 4 * i, static_cast<std::uint32_t>(offset));
    std::memcpy(block.data() + CSP_INFO_BUFFER_OFFSET + 2 * offset, parts[i].data(), 2 * parts[i].size());
    offset += parts[i].size() + 1;
  }
  return block;
}

std::optional<std::span<const std::uint8_t>> FindTlv(std::span<const std::uint8_t> bytes, std::uint32_t wanted) {
  return csp::find_tlv(bytes, wanted);
}

bool AtrMatches(std::span<const std::uint8_t> atr, std::span<const std::uint8_t> entry_atr,
                std::span<const std::uint8_t> mask) {
  if (atr.empty() || atr.size() != entry_atr.size()) return false;
  const bool masked = mask.size() == atr.size();
  for (std::size_t i = 0; i < atr.size(); ++i) {
    // Both sides are masked, so bits outside the mask may differ: with mask FF 00, the ATR 3B 65
    // matches the entry 3B 7A. Without a usable mask, FF makes the comparison exact.
    const std::uint8_t m = masked ? mask[i] : 0xFF;
    if ((atr[i] & m) != (entry_atr[i] & m)) return false;
  }
  return true;
}

std::u16string CardNameForAtr(std::span<const std::uint8_t> atr) {
  try {
    std::shared_ptr<platform::Registry> hive = platform::default_registry();
    if (!hive || atr.empty()) return {};
    for (const std::string& name : hive->subkeys(platform::HKLM, CALAIS_SMART_CARDS_KEY)) {
      const std::string key = std::string(CALAIS_SMART_CARDS_KEY) + "\\" + name;
      const auto entry = hive->find_value(platform::HKLM, key, "ATR");
      if (!entry || entry->type != platform::REG_BINARY) continue;
      const auto mask = hive->find_value(platform::HKLM, key, "ATRMask");
      // Stays empty when the mask is absent or of another type, which makes AtrMatches compare the
      // bytes exactly.
      std::string mask_bytes;
      if (mask && mask->type == platform::REG_BINARY) mask_bytes = mask->data;
      const auto* e = reinterpret_cast<const std::uint8_t*>(entry->data.data());
      const auto* m = reinterpret_cast<const std::uint8_t*>(mask_bytes.data());
      if (AtrMatches(atr, {e, entry->data.size()}, {m, mask_bytes.size()})) return Utf8ToWide(name);
    }
  } catch (...) {
    // An unreadable card database names no card.
  }
  return {};
}

// ---- SmartcardDiscovery --------------------------------------------------------------

SmartcardDiscovery::SmartcardDiscovery() = default;
SmartcardDiscovery::SmartcardDiscovery(Deps deps) : deps_(std::move(deps)) {}

sc::SmartCardApi& SmartcardDiscovery::Pcsc() const {
  // An injected interface is borrowed, not owned, so it must outlive this object.
  return deps_.pcsc != nullptr ? *deps_.pcsc : sc::system_smartcard();
}
csp::CardKeyApi& SmartcardDiscovery::Keys() const {
  if (deps_.card_keys != nullptr) return *deps_.card_keys;
  // The process's card layer says a refused card object in the provider's log.
  static std::once_flag noted;
  // The note hook is set once for the process, however many discovery objects exist. An object
  // with injected card keys returns earlier and does not install it.
  std::call_once(noted, [] {
    csp::set_card_key_note([](std::string_view line) {
      char path[CP_LOG_PATH_BYTES];
      CpLogPath(path, sizeof path, CP_LOG_FILE_NAME);
      // The line goes in as an argument and not as the format, so a percent sign in it is printed
      // as it is.
      CpLogToFile(path, "", "%s", std::string(line).c_str());
    });
  });
  return csp::system_card_keys();
}
// The memo's ticks come from this clock, so a tick passed to ClearAsleepMemoBefore has to come
// from the same one.
std::uint64_t SmartcardDiscovery::Now() const { return deps_.tick_ms ? deps_.tick_ms() : CpTickMs(); }
void SmartcardDiscovery::Sleep(std::uint32_t ms) const {
  if (deps_.sleep_ms) deps_.sleep_ms(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SmartcardDiscovery::Publish() {
  // The lock covers the published copies. work_ is read here without protection, so this must run
  // on the thread doing the discovery.
  std::lock_guard lock(state_mu_);
  timing_ = work_;
  card_did_not_answer_ = work_did_not_answer_;
}

DiscoveryTiming SmartcardDiscovery::DiscoveryTimingSnapshot() const {
  // Gives the record of the last finished discovery; one still in progress shows up when it
  // publishes.
  std::lock_guard lock(state_mu_);
  return timing_;
}
bool SmartcardDiscovery::CardDidNotAnswer() const {
  std::lock_guard lock(state_mu_);
  return card_did_not_answer_;
}

void SmartcardDiscovery::ClearAsleepMemo() {
  std::unique_lock lock(memo_mu_);
  memo_ = Memo{};
}

void SmartcardDiscovery::ClearAsleepMemoBefore(std::uint64_t tick) {
  std::unique_lock lock(memo_mu_);
  // A set_tick of zero means no memo was stored. The comparison is strict: a memo set at tick 500
  // survives a call with 500 and is dropped by one with 501.
  if (memo_.set_tick != 0 && memo_.set_tick < tick) memo_ = Memo{};
}

std::u16string SmartcardDiscovery::CardNameOf(sc::Context ctx, const std::string& reader) const {
  // The ATR as the reader reports it now (SCardStatus's ATR).
  sc::ReaderState state;
  state.reader = reader;
  if (Pcsc().get_status_change(ctx, 0, std::span<sc::ReaderState>(&state, 1)) != sc::SCARD_S_SUCCESS) return {};
  // The reported length is capped by both the ATR limit and the array, so the span cannot reach
  // past the bytes held.
  const std::size_t n = std::min<std::size_t>(state.atr_length, std::min<std::size_t>(ATR_BUFFER_BYTES, state.atr.size()));
  if (n == 0) return {};
  const std::span<const std::uint8_t> atr(state.atr.data(), n);
  try {
    return deps_.card_name ? deps_.card_name(atr) : CardNameForAtr(atr);
  } catch (...) {
    return {};
  }
}

bool SmartcardDiscovery::Exchange(sc::CardHandle card, std::uint32_t protocol, std::span<const std::uint8_t> command,
                                  std::size_t receive_bytes, std::vector<std::uint8_t>& response) const {
  response.clear();
  // A true result promises at least the two status bytes, and the callers index response.size() -
  // 2 on the strength of that.
  if (Pcsc().transmit(card, ProtocolOf(protocol), command, response) != sc::SCARD_S_SUCCESS) return false;
  // An answer longer than the receive buffer fails as SCardTransmit does.
  return response.size() >= 2 && response.size() <= receive_bytes;
}

bool SmartcardDiscovery::ProbeCard(sc::CardHandle card, std::uint32_t protocol, std::u16string& reason) {
  enum class Verdict { Answer, Inconclusive, NoAnswer };
  std::vector<std::uint8_t> response;

  std::uint64_t t0 = Now();
  bool failed = !Exchange(card, protocol, PROBE_GET_CHUID, PROBE_RECEIVE_BYTES, response);
  std::uint64_t took = Now() - t0;
  work_.probeMs = Ms32(took);
  // The status word is the last two bytes, high byte first: 90 00 reads as 0x9000. A failed
  // exchange has no such bytes to read and is recorded as 0.
  std::uint16_t sw = failed ? 0 : static_cast<std::uint16_t>((response[response.size() - 2] << 8) | response.back());
  work_.probeStatusWord = sw;
  // Other status words, errors included, count as an answer because the card did process the
  // command. A 6F00 or 6D00 after 40 ms is inconclusive and leads to the SELECT; after 1500 ms or
  // more it means no answer at once. On the second exchange these two words mean no answer however
  // quickly they came.
  auto judge = [](bool fail, std::uint16_t word, std::uint64_t ms, bool second) {
    if (fail) return Verdict::NoAnswer;
    if (word != 0x6F00 && word != 0x6D00) return Verdict::Answer;
    if (second) return Verdict::NoAnswer;
    return ms < PROBE_SLOW_MS ? Verdict::Inconclusive : Verdict::NoAnswer;
  };
  Verdict verdict = judge(failed, sw, took, false);
  if (verdict == Verdict::Inconclusive) {
    t0 = Now();
    failed = !Exchange(card, protocol, SELECT_PIV, PROBE_RECEIVE_BYTES, response);
    took = Now() - t0;
    work_.selectMs = Ms32(took);
    work_.selectSent = 1;
    sw = failed ? 0 : static_cast<std::uint16_t>((response[response.size() - 2] << 8) | response.back());
    verdict = judge(failed, sw, took, true);
  }
  if (verdict == Verdict::Answer) return true;
  // failed and sw describe the latest exchange, so after a SELECT the reason follows its outcome,
  // while probeStatusWord keeps the word of the first probe.
  if (failed) reason = u"the badge is not responding";
  else if (sw == 0x6D00) reason = u"the badge's secure element is asleep";
  else reason = u"the badge is not answering";
  return false;
}

bool SmartcardDiscovery::ReadContainerIdentity(const std::u16string& reader, const std::string& container,
                                               SmartcardIdentity& identity) {
  csp::CardKeyApi& keys = Keys();
  const std::string spec = "\\\\.\\" + WideToUtf8(reader) + "\\" + container;
  const std::string provider = WideToUtf8(SMARTCARD_CSP_NAME);
  // Records the step that stopped this container. Later containers overwrite it, so after a scan
  // the record shows the last one that failed.
  auto fail = [this](std::uint8_t step, std::uint32_t error) {
    work_.certStep = step;
    work_.certError = error;
    return false;
  };
  csp::ProvHandle prov = 0;
  // The full name, reader and container, opens one container. CRYPT_SILENT forbids the provider to
  // show any window.
  std::uint32_t st = keys.acquire_context(prov, spec, provider, csp::PROV_RSA_FULL, csp::CRYPT_SILENT);
  if (st != csp::S_OK) return fail(1, st);
  OnExit release{[&] { keys.release_context(prov, 0); }};
  csp::KeyHandle key = 0;
  st = keys.get_user_key(prov, csp::AT_KEYEXCHANGE, key);
  if (st != csp::S_OK) return fail(2, st);
  // Declared after the context's guard so that it runs first: the key is destroyed while its
  // context is still open.
  OnExit destroy{[&] { keys.destroy_key(key); }};
  std::uint32_t size = 0;
  // The first call passes no buffer and yields the size; the second fills a buffer of that size.
  st = keys.get_key_param(key, csp::KP_CERTIFICATE, nullptr, size, 0);
  if (st != csp::S_OK || size == 0) return fail(3, st);
  std::vector<std::uint8_t> der(size);
  st = keys.get_key_param(key, csp::KP_CERTIFICATE, der.data(), size, 0);
  if (st != csp::S_OK) return fail(4, st);
  // The second call may report fewer bytes than the first. Taking the minimum drops the unused
  // tail and cannot grow the vector.
  der.resize(std::min<std::size_t>(size, der.size()));
  const auto names = core::x509_names::read_names(der);
  if (!names) return fail(5, CRYPT_E_ASN1_BADTAG);
  if (names->upn.empty()) return fail(6, 0);
  // The identity is written only after the checks above have passed, so a false return leaves it
  // as it was. The card name is left to the caller.
  identity.reader = reader;
  identity.container = Utf8ToWide(container);
  identity.provider = std::u16string(SMARTCARD_CSP_NAME);
  identity.upn = CutChars(Utf8ToWide(names->upn), CERT_NAME_MAX_CHARS);
  identity.displayName = CutChars(Utf8ToWide(names->simple_display_name), CERT_NAME_MAX_CHARS);
  SplitUpn(identity);
  return true;
}

bool SmartcardDiscovery::ScanContainers(const std::u16string& reader, SmartcardIdentity& identity) {
  // Cleared on entry, so after rescans these fields describe the last scan and not a sum over
  // them.
  work_.scanError = 0;
  work_.containersSeen = 0;
  work_.certStep = 0;
  work_.certError = 0;
  csp::CardKeyApi& keys = Keys();
  // No container follows the trailing backslash: this context is for listing the names on the
  // reader's card.
  const std::string spec = "\\\\.\\" + WideToUtf8(reader) + "\\";
  csp::ProvHandle prov = 0;
  const std::uint32_t st = keys.acquire_context(prov, spec, WideToUtf8(SMARTCARD_CSP_NAME), csp::PROV_RSA_FULL,
                                                csp::CRYPT_SILENT | csp::CRYPT_MACHINE_KEYSET);
  if (st != csp::S_OK) {
    work_.scanError = st;
    return false;
  }
  OnExit release{[&] { keys.release_context(prov, 0); }};
  std::uint32_t size = 0;
  // Asks for the size of the name buffer. A failure here does not end the scan; 1024 is used
  // instead.
  if (keys.get_prov_param(prov, csp::PP_ENUMCONTAINERS, nullptr, size, csp::CRYPT_FIRST) != csp::S_OK || size == 0) {
    size = 1024;
  }
  // Bounds what the provider reported: 40 becomes 256 and 100000 becomes 65536. The buffer gets
  // one byte more for the terminator.
  size = std::clamp<std::uint32_t>(size, 256, 65536);
  std::vector<std::uint8_t> buffer(size + 1);
  for (std::uint32_t flags = csp::CRYPT_FIRST;; flags = csp::CRYPT_NEXT) {
    // Set again on each round, because the call replaces it with the length of the name it
    // returned.
    std::uint32_t length = size;
    const std::uint32_t e = keys.get_prov_param(prov, csp::PP_ENUMCONTAINERS, buffer.data(), length, flags);
    if (e != csp::S_OK) {
      // Running out of items is the normal end of the list and leaves scanError at 0.
      if (e != csp::ERROR_NO_MORE_ITEMS) work_.scanError = e;
      return false;
    }
    // The index is at most size, the extra byte, so a length larger than the buffer still ends the
    // name inside it.
    buffer[std::min(length, size)] = 0;
    ++work_.containersSeen;
    const std::string name(reinterpret_cast<const char*>(buffer.data()));
    if (name.empty()) continue;
    try {
      // The first container that yields a UPN wins and the rest are not opened. An exception costs
      // this container alone, and the walk goes on with CRYPT_NEXT.
      if (ReadContainerIdentity(reader, name, identity)) return true;
    } catch (...) {
      // A container the layer cannot read gives no identity.
    }
  }
}

bool SmartcardDiscovery::GetPivData(sc::CardHandle card, std::uint32_t protocol, std::uint32_t tag,
                                    std::vector<std::uint8_t>& out) {
  out.clear();
  std::vector<std::uint8_t> command = csp::get_data_apdu(tag);
  std::vector<std::uint8_t> response;
  // Each round appends the data without its two status bytes. 90 00 ends the object; the cap stops
  // a card that keeps announcing more. On a false return, out may hold part of the object.
  for (int exchange = 0; exchange < PIV_MAX_EXCHANGES; ++exchange) {
    if (!Exchange(card, protocol, command, PIV_RECEIVE_BYTES, response)) return false;
    const std::uint8_t sw1 = response[response.size() - 2];
    const std::uint8_t sw2 = response.back();
    out.insert(out.end(), response.begin(), response.end() - 2);
    if (sw1 == 0x90 && sw2 == 0x00) return true;
    if (sw1 != 0x61) return false;
    // The count the card announced becomes the length asked for next: after 61 2C the command is
    // 00 C0 00 00 2C.
    command = {0x00, 0xC0, 0x00, 0x00, sw2};  // GET RESPONSE
  }
  return false;
}

bool SmartcardDiscovery::ReadPivIdentity(sc::CardHandle card, std::uint32_t protocol, const std::u16string& reader,
                                         SmartcardIdentity& identity) {
  std::vector<std::uint8_t> response;
  // The PIV application must be selected first, since the GET DATA commands below go to the
  // selected application.
  if (!Exchange(card, protocol, SELECT_PIV, PIV_RECEIVE_BYTES, response) || response[response.size() - 2] != 0x90) {
    return false;
  }
  std::vector<std::uint8_t> chuid;
  std::vector<std::uint8_t> object;
  if (!GetPivData(card, protocol, csp::PIV_CHUID_TAG, chuid)) return false;
  if (!GetPivData(card, protocol, 0x5FC105, object)) return false;
  const auto guid = csp::chuid_guid(chuid);  // 53 { 34 <exactly 16 bytes> }
  if (!guid) return false;
  std::vector<std::uint8_t> der;
  if (csp::certificate_of(object, der) != csp::S_OK) return false;  // no 70, or 71 marks it compressed
  const auto names = core::x509_names::read_names(der);
  if (!names || names->upn.empty()) return false;
  identity.reader = reader;
  // The container name is built from the card's GUID and the tag the certificate was read under,
  // as no provider listed it here. Both uses of the tag have to stay the same.
  identity.container = Utf8ToWide(csp::container_name(*guid, 0x5FC105));
  identity.provider = std::u16string(SMARTCARD_CSP_NAME);
  identity.upn = CutChars(Utf8ToWide(names->upn), CERT_NAME_MAX_CHARS);
  identity.displayName = CutChars(Utf8ToWide(names->simple_display_name), CERT_NAME_MAX_CHARS);
  SplitUpn(identity);
  return true;
}

bool SmartcardDiscovery::ReadCardDirect(const std::u16string& reader, SmartcardIdentity& identity) {
  sc::SmartCardApi& pcsc = Pcsc();
  sc::Context ctx = 0;
  if (pcsc.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS) return false;
  bool read = false;
  // The inner scope closes the card and then the context before the result is judged; the
  // disconnect guard is declared later and so runs first.
  std::u16string card_name;
  {
    OnExit release{[&] { pcsc.release_context(ctx); }};
    sc::CardHandle card = 0;
    std::uint32_t protocol = 0;
    const std::string name = WideToUtf8(reader);
    if (pcsc.connect(ctx, name, sc::SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card, protocol) ==
        sc::SCARD_S_SUCCESS) {
      OnExit disconnect{[&] { pcsc.disconnect(card, sc::SCARD_LEAVE_CARD); }};
      card_name = CardNameOf(ctx, name);
      // The transaction keeps other programs from selecting something else between the SELECT and
      // the reads. A card without a name is not read, since Usable would refuse it anyway.
      if (!card_name.empty() && pcsc.begin_transaction(card) == sc::SCARD_S_SUCCESS) {
        read = ReadPivIdentity(card, protocol, reader, identity);
        pcsc.end_transaction(card, sc::SCARD_LEAVE_CARD);
      }
    }
  }
  // Has to come before the Usable check, which requires a card name.
  if (read) identity.card = card_name;
  if (read && identity.Usable()) return true;
  identity.Clear();
  return false;
}

bool SmartcardDiscovery::WaitForBadgeCard(sc::Context context, const std::vector<std::string>& readers,
                                          std::uint32_t timeout_ms) {
  std::vector<sc::ReaderState> states;
  for (const std::string& r : readers) {
    if (!IsBadgeReader(r)) continue;
    sc::ReaderState s;
    s.reader = r;
    states.push_back(s);
  }
  // With no badge reader in the list there is nothing to wait for, so the full timeout is not
  // spent.
  if (states.empty()) return false;
  sc::SmartCardApi& pcsc = Pcsc();
  // A zero timeout returns the present state at once, so a card already inserted is seen without
  // waiting.
  if (pcsc.get_status_change(context, 0, states) != sc::SCARD_S_SUCCESS) return false;
  const std::uint64_t deadline = Now() + timeout_ms;
  for (;;) {
    for (const sc::ReaderState& s : states) {
      if ((s.event_state & sc::SCARD_STATE_PRESENT) != 0) return true;
    }
    // The state just seen becomes the known one, so the next call blocks until something differs.
    // The changed flag is removed because it is part of the report, not of the state.
    for (sc::ReaderState& s : states) s.current_state = s.event_state & ~sc::SCARD_STATE_CHANGED;
    const std::uint64_t now = Now();
    if (now >= deadline) return false;
    // Waits for the remaining time alone: if a change without a card comes after 400 of 1500 ms,
    // the next wait is 1100 ms. A timeout is not a success status and ends the wait with false.
    if (pcsc.get_status_change(context, Ms32(deadline - now), states) != sc::SCARD_S_SUCCESS) return false;
  }
}

bool SmartcardDiscovery::DiscoverCard(SmartcardIdentity& identity, std::u16string& reason,
                                      const char16_t* reader_filter) {
  identity.Clear();
  work_did_not_answer_ = false;
  // Set up before the first return so that each way out publishes. A memo hit returns before work_
  // is reset, so the timings of the previous run are published again with the flag set.
  OnExit publish{[this] { Publish(); }};
  const std::u16string filter = reader_filter != nullptr ? std::u16string(reader_filter) : std::u16string();
  const bool filtered = !filter.empty();
  if (!filtered) {
    std::shared_lock lock(memo_mu_);
    // A memo set at tick 20000 expires at 35000: at 34999 the stored reason is returned without
    // touching the card, at 35000 the card is probed again. An expiry of 0 means no memo. A
    // filtered run skips this check.
    if (Now() < memo_.expiry) {
      reason = memo_.reason;
      work_did_not_answer_ = true;
      return false;
    }
  }

  work_ = DiscoveryTiming{};
  sc::SmartCardApi& pcsc = Pcsc();
  const std::uint64_t t_rm = Now();
  sc::Context ctx = 0;
  if (pcsc.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != sc::SCARD_S_SUCCESS) {
    reason = u"smartcard service unavailable";
    return false;
  }
  // The success path releases early in order to time it, and the guard below releases otherwise.
  // The guard holds a copy of the lambda, but both refer to this flag, so the context is released
  // once.
  bool released = false;
  auto release = [&] {
    if (!released) pcsc.release_context(ctx);
    released = true;
  };
  OnExit release_on_exit{release};
  std::vector<std::string> readers;
  if (pcsc.list_readers(ctx, readers) != sc::SCARD_S_SUCCESS || readers.empty()) {
    reason = u"no smartcard readers";
    return false;
  }
  work_.resourceManagerMs = Ms32(Now() - t_rm);

  if (filtered) {
    // The filter must equal the whole reader name apart from ASCII case; a partial name matches
    // nothing.
    std::erase_if(readers, [&](const std::string& r) { return !EqualNoCase(Utf8ToWide(r), filter); });
    if (readers.empty()) {
      reason = u"the badge's reader " + filter + u" is not available yet";
      return false;
    }
  } else {
    // Only a bridge badge's reader: a card in any other reader is not this
    // badge's (and a silent one must not end the discovery).
    std::erase_if(readers, [](const std::string& r) { return !IsBadgeReader(r); });
    if (readers.empty()) {
      reason = u"no smartcard readers";
      return false;
    }
  }

  bool any_connected = false;
  bool any_in_use = false;
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass is for a card that arrives late. It runs if the first pass neither connected
    // nor found a card in use, and a card then appears in a badge reader within the wait.
    if (pass == 1 && (any_connected || any_in_use || !WaitForBadgeCard(ctx, readers, SECOND_PASS_WAIT_MS))) break;
    for (const std::string& reader_name : readers) {
      const std::u16string reader = Utf8ToWide(reader_name);
      const std::uint64_t t_connect = Now();
      sc::CardHandle card = 0;
      std::uint32_t protocol = 0;
      const sc::Status st = pcsc.connect(ctx, reader_name, sc::SCARD_SHARE_SHARED,
                                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card, protocol);
      if (st != sc::SCARD_S_SUCCESS) {
        // These statuses mean that a card is there but held by someone else. Other failures, such
        // as an empty reader, just move on to the next reader.
        if (st == sc::SCARD_E_SHARING_VIOLATION || st == platform::ERROR_ACCESS_DENIED || st == SCARD_E_NO_ACCESS) {
          any_in_use = true;
        }
        continue;
      }
      any_connected = true;
      const std::u16string card_name = CardNameOf(ctx, reader_name);
      work_.connectMs = Ms32(Now() - t_connect);

      std::u16string probe_reason;
      const bool answered = ProbeCard(card, protocol, probe_reason);
      const std::uint64_t t_disconnect = Now();
      // The card is let go before the scan, which opens it again through the card layer.
      // SCARD_LEAVE_CARD avoids resetting it.
      pcsc.disconnect(card, sc::SCARD_LEAVE_CARD);
      work_.disconnectMs = Ms32(Now() - t_disconnect);

      // A silent card ends the whole discovery; the remaining readers are not tried. The memo is
      // stored for unfiltered runs alone, as they are the ones that consult it.
      if (!answered) {
        if (!filtered) {
          std::unique_lock lock(memo_mu_);
          const std::uint64_t now = Now();
          memo_.expiry = now + ASLEEP_MEMO_MS;
          memo_.reason = probe_reason;
          memo_.set_tick = now;
        }
        work_did_not_answer_ = true;
        reason = probe_reason;
        return false;
      }
      // An answer cancels an earlier memo, so the next unfiltered run goes to the card.
      if (!filtered) {
        std::unique_lock lock(memo_mu_);
        memo_.expiry = 0;
        memo_.reason.clear();
      }

      std::uint64_t t_scan = Now();
      bool found = ScanContainers(reader, identity);
      work_.scanMs = Ms32(Now() - t_scan);
      // An unfiltered run scans up to four more times, pausing 2500 ms in total; a filtered run
      // does not pause and reads the card directly once. rescanMs adds up the scans or the direct
      // read, without the pauses.
      if (!found && !filtered) {
        for (std::uint32_t pause : RESCAN_SLEEPS_MS) {
          Sleep(pause);
          t_scan = Now();
          found = ScanContainers(reader, identity);
          work_.rescanned = 1;
          work_.rescanMs += Ms32(Now() - t_scan);
          if (found) break;
        }
      } else if (!found) {
        t_scan = Now();
        found = ReadCardDirect(reader, identity);
        work_.readFromCard = found ? 1 : 0;
        work_.rescanMs += Ms32(Now() - t_scan);
      }
      if (!found) continue;

      identity.card = card_name;
      // The sign-in needs a card name, so an unrecognised card ends the run even though its
      // certificate was found. The identity is cleared so that no half-filled one reaches the
      // caller.
      if (card_name.empty()) {
        reason = u"card in " + reader + u" is not a recognised card type";
        identity.Clear();
        return false;
      }
      const std::uint64_t t_release = Now();
      release();
      work_.releaseMs = Ms32(Now() - t_release);
      // Still fails for a UPN such as "@corp", whose user part is empty.
      if (identity.Usable()) return true;
      reason = u"the certificate's UPN is not usable";
      identity.Clear();
      return false;
    }
  }

  // No card could be opened and none was held by another program, so an unfiltered run reports
  // this as a card that did not answer. No memo is stored, and the next run looks again.
  if (!filtered && !any_connected && !any_in_use &&
      std::any_of(readers.begin(), readers.end(), [](const std::string& r) { return IsBadgeReader(r); })) {
    work_did_not_answer_ = true;
  }
  if (readers.empty()) reason = u"no smartcard readers";
  else if (any_in_use) reason = u"the card is in use by another program on this machine";
  else if (any_connected) reason = u"no container with a usable certificate";
  else reason = u"no card in any reader";
  return false;
}

}  // namespace talvenor::provider
