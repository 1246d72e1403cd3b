// DurerPipeClient: the agent's hint rosters (HINTS, HINTS_CHANGED). Applies the
// policy block, keeps the bridge state, compares the new hints with the stored
// list, starts the sign-in of a badge that arrived on its own (or promotes one
// parked on the unserved slot), and decides between rebuilding the tiles and
// updating them in place; rebuilds are suppressed, held while the user types
// and spaced by a minimum interval, the deferred one fired by the worker.
#include <algorithm>

#include "provider/durer_pipe_client.h"
#include "provider/durer_pipe_client_internal.h"

namespace talvenor::provider {

using durer_detail::AskHook;
using durer_detail::CallHook;
using durer_detail::IntMember;
using durer_detail::Utf8;
using durer_detail::WideMember;

namespace {

constexpr std::size_t HINTS_EXAMINED_MAX = 64;
constexpr std::size_t HINTS_MAX = 12;
constexpr std::size_t HINT_ID_MAX_CHARS = 64;
constexpr std::size_t DISPLAY_MAX_CHARS = 128;
constexpr std::size_t SUBTITLE_MAX_CHARS = 128;
constexpr std::size_t ACTION_LABEL_MAX_CHARS = 64;
constexpr std::size_t READER_MAX_CHARS = 128;
constexpr std::size_t SEEN_MAX = 512;
constexpr std::uint64_t OWN_CONNECT_WINDOW_MS = 9999;
constexpr std::uint64_t AUTO_START_COOLDOWN_MS = 60000;
constexpr std::uint64_t HOLD_CAP_URGENT_MS = 10000;
constexpr std::uint64_t HOLD_CAP_MS = 60000;
constexpr std::uint64_t HELD_RECORD_MIN_GAP_MS = 1000;
constexpr std::uint32_t TYPING_HOLD_MAX_MS = 10000;
constexpr std::uint32_t REBUILD_MIN_INTERVAL_DEFAULT_MS = 15000;
constexpr std::int32_t TAP_RSSI_MIN = -45;
constexpr std::int32_t TAP_RSSI_MAX = -1;

std::optional<DurerHint> ParseHint(const CpJson& e) {
  if (!e.IsObject()) return std::nullopt;
  DurerHint h;
  h.hint_id = WideMember(e, "hint_id");
  if (h.hint_id.empty() || h.hint_id.size() > HINT_ID_MAX_CHARS) return std::nullopt;
  h.display = ClipWide(WideMember(e, "display"), DISPLAY_MAX_CHARS);
  if (h.display.empty()) h.display = u"Talvenor badge";
  h.subtitle = ClipWide(WideMember(e, "subtitle"), SUBTITLE_MAX_CHARS);
  h.action_label = ClipWide(WideMember(e, "action_label"), ACTION_LABEL_MAX_CHARS);
  h.action = WideMember(e, "action", u"connect");
  h.state = WideMember(e, "state", u"unknown");
  h.sid = WideMember(e, "sid");
  h.fw_version = WideMember(e, "fw_version");
  h.avatar_seed = static_cast<std::int32_t>(IntMember(e, "avatar_seed", 0, INT32_MIN, INT32_MAX));
  h.piv_container = WideMember(e, "piv_container");
  h.transport = WideMember(e, "transport", u"ble");
  h.reader = WideMember(e, "reader");
  if (h.reader.size() > READER_MAX_CHARS) h.reader.clear();
  h.rssi = static_cast<std::int32_t>(IntMember(e, "rssi", 0, INT32_MIN, INT32_MAX));
  h.rssi_peak = static_cast<std::int32_t>(IntMember(e, "rssi_peak", -127, INT32_MIN, INT32_MAX));
  h.hw_version = static_cast<std::int32_t>(IntMember(e, "hw_version", 0, INT32_MIN, INT32_MAX));
  h.known = e.Get("known").AsBool(false);
  return h;
}

bool TextDiffers(const DurerHint& a, const DurerHint& b) {
  return a.avatar_seed != b.avatar_seed || a.display != b.display || a.subtitle != b.subtitle ||
         a.action_label != b.action_label || a.action != b.action || a.state != b.state ||
         a.transport != b.transport || a.reader != b.reader;
}

CpJson NumberOrNull(std::optional<std::uint64_t> v) { return v ? CpJson::Number(static_cast<double>(*v)) : CpJson(); }

// The knobs and probes one rebuild decision reads, gathered before the lock.
struct RebuildInputs {
  bool armed = false;
  std::uint32_t interval = REBUILD_MIN_INTERVAL_DEFAULT_MS;
  std::uint32_t window = 0;
  std::optional<std::uint64_t> idle;
};

RebuildInputs ReadRebuildInputs(const DurerPipeHooks& hooks) {
  RebuildInputs in;
  in.armed = AskHook(hooks.fido_logon_armed, false);
  in.interval = AskHook(hooks.hint_rebuild_min_interval_ms, REBUILD_MIN_INTERVAL_DEFAULT_MS);
  in.window = std::min(AskHook(hooks.typing_hold_ms, std::uint32_t{0}), TYPING_HOLD_MAX_MS);
  in.idle = AskHook(hooks.idle_ms, std::optional<std::uint64_t>{});
  return in;
}

struct HoldResult {
  bool holds = false;
  bool was_active = false;
  std::uint64_t held_for = 0;
};

// The typing hold, given now, the idle time, the window and the cap.
HoldResult EvaluateHold(TypingHold& hold, std::uint64_t now, std::optional<std::uint64_t> idle, std::uint32_t window,
                        std::uint64_t cap) {
  HoldResult r;
  const bool typing = window != 0 && idle && *idle < window;
  r.was_active = hold.holding;
  r.held_for = hold.holding ? now - hold.hold_start : 0;
  r.holds = typing && (cap == 0 || r.held_for < cap);
  if (!r.holds && hold.holding && typing) hold.cap_reached = true;
  if (r.holds && !hold.holding) {
    hold.holding = true;
    hold.hold_start = now;
  }
  if (!r.holds && !typing) hold.holding = false;
  return r;
}

void ClearHold(TypingHold& hold) {
  hold.holding = false;
  hold.cap_reached = false;
}

// Admission of a rebuild by the gate; false: deferred and counted.
bool Admit(RebuildGate& gate, std::uint64_t now, std::uint32_t interval, bool urgent) {
  if (urgent || interval == 0 || !gate.has_last || now - gate.last_rebuild >= interval) {
    gate.last_rebuild = now;
    gate.has_last = true;
    gate.pending = false;
    gate.pending_urgent = false;
    gate.coalesced = 0;
    return true;
  }
  gate.pending = true;
  ++gate.coalesced;
  return false;
}

std::optional<std::uint64_t> SinceLast(const RebuildGate& gate, std::uint64_t now) {
  if (!gate.has_last) return std::nullopt;
  return now - gate.last_rebuild;
}

struct RebuildRecord {
  std::string_view outcome;
  bool urgent = false;
  std::string_view urgent_reason;  // empty: null
  std::optional<std::uint64_t> due_in;
  std::uint32_t min_interval = 0;
  std::uint32_t coalesced = 0;
  std::optional<std::uint64_t> since_last;
  std::size_t pending_tiles = 0;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> idle;
  std::uint64_t held_for = 0;

