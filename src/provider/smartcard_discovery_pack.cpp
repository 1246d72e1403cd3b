// Packing of a discovered card into a certificate logon, and the
// process-wide discovery.
#include <cstring>

#include "platform/lsa.h"
#include "provider/cp_json.h"
#include "provider/cp_knobs.h"
#include "provider/cp_log.h"
#include "provider/logon_package.h"
#include "provider/secure_buffer.h"
#include "provider/smartcard_discovery.h"

namespace talvenor::provider {

using platform::BYTE;
using platform::HRESULT;

// Turns a discovered card into a logon blob in fixed steps: discover, build the CSP block, fetch
// the PIN, pack, look up the package. On success the result owns the blob and the caller frees it
// with FreeSmartcardResult; a failure returns no blob but a reason and an error code.
// DiscoverSerialized holds the lock around this call.
SmartcardLogonResult SmartcardDiscovery::DiscoverAndPack(const char16_t* reader_filter) {
  SmartcardLogonResult result;
  try {
    SmartcardIdentity id;
    std::u16string reason;
    const std::uint64_t t0 = Now();
    bool found = false;
    // An inner try of its own, so that a throwing layer still reaches the timing log and the
    // not-found result below. A reason that was written before the throw is kept.
    try {
      found = DiscoverCard(id, reason, reader_filter);
    } catch (...) {
      found = false;  // a layer that throws ends the discovery without an identity
      id.Clear();
    }
    const unsigned long long took = Now() - t0;
    if (took >= SLOW_DISCOVERY_MS) {
      CpLog("SmartcardLogon: discovery took %llu ms -- the card was locked against every other consumer for that "
            "long, LogonUI's other credential providers included",
            took);
    }
    // Read after DiscoverCard, because the discovery publishes its timing when it runs.
    const DiscoveryTiming t = DiscoveryTimingSnapshot();
    if (!found || !id.Usable()) {
      // Win32 error 1168 becomes 0x80070490.
      result.hr = platform::HRESULT_FROM_WIN32(platform::ERROR_NOT_FOUND);
      result.reason = reason.empty() ? std::u16string(u"no usable smartcard identity") : reason;
      result.cardDidNotAnswer = CardDidNotAnswer();
      CpLog("SmartcardLogon: discovery found nothing in %llu ms (%ls)", took, result.reason.c_str());
      CpLog("SmartcardLogon: discovery split -- resource manager %lu ms, connect %lu ms, probe %lu ms (SW=%04X)%s, "
            "disconnect %lu ms, scan %lu ms%s, release %lu ms; last scan: %u container(s), err 0x%08lX, cert step %u "
            "err 0x%08lX",
            t.resourceManagerMs, t.connectMs, t.probeMs, static_cast<unsigned>(t.probeStatusWord),
            t.selectSent ? " + SELECT" : "", t.disconnectMs, t.scanMs, t.rescanned ? " (+ rescan)" : "",
            t.releaseMs, t.containersSeen, t.scanError, static_cast<unsigned>(t.certStep), t.certError);
      return result;
    }
    CpLog("SmartcardLogon: discovery succeeded in %llu ms", took);
    CpLog("SmartcardLogon: discovery split -- resource manager %lu ms, connect %lu ms, probe %lu ms (SW=%04X)%s, "
          "disconnect %lu ms, scan %lu ms%s, release %lu ms%s",
          t.resourceManagerMs, t.connectMs, t.probeMs, static_cast<unsigned>(t.probeStatusWord),
          t.selectSent ? " + SELECT" : "", t.disconnectMs, t.scanMs, t.rescanned ? " (+ rescan)" : "", t.releaseMs,
          t.readFromCard ? "; the crypto provider saw no container, identity READ FROM THE CARD (raw CHUID + "
                           "certificate)"
                         : "");
    if (t.selectSent) {
      CpLog("SmartcardLogon: the cheap probe was inconclusive, SELECT took %lu ms (total %lu ms at the card)",
            t.selectMs, t.probeMs + t.selectMs);
    }
    // Filled before packing, so a result that fails in a later step still names the person and the
    // container.
    result.upn = id.upn;
    result.displayName = id.displayName;
    result.container = id.container;
    CpLog("SmartcardLogon: reader='%ls' card='%ls' container='%ls' upn='%ls'", id.reader.c_str(), id.card.c_str(),
          id.container.c_str(), id.upn.c_str());

    const std::vector<BYTE> csp_info = BuildSmartcardCspInfo(id.card, id.reader, id.container, id.provider);

    // The PIN and the blob that packs it are wiped on every way out, the catch below included.
    SecretWide pin;
    {
      // The inner block destroys the UTF-8 secret as soon as the wide copy exists. An absent PIN
      // leaves pin empty, and the logon is packed with length 0. Just the length goes to the log.
      std::optional<platform::dpapi::SecretBytes> secret = deps_.pin ? deps_.pin() : CpKnob::SmartcardPin();
      if (secret) pin = SecretWide::FromUtf8(secret->view());
    }
    CpLog("SmartcardLogon: PIN length %u (0 = none configured)", static_cast<unsigned>(pin.size()));

    KERB_CERTIFICATE_UNLOCK_LOGON head{};
    // pin and id stay alive until the pack below is done, so pointers from head into their text
    // would remain valid.
    HRESULT hr = InitCertificateUnlockLogon(pin.c_str(), id.domain.c_str(), id.user.c_str(),
                                            platform::CPUS_LOGON, &head);
    if (platform::FAILED(hr)) {
      result.hr = hr;
      result.reason = u"could not initialise the certificate logon";
      CpLog("SmartcardLogon: Init failed hr=0x%08lX", static_cast<std::uint32_t>(hr));
      return result;
    }
    SecretTaskMem packed;
    hr = PackCertificateUnlockLogon(head, csp_info, packed.out(), packed.size_out());
    const BYTE* buffer = packed.get();
    const platform::DWORD size = packed.size();
    if (platform::FAILED(hr) || buffer == nullptr || size == 0) {
      // A call that reports success but delivers no bytes becomes E_FAIL, so hr cannot say success
      // without a blob.
      result.hr = platform::FAILED(hr) ? hr : platform::E_FAIL;
      result.reason = u"could not pack the certificate logon";
      CpLog("SmartcardLogon: Pack failed hr=0x%08lX cb=%lu", static_cast<std::uint32_t>(hr), size);
      return result;
    }

    // Check the packed blob the way LSA will read it.
    auto u32 = [&](std::size_t at) {
      // A copy instead of a cast, because the field need not be aligned for its type.
      std::uint32_t v = 0;
      std::memcpy(&v, buffer + at, 4);
      return v;
    };
    auto u64 = [&](std::size_t at) {
      std::uint64_t v = 0;
      std::memcpy(&v, buffer + at, 8);
      return v;
    };
    const std::uint64_t csp_off = u64(64);
    // The order matters: csp_off <= size is tested first, so the unsigned subtraction cannot wrap.
    // The 48 bytes cover the fixed fields of the block, the last of which is read at byte 36.
    if (csp_off != 0 && csp_off <= size && size - csp_off >= 48) {
      const BYTE* block = buffer + csp_off;
      auto b32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, block + at, 4);
        return v;
      };
      // Counts whole UTF-16 units between the start of the text and the end of the blob. A 76-byte
      // block with its text at byte 40 has room for (76 - 40) / 2 = 18.
      const std::size_t chars_room = (size - csp_off - CSP_INFO_BUFFER_OFFSET) / 2;
      // Reads up to the terminator or the end of the blob, whichever comes first; an offset past
      // the end gives an empty string. In the text C, RR, KKK, each with its terminator, offset 2
      // gives RR.
      auto text_at = [&](std::uint32_t offset) {
        std::u16string s;
        for (std::size_t i = offset; i < chars_room; ++i) {
          char16_t ch = 0;
          std::memcpy(&ch, block + CSP_INFO_BUFFER_OFFSET + 2 * i, 2);
          if (ch == 0) break;
          s.push_back(ch);
        }
        return s;
      };
      CpLog("SmartcardLogon: blob cb=%lu msgType=%lu cspOff=%llu cspLen=%lu keySpec=%lu", size, u32(0),
            static_cast<unsigned long long>(csp_off), u32(60), b32(20));
      CpLog("SmartcardLogon: blob offsets card=%lu reader=%lu container=%lu csp=%lu (in WCHARs from bBuffer)", b32(24),
            b32(28), b32(32), b32(36));
      CpLog("SmartcardLogon: blob decodes card='%ls' reader='%ls' container='%ls' csp='%ls'", text_at(b32(24)).c_str(),
            text_at(b32(28)).c_str(), text_at(b32(32)).c_str(), text_at(b32(36)).c_str());
    } else {
      CpLog("SmartcardLogon: BLOB BAD - CspData offset %llu outside a %lu byte buffer",
            static_cast<unsigned long long>(csp_off), size);
    }
    CpLog("SmartcardLogon: blob domain='%.*ls' user='%.*ls' pinLen=%u", static_cast<int>(id.domain.size()),
          id.domain.c_str(), static_cast<int>(id.user.size()), id.user.c_str(),
          static_cast<unsigned>(pin.size() * sizeof(char16_t)));

