// Provider knobs: the readers, their decoding and the knob snapshot.
#include "provider/cp_knobs.h"

#include <atomic>
#include <exception>
#include <string.h>

#include "platform/registry.h"
#include "platform/system_locale.h"
#include "provider/cp_log.h"

namespace talvenor::provider {

namespace {

using platform::HKLM;
using platform::RegistryValue;

// One value under the reading rule: nullopt for anything but a readable value.
std::optional<RegistryValue> read_value(std::string_view key, std::string_view name) noexcept {
  try {
    std::shared_ptr<platform::Registry> hive = platform::default_registry();
    if (!hive) return std::nullopt;
    return hive->find_value(HKLM, key, name);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint32_t> dword_of(const std::optional<RegistryValue>& v) {
  if (!v || v->type != platform::REG_DWORD || v->data.size() != 4) return std::nullopt;
  return v->as_dword();
}

std::optional<std::uint32_t> knob(std::string_view name) noexcept { return CpRegDword(CP_SETTINGS_SUBKEY, name); }

}  // namespace

std::optional<std::uint32_t> CpRegDword(std::string_view key, std::string_view name) noexcept {
  return dword_of(read_value(key, name));
}

std::optional<std::uint64_t> CpRegQword(std::string_view key, std::string_view name) noexcept {
  std::optional<RegistryValue> v = read_value(key, name);
  if (!v || v->type != platform::REG_QWORD || v->data.size() != 8) return std::nullopt;
  return v->as_qword();
}

std::optional<std::string> CpRegString(std::string_view key, std::string_view name, std::size_t max_chars) noexcept {
  try {
    std::optional<RegistryValue> v = read_value(key, name);
    if (!v || v->type != platform::REG_SZ) return std::nullopt;
    std::string text = v->as_string();
    if (Utf8ToWide(text).size() > max_chars) return std::nullopt;  // too long for the reader's buffer
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Decoding -------------------------------------------------------------------------

namespace CpKnobDecode {

CpLogonMethod Method(std::optional<std::uint32_t> logon_method, std::optional<std::uint32_t> aad_fido_logon) {
  if (logon_method && *logon_method <= 2) return static_cast<CpLogonMethod>(*logon_method);
  return aad_fido_logon && *aad_fido_logon == 1 ? CpLogonMethod::EntraFido : CpLogonMethod::None;
}

std::uint32_t OwnerCheck(std::optional<std::uint32_t> raw) { return !raw ? 1 : *raw >= 2 ? 2 : *raw; }
std::uint32_t RetryAttempts(std::optional<std::uint32_t> raw) { return !raw ? 3 : *raw > 5 ? 5 : *raw; }
std::uint32_t TypingHoldMs(std::optional<std::uint32_t> raw) { return !raw ? 0 : *raw > 10000 ? 10000 : *raw; }
std::uint32_t TileArt(std::optional<std::uint32_t> raw) { return !raw ? 0 : *raw > 2 ? 2 : *raw; }
std::uint32_t TileArtStepMs(std::optional<std::uint32_t> raw) { return !raw ? 500 : *raw > 1000 ? 1000 : *raw; }
std::uint32_t HandoverHideMs(std::optional<std::uint32_t> raw) { return !raw || *raw == 0 ? 60000 : *raw; }
std::uint32_t TileProbeSize(std::optional<std::uint32_t> raw) {
  return !raw ? 128 : *raw < 16 ? 16 : *raw > 4096 ? 4096 : *raw;
}
std::uint32_t TileProbeAnimMs(std::optional<std::uint32_t> raw) {
  return !raw ? 0 : (*raw >= 1 && *raw <= 99) ? 100 : *raw;
}

CpLogonMethod Method() noexcept {
  std::optional<std::uint32_t> logon_method, aad;
  try {
    std::shared_ptr<platform::Registry> hive = platform::default_registry();
    if (hive) {
      // One opening of the key: both values from one listing.
      for (const platform::NamedValue& v : hive->values(HKLM, CP_SETTINGS_SUBKEY)) {
        std::string fold = platform::registry_fold(v.name);
        if (fold == "LOGONMETHOD") logon_method = dword_of(v.value);
        if (fold == "AADFIDOLOGON") aad = dword_of(v.value);
      }
    }
  } catch (...) {
    logon_method.reset();
    aad.reset();
  }
  return Method(logon_method, aad);
}

}  // namespace CpKnobDecode

// ---- Readers ----------------------------------------------------------------------------

namespace CpKnob {

bool DurerBadgeHints() noexcept { return CpKnobDecode::Flag(knob("DurerBadgeHints"), false); }
bool AadFidoLogon() noexcept {
  std::optional<std::uint32_t> raw = knob("AadFidoLogon");
  return raw && *raw == 1;
}
bool AadFidoAutoStart() noexcept { return CpKnobDecode::Flag(knob("AadFidoAutoStart"), true); }
std::uint32_t AadFidoOwnerCheck() noexcept { return CpKnobDecode::OwnerCheck(knob("AadFidoOwnerCheck")); }
bool AutoFidoOnRosterConnect() noexcept { return CpKnobDecode::Flag(knob("AutoFidoOnRosterConnect"), true); }
bool AutoConnectOnSelect() noexcept { return CpKnobDecode::Flag(knob("AutoConnectOnSelect"), true); }
std::uint32_t CeremonyRetryAttempts() noexcept {
  return CpKnobDecode::RetryAttempts(knob("CeremonyRetryAttempts"));
}
bool ReleaseBadgeOnForeignTile() noexcept { return CpKnobDecode::Flag(knob("ReleaseBadgeOnForeignTile"), false); }
std::uint32_t HintRebuildMinIntervalMs() noexcept { return knob("HintRebuildMinIntervalMs").value_or(15000); }
std::uint32_t TypingHoldMs() noexcept { return CpKnobDecode::TypingHoldMs(knob("TypingHoldMs")); }
std::uint32_t TileArt() noexcept { return CpKnobDecode::TileArt(knob("TileArt")); }
std::uint32_t TileArtStepMs() noexcept { return CpKnobDecode::TileArtStepMs(knob("TileArtStepMs")); }

std::optional<std::u16string> Language() noexcept {
  try {
    std::optional<std::string> text = CpRegString(CP_SETTINGS_SUBKEY, "Language", CP_LANGUAGE_MAX_CHARS);
    if (!text) return std::nullopt;
    return Utf8ToWide(*text);
  } catch (...) {
    return std::nullopt;
  }
}

std::uint16_t SystemUiLanguage() noexcept {
  try {
    return platform::system_locale::system_locale().default_ui_language();
  } catch (...) {
    return platform::system_locale::LANGID_ENGLISH_US;
  }
}

bool DurerFidoWrap() noexcept { return CpKnobDecode::Flag(knob("DurerFidoWrap"), false); }
bool DevFidoTrigger() noexcept {
  std::optional<std::uint32_t> raw = knob("DevFidoTrigger");
  return raw && *raw == 1;
}
std::uint32_t FidoHandoverHideMs() noexcept { return CpKnobDecode::HandoverHideMs(knob("FidoHandoverHideMs")); }
std::optional<std::uint64_t> FidoHandoverUntilTick() noexcept {
  return CpRegQword(CP_SETTINGS_SUBKEY, "FidoHandoverUntilTick");
}
bool DeleteFidoHandoverUntilTick() noexcept {
  try {
    std::shared_ptr<platform::Registry> hive = platform::default_registry();
    if (!hive) return false;
    hive->delete_value(HKLM, CP_SETTINGS_SUBKEY, "FidoHandoverUntilTick");
    return true;
  } catch (const platform::RegistryNotFound&) {
    return true;
  } catch (...) {
    return false;
  }
}
bool TileProbe() noexcept { return CpKnobDecode::Flag(knob("TileProbe"), false); }
std::uint32_t TileProbeSize() noexcept { return CpKnobDecode::TileProbeSize(knob("TileProbeSize")); }
std::uint32_t TileProbeAnimMs() noexcept { return CpKnobDecode::TileProbeAnimMs(knob("TileProbeAnimMs")); }

namespace {
std::atomic<bool> g_clear_pin_warned{false};

// UTF-16 length of a UTF-8 text without keeping a copy around.
std::size_t wide_length(std::string_view utf8) {
  std::u16string wide = Utf8ToWide(utf8);
  std::size_t n = wide.size();
  if (!wide.empty()) explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
  return n;
}
}  // namespace

std::optional<platform::dpapi::SecretBytes> SmartcardPin() noexcept {
  try {
    std::optional<RegistryValue> v = read_value(CP_SETTINGS_SUBKEY, "SmartcardPin");
    if (!v) return std::nullopt;
    std::optional<platform::dpapi::SecretBytes> pin;
    if (v->type == platform::REG_BINARY) {
      try {
        pin = platform::dpapi::machine_protection()->unprotect(v->data);
      } catch (const platform::dpapi::DpapiError& e) {
        CpLog("SmartcardPin: the sealed value does not open (%s) - no PIN configured", e.what());
      }
    } else if (v->type == platform::REG_SZ) {
      pin.emplace(std::string_view(v->data).substr(0, std::string_view(v->data).find('\0')));
      if (!g_clear_pin_warned.exchange(true)) {
        CpLog("SmartcardPin: stored as clear text (REG_SZ) - store it sealed (REG_BINARY) instead");
      }
    }
    explicit_bzero(v->data.data(), v->data.size());
    if (!pin) return std::nullopt;
    if (wide_length(pin->view()) > CP_SMARTCARD_PIN_MAX_CHARS) {
      CpLog("SmartcardPin: longer than %zu characters - ignored", CP_SMARTCARD_PIN_MAX_CHARS);
      return std::nullopt;
    }
    return pin;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace CpKnob

bool CpProviderDisabledByWindows() noexcept {
  std::optional<std::uint32_t> raw = CpRegDword(CP_WINDOWS_PROVIDER_KEY, "Disabled");
  return raw && *raw != 0;
}

// ---- Knob snapshot ------------------------------------------------------------------------

CpKnobPairs KnobSnapshot() {
  auto flag = [](bool b) { return CpJson::Bool(b ? 1 : 0); };
  auto number = [](std::uint32_t n) { return CpJson::Number(static_cast<double>(n)); };
  CpKnobPairs pairs;
  pairs.reserve(19);
  pairs.emplace_back("DurerBadgeHints", flag(CpKnob::DurerBadgeHints()));
  pairs.emplace_back("AadFidoLogon", flag(CpKnobDecode::MethodIsEntraFido()));
  pairs.emplace_back("AadFidoAutoStart", flag(CpKnob::AadFidoAutoStart()));
  pairs.emplace_back("AadFidoOwnerCheck", number(CpKnob::AadFidoOwnerCheck()));
  pairs.emplace_back("AutoFidoOnRosterConnect", flag(CpKnob::AutoFidoOnRosterConnect()));
  pairs.emplace_back("AutoConnectOnSelect", flag(CpKnob::AutoConnectOnSelect()));
  pairs.emplace_back("CeremonyRetryAttempts", number(CpKnob::CeremonyRetryAttempts()));
  pairs.emplace_back("ReleaseBadgeOnForeignTile", flag(CpKnob::ReleaseBadgeOnForeignTile()));
  pairs.emplace_back("HintRebuildMinIntervalMs", number(CpKnob::HintRebuildMinIntervalMs()));
  pairs.emplace_back("TypingHoldMs", number(CpKnob::TypingHoldMs()));
  pairs.emplace_back("TileArt", number(CpKnob::TileArt()));
  pairs.emplace_back("TileArtStepMs", number(CpKnob::TileArtStepMs()));
  pairs.emplace_back("Language", CpJson());
  pairs.emplace_back("DurerFidoWrap", flag(CpKnob::DurerFidoWrap()));
  pairs.emplace_back("DevFidoTrigger", CpJson());
  pairs.emplace_back("FidoHandoverStrategy", number(CpKnob::FidoHandoverStrategy()));
  pairs.emplace_back("FidoHandoverHideMs", number(CpKnob::FidoHandoverHideMs()));
  pairs.emplace_back("FidoHandoverUntilTick", CpJson());
  pairs.emplace_back("Disabled", CpJson());
  return pairs;
}

CpJson KnobSnapshotObject(const CpKnobPairs& pairs) {
  CpJson object = CpJson::Object();
  for (const CpJson::Member& m : pairs) object.Set(m.first, m.second);
  return object;
}

}  // namespace talvenor::provider