  CpJson Data() const {
    CpJson d = CpJson::Object();
    d.Set("outcome", CpJson::String(outcome));
    d.Set("urgent", CpJson::Bool(urgent));
    d.Set("urgent_reason", urgent_reason.empty() ? CpJson() : CpJson::String(urgent_reason));
    d.Set("due_in_ms", NumberOrNull(due_in));
    d.Set("min_interval_ms", CpJson::Number(min_interval));
    d.Set("coalesced", CpJson::Number(coalesced));
    d.Set("since_last_ms", NumberOrNull(since_last));
    d.Set("pending_tiles", CpJson::Number(static_cast<double>(pending_tiles)));
    d.Set("generation", CpJson::Number(static_cast<double>(generation)));
    d.Set("idle_ms", NumberOrNull(idle));
    d.Set("held_for_ms", held_for == 0 ? CpJson() : CpJson::Number(static_cast<double>(held_for)));
    return d;
  }
};

CpJson AutoStartData(std::string_view decision, std::string_view reason) {
  CpJson d = CpJson::Object();
  d.Set("decision", CpJson::String(decision));
  d.Set("reason", CpJson::String(reason));
  return d;
}

}  // namespace

void DurerPipeClient::Impl::HandleHints(std::span<const std::uint8_t> payload) {
  CpJson o;
  if (!durer_detail::ParseObject(payload, o)) {
    Log("HandleHints: payload is not a JSON object \u2014 ignoring");
    return;
  }
  const auto hooks_ptr = Hooks();
  const DurerPipeHooks& hooks = *hooks_ptr;

  // Policy.
  const CpJson& policy = o.Get("policy");
  if (policy.IsObject()) {
    const CpJson& language = policy.Get("language");
    if (language.IsString() && !language.Text().empty()) CallHook(hooks.set_language, Utf8ToWide(language.Text()));
    const CpJson& lvl = policy.Get("cp_event_level");
    int level = 1;
    if (lvl.IsNumber()) {
      level = static_cast<int>(IntMember(policy, "cp_event_level", 1, 0, 3));
    } else if (lvl.IsBool()) {
      level = lvl.AsBool(false) ? 1 : 0;
    }
    const int old_level = cp_event_level_.exchange(level);
    if (old_level != level) Log("HandleHints: cp_event_level %ld -> %d", static_cast<long>(old_level), level);
    const CpJson& afc = policy.Get("auto_fido_after_connect");
    if (afc.IsBool()) {
      const bool on = afc.AsBool(false);
      const int old_afc = auto_fido_after_connect_.exchange(on ? 2 : 1);
      if (old_afc != (on ? 2 : 1)) {
        Log("HandleHints: policy auto_fido_after_connect = %d%s (not consumed here - AadFidoAutoStart is the switch)",
            on ? 1 : 0, old_afc != 0 ? " (changed)" : " (first receipt)");
      }
    }
  }

  // Bridge.
  BridgeState new_bridge;
  const CpJson& bridge = o.Get("bridge");
  if (bridge.IsObject()) {
    if (bridge.Get("count").IsNumber()) {
      new_bridge.valid = true;
      new_bridge.bridges = static_cast<int>(IntMember(bridge, "count", 0, 0, 255));
      new_bridge.scanning = bridge.Get("scanning").AsBool(false);
    } else if (!bridge_count_logged_.exchange(true)) {
      Log("HandleHints: bridge block carries no readable count \u2014 leaving the Bridge state unknown rather than "
          "reporting zero Bridges");
    }
  }

  // Hints.
  const CpJson& list = o.Get("hints");
  if (!list.IsArray()) {
    Log("HandleHints: 'hints' missing or not an array \u2014 ignoring");
    return;
  }
  std::vector<DurerHint> fresh;
  const std::size_t examined = std::min(list.Size(), HINTS_EXAMINED_MAX);
  for (std::size_t i = 0; i < examined && fresh.size() < HINTS_MAX; ++i) {
    if (auto h = ParseHint(list.At(i))) fresh.push_back(std::move(*h));
  }
  std::optional<std::uint64_t> payload_generation;
  if (o.Get("generation").IsNumber()) {
    payload_generation = static_cast<std::uint64_t>(IntMember(o, "generation", 0, 0, INT64_MAX));
  }

  const bool fido_wrap = AskHook(hooks.durer_fido_wrap, false);
  const std::uint64_t now = Tick();

  // Compare and store.
  bool first_roster = false;
  std::vector<std::u16string> served, left_served;
  bool badge_arrived = false, came_up = false, bridge_changed = false, bridge_placeholder = false;
  int fido_arrivals = 0, parked_arrivals = 0;
  std::u16string fido_hint, parked_hint;
  std::int32_t fido_peak = -127;
  bool structural = false, text = false;
  bool fido_at_start = false, parked_at_start = false, connect_pending = false;
  std::size_t stored_size = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    first_roster = !roster_received_;
    const auto stored = [&](const std::u16string& id) -> const DurerHint* {
      for (const auto& v : hints_) {
        if (v.hint_id == id) return &v;
      }
      return nullptr;
    };
    for (const auto& w : fresh) {
      const DurerHint* v = stored(w.hint_id);
      if (v && v->FidoReady() && !w.FidoReady()) left_served.push_back(w.hint_id);
      if (w.FidoReady()) served.push_back(w.hint_id);
      bool is_new = false;
      if (w.avatar_seed != 0) {
        if (seen_seeds_.size() < SEEN_MAX) is_new = seen_seeds_.insert(w.avatar_seed).second;
      } else if (seen_ids_.size() < SEEN_MAX) {
        is_new = seen_ids_.insert(w.hint_id).second;
      }
      if (is_new && !first_roster) badge_arrived = true;
      const bool w_came_up = w.BadgeUp() && (!v || !v->BadgeUp());
      if (w_came_up) came_up = true;
      if (w.FidoReady() && (!v || !v->FidoReady())) {
        ++fido_arrivals;
        fido_hint = w.hint_id;
        fido_peak = w.rssi_peak;
      } else if (w_came_up && w.Parked()) {
        ++parked_arrivals;
        parked_hint = w.hint_id;
      }
      if (w.BadgeUp()) {
        if (first_roster) connected_at_start_.insert(w.hint_id);
      } else {
        connected_at_start_.erase(w.hint_id);
      }
    }
    const auto in_fresh = [&](const std::u16string& id) {
      return std::any_of(fresh.begin(), fresh.end(), [&](const DurerHint& w) { return w.hint_id == id; });
    };
    for (const auto& v : hints_) {
      if (v.FidoReady() && !in_fresh(v.hint_id)) left_served.push_back(v.hint_id);
    }
    std::erase_if(connected_at_start_, [&](const std::u16string& id) { return !in_fresh(id); });
    if (fido_arrivals > 0 && fido_hint == connect_.hint_id &&
        (connect_.pending || (connect_.result_known && connect_.ok && now - connect_.result_at <= OWN_CONNECT_WINDOW_MS))) {
      fido_arrivals = 0;  // the provider's own connect, not an arrival
    }
    roster_received_ = true;
    last_roster_tick_ = now;

    if (fresh.size() != hints_.size()) {
      structural = true;
    } else {
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (fresh[i].hint_id != hints_[i].hint_id || fresh[i].sid != hints_[i].sid) structural = true;
        if (TextDiffers(fresh[i], hints_[i])) text = true;
      }
    }
    if (came_up && fido_wrap) structural = true;
    bridge_changed = !(new_bridge == bridge_);
    bridge_placeholder = bridge_changed && hints_.empty() && fresh.empty();
    bridge_ = new_bridge;
    if (bridge_placeholder) structural = true;
    if (structural) text = false;
    if (structural || text) {
      hints_ = fresh;
      generation_ = payload_generation ? *payload_generation : generation_ + 1;
    }
    fido_at_start = fido_arrivals > 0 && connected_at_start_.count(fido_hint) > 0;
    parked_at_start = parked_arrivals > 0 && connected_at_start_.count(parked_hint) > 0;
    connect_pending = connect_.pending;
    stored_size = hints_.size();
    generation = generation_;
  }

  // Logs and the automation's view of the served slot.
  if (bridge_changed) {
    Log("HandleHints: bridge state -> valid=%d bridges=%d scanning=%d", new_bridge.valid ? 1 : 0, new_bridge.bridges,
        new_bridge.scanning ? 1 : 0);
  }
  if (came_up) {
    Log(structural ? "HandleHints: a badge came up - re-enumerating to append FIDO tiles"
                   : "HandleHints: a badge came up - tiles updated in place (FIDO wrap off)");
  }
  for (const auto& h : served) CallHook(hooks.note_served_slot, h, true);
  for (const auto& h : left_served) {
    Log("HandleHints: %s left the served slot", Utf8(h).c_str());
    CallHook(hooks.note_served_slot, h, false);
  }

  const auto record = [&](std::string_view decision, std::string_view reason, const std::u16string& hint) {
    Emit(2, "auto_start", hint, AutoStartData(decision, reason));
  };
  // The cooldown test and the remembering of an auto-start, under the lock.
  const auto cooldown = [&](const std::u16string& hint, std::uint64_t& since) {
    std::lock_guard lock(mu_);
    if (has_last_auto_start_ && last_auto_start_hint_ == hint && now - last_auto_start_tick_ < AUTO_START_COOLDOWN_MS) {
      since = now - last_auto_start_tick_;
      return true;
    }
    return false;
  };
  const auto remember = [&](const std::u16string& hint) {
    std::lock_guard lock(mu_);
    last_auto_start_hint_ = hint;
    last_auto_start_tick_ = now;
    has_last_auto_start_ = true;
  };

  if (fido_arrivals > 0) {
    const std::string id = Utf8(fido_hint);
    std::uint64_t since = 0;
    if (!AskHook(hooks.auto_fido_on_roster_connect, true)) {
      Log("HandleHints: a badge became ready but the roster trigger is off (AutoFidoOnRosterConnect=0) - leaving it "
          "to the tile");
      record("skip", "disabled", fido_hint);
    } else if (first_roster) {
      Log("HandleHints: badge already connected on the first roster - not auto-starting (nobody necessarily standing "
          "here)");
      record("skip", "first_roster", fido_hint);
    } else if (fido_at_start) {
      Log("HandleHints: %s was already connected when this screen came up - its slot resolving is not an arrival; "
          "not auto-starting",
          id.c_str());
      record("skip", "already_connected_at_screen_start", fido_hint);
    } else if (fido_arrivals > 1) {
      Log("HandleHints: %u badges came up at once - not auto-starting, cannot tell which one is being held",
          static_cast<unsigned>(fido_arrivals));
      record("skip", "multiple_badges", fido_hint);
    } else if (AskHook(hooks.fido_logon_armed, false) || AskHook(hooks.ceremony_in_flight, false)) {
      Log("HandleHints: a badge came up but a sign-in is already in flight - not auto-starting a second one");
      record("skip", "sign_in_in_flight", fido_hint);
    } else if (AskHook(hooks.user_cancelled_recently, false, fido_hint)) {
      Log("HandleHints: %s came up after the user cancelled - not auto-starting until they pick a tile", id.c_str());
      record("skip", "user_cancelled", fido_hint);
    } else if (AskHook(hooks.released_recently, false, fido_hint)) {
      Log("HandleHints: %s came back up but we released it - the bridge reconnected it, not the user; not "
          "auto-starting",
          id.c_str());
      record("skip", "released_by_us", fido_hint);
    } else if (cooldown(fido_hint, since)) {
      Log("HandleHints: %s became ready again %llu ms after the last auto-start - not re-arming", id.c_str(),
          static_cast<unsigned long long>(since));
      record("skip", "cooldown", fido_hint);
    } else {
      remember(fido_hint);
      const bool tap = fido_peak >= TAP_RSSI_MIN && fido_peak <= TAP_RSSI_MAX;
      Log("HandleHints: badge connected without us asking (%s, peak %d dBm, %s) - selecting its tile and starting the "
          "sign-in",
          id.c_str(), fido_peak, tap ? "a tap - held to the bridge" : "not a tap - the bridge picked it up");
      record("start", "badge_ready", fido_hint);
      CallHook(hooks.note_ceremony, fido_hint, std::string_view("badge_arrived"), std::string_view("bridge"));
      CallHook(hooks.arm_fido_sign_in, fido_hint, tap);
    }
  } else if (parked_arrivals > 0) {
    const std::string id = Utf8(parked_hint);
    std::uint64_t since = 0;
    if (!AskHook(hooks.auto_fido_on_roster_connect, true)) {
      Log("HandleHints: %s parked on the unserved slot, roster trigger off - leaving it to the tile", id.c_str());
      record("skip", "disabled", parked_hint);
    } else if (first_roster) {
      Log("HandleHints: %s parked on the unserved slot on the first roster - not promoting", id.c_str());
      record("skip", "first_roster", parked_hint);
    } else if (parked_at_start) {
      Log("HandleHints: %s was already connected when this screen came up - not promoting it on a slot change",
          id.c_str());
      record("skip", "already_connected_at_screen_start", parked_hint);
    } else if (parked_arrivals > 1) {
      Log("HandleHints: %u badges parked at once - not promoting, cannot tell which one is being held",
          static_cast<unsigned>(parked_arrivals));
      record("skip", "multiple_badges", parked_hint);
    } else if (AskHook(hooks.fido_logon_armed, false) || AskHook(hooks.ceremony_in_flight, false)) {
      Log("HandleHints: %s parked but a sign-in is in flight on the served slot - not evicting it", id.c_str());
      record("skip", "sign_in_in_flight", parked_hint);
    } else if (connect_pending) {
      Log("HandleHints: %s parked but a connect is already in flight - not promoting", id.c_str());
      record("skip", "connect_in_flight", parked_hint);
    } else if (AskHook(hooks.user_on_other_tile, false, parked_hint)) {
      Log("HandleHints: %s parked but the user is on another badge's tile - not taking it from them", id.c_str());
      record("skip", "user_on_other_tile", parked_hint);
    } else if (AskHook(hooks.user_cancelled_recently, false, parked_hint)) {
      Log("HandleHints: %s parked after the user cancelled - not promoting until they pick a tile", id.c_str());
      record("skip", "user_cancelled", parked_hint);
    } else if (AskHook(hooks.released_recently, false, parked_hint)) {
      Log("HandleHints: %s parked after we released it - the bridge reconnected it, not the user; not promoting",
          id.c_str());
      record("skip", "released_by_us", parked_hint);
    } else if (cooldown(parked_hint, since)) {
      Log("HandleHints: %s parked again %llu ms after its last promotion - not re-promoting", id.c_str(),
          static_cast<unsigned long long>(since));
      record("skip", "cooldown", parked_hint);
    } else {
      remember(parked_hint);
      Log("HandleHints: bridge parked %s on the unserved slot - promoting it (evicts the served slot) so its tile can "
          "sign in",
          id.c_str());
      record("promote", "parked", parked_hint);
      CallHook(hooks.note_ceremony, parked_hint, std::string_view("promote"), std::string_view("provider"));
      RequestConnect(parked_hint, 0, false, false);
    }
  }

  if (text) {
    Log("HandleHints: text/state change \u2014 updating tiles in place");
    CallInPlace();
    return;
  }
  if (!structural) return;

  // A structural change: suppressed, held, deferred or fired.
  const bool urgent = came_up || bridge_placeholder || badge_arrived;
  const std::string_view reason = came_up              ? "badge_up"
                                  : bridge_placeholder ? "bridge_placeholder"
                                  : badge_arrived      ? "badge_arrived"
                                                       : "";
  const RebuildInputs in = ReadRebuildInputs(hooks);
  RebuildRecord rec;
  rec.urgent = urgent;
  rec.urgent_reason = reason;
  rec.min_interval = in.interval;
  rec.pending_tiles = stored_size;
  rec.generation = generation;
  rec.idle = in.idle;

  if (in.armed) {
    {
      std::lock_guard lock(mu_);
      rec.coalesced = gate_.coalesced;
      rec.since_last = SinceLast(gate_, now);
      ClearHold(hold_);
    }
    Log("HandleHints: structural change \u2014 SUPPRESSED, a FIDO logon is armed (%zu tile(s) pending)", stored_size);
    rec.outcome = "suppressed";
    Emit(2, "rebuild", {}, rec.Data());
    CallHook(hooks.roster_change_held_back);
    return;
  }

  enum class Outcome { Held, Deferred, Fired } outcome;
  HoldResult hold;
  bool send_held_record = false;
  std::uint64_t due_in = 0;
  {
    std::lock_guard lock(mu_);
    const std::uint64_t cap = (urgent || gate_.pending_urgent) ? HOLD_CAP_URGENT_MS : HOLD_CAP_MS;
    hold = EvaluateHold(hold_, now, in.idle, in.window, cap);
    if (hold.holds) {
      outcome = Outcome::Held;
      gate_.pending = true;
      ++gate_.coalesced;
      if (urgent) gate_.pending_urgent = true;
      send_held_record = !(hold.was_active && has_held_record_ && now - last_held_record_tick_ < HELD_RECORD_MIN_GAP_MS);
      if (send_held_record) {
        last_held_record_tick_ = now;
        has_held_record_ = true;
      }
      rec.coalesced = gate_.coalesced;
      rec.since_last = SinceLast(gate_, now);
    } else if (!Admit(gate_, now, in.interval, urgent)) {
      outcome = Outcome::Deferred;
      const std::uint64_t due = gate_.last_rebuild + in.interval;
      due_in = due > now ? due - now : 0;
      rec.coalesced = gate_.coalesced;
      rec.since_last = SinceLast(gate_, now);
    } else {
      outcome = Outcome::Fired;
      ClearHold(hold_);
      rec.coalesced = 0;
      rec.since_last = 0;
    }
  }
  switch (outcome) {
    case Outcome::Held:
      Log("HandleHints: structural change \u2014 HELD, input %llu ms ago (window %lu ms, held %llu ms, %u coalesced)",
          static_cast<unsigned long long>(in.idle.value_or(0)), static_cast<unsigned long>(in.window),
          static_cast<unsigned long long>(hold.held_for), rec.coalesced);
      if (send_held_record) {
        rec.outcome = "held_typing";
        rec.held_for = hold.held_for;
        Emit(hold.was_active ? 3 : 2, "rebuild", {}, rec.Data());
      }
      return;
    case Outcome::Deferred: {
      Log("HandleHints: structural change \u2014 %zu tile(s), DEFERRED %llu ms (last rebuild %llu ms ago, min interval "
          "%lu ms, %u coalesced)",
          stored_size, static_cast<unsigned long long>(due_in),
          static_cast<unsigned long long>(rec.since_last.value_or(0)), static_cast<unsigned long>(in.interval),
          rec.coalesced);
      rec.outcome = "deferred";
      rec.due_in = due_in;
      Emit(3, "rebuild", {}, rec.Data());
      return;
    }
    case Outcome::Fired:
      Log("HandleHints: structural change \u2014 %zu tile(s), re-enumerating%s", stored_size,
          urgent ? " (urgent)" : "");
      rec.outcome = "fired";
      Emit(3, "rebuild", {}, rec.Data());
      CallStructural();
      return;
  }
}