    platform::ULONG package = 0;
    // Done last, while packed still owns the blob, so a failed lookup frees it on return.
    hr = deps_.lsa != nullptr ? LookupNegotiatePackage(&package, *deps_.lsa) : LookupNegotiatePackage(&package);
    if (platform::FAILED(hr)) {
      result.hr = hr;
      result.reason = u"could not resolve the Negotiate package";
      CpLog("SmartcardLogon: RetrieveNegotiateAuthPackage failed hr=0x%08lX", static_cast<std::uint32_t>(hr));
      return result;
    }
    result.hr = platform::S_OK;
    result.authPackage = package;
    result.serializationSize = size;
    // Ownership moves from packed to the result here. The size was copied earlier, so it does not
    // depend on packed any more.
    result.serialization = packed.release();
    CpLog("SmartcardLogon: built a %lu-byte certificate logon for %ls (pkg=%lu)", size, id.upn.c_str(), package);
    return result;
  } catch (...) {
    // If the throw came after the release, the result already owns the blob and it is freed here;
    // before that the pointer is null, which the call accepts.
    FreeSmartcardResult(&result);
    result.hr = platform::E_FAIL;
    if (result.reason.empty()) result.reason = u"no usable smartcard identity";
    return result;
  }
}

// The clock is read before the lock is taken, so the difference is the time spent waiting. The
// lock covers discovery and packing together, so tiles that come through here use the card one
// after the other.
SmartcardLogonResult SmartcardDiscovery::DiscoverSerialized(const char16_t* reader_filter) {
  const std::uint64_t t0 = Now();
  std::lock_guard lock(discovery_mu_);
  const unsigned long long waited = Now() - t0;
  if (waited >= DISCOVERY_LOCK_WAIT_LOG_MS) {
    CpLog("SmartcardLogon: waited %llu ms for another tile's discovery to finish", waited);
  }
  return DiscoverAndPack(reader_filter);
}

// ---- process-wide -------------------------------------------------------------------------

SmartcardDiscovery& TheSmartcardDiscovery() {
  // The first caller constructs it, and the language makes that step thread-safe. As it is not
  // deleted, no destructor runs at exit under a thread that still uses it.
  static auto* discovery = new SmartcardDiscovery();  // lives until the process ends
  return *discovery;
}

// The functions below share this one instance, so timing, verdict and asleep memo describe the
// discovery of whichever tile ran last.
SmartcardLogonResult DiscoverSerialized(const char16_t* reader_filter) {
  return TheSmartcardDiscovery().DiscoverSerialized(reader_filter);
}
DiscoveryTiming DiscoveryTimingSnapshot() { return TheSmartcardDiscovery().DiscoveryTimingSnapshot(); }
bool CardDidNotAnswer() { return TheSmartcardDiscovery().CardDidNotAnswer(); }
void ClearAsleepMemo() { TheSmartcardDiscovery().ClearAsleepMemo(); }
// The comparison is strict: a memo set at tick 1000 survives a call with 1000 and is dropped by a
// call with 1001.
void ClearAsleepMemoBefore(std::uint64_t tick) { TheSmartcardDiscovery().ClearAsleepMemoBefore(tick); }

}  // namespace talvenor::provider
