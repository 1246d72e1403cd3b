// The tile's telemetry records: tile_selected, tile_deselected, command_link,
// serialization, logon_result and the ceremony phases only the tile sees.
// Each is built only when its tier is enabled; a failure drops the record.
#include "provider/cp_decision_rules.h"
#include "provider/talvenor_credential.h"

namespace talvenor::provider {

namespace {

constexpr int kTierTile = 2;
constexpr int kTierLogonResult = 1;

CpJson Unsigned32(std::int32_t value) { return CpJson::Number(static_cast<double>(static_cast<std::uint32_t>(value))); }

CpJson NullOr(std::string_view text) { return text.empty() ? CpJson() : CpJson::String(text); }

}  // namespace

void CTalvenorCredential::EmitTileSelected(std::string_view by, const AutoConnectDecision& outcome) const {
  try {
    if (!hooks_->event_enabled || !hooks_->event_enabled(kTierTile) || !hooks_->emit) return;
    const HintSnapshot snap = SnapshotHint();
    CpJson data = CpJson::Object();
    data.Set("tile", TileRecord(KindName(), snap.hint_id));
    data.Set("index", CpJson());
    data.Set("by", CpJson::String(by));
    const std::int64_t since = hooks_->since_enumeration_ms ? hooks_->since_enumeration_ms() : -1;
    data.Set("since_enumeration_ms", since < 0 ? CpJson() : CpJson::Number(static_cast<double>(since)));
    data.Set("auto_connect", CpJson::String(outcome.decision));
    data.Set("skip_reason", NullOr(outcome.reason));
    hooks_->emit(kTierTile, "tile_selected", {}, snap.hint_id, std::move(data));
  } catch (...) {
  }
}

void CTalvenorCredential::EmitTileDeselected(bool during_ceremony, bool released_badge) const {
  try {
    if (!hooks_->event_enabled || !hooks_->event_enabled(kTierTile) || !hooks_->emit) return;
    const HintSnapshot snap = SnapshotHint();
    CpJson data = CpJson::Object();
    data.Set("tile", TileRecord(KindName(), snap.hint_id));
    data.Set("during_ceremony", CpJson::Bool(during_ceremony));
    data.Set("released_badge", CpJson::Bool(released_badge));
    hooks_->emit(kTierTile, "tile_deselected", {}, snap.hint_id, std::move(data));
  } catch (...) {
  }
}

void CTalvenorCredential::EmitCommandLink(const std::u16string& action) const {
  try {
    if (!hooks_->event_enabled || !hooks_->event_enabled(kTierTile) || !hooks_->emit) return;
    const HintSnapshot snap = SnapshotHint();
    CpJson data = CpJson::Object();
    data.Set("tile", TileRecord(KindName(), snap.hint_id));
    data.Set("action", CpJson::String(WideToUtf8(action)));
    hooks_->emit(kTierTile, "command_link", {}, snap.hint_id, std::move(data));
  } catch (...) {
  }
}

void CTalvenorCredential::EmitSerialization(std::string_view result, std::string_view reason,
                                            std::optional<std::int32_t> hr, std::u16string_view corr) const {
  try {
    if (!hooks_->event_enabled || !hooks_->event_enabled(kTierTile) || !hooks_->emit) return;
    const HintSnapshot snap = SnapshotHint();
    CpJson data = CpJson::Object();
    data.Set("tile", TileRecord(KindName(), snap.hint_id));
    data.Set("result", CpJson::String(result));
    data.Set("reason", CpJson::String(reason));
    data.Set("hr", hr ? Unsigned32(*hr) : CpJson());
    hooks_->emit(kTierTile, "serialization", corr, snap.hint_id, std::move(data));
  } catch (...) {
  }
}

void CTalvenorCredential::EmitLogonResult(platform::NTSTATUS status, platform::NTSTATUS substatus,
                                          std::u16string_view corr, std::optional<std::uint64_t> age_ms) const {
  try {
    if (!hooks_->event_enabled || !hooks_->event_enabled(kTierLogonResult) || !hooks_->emit) return;
    const HintSnapshot snap = SnapshotHint();
    CpJson data = CpJson::Object();
    data.Set("tile", TileRecord(KindName(), snap.hint_id));
    data.Set("ntstatus", Unsigned32(status));
    data.Set("substatus", Unsigned32(substatus));
    data.Set("v", CpJson::Number(2));
    data.Set("t_ms", age_ms ? CpJson::Number(static_cast<double>(*age_ms)) : CpJson());
    hooks_->emit(kTierLogonResult, "logon_result", corr, snap.hint_id, std::move(data));
  } catch (...) {
  }
}

void CTalvenorCredential::EmitCeremonyPhase(std::string_view phase, std::u16string_view corr,
                                            std::u16string_view hint, std::uint64_t t_ms,
                                            std::optional<std::int32_t> hr) const {
  try {
    if (!hooks_->event_enabled || !hooks_->event_enabled(kTierTile) || !hooks_->emit) return;
    CpJson data = CpJson::Object();
    data.Set("phase", CpJson::String(phase));
    data.Set("t_ms", CpJson::Number(static_cast<double>(t_ms)));
    data.Set("hr", hr ? Unsigned32(*hr) : CpJson());
    hooks_->emit(kTierTile, "ceremony_phase", corr, hint, std::move(data));
  } catch (...) {
  }
}

}  // namespace talvenor::provider