void DurerPipeClient::Impl::ServiceDeferredRebuild() {
  {
    std::lock_guard lock(mu_);
    if (!gate_.pending) return;
  }
  const auto hooks_ptr = Hooks();
  const DurerPipeHooks& hooks = *hooks_ptr;
  const RebuildInputs in = ReadRebuildInputs(hooks);
  const std::uint64_t now = Tick();

  RebuildRecord rec;
  rec.min_interval = in.interval;
  rec.idle = in.idle;
  enum class Outcome { Dropped, Held, Fired } outcome;
  HoldResult hold;
  bool send_held_record = false;
  bool cap_reached = false;
  std::uint64_t cap = 0;
  {
    std::lock_guard lock(mu_);
    if (!gate_.pending) return;
    if (!gate_.pending_urgent && now < gate_.last_rebuild + in.interval) return;
    rec.urgent = gate_.pending_urgent;
    rec.urgent_reason = rec.urgent ? "badge_up" : "";
    rec.pending_tiles = hints_.size();
    rec.generation = generation_;
    rec.coalesced = gate_.coalesced;
    rec.since_last = SinceLast(gate_, now);
    if (in.armed) {
      outcome = Outcome::Dropped;
      gate_.pending = false;
      gate_.pending_urgent = false;
      gate_.coalesced = 0;
      ClearHold(hold_);
    } else {
      cap = rec.urgent ? HOLD_CAP_URGENT_MS : HOLD_CAP_MS;
      hold = EvaluateHold(hold_, now, in.idle, in.window, cap);
      if (hold.holds) {
        outcome = Outcome::Held;
        send_held_record =
            !(hold.was_active && has_held_record_ && now - last_held_record_tick_ < HELD_RECORD_MIN_GAP_MS);
        if (send_held_record) {
          last_held_record_tick_ = now;
          has_held_record_ = true;
        }
      } else {
        outcome = Outcome::Fired;
        cap_reached = hold_.cap_reached;
        gate_.last_rebuild = now;
        gate_.has_last = true;
        gate_.pending = false;
        gate_.pending_urgent = false;
        gate_.coalesced = 0;
        ClearHold(hold_);
      }
    }
  }
  switch (outcome) {
    case Outcome::Dropped:
      Log("HandleHints: deferred structural change \u2014 SUPPRESSED, a FIDO logon is armed (%u push(es) dropped)",
          rec.coalesced);
      rec.outcome = "dropped";
      Emit(2, "rebuild", {}, rec.Data());
      CallHook(hooks.roster_change_held_back);
      return;
    case Outcome::Held:
      Log("HandleHints: deferred structural change \u2014 HELD, input %llu ms ago (window %lu ms, held %llu ms)",
          static_cast<unsigned long long>(in.idle.value_or(0)), static_cast<unsigned long>(in.window),
          static_cast<unsigned long long>(hold.held_for));
      if (send_held_record) {
        rec.outcome = "held_typing";
        rec.held_for = hold.held_for;
        Emit(hold.was_active ? 3 : 2, "rebuild", {}, rec.Data());
      }
      return;
    case Outcome::Fired:
      if (cap_reached) {
        Log("HandleHints: typing hold cap reached (%llu ms, %s) \u2014 letting the rebuild through with input %llu ms "
            "ago",
            static_cast<unsigned long long>(cap), rec.urgent ? "a badge is waiting" : "nothing is waiting",
            static_cast<unsigned long long>(in.idle.value_or(0)));
      }
      Log("HandleHints: deferred structural change \u2014 %zu tile(s), re-enumerating (%u push(es) coalesced)",
          rec.pending_tiles, rec.coalesced);
      rec.outcome = "fired";
      Emit(3, "rebuild", {}, rec.Data());
      CallStructural();
      return;
  }
}

