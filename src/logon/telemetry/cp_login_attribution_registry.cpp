// The sign-in attribution registry, apart from the correlation normal form
// (cp_login_attribution.cpp) that the presence lock's fuzz target links alone.
#include <algorithm>
#include <chrono>
#include <limits>

#include "core/json.h"
#include "core/pytext.h"
#include "logon/telemetry/cp_login_attribution.h"
#include "logon/line_log.h"

namespace talvenor::logon {

namespace cp_login_attribution {

namespace {

constexpr LineLog log() { return LineLog("talvenor_durer.cp_login_attribution"); }

// Absent, false, zero, or an empty text, list or map.
bool empty_value(const Json& v) { return !core::json::truthy(v); }

// Seconds from then to now, rounded to one decimal.
double age(double now, double then) { return core::pytext::round(now - then, 1); }

}  // namespace

std::string text_form(const Json& v) {
  return v.is_string() ? v.get<std::string>() : core::pytext::str(core::pytext::PyValue(v));
}

// Keeps a reference to the clock, so the clock must outlive this object.
Attribution::Attribution(const core::Clock& clock) : clock_(clock) {}

// Monotonic seconds as a double. The zero point has no meaning of its own; the code works with
// differences between such times.
double Attribution::now() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

// Drops what has aged out, enforces the caps and recomputes next_expiry_. With a ceremony seen at
// 100 and a nudge at 150, the bound is 270: a call at 200 returns at once, while one at 271 drops
// the nudge and moves the bound to 280.
void Attribution::prune(double t) {
  if (t <= next_expiry_ && ceremonies_.size() <= CEREMONY_MAX && connects_.size() <= MARK_MAX &&
      nudges_.size() <= MARK_MAX) {
    return;
  }
  std::erase_if(ceremonies_, [t](const auto& c) { return t - c.second.seen_at > CEREMONY_TTL_SEC; });
  if (ceremonies_.size() > CEREMONY_MAX) {
    // Drop the least recently seen; ties go by first insertion (stable order).
    std::vector<std::size_t> order(ceremonies_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return ceremonies_[a].second.seen_at < ceremonies_[b].second.seen_at;
    });
    std::vector<bool> drop(ceremonies_.size(), false);
    // The excess comes off the front of the sorted order: with 33 records, the one seen longest
    // ago is marked.
    for (std::size_t i = 0; i < ceremonies_.size() - CEREMONY_MAX; ++i) drop[order[i]] = true;
    std::size_t i = 0;
    // The predicate is not given an index, so a counter captured by reference steps along with the
    // front-to-back walk. The survivors keep their insertion order.
    std::erase_if(ceremonies_, [&](const auto&) { return drop[i++]; });
  }
  // Stays infinite when nothing is left, and the note functions lower it again as they add
  // entries.
  double next = std::numeric_limits<double>::infinity();
  for (const auto& c : ceremonies_) next = std::min(next, c.second.seen_at + CEREMONY_TTL_SEC);
  for (auto* marks : {&connects_, &nudges_}) {
    const double window = marks == &connects_ ? CONNECT_WINDOW_SEC : NUDGE_WINDOW_SEC;
    std::erase_if(*marks, [&](const Mark& m) { return t - m.at > window; });
    // Marks are appended, so cutting from the front keeps the 16 added last.
    if (marks->size() > MARK_MAX) marks->erase(marks->begin(), marks->end() - MARK_MAX);
    for (const auto& m : *marks) next = std::min(next, m.at + window);
  }
  next_expiry_ = next;
}

bool Attribution::note_ceremony(const Json& corr, std::string_view kind, const Json& subject_sid, const Json&,
                                const Json&, const Json& mac) {
  // An unknown kind is refused without a log line, before the identifier is looked at.
  if (std::find(CEREMONY_KINDS.begin(), CEREMONY_KINDS.end(), kind) == CEREMONY_KINDS.end()) return false;
  CorrKey key;
  if (!normalize_corr_into(corr, key)) {
    log().debug("cp_attrib: %s with unusable corr %r", kind, core::pytext::PyValue(corr));
    return false;
  }
  std::optional<std::string> sid;
  // An empty value leaves the optional unset, so a later event without a SID does not erase the
  // one an earlier event supplied. The MAC below follows the same rule.
  if (!empty_value(subject_sid)) sid = text_form(subject_sid);
  std::optional<std::string> mac_text;
  if (!empty_value(mac)) mac_text = core::pytext::upper(text_form(mac));
  const double t = now();
  std::lock_guard lk(mu_);
  auto it = std::find_if(ceremonies_.begin(), ceremonies_.end(), [&](const auto& c) { return c.first == key; });
  if (it == ceremonies_.end()) {
    ceremonies_.emplace_back(key, Ceremony{});
    // Adding may have moved the vector's storage, so the iterator is taken afresh.
    it = ceremonies_.end() - 1;
    // Needed only for a new record. Refreshing an existing one pushes its expiry later, so the old
    // bound still holds and merely causes an early scan.
    next_expiry_ = std::min(next_expiry_, t + CEREMONY_TTL_SEC);
  }
  it->second.seen_at = t;
  if (sid) it->second.subject_sid = std::move(sid);
  if (mac_text) it->second.mac = std::move(mac_text);
  prune(t);
  return true;
}

void Attribution::note_connect(const Json&, const Json& mac) {
  // A missing MAC is stored as empty text, which classify() leaves out of its answer.
  std::string m = empty_value(mac) ? std::string() : core::pytext::upper(text_form(mac));
  const double t = now();
  std::lock_guard lk(mu_);
  connects_.push_back({t, std::move(m)});
  // Lowering the bound before the prune keeps it at or below the expiry of the mark just added.
  next_expiry_ = std::min(next_expiry_, t + CONNECT_WINDOW_SEC);
  prune(t);
}

// The reason is not kept; a nudge is remembered by its time alone.
void Attribution::note_nudge(std::string_view) {
  const double t = now();
  std::lock_guard lk(mu_);
  nudges_.push_back({t, {}});
  next_expiry_ = std::min(next_expiry_, t + NUDGE_WINDOW_SEC);
  prune(t);
}

// The identifier matters only for the ceremony match. If it is unusable or unknown, the newest
// nudge or connect mark still inside its window decides.
Json Attribution::classify(const Json& corr) {
  CorrKey key;
  const bool usable = normalize_corr_into(corr, key);
  const double t = now();
  // The answer's parts, copied under the lock; the map is built after it.
  std::string_view initiator = INITIATOR_WINDOWS;
  std::string sid, mac;
  double age_sec = 0;
  {
    std::lock_guard lk(mu_);
    // Pruning first means whatever is found below is still within its time limit, so no further
    // age check is needed.
    prune(t);
    // The key's content is unspecified when normalization failed, so it must not be compared then.
    const auto it = usable ? std::find_if(ceremonies_.begin(), ceremonies_.end(),
                                          [&](const auto& c) { return c.first == key; })
                           : ceremonies_.end();
    if (it != ceremonies_.end()) {
      initiator = INITIATOR_CP_CEREMONY;
      if (it->second.subject_sid) sid = *it->second.subject_sid;
      if (it->second.mac) mac = *it->second.mac;
    } else if (!nudges_.empty()) {
      initiator = INITIATOR_CP_NUDGE;
      age_sec = t - nudges_.back().at;
    } else if (!connects_.empty()) {
      initiator = INITIATOR_CP_CONNECT;
      age_sec = t - connects_.back().at;
      mac = connects_.back().mac;
    }
  }
  // Built in one go, each key in its place.
  using Entry = std::pair<const std::string, Json>;
  std::vector<Entry> entries;
  // Three is the most an answer holds: the initiator, a SID or an age, and a MAC.
  entries.reserve(3);
  entries.emplace_back("initiator", initiator);
  if (initiator == INITIATOR_CP_CEREMONY && !sid.empty()) entries.emplace_back("cp_subject_sid", std::move(sid));
  // The difference was already taken under the lock, so passing 0 as the earlier time just rounds
  // it.
  if (initiator == INITIATOR_CP_NUDGE) entries.emplace_back("cp_nudge_age_sec", age(age_sec, 0));
  if (initiator == INITIATOR_CP_CONNECT) entries.emplace_back("cp_connect_age_sec", age(age_sec, 0));
  if (!mac.empty()) entries.emplace_back("cp_badge_mac", std::move(mac));
  Json out = Json::object();
  // The ordered map is a vector of pairs, and building it from a range does not look for duplicate
  // keys, so the entries above must have distinct names.
  out.get_ref<Json::object_t&>() = Json::object_t(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return out;
}

Json Attribution::state() {
  const double t = now();
  std::lock_guard lk(mu_);
  // Even this report removes expired entries, so the counts cover live ones.
  prune(t);
  Json out = Json::object();
  out["ceremonies"] = ceremonies_.size();
  out["with_sid"] = std::count_if(ceremonies_.begin(), ceremonies_.end(),
                                  [](const auto& c) { return c.second.subject_sid && !c.second.subject_sid->empty(); });
  out["connects"] = connects_.size();
  out["nudges"] = nudges_.size();
  if (ceremonies_.empty()) {
    out["newest_ceremony_age_sec"] = nullptr;
  } else {
    double newest = ceremonies_.front().second.seen_at;
    // A refresh does not move a record to the end, so the newest one has to be searched for.
    for (const auto& c : ceremonies_) newest = std::max(newest, c.second.seen_at);
    out["newest_ceremony_age_sec"] = age(t, newest);
  }
  out["ceremony_ttl_sec"] = CEREMONY_TTL_SEC;
  out["connect_window_sec"] = CONNECT_WINDOW_SEC;
  return out;
}

void Attribution::reset() {
  std::lock_guard lk(mu_);
  // Zero is a valid lower bound for the empty lists; the next prune at a later time scans once and
  // sets the real one.
  next_expiry_ = 0;
  ceremonies_.clear();
  connects_.clear();
  nudges_.clear();
}

Attribution& instance() {
  // The first call creates it, and the language makes that step thread-safe. No destructor runs at
  // exit, so threads still working then can go on using it.
  static Attribution* one = new Attribution();  // process-wide; lives until the process ends
  return *one;
}

bool note_ceremony(const Json& corr, std::string_view kind, const Json& subject_sid, const Json& ok,
                   const Json& hint_id, const Json& mac) {
  return instance().note_ceremony(corr, kind, subject_sid, ok, hint_id, mac);
}
void note_connect(const Json& hint_id, const Json& mac) { instance().note_connect(hint_id, mac); }
void note_nudge(std::string_view reason) { instance().note_nudge(reason); }
Json classify(const Json& corr) { return instance().classify(corr); }
Json state() { return instance().state(); }
void reset_for_testing() { instance().reset(); }

}  // namespace cp_login_attribution

}  // namespace talvenor::logon
