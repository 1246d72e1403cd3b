// The status text ReportResult shows after a logon, and whether a smart-card
// sign-in asks the agent to refresh the badge's card.
#include "provider/cp_decision_rules.h"

#include "platform/smartcard_csp.h"
#include "provider/cp_loc.h"

namespace talvenor::provider {

namespace csp = platform::smartcard_csp;

namespace {

constexpr std::uint32_t kTextBadPassword = CP_TEXT_BAD_PASSWORD;
constexpr std::uint32_t kTextCertLocked = CP_TEXT_CERTIFICATE_LOCKED;
constexpr std::uint32_t kTextWrongPin = CP_TEXT_PIN_REFUSED;
constexpr std::uint32_t kTextNoLogonServers = CP_TEXT_NO_LOGON_SERVERS;
constexpr std::uint32_t kTextNotASmartcard = CP_TEXT_NOT_A_SMART_CARD;
constexpr std::uint32_t kTextNoKeyContainer = CP_TEXT_NO_KEY_CONTAINER;
constexpr std::uint32_t kTextAccountDisabled = CP_TEXT_ACCOUNT_DISABLED;
constexpr std::uint32_t kTextBadgeAccountGone = CP_TEXT_ACCOUNT_GONE;

constexpr StatusTextChoice Text(std::uint32_t text, bool icon) { return {text, icon, true}; }
constexpr StatusTextChoice kNoText{};

}  // namespace

SignInKind SignInKindOf(std::uint32_t raw) noexcept {
  switch (raw) {
    case 1:
      return SignInKind::Smartcard;
    case 2:
      return SignInKind::Fido;
    default:
      return SignInKind::None;
  }
}

std::uint64_t StatusTextChoice::Pack() const noexcept {
  return std::uint64_t{text} | (std::uint64_t{icon ? 1u : 0u} << 32) | (std::uint64_t{present ? 1u : 0u} << 40);
}

StatusTextChoice StatusTextChoice::Unpack(std::uint64_t packed) noexcept {
  StatusTextChoice c;
  c.text = static_cast<std::uint32_t>(packed & 0xFFFFFFFFu);
  c.icon = ((packed >> 32) & 0xFFu) != 0;
  c.present = ((packed >> 40) & 0xFFu) != 0;
  return c;
}

platform::CREDENTIAL_PROVIDER_STATUS_ICON StatusIconOf(const StatusTextChoice& choice) noexcept {
  if (!choice.present) return platform::CPSI_NONE;
  return choice.icon ? platform::CPSI_WARNING : platform::CPSI_ERROR;
}

StatusTextChoice ChooseStatusText(NTSTATUS ntstatus, NTSTATUS substatus, SignInKind kind) noexcept {
  const bool smartcard = kind == SignInKind::Smartcard;
  const bool fido = kind == SignInKind::Fido;
  if (ntstatus == STATUS_ACCOUNT_RESTRICTION) {
    if (substatus == STATUS_ACCOUNT_DISABLED) return Text(fido ? kTextBadgeAccountGone : kTextAccountDisabled, true);
    return kNoText;
  }
  if (ntstatus != STATUS_LOGON_FAILURE) return kNoText;
  switch (substatus) {
    case STATUS_ACCOUNT_DISABLED:
      // Only our own FIDO sign-in can name the badge's account; else Windows' text stays.
      return fido ? Text(kTextBadgeAccountGone, true) : kNoText;
    case 0:
      return Text(smartcard ? kTextCertLocked : kTextBadPassword, false);
    case STATUS_NO_LOGON_SERVERS:
      return Text(kTextNoLogonServers, false);
    case STATUS_SMARTCARD_SUBSYSTEM_FAILURE:
      return Text(kTextNotASmartcard, false);
    case STATUS_SMARTCARD_WRONG_PIN:
      return Text(kTextWrongPin, true);
    case STATUS_SMARTCARD_NO_KEY_CONTAINER:
      return Text(smartcard ? kTextCertLocked : kTextNoKeyContainer, false);
    default:
      return kNoText;
  }
}

bool WindowsFindsNoCertificate(const CardScanOutcome& scan) noexcept {
  if (scan.containers_found > 0) {
    const bool on_card = scan.certificate_step >= 1 && scan.certificate_step <= 4;
    return on_card && (scan.certificate_error == csp::SCARD_E_NO_SUCH_CERTIFICATE ||
                       scan.certificate_error == csp::NTE_BAD_KEYSET);
  }
  return scan.scan_result == csp::NTE_BAD_KEYSET;
}

}  // namespace talvenor::provider
