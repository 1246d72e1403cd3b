#include "provider/talvenor_provider_enumeration_fake.h"

#include <utility>

namespace talvenor::provider {

using namespace platform;

namespace {
std::atomic<long> g_live{0};
ScriptedTile* As(ICredentialProviderCredential* t) { return static_cast<ScriptedTile*>(t); }
}  // namespace

ScriptedTile::ScriptedTile(std::string k, std::u16string hint, std::u16string first)
    : kind(std::move(k)), hint_id(std::move(hint)), first_line(std::move(first)) {
  ++g_live;
}

ScriptedTile::~ScriptedTile() { --g_live; }

long ScriptedTile::Live() { return g_live.load(); }

HRESULT ScriptedTile::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ICredentialProviderCredential) {
    *out = static_cast<ICredentialProviderCredential*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG ScriptedTile::AddRef() { return refs_.fetch_add(1) + 1; }

ULONG ScriptedTile::Release() {
  const ULONG n = refs_.fetch_sub(1) - 1;
  if (n == 0) delete this;
  return n;
}

HRESULT ScriptedTile::CommandLinkClicked(DWORD) {
  ++clicks;
  return S_OK;
}

EnumerationTileHooks ScriptedTileHooks(const std::u16string* ceremony, std::mutex* ceremony_mu) {
  EnumerationTileHooks t;
  t.make_hint_tile = [](CTalvenorProvider&, const DurerHint& hint, ICredentialProviderCredential** out) {
    *out = new ScriptedTile("hint", hint.hint_id, hint.display);
    return S_OK;
  };
  t.make_tile = [](CTalvenorProvider&, const CpPlainTileInit& init, ICredentialProviderCredential** out) {
    *out = new ScriptedTile(init.sid.empty() ? "placeholder" : "vault", u"", init.first_line);
    return S_OK;
  };
  t.kind_name = [](ICredentialProviderCredential* tile) { return As(tile)->kind; };
  t.is_hint_tile = [](ICredentialProviderCredential* tile) { return As(tile)->kind == "hint"; };
  t.update_in_place = [](ICredentialProviderCredential* tile, const DurerHint& hint) {
    As(tile)->hint_id = hint.hint_id;
    As(tile)->first_line = hint.display;
    ++As(tile)->updates;
  };
  t.is_selected = [](ICredentialProviderCredential* tile) { return As(tile)->selected.load(); };
  t.is_busy = [](ICredentialProviderCredential* tile) { return As(tile)->busy.load(); };
  t.has_events_sink = [](ICredentialProviderCredential*) { return false; };
  t.picture_step = [](ICredentialProviderCredential* tile, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint64_t) { ++As(tile)->picture_steps; };
  t.start_aad_fido = [](ICredentialProviderCredential* tile, bool) { return As(tile)->start_code.load(); };
  t.show_status = [](ICredentialProviderCredential* tile, const std::u16string& text, std::uint64_t) {
    std::lock_guard lk(As(tile)->mu);
    As(tile)->statuses.push_back(text);
  };
  if (ceremony != nullptr && ceremony_mu != nullptr) {
    t.ceremony_in_flight = [ceremony, ceremony_mu] {
      std::lock_guard lk(*ceremony_mu);
      return !ceremony->empty();
    };
    t.ceremony_on = [ceremony, ceremony_mu](const std::u16string& hint) {
      std::lock_guard lk(*ceremony_mu);
      return !ceremony->empty() && *ceremony == hint;
    };
  }
  return t;
}

}  // namespace talvenor::provider
