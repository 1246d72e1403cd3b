/*
 * Keeps one record per correlation id from smart-card ceremony and logon-result events, and later
 * turns one qualifying record into a JSON tag for a session logon. note_cp_event checks an event
 * before taking the lock, then creates or updates its record; a logon result never creates one, so
 * the ceremony event must come first. recent_logon picks a record under the lock, reads the
 * session's provider with the lock released, then locks again to claim the record. Recording,
 * querying and counting all prune old or surplus records. The free functions at the end forward to
 * one process-wide store.
 */
#include "logon/presence/cp_smartcard_logon.h"

#include <algorithm>
#include <chrono>

#include "logon/line_log.h"
#include "core/json.h"
#include "core/pytext.h"
#include "logon/telemetry/cp_login_attribution.h"

namespace talvenor::logon::cp_smartcard_logon {

namespace {

constexpr LineLog log() { return LineLog("talvenor_durer.cp_smartcard_logon"); }

using cp_login_attribution::text_form;

// Absent, false, zero, or an empty text, list or map.
bool empty_value(const Json& v) { return !core::json::truthy(v); }

bool ours(std::string_view provider) {
  // The comparison is exact and the listed ids are lower-case, so an upper-case id from a custom
  // reader is refused.
  return std::find(OUR_PROVIDERS.begin(), OUR_PROVIDERS.end(), provider) != OUR_PROVIDERS.end();
}

}  // namespace

std::string last_logged_on_provider(const Json& session_id, platform::Registry& hive) {
  std::vector<std::string> keys;
  if (!session_id.is_null()) {
    keys.push_back(std::string(LOGONUI_KEY) + "\\SessionData\\" + text_form(session_id));
  }
  keys.emplace_back(LOGONUI_KEY);
  for (const auto& key : keys) {
    std::optional<platform::RegistryValue> value;
    try {
      value = hive.open_key(platform::HKLM, key).find_value("LastLoggedOnProvider");
    } catch (const platform::RegistryError&) {
      continue;  // missing key, refused hive, any other failure: the next key
    }
    // An unusable value moves on to the next key, so a DWORD under the session's key does not hide
    // a good text value under LogonUI.
    if (!value || (value->type != platform::REG_SZ && value->type != platform::REG_EXPAND_SZ)) continue;
    const std::string raw = value->as_string();
    const std::string_view text = core::pytext::strip(raw);
    if (!text.empty()) return core::pytext::lower(text);
  }
  return {};
}

std::string last_logged_on_provider(const Json& session_id) {
  return last_logged_on_provider(session_id, *platform::default_registry());
}

SmartcardLogons::SmartcardLogons(const core::Clock& clock) : clock_(clock) {}

double SmartcardLogons::now() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

// The pointer goes into the vector, so it is valid only until records_ next grows, is pruned or is
// cleared.
SmartcardLogons::Record* SmartcardLogons::find(const std::string& key) {
  for (auto& [k, r] : records_) {
    if (k == key) return &r;
  }
  return nullptr;
}

// Drops records older than the age limit first, then the least recently seen ones above the count
// limit. With 17 records left, one goes. Sorting indexes instead of the records keeps the vector
// in insertion order.
void SmartcardLogons::prune(double t) {
  std::erase_if(records_, [t](const auto& r) { return t - r.second.seen_at > RECORD_TTL_SEC; });
  if (records_.size() <= RECORD_MAX) return;
  std::vector<std::size_t> order(records_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so among equal seen_at values the record inserted earlier is dropped first.
  std::stable_sort(order.begin(), order.end(),
                   [this](std::size_t a, std::size_t b) { return records_[a].second.seen_at < records_[b].second.seen_at; });
  std::vector<bool> drop(records_.size(), false);
  // The early return above guarantees more than RECORD_MAX records here, so the unsigned
  // subtraction cannot wrap.
  for (std::size_t i = 0; i < records_.size() - RECORD_MAX; ++i) drop[order[i]] = true;
  std::size_t i = 0;
  std::erase_if(records_, [&](const auto&) { return drop[i++]; });
}

bool SmartcardLogons::note_cp_event(std::string_view kind, const Json& corr, const Json& data, const Json& mac) {
  if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end() || !data.is_object()) return false;
  const std::string key = normalize_corr(corr);
  if (key.empty()) return false;
  const bool ceremony = kind != "logon_result";
  if (ceremony) {
    const auto method = data.find("method");
    if (method == data.end() || !method->is_string() || method->get_ref<const std::string&>() != "smartcard") {
      return false;
    }
  }
  std::optional<Json> ntstatus;
  if (!ceremony) {
    const auto nt = data.find("ntstatus");
    if (nt == data.end() || !nt->is_number_integer()) return false;  // booleans are no numbers here
    ntstatus = *nt;
  }
  // A missing MAC stays unset rather than becoming an empty text, so a later event without one
  // does not wipe the MAC already stored.
  const std::optional<std::string> mac_text =
      empty_value(mac) ? std::nullopt : std::optional<std::string>(core::pytext::upper(text_form(mac)));
  bool finished_ok = false;
  if (kind == "ceremony_finished") {
    const auto ok = data.find("ok");
    finished_ok = ok != data.end() && ok->is_boolean() && ok->get<bool>();
  }

  const double t = now();
  std::lock_guard lk(mu_);
  Record* r = find(key);
  if (ceremony) {
    // A repeated ceremony event reuses the record and leaves its used flag alone, so a claimed id
    // gives no second tag while its record lives.
    if (!r) {
      records_.emplace_back(key, Record{});
      r = &records_.back().second;
    }
    r->seen_at = t;
    if (mac_text) r->mac = mac_text;
    if (kind == "ceremony_finished") {
      r->ok = finished_ok;
      r->finished_at = t;
    }
  } else {
    if (!r) return false;  // a result counts only after its smart-card ceremony
    r->seen_at = t;
    r->ntstatus = std::move(ntstatus);
    r->verdict_at = t;
  }
  // Must come last: pruning can move or erase elements, which would leave r dangling.
  prune(t);
  return true;
}

Json SmartcardLogons::recent_logon(const Json& session_id, double max_age_sec, const ProviderReader& provider_reader) {
  std::string key;
  Record chosen;
  {
    const double t = now();
    std::lock_guard lk(mu_);
    prune(t);
    std::optional<double> best;
    for (const auto& [k, r] : records_) {
      // An unset ok also differs from true, so a ceremony that started but has not finished is
      // skipped here.
      if (r.used || r.ok != true) continue;
      if (r.ntstatus && *r.ntstatus != 0) continue;
      // The result's time replaces the finish time. Finished at 0 s with a result at 10 s, a query
      // at 25 s sees an age of 15 s and still qualifies.
      const std::optional<double> ref = r.verdict_at ? r.verdict_at : r.finished_at;
      if (!ref || t - *ref > max_age_sec) continue;
      if (!best || *ref > *best) {
        best = ref;
        key = k;
        // Copied because the record may be changed or erased once the lock is released.
        chosen = r;
      }
    }
    if (!best) return Json();
  }

  std::string provider;
  // Runs without the lock, so a slow reader does not block event recording. A throwing reader
  // counts as no provider.
  try {
    provider = provider_reader ? provider_reader(session_id) : last_logged_on_provider(session_id);
  } catch (...) {
    log().log_exception(LOG_DEBUG, "sc_logon: provider read failed");
    provider.clear();
  }
  if (!ours(provider)) {
    log().info(
        "sc_logon: the provider reports a smartcard sign-in, but Windows names %s as session %s's logon provider - not "
        "tagging it",
        provider.empty() ? std::string("nothing") : provider, core::pytext::PyValue(session_id));
    return Json();
  }
  {
    std::lock_guard lk(mu_);
    // Looked up again because another call may have claimed, pruned or reset the record meanwhile.
    // The caller then gets null, not the next best record.
    Record* r = find(key);
    if (!r || r->used) return Json();
    // Set only after the provider check, so a refused provider leaves the record available to a
    // later call.
    r->used = true;
  }
  Json tag = Json::object();
  tag["auth_method"] = "smartcard";
  tag["transaction_id"] = "{" + key + "}";
  tag["provider"] = PROVIDER_NAME;
  tag["initiator"] = INITIATOR_CP_CEREMONY;
  if (chosen.mac && !chosen.mac->empty()) tag["cp_badge_mac"] = *chosen.mac;
  return tag;
}

Json SmartcardLogons::state() {
  const double t = now();
  std::lock_guard lk(mu_);
  prune(t);
  Json out = Json::object();
  out["records"] = records_.size();
  out["with_verdict"] =
      std::count_if(records_.begin(), records_.end(), [](const auto& r) { return r.second.verdict_at.has_value(); });
  out["used"] = std::count_if(records_.begin(), records_.end(), [](const auto& r) { return r.second.used; });
  return out;
}

void SmartcardLogons::reset() {
  std::lock_guard lk(mu_);
  records_.clear();
}

SmartcardLogons& instance() {
  static SmartcardLogons* one = new SmartcardLogons();  // process-wide; lives until the process ends
  return *one;
}

bool note_cp_event(std::string_view kind, const Json& corr, const Json& data, const Json& mac) {
  return instance().note_cp_event(kind, corr, data, mac);
}
Json recent_logon(const Json& session_id, double max_age_sec, const ProviderReader& provider_reader) {
  return instance().recent_logon(session_id, max_age_sec, provider_reader);
}
Json state() { return instance().state(); }
void reset_for_testing() { instance().reset(); }

}  // namespace talvenor::logon::cp_smartcard_logon