// ---- queries ------------------------------------------------------------------------------

std::pair<std::vector<DurerHint>, std::uint64_t> DurerPipeClient::HintSnapshot() const {
  std::lock_guard lock(impl_->mu_);
  if (!impl_->available_) return {{}, impl_->generation_};
  return {impl_->hints_, impl_->generation_};
}

std::uint64_t DurerPipeClient::HintGeneration() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->generation_;
}

BridgeState DurerPipeClient::BridgeSnapshot() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->available_ ? impl_->bridge_ : BridgeState{};
}

std::pair<bool, std::u16string> DurerPipeClient::HintIsUsb(const std::u16string& hint_id) const {
  std::lock_guard lock(impl_->mu_);
  if (!impl_->available_ || hint_id.empty()) return {false, {}};
  for (const auto& h : impl_->hints_) {
    if (durer_detail::EqualsIgnoreCase(h.hint_id, hint_id)) {
      if (h.transport == u"usb") return {true, h.reader};
      return {false, {}};
    }
  }
  return {false, {}};
}

std::pair<bool, std::uint64_t> DurerPipeClient::HintIsFidoReady(const std::u16string& hint_id) const {
  std::lock_guard lock(impl_->mu_);
  bool ready = false;
  for (const auto& h : impl_->hints_) {
    if (h.hint_id == hint_id) {
      ready = h.FidoReady();
      break;
    }
  }
  return {ready, impl_->last_roster_tick_};
}

bool DurerPipeClient::ContainerOwnedByOtherHint(const std::u16string& hint_id, const std::u16string& container) const {
  std::lock_guard lock(impl_->mu_);
  if (container.empty() || !impl_->available_) return false;
  bool someone = false;
  bool mine = false;
  for (const auto& h : impl_->hints_) {
    if (!durer_detail::EqualsIgnoreCase(h.piv_container, container)) continue;
    someone = true;
    if (durer_detail::EqualsIgnoreCase(h.hint_id, hint_id)) mine = true;
  }
  return someone && !mine;
}

}  // namespace talvenor::provider
