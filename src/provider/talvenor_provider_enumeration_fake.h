// A scripted badge tile for the enumeration's tests and benchmarks: a
// counted credential that knows its hint, whether it is selected or busy,
// and records what the enumeration asks of it. ScriptedTileHooks makes
// EnumerationTileHooks that create and drive such tiles.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "provider/talvenor_provider_enumeration.h"

namespace talvenor::provider {

class ScriptedTile final : public platform::ICredentialProviderCredential {
 public:
  ScriptedTile(std::string kind, std::u16string hint_id, std::u16string first_line);

  platform::HRESULT QueryInterface(platform::REFIID riid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;

  platform::HRESULT Advise(platform::ICredentialProviderCredentialEvents*) override { return platform::E_NOTIMPL; }
  platform::HRESULT UnAdvise() override { return platform::E_NOTIMPL; }
  platform::HRESULT SetSelected(platform::BOOL*) override { return platform::E_NOTIMPL; }
  platform::HRESULT SetDeselected() override { return platform::E_NOTIMPL; }
  platform::HRESULT GetFieldState(platform::DWORD, platform::CREDENTIAL_PROVIDER_FIELD_STATE*,
                                  platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE*) override {
    return platform::E_NOTIMPL;
  }
  platform::HRESULT GetStringValue(platform::DWORD, platform::LPWSTR*) override { return platform::E_NOTIMPL; }
  platform::HRESULT GetBitmapValue(platform::DWORD, platform::HBITMAP*) override { return platform::E_NOTIMPL; }
  platform::HRESULT GetCheckboxValue(platform::DWORD, platform::BOOL*, platform::LPWSTR*) override {
    return platform::E_NOTIMPL;
  }
  platform::HRESULT GetSubmitButtonValue(platform::DWORD, platform::DWORD*) override { return platform::E_NOTIMPL; }
  platform::HRESULT GetComboBoxValueCount(platform::DWORD, platform::DWORD*, platform::DWORD*) override {
    return platform::E_NOTIMPL;
  }
  platform::HRESULT GetComboBoxValueAt(platform::DWORD, platform::DWORD, platform::LPWSTR*) override {
    return platform::E_NOTIMPL;
  }
  platform::HRESULT SetStringValue(platform::DWORD, platform::LPCWSTR) override { return platform::E_NOTIMPL; }
  platform::HRESULT SetCheckboxValue(platform::DWORD, platform::BOOL) override { return platform::E_NOTIMPL; }
  platform::HRESULT SetComboBoxSelectedValue(platform::DWORD, platform::DWORD) override { return platform::E_NOTIMPL; }
  platform::HRESULT CommandLinkClicked(platform::DWORD field) override;
  platform::HRESULT GetSerialization(platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                     platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, platform::LPWSTR*,
                                     platform::CREDENTIAL_PROVIDER_STATUS_ICON*) override {
    return platform::E_NOTIMPL;
  }
  platform::HRESULT ReportResult(platform::NTSTATUS, platform::NTSTATUS, platform::LPWSTR*,
                                 platform::CREDENTIAL_PROVIDER_STATUS_ICON*) override {
    return platform::E_NOTIMPL;
  }

  const std::string kind;
  std::u16string hint_id;  // follows in-place updates
  std::u16string first_line;
  std::atomic<bool> selected{false};
  std::atomic<bool> busy{false};
  std::atomic<int> updates{0};
  std::atomic<int> clicks{0};
  std::atomic<int> picture_steps{0};
  std::atomic<int> start_code{0};
  std::mutex mu;  // guards statuses
  std::vector<std::u16string> statuses;

  // Scripted tiles alive in the process.
  static long Live();

 private:
  ~ScriptedTile();
  std::atomic<platform::ULONG> refs_{1};
};

// Tile hooks that make ScriptedTiles: hint tiles with kind "hint", plain
// tiles "vault" (with a SID) or "placeholder". `ceremony` (may be null)
// names the hint a ceremony runs on; empty: none.
EnumerationTileHooks ScriptedTileHooks(const std::u16string* ceremony = nullptr, std::mutex* ceremony_mu = nullptr);

}  // namespace talvenor::provider
