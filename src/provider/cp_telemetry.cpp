#include "provider/cp_telemetry.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "provider/cp_log.h"
#include "provider/durer_pipe_client.h"

namespace talvenor::provider {

namespace {

// Threads record calls into shards of their own, so concurrent COM calls on
// LogonUI's thread and the tile workers never wait on one another. A dump
// merges the shards back into one ring of the newest calls.
constexpr std::size_t CALL_SHARDS = 8;

constexpr const char* CALL_NAMES[] = {nullptr,
                                      "SetUsageScenario",
                                      "SetSerialization",
                                      "Advise",
                                      "UnAdvise",
                                      "GetFieldDescriptorCount",
                                      "GetFieldDescriptorAt",
                                      "GetCredentialCount",
                                      "GetCredentialAt",
                                      "SetUserArray",
                                      "Filter",
                                      "UpdateRemoteCredential",
                                      "SetSelected",
                                      "SetDeselected",
                                      "GetFieldState",
                                      "GetStringValue",
                                      "GetBitmapValue",
                                      "GetCheckboxValue",
                                      "GetSubmitButtonValue",
                                      "GetComboBoxValueCount",
                                      "GetComboBoxValueAt",
                                      "SetStringValue",
                                      "SetCheckboxValue",
                                      "SetComboBoxSelectedValue",
                                      "CommandLinkClicked",
                                      "GetSerialization",
                                      "ReportResult",
                                      "GetUserSid"};

std::size_t ThreadShard() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % CALL_SHARDS;
  return shard;
}

// UTF-8 of `text` cut to at most `max` bytes at a character boundary.
std::string Utf8Cut(std::u16string_view text, std::size_t max) {
  std::string s = WideToUtf8(text);
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

CpJson ObjectJson(std::int32_t id, const CpObjectEntry* known) {
  CpJson o = CpJson::Object();
  if (known != nullptr) {
    o.Set("kind", CpJson::String(known->kind != nullptr ? known->kind : "unknown"));
    if (!known->hint_id.empty()) o.Set("hint_id", CpJson::String(known->hint_id));
    o.Set("created_ms", CpJson::Number(static_cast<double>(known->created_ms)));
    o.Set("released", CpJson::Bool(known->released));
  } else {
    o.Set("kind", CpJson::String(id == 0 ? "provider" : "unknown"));
    o.Set("created_ms", CpJson::Number(0));
    o.Set("released", CpJson::Bool(0));
  }
  return o;
}

// The dump record with the newest `n_incl` calls of the snapshot.
CpJson DumpRecord(const CpDumpSnapshot& snap, std::string_view trigger, const std::string* request_id,
                  std::size_t n_incl) {
  const auto& calls = snap.calls;
  const std::size_t first = calls.size() - n_incl;
  const std::int64_t t0 = n_incl > 0 ? calls[first].t_ms : 0;

  CpJson d = CpJson::Object();
  d.Set("trigger", CpJson::String(trigger));
  d.Set("request_id", request_id != nullptr ? CpJson::String(*request_id) : CpJson());
  d.Set("t0_ms", CpJson::Number(static_cast<double>(t0)));
  CpJson list = CpJson::Array();
  std::set<std::int32_t> ids = {0};
  for (std::size_t i = first; i < calls.size(); ++i) {
    const CpCallEntry& c = calls[i];
    CpJson row = CpJson::Array();
    row.Append(CpJson::Number(static_cast<double>(c.t_ms - t0)));
    row.Append(CpJson::String(CpCallName(c.call)));
    row.Append(CpJson::Number(c.object));
    row.Append(CpJson::Number(c.arg));
    row.Append(c.has_hr ? CpJson::Number(c.hr) : CpJson());
    list.Append(std::move(row));
    if (c.object > 0) ids.insert(c.object);
  }
  d.Set("calls", std::move(list));
  CpJson objects = CpJson::Object();
  for (const std::int32_t id : ids) {
    const auto it = snap.objects.find(id);
    objects.Set(std::to_string(id), ObjectJson(id, it != snap.objects.end() ? &it->second : nullptr));
  }
  d.Set("objects", std::move(objects));
  d.Set("recorded_total", CpJson::Number(static_cast<double>(snap.recorded_total)));
  d.Set("included", CpJson::Number(static_cast<double>(n_incl)));
  d.Set("truncated", CpJson::Bool(n_incl < calls.size()));
  return d;
}

CpTelemetryPort::Drops DropsOf(const DurerPipeClient::DropCounts& d) {
  CpTelemetryPort::Drops out;
  out.commands = d.commands;
  out.command_types = d.command_types;
  out.events = d.events;
  return out;
}

// The published pipe client (null while none runs) and the provider log.
CpTelemetryPort ProductionPort() {
  CpTelemetryPort port;
  port.level = [] {
    const DurerPipeClient* client = PublishedDurerPipeClient();
    return client != nullptr ? client->CpEventLevel() : -1;
  };
  port.queue_event = [](std::string payload) {
    if (DurerPipeClient* client = PublishedDurerPipeClient()) client->QueueEvent(std::move(payload));
  };
  port.peek_drops = [] {
    const DurerPipeClient* client = PublishedDurerPipeClient();
    return client != nullptr ? DropsOf(client->PeekDrops()) : CpTelemetryPort::Drops{};
  };
  port.take_drops = [](bool commands, bool events) {
    DurerPipeClient* client = PublishedDurerPipeClient();
    return client != nullptr ? DropsOf(client->TakeDrops(commands, events)) : CpTelemetryPort::Drops{};
  };
  port.log = [](const std::string& line) { CpLog("%s", line.c_str()); };
  return port;
}

}  // namespace

const char* CpCallName(std::uint16_t call) noexcept {
  if (call == 0 || call >= std::size(CALL_NAMES)) return "?";
  return CALL_NAMES[call];
}

CpDump CpBuildDump(const CpDumpSnapshot& snapshot, std::string_view trigger, const std::string* request_id,
                   std::size_t budget) {
  const auto& calls = snapshot.calls;
  // Estimate from the newest call backwards, then shrink in proportion to
  // what the text overshoots.
  std::size_t estimate = 512;
  std::size_t n_incl = 0;
  for (std::size_t i = calls.size(); i-- > 0;) {
    const std::size_t add = 40 + std::strlen(CpCallName(calls[i].call));
    if (estimate + add > budget) break;
    estimate += add;
    ++n_incl;
  }
  int builds = 0;
  for (;;) {
    CpJson record = DumpRecord(snapshot, trigger, request_id, n_incl);
    const std::size_t size = record.Dump().size();
    ++builds;
    if (size <= budget || n_incl < 2) return CpDump{std::move(record), size, builds};
    const std::size_t per_call = std::max<std::size_t>(1, size / n_incl);
    const std::size_t excess = std::max<std::size_t>(1, (size - budget + per_call - 1) / per_call);
    n_incl = n_incl > excess ? n_incl - excess : 1;
  }
}

// ---------------------------------------------------------------------------

// The shard lock: a call record is a few stores, so a waiter spins (and
// yields) rather than sleeping; a shard is contended only by threads beyond
// the shard count and by a dump copying it.
class ShardLock {
 public:
  void lock() noexcept {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

struct alignas(64) CpTelemetry::CallShard {
  ShardLock mu;  // guards the fields below
  std::uint32_t next = 0;
  std::uint32_t held = 0;
  std::uint64_t total = 0;
  std::array<CpCallEntry, CP_CALL_RING_SIZE> entries{};
};

CpTelemetry::CpTelemetry(Options options)
    : port_(std::move(options.port)),
      clock_(options.clock != nullptr ? *options.clock : core::system_clock()),
      system_clock_(&clock_ == &core::system_clock()),
      objects_(std::make_unique<std::array<ObjectSlot, CP_OBJECT_TABLE_SIZE>>()),
      shards_(std::make_unique<CallShard[]>(CALL_SHARDS)) {}

CpTelemetry::~CpTelemetry() = default;

std::int64_t CpTelemetry::WallMs() const noexcept {
  // The system clock directly, without the virtual call, on the hot path.
  const auto now = system_clock_ ? std::chrono::system_clock::now() : clock_.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

std::uint64_t CpTelemetry::TickMs() const noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic().time_since_epoch()).count());
}

int CpTelemetry::Level() const noexcept {
  if (!port_.level) return -1;
  try {
    return port_.level();
  } catch (...) {
    return -1;
  }
}

bool CpTelemetry::LevelAtLeast(int tier) const noexcept {
  const int level = Level();
  return level >= 0 && level >= tier;
}

void CpTelemetry::Queue(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint_id,
                        CpJson&& data) noexcept {
  try {
    CpJson rec = CpJson::Object();
    rec.Set("ts_ms", CpJson::Number(static_cast<double>(WallMs())));
    rec.Set("kind", CpJson::String(kind));
    rec.Set("tier", CpJson::Number(tier));
    rec.Set("seq", CpJson::Number(static_cast<double>(seq_.fetch_add(1, std::memory_order_relaxed))));
    if (!corr.empty()) rec.Set("corr", CpJson::String(WideToUtf8(corr)));
    if (!hint_id.empty()) rec.Set("hint_id", CpJson::String(WideToUtf8(hint_id)));
    rec.Set("data", data.IsObject() ? std::move(data) : CpJson::Object());
    if (port_.queue_event) port_.queue_event(rec.Dump());
  } catch (...) {
    // The record is lost; its caller goes on.
  }
}

void CpTelemetry::Event(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint_id,
                        CpJson data) noexcept {
  if (kind.empty() || !LevelAtLeast(tier)) return;
  Queue(tier, kind, corr, hint_id, std::move(data));
}

void CpTelemetry::EventAlways(int tier, std::string_view kind, std::u16string_view corr,
                              std::u16string_view hint_id, CpJson data) noexcept {
  if (kind.empty() || Level() < 0) return;
  Queue(tier, kind, corr, hint_id, std::move(data));
}

bool CpTelemetry::GateOpen(const GateEntry& e, std::uint64_t now) const noexcept {
  return !(e.armed && now - e.last_sent < CP_EVENT_DEDUP_INTERVAL_MS);
}

void CpTelemetry::EventOnce(std::string_view kind, std::string_view key, CpJson data) noexcept {
  if (kind.empty() || !LevelAtLeast(2)) return;
  try {
    std::string full;
    full.reserve(kind.size() + 1 + key.size());
    full.append(kind).append(":").append(key);
    std::uint32_t suppressed = 0;
    {
      const std::uint64_t now = TickMs();
      std::lock_guard lock(gate_mu_);
      GateEntry& e = gate_[full];
      if (!GateOpen(e, now)) {
        ++e.suppressed;
        return;
      }
      suppressed = e.suppressed;
      e.suppressed = 0;
      e.last_sent = now;
      e.armed = true;
    }
    data.Set("suppressed", CpJson::Number(suppressed));
    Event(2, kind, {}, {}, std::move(data));
  } catch (...) {
  }
}

bool CpTelemetry::EventOnceAllowed(std::string_view kind, std::string_view key) const noexcept {
  try {
    std::string full;
    full.append(kind).append(":").append(key);
    const std::uint64_t now = TickMs();
    std::lock_guard lock(gate_mu_);
    const auto it = gate_.find(full);
    return it == gate_.end() || GateOpen(it->second, now);
  } catch (...) {
    return false;
  }
}

void CpTelemetry::DurerLink(std::string_view state, std::int64_t down_ms, std::uint32_t err) noexcept {
  try {
    CpJson data = CpJson::Object();
    data.Set("state", CpJson::String(state));
    data.Set("down_ms", down_ms >= 0 ? CpJson::Number(static_cast<double>(down_ms)) : CpJson());
    data.Set("err", err != 0 ? CpJson::Number(err) : CpJson());
    EventOnce("durer_link", state, std::move(data));
  } catch (...) {
  }
}

void CpTelemetry::SettingsPrime(const std::vector<CpJson::Member>& pairs) noexcept {
  try {
    std::map<std::string, CpJson, std::less<>> fresh;
    for (const auto& [name, value] : pairs) fresh.insert_or_assign(name, value);
    std::lock_guard lock(gate_mu_);
    settings_.swap(fresh);
    have_settings_ = true;
  } catch (...) {
  }
}

void CpTelemetry::SettingsChanged(const std::vector<CpJson::Member>& pairs) noexcept {
  try {
    std::map<std::string, CpJson, std::less<>> old;
    for (const auto& [name, value] : pairs) old.insert_or_assign(name, value);
    bool had = false;
    {
      std::lock_guard lock(gate_mu_);
      settings_.swap(old);  // `old` now holds the previous snapshot
      had = have_settings_;
      have_settings_ = true;
    }
    if (!had) return;
    CpJson changed = CpJson::Object();
    for (const auto& [name, value] : pairs) {
      const auto it = old.find(name);
      if (it != old.end() && it->second.Dump() == value.Dump()) continue;
      CpJson change = CpJson::Object();
      change.Set("from", it != old.end() ? it->second : CpJson());
      change.Set("to", value);
      changed.Set(name, std::move(change));
    }
    if (changed.Size() == 0) return;
    CpJson data = CpJson::Object();
    data.Set("changed", std::move(changed));
    Event(2, "settings_changed", {}, {}, std::move(data));
  } catch (...) {
  }
}

// ---- objects and calls ----

std::int32_t CpTelemetry::ObjectNew() noexcept {
  const std::int64_t now = WallMs();
  std::unique_lock lock(objects_mu_, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return 0;
  }
  const std::int32_t id = next_object_;
  next_object_ = id == INT32_MAX ? 1 : id + 1;
  ObjectSlot& slot = (*objects_)[static_cast<std::size_t>(id) % CP_OBJECT_TABLE_SIZE];
  slot = ObjectSlot{};
  slot.id = id;
  slot.created_ms = now;
  return id;
}

void CpTelemetry::ObjectDescribe(std::int32_t id, const char* kind, std::u16string_view hint_id) noexcept {
  if (id <= 0) return;
  try {
    const std::string hint = Utf8Cut(hint_id, CP_OBJECT_HINT_BYTES);
    std::unique_lock lock(objects_mu_);
    ObjectSlot& slot = (*objects_)[static_cast<std::size_t>(id) % CP_OBJECT_TABLE_SIZE];
    if (slot.id != id) return;
    if (kind != nullptr && *kind != '\0') slot.kind = kind;
    if (!hint.empty()) {
      std::memcpy(slot.hint, hint.data(), hint.size());
      slot.hint[hint.size()] = '\0';
    }
  } catch (...) {
  }
}

void CpTelemetry::ObjectReleased(std::int32_t id) noexcept {
  if (id <= 0) return;
  try {
    std::unique_lock lock(objects_mu_);
    ObjectSlot& slot = (*objects_)[static_cast<std::size_t>(id) % CP_OBJECT_TABLE_SIZE];
    if (slot.id == id) slot.released = true;
  } catch (...) {
  }
}

void CpTelemetry::CallRecord(std::uint16_t call, std::int32_t object, std::int32_t arg, bool has_hr,
                             std::int32_t hr) noexcept {
  const std::int64_t t = WallMs();
  CallShard& shard = shards_[ThreadShard()];
  std::lock_guard lock(shard.mu);
  // Numbered under the shard's lock, so each shard holds its calls in rising order.
  const std::uint64_t seq = call_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  shard.entries[shard.next] = CpCallEntry{t, object, arg, hr, call, has_hr, seq};
  shard.next = shard.next + 1 == CP_CALL_RING_SIZE ? 0 : shard.next + 1;
  if (shard.held < CP_CALL_RING_SIZE) ++shard.held;
  ++shard.total;
}

CpDumpSnapshot CpTelemetry::Snapshot() const {
  CpDumpSnapshot snap;
  // Each shard's calls oldest first, copied under its own lock.
  std::vector<std::vector<CpCallEntry>> parts(CALL_SHARDS);
  for (std::size_t s = 0; s < CALL_SHARDS; ++s) {
    CallShard& shard = shards_[s];
    std::lock_guard lock(shard.mu);
    auto& part = parts[s];
    part.reserve(shard.held);
    std::size_t i = (shard.next + CP_CALL_RING_SIZE - shard.held) % CP_CALL_RING_SIZE;
    for (std::uint32_t k = 0; k < shard.held; ++k) {
      part.push_back(shard.entries[i]);
      i = i + 1 == CP_CALL_RING_SIZE ? 0 : i + 1;
    }
    snap.recorded_total += shard.total;
  }
  // The newest calls over all shards: each shard keeps its own order, the
  // shards interleave by recording order (the wall clock can step or repeat).
  std::vector<std::size_t> left(CALL_SHARDS);
  for (std::size_t s = 0; s < CALL_SHARDS; ++s) left[s] = parts[s].size();
  std::vector<CpCallEntry> newest;
  newest.reserve(CP_CALL_RING_SIZE);
  while (newest.size() < CP_CALL_RING_SIZE) {
    std::size_t pick = CALL_SHARDS;
    for (std::size_t s = 0; s < CALL_SHARDS; ++s) {
      if (left[s] == 0) continue;
      if (pick == CALL_SHARDS || parts[s][left[s] - 1].seq > parts[pick][left[pick] - 1].seq) pick = s;
    }
    if (pick == CALL_SHARDS) break;
    newest.push_back(parts[pick][--left[pick]]);
  }
  snap.calls.assign(newest.rbegin(), newest.rend());

  std::shared_lock lock(objects_mu_);
  for (const CpCallEntry& c : snap.calls) {
    if (c.object <= 0 || snap.objects.count(c.object) != 0) continue;
    const ObjectSlot& slot = (*objects_)[static_cast<std::size_t>(c.object) % CP_OBJECT_TABLE_SIZE];
    if (slot.id != c.object) continue;
    snap.objects.emplace(c.object, CpObjectEntry{slot.kind, slot.hint, slot.created_ms, slot.released});
  }
  return snap;
}

// ---- dumps ----

void CpTelemetry::DumpArm(std::string_view trigger, std::u16string_view corr) noexcept {
  if (!LevelAtLeast(2)) return;
  const std::uint64_t now = TickMs();
  std::uint64_t last = last_arm_tick_.load();
  if (last != NEVER && now - last < CP_DUMP_ARM_INTERVAL_MS) return;
  if (!last_arm_tick_.compare_exchange_strong(last, now)) return;  // another thread armed meanwhile
  try {
    std::lock_guard lock(pending_mu_);
    pending_trigger_.assign(trigger.empty() ? std::string_view("auto") : trigger.substr(0, CP_DUMP_TRIGGER_CHARS));
    pending_corr_.assign(corr.substr(0, CP_DUMP_CORR_CHARS));
    pending_ = true;
  } catch (...) {
  }
}

void CpTelemetry::SendDump(std::string_view trigger, const std::string* request_id, std::u16string_view corr,
                           bool always) {
  CpDump dump = CpBuildDump(Snapshot(), trigger, request_id);
  if (always) {
    EventAlways(2, "logonui_calls", corr, {}, std::move(dump.record));
  } else {
    Event(2, "logonui_calls", corr, {}, std::move(dump.record));
  }
}

void CpTelemetry::DumpSendPending() noexcept {
  try {
    std::string trigger;
    std::u16string corr;
    {
      std::lock_guard lock(pending_mu_);
      if (!pending_) return;
      pending_ = false;
      trigger.swap(pending_trigger_);
      corr.swap(pending_corr_);
    }
    if (!LevelAtLeast(2)) return;
    SendDump(trigger, nullptr, corr, false);
  } catch (...) {
  }
}

void CpTelemetry::DumpRequest(std::string_view payload) noexcept {
  try {
    const std::uint64_t now = TickMs();
    const std::uint64_t last = last_request_tick_.load();
    if (last != NEVER && now - last < CP_DUMP_REQUEST_INTERVAL_MS) return;
    CpJson request;
    if (!CpJsonParse(payload.data(), payload.size(), &request) || !request.IsObject()) return;
    last_request_tick_.store(now);
    const std::string id = request.GetString("request_id", "");
    const std::string reason = request.GetString("reason", "");
    if (port_.log) port_.log("CP_DUMP_REQUEST id='" + id + "' reason='" + reason + "'");
    SendDump("request", &id, {}, true);
  } catch (...) {
  }
}

void CpTelemetry::ReportQueueOverflow() noexcept {
  try {
    if (!port_.peek_drops || !port_.take_drops) return;
    const CpTelemetryPort::Drops seen = port_.peek_drops();
    if (seen.commands > 0 && EventOnceAllowed("queue_overflow", "command")) {
      const CpTelemetryPort::Drops taken = port_.take_drops(true, false);
      CpJson types = CpJson::Array();
      for (std::size_t i = 0; i < taken.command_types.size() && i < 8; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(taken.command_types[i]));
        types.Append(CpJson::String(text));
      }
      CpJson data = CpJson::Object();
      data.Set("queue", CpJson::String("command"));
      data.Set("dropped", CpJson::Number(taken.commands));
      data.Set("dropped_types", std::move(types));
      EventOnce("queue_overflow", "command", std::move(data));
    }
    if (seen.events > 0 && EventOnceAllowed("queue_overflow", "event")) {
      const CpTelemetryPort::Drops taken = port_.take_drops(false, true);
      CpJson data = CpJson::Object();
      data.Set("queue", CpJson::String("event"));
      data.Set("dropped", CpJson::Number(taken.events));
      data.Set("dropped_types", CpJson::Array());
      EventOnce("queue_overflow", "event", std::move(data));
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// The process-wide telemetry. Never destroyed: emitters may run until the
// process ends.

CpTelemetry& TheCpTelemetry() {
  static CpTelemetry* const telemetry = new CpTelemetry(CpTelemetry::Options{ProductionPort(), nullptr});
  return *telemetry;
}

void CpEvent(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint_id,
             CpJson data) noexcept {
  TheCpTelemetry().Event(tier, kind, corr, hint_id, std::move(data));
}
void CpEventAlways(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint_id,
                   CpJson data) noexcept {
  TheCpTelemetry().EventAlways(tier, kind, corr, hint_id, std::move(data));
}
bool CpEventLevelAtLeast(int tier) noexcept { return TheCpTelemetry().LevelAtLeast(tier); }
void CpEventOnce(std::string_view kind, std::string_view key, CpJson data) noexcept {
  TheCpTelemetry().EventOnce(kind, key, std::move(data));
}
bool CpEventOnceAllowed(std::string_view kind, std::string_view key) noexcept {
  return TheCpTelemetry().EventOnceAllowed(kind, key);
}
void CpSettingsPrime(const std::vector<CpJson::Member>& pairs) noexcept { TheCpTelemetry().SettingsPrime(pairs); }
void CpSettingsChanged(const std::vector<CpJson::Member>& pairs) noexcept {
  TheCpTelemetry().SettingsChanged(pairs);
}
std::int32_t CpObjectNew() noexcept { return TheCpTelemetry().ObjectNew(); }
void CpObjectDescribe(std::int32_t id, const char* kind, std::u16string_view hint_id) noexcept {
  TheCpTelemetry().ObjectDescribe(id, kind, hint_id);
}
void CpObjectReleased(std::int32_t id) noexcept { TheCpTelemetry().ObjectReleased(id); }
void CpCallRecord(std::uint16_t call, std::int32_t object, std::int32_t arg, bool has_hr, std::int32_t hr) noexcept {
  TheCpTelemetry().CallRecord(call, object, arg, has_hr, hr);
}
void CpDumpArm(std::string_view trigger, std::u16string_view corr) noexcept {
  TheCpTelemetry().DumpArm(trigger, corr);
}
void CpReportQueueOverflow() noexcept { TheCpTelemetry().ReportQueueOverflow(); }
void CpDumpSendPending() noexcept { TheCpTelemetry().DumpSendPending(); }

void CpTelemetryFillHooks(DurerPipeHooks& hooks) {
  hooks.durer_link = [](std::string_view state, std::int64_t down_ms, std::uint32_t err) {
    TheCpTelemetry().DurerLink(state, down_ms, err);
  };
  hooks.event = [](int tier, std::string_view kind, const std::u16string& hint, const CpJson& data) {
    TheCpTelemetry().Event(tier, kind, {}, hint, data);
  };
  hooks.report_queue_overflow = [] { TheCpTelemetry().ReportQueueOverflow(); };
  hooks.dump_send_pending = [] { TheCpTelemetry().DumpSendPending(); };
  hooks.dump_request = [](std::span<const std::uint8_t> payload) {
    TheCpTelemetry().DumpRequest(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  };
}

}  // namespace talvenor::provider
