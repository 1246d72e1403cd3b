#include "bridge/adv_other.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::bridge::adv_other {

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger("talvenor_durer.adv_other");
  return l;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += platform::utf8::decode(s, i).len) ++n;
  return n;
}

std::string cut_code_points(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < max; ++n) i += platform::utf8::decode(s, i).len;
  return std::string(s.substr(0, i));
}

std::string upper_hex(std::string_view raw) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    out.push_back(d[static_cast<unsigned char>(c) >> 4]);
    out.push_back(d[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

double seconds_between(core::Clock::MonoTime a, core::Clock::MonoTime b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// ---------------------------------------------------------------- filters

std::shared_ptr<const re2::RE2> compile_filter(const Json& pattern, std::string_view what) {
  if (pattern.is_null()) return nullptr;
  if (!pattern.is_string()) throw RegexError(std::string(what) + " must be a string");
  const std::string text(core::pytext::strip(pattern.get_ref<const std::string&>()));
  if (text.empty()) return nullptr;
  if (code_points(text) > MAX_REGEX_LEN)
    throw RegexError(std::string(what) + " is longer than " + std::to_string(MAX_REGEX_LEN) + " characters");
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(text, options);
  if (!re->ok()) throw RegexError(std::string(what) + " is not a valid regular expression: " + re->error());
  return re;
}

Filter::Filter(const Json& name_regex, const Json& data_regex) {
  name_ = compile_filter(name_regex, "name_regex");
  data_ = compile_filter(data_regex, "data_regex");
  if (name_) name_regex_ = name_->pattern();
  if (data_) data_regex_ = data_->pattern();
}

bool Filter::matches(std::string_view name, std::string_view short_name, std::string_view data_hex) const {
  if (name_) {
    const bool hit = (!name.empty() && RE2::PartialMatch(name, *name_)) ||
                     (!short_name.empty() && RE2::PartialMatch(short_name, *name_));
    if (!hit) return false;
  }
  if (data_ && (data_hex.empty() || !RE2::PartialMatch(data_hex, *data_))) return false;
  return true;
}

Json Filter::describe() const {
  Json d = Json::object();
  d["name_regex"] = name_regex_;
  d["data_regex"] = data_regex_;
  return d;
}

// ---------------------------------------------------------------- policy

namespace {

bool setting_is_on(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (!v.is_string()) return false;
  std::string t(core::pytext::strip(v.get_ref<const std::string&>()));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

}  // namespace

OtherDevicesPolicy::OtherDevicesPolicy(SettingsFn settings_fn, const core::Clock* clock)
    : settings_fn_(std::move(settings_fn)), clock_(clock ? *clock : core::system_clock()) {}

void OtherDevicesPolicy::set_settings_source(SettingsFn settings_fn) {
  std::lock_guard<std::mutex> guard(lock_);
  settings_fn_ = std::move(settings_fn);
  off_read_at_.reset();
}

void OtherDevicesPolicy::close_window_locked() {
  window_until_.reset();
  window_filter_.reset();
  window_explicit_ = false;
}

void OtherDevicesPolicy::reset_for_testing() {
  std::lock_guard<std::mutex> guard(lock_);
  close_window_locked();
  setting_key_.reset();
  setting_on_ = false;
  setting_filter_.reset();
  setting_error_.reset();
  off_read_at_.reset();
}

void OtherDevicesPolicy::read_setting_locked() {
  std::optional<Json> settings;
  if (settings_fn_) {
    try {
      settings = settings_fn_();
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "adv_other: settings unreadable");
      settings.reset();
    }
  }
  static const Json empty = Json::object();
  const Json& s = settings && settings->is_object() ? *settings : empty;
  static const Json null_json;
  auto get_ref = [&](const char* k) -> const Json& {
    const auto it = s.find(k);
    return it == s.end() ? null_json : *it;
  };
  const bool on = setting_is_on(get_ref("adv_report_other"));
  const Json& name_raw = get_ref("adv_other_name_regex");
  const Json& data_raw = get_ref("adv_other_data_regex");
  if (setting_key_ && std::get<0>(*setting_key_) == on && std::get<1>(*setting_key_) == name_raw &&
      std::get<2>(*setting_key_) == data_raw)
    return;
  auto key = std::make_tuple(on, name_raw, data_raw);
  setting_key_ = key;
  setting_on_ = on;
  try {
    setting_filter_ = std::make_shared<const Filter>(std::get<1>(key), std::get<2>(key));
    setting_error_.reset();
  } catch (const RegexError& e) {
    setting_filter_.reset();
    setting_error_ = e.what();
    if (on) log().warning("adv_other: adv_report_other is on but %s -- reporting nothing until it is fixed", e.what());
  }
}

Json OtherDevicesPolicy::open_window(const Json& seconds, const Json& name_regex, const Json& data_regex) {
  if (seconds.is_boolean() || !seconds.is_number()) throw std::invalid_argument("seconds must be a number");
  const double secs = seconds.get<double>();
  if (!(secs >= 0 && secs <= MAX_WINDOW_SEC))
    throw std::invalid_argument("seconds must be between 0 and " + std::to_string(static_cast<int>(MAX_WINDOW_SEC)));
  const bool explicit_filter = !name_regex.is_null() || !data_regex.is_null();
  std::shared_ptr<const Filter> filter;
  if (explicit_filter) filter = std::make_shared<const Filter>(name_regex, data_regex);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (secs == 0) {
      close_window_locked();
    } else {
      window_until_ = clock_.monotonic() + std::chrono::duration_cast<core::Clock::Duration>(
                                               std::chrono::duration<double>(secs));
      window_filter_ = filter;
      window_explicit_ = explicit_filter;
    }
    off_read_at_.reset();
  }
  return state();
}

std::shared_ptr<const Filter> OtherDevicesPolicy::filter_locked(core::Clock::MonoTime now, bool fresh) {
  // Off, no window, and asked a moment ago: the answer stands (a window
  // opened since then cleared the mark).
  if (!fresh && !window_until_ && off_read_at_ && seconds_between(*off_read_at_, now) < SETTINGS_RECHECK_SEC)
    return nullptr;
  read_setting_locked();
  off_read_at_.reset();
  if (window_until_ && now >= *window_until_) close_window_locked();
  if (window_until_) {
    if (window_explicit_) return window_filter_;
    if (setting_filter_) return setting_filter_;
    return std::make_shared<const Filter>();
  }
  if (setting_on_ && setting_filter_) return setting_filter_;
  off_read_at_ = now;
  return nullptr;
}

std::shared_ptr<const Filter> OtherDevicesPolicy::current_filter() {
  std::lock_guard<std::mutex> guard(lock_);
  return filter_locked(clock_.monotonic(), /*fresh=*/false);
}

std::pair<std::shared_ptr<const Filter>, Json> OtherDevicesPolicy::current() {
  std::lock_guard<std::mutex> guard(lock_);
  const core::Clock::MonoTime now = clock_.monotonic();
  std::shared_ptr<const Filter> filter = filter_locked(now);
  Json st = Json::object();
  st["active"] = filter != nullptr;
  st["source"] = window_until_ ? Json("window") : filter ? Json("setting") : Json(nullptr);
  st["window_until"] = window_until_ ? Json(clock_.time() + seconds_between(now, *window_until_)) : Json(nullptr);
  st["setting_on"] = setting_on_;
  st["setting_error"] = setting_error_ ? Json(*setting_error_) : Json(nullptr);
  st["name_regex"] = filter ? filter->name_regex() : std::string();
  st["data_regex"] = filter ? filter->data_regex() : std::string();
  return {filter, st};
}

OtherDevicesPolicy& policy() {
  static OtherDevicesPolicy instance;
  return instance;
}

// ---------------------------------------------------------------- collector

OtherDevicesCollector::OtherDevicesCollector(std::string bridge_device_id, OtherDevicesPolicy* pol,
                                             const core::Clock* clock)
    : policy_(pol ? *pol : policy()), clock_(clock ? *clock : core::system_clock()),
      bridge_device_id_(std::move(bridge_device_id)) {}

void OtherDevicesCollector::set_bridge_device_id(std::string_view id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (bridge_device_id_ != id) bridge_device_id_.assign(id);
}

std::string OtherDevicesCollector::bridge_device_id() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bridge_device_id_;
}

std::size_t OtherDevicesCollector::tracked() const {
  std::lock_guard<std::mutex> guard(lock_);
  return seen_.size();
}

std::size_t OtherDevicesCollector::remembered() const {
  std::lock_guard<std::mutex> guard(lock_);
  return meta_.size();
}

void OtherDevicesCollector::clear_locked() {
  seen_.clear();
  index_.clear();
}

bool OtherDevicesCollector::observe(std::string_view mac, std::optional<std::int64_t> rssi, const ObserveArgs& args) {
  if (mac.empty() || !rssi) return false;
  const auto filter = policy_.current_filter();  // before our lock, never under it
  if (!filter) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!seen_.empty() || !meta_.empty()) {
      clear_locked();
      meta_.clear();
    }
    return false;
  }
  const double now_wall = clock_.time();
  const core::Clock::MonoTime now_mono = clock_.monotonic();
  observed_.fetch_add(1);
  std::lock_guard<std::mutex> guard(lock_);
  const std::string key(mac);
  auto meta_it = meta_.find(key);
  if (meta_it == meta_.end()) {
    if (meta_.size() >= MAX_META) meta_.clear();
    meta_it = meta_.emplace(key, Meta{}).first;
  }
  Meta& meta = meta_it->second;
  if (args.addr_type) meta.addr_type = args.addr_type;
  if (args.name && !args.name->empty()) meta.name = cut_code_points(*args.name, NAME_CUT);
  if (args.short_name && !args.short_name->empty()) meta.short_name = cut_code_points(*args.short_name, NAME_CUT);
  if (args.data && !args.data->empty()) meta.data_hex = upper_hex(std::string_view(*args.data).substr(0, DATA_CUT));
  if (!filter->matches(meta.name, meta.short_name, meta.data_hex)) {
    if (const auto it = index_.find(key); it != index_.end()) {
      seen_.erase(it->second);
      index_.erase(it);
    }
    return false;
  }
  auto it = index_.find(key);
  if (it == index_.end()) {
    if (seen_.size() >= MAX_TRACKED) {
      // Evict the device heard least recently; the earliest added wins a tie.
      auto oldest = seen_.begin();
      auto heard = [](const Seen& s) { return s.samples.empty() ? s.first_mono : s.samples.back().mono; };
      for (auto c = seen_.begin(); c != seen_.end(); ++c)
        if (heard(*c) < heard(*oldest)) oldest = c;
      index_.erase(oldest->mac);
      seen_.erase(oldest);
    }
    seen_.push_back(Seen{key, {}, {}, now_wall, now_mono});
    it = index_.emplace(key, std::prev(seen_.end())).first;
  }
  Seen& dev = *it->second;
  dev.meta = meta;
  if (dev.samples.size() >= MAX_SAMPLES_PER_DEVICE) dev.samples.pop_front();
  dev.samples.push_back(Sample{now_wall, now_mono, *rssi});
  return true;
}

Json OtherDevicesCollector::wrap(double now_wall, const Json& state, Json rows, std::size_t truncated) const {
  auto get = [&](const char* k, Json dflt) {
    const auto it = state.find(k);
    return it == state.end() || (it->is_null() && !dflt.is_null()) ? dflt : *it;
  };
  Json f = Json::object();
  f["event_type"] = EVENT_TYPE;
  f["timestamp"] = now_wall;
  f["bridge_device_id"] = bridge_device_id();
  f["active"] = core::json::truthy(get("active", false));
  f["source"] = get("source", nullptr);
  f["window_until"] = get("window_until", nullptr);
  f["name_regex"] = get("name_regex", "");
  f["data_regex"] = get("data_regex", "");
  f["window_seconds"] = WINDOW_STATS_SEC;
  f["device_count"] = rows.size();
  f["truncated"] = truncated;
  f["devices"] = std::move(rows);
  return f;
}

std::optional<Json> OtherDevicesCollector::frame() {
  const double now_wall = clock_.time();
  const core::Clock::MonoTime now_mono = clock_.monotonic();
  // Most calls find reporting off, or the next frame not yet due: they build
  // nothing and leave the settings alone.
  {
    const std::shared_ptr<const Filter> quick = policy_.current_filter();
    if (!quick && !was_active_) return std::nullopt;
    if (quick && was_active_ && last_publish_ && seconds_between(*last_publish_, now_mono) < PUBLISH_INTERVAL_SEC)
      return std::nullopt;
  }
  const auto [filter, state] = policy_.current();
  if (!filter) {
    if (!was_active_) return std::nullopt;
    was_active_ = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      clear_locked();
    }
    return wrap(now_wall, state, Json::array(), 0);
  }
  // Spacing on the monotonic clock: a wall clock set back cannot stall frames.
  if (was_active_ && last_publish_ && seconds_between(*last_publish_, now_mono) < PUBLISH_INTERVAL_SEC)
    return std::nullopt;
  was_active_ = true;
  last_publish_ = now_mono;
  const auto cutoff = now_mono - std::chrono::duration_cast<core::Clock::Duration>(
                                     std::chrono::duration<double>(WINDOW_STATS_SEC));
  struct Built {
    Json row;
    std::int64_t last;
    std::string mac;
    std::int64_t sum;
  };
  std::vector<Built> rows;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = seen_.begin(); it != seen_.end();) {
      Seen& dev = *it;
      while (!dev.samples.empty() && dev.samples.front().mono < cutoff) dev.samples.pop_front();
      if (dev.samples.empty()) {
        index_.erase(dev.mac);
        it = seen_.erase(it);
        continue;
      }
      std::int64_t sum = 0, lo = dev.samples.front().rssi, hi = lo;
      for (const auto& s : dev.samples) {
        sum += s.rssi;
        lo = std::min(lo, s.rssi);
        hi = std::max(hi, s.rssi);
      }
      const auto count = static_cast<std::int64_t>(dev.samples.size());
      Json row = Json::object();
      row["mac"] = dev.mac;
      row["addr_type"] = dev.meta.addr_type ? Json(*dev.meta.addr_type) : Json(nullptr);
      row["name"] = dev.meta.name.empty() ? Json(nullptr) : Json(dev.meta.name);
      row["short_name"] = dev.meta.short_name.empty() ? Json(nullptr) : Json(dev.meta.short_name);
      row["data_hex"] = dev.meta.data_hex.empty() ? Json(nullptr) : Json(dev.meta.data_hex);
      row["count"] = count;
      row["rssi_last"] = dev.samples.back().rssi;
      row["rssi_min"] = lo;
      row["rssi_max"] = hi;
      row["rssi_mean"] = core::pytext::round(static_cast<double>(sum) / static_cast<double>(count), 1);
      row["first_ts"] = core::pytext::round(dev.first_wall, 3);
      row["last_ts"] = core::pytext::round(dev.samples.back().wall, 3);
      rows.push_back(Built{std::move(row), dev.samples.back().rssi, dev.mac, sum});
      ++it;
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Built& a, const Built& b) { return a.last > b.last; });
  const std::size_t truncated = rows.size() > MAX_DEVICES_PER_FRAME ? rows.size() - MAX_DEVICES_PER_FRAME : 0;
  rows.resize(std::min(rows.size(), MAX_DEVICES_PER_FRAME));
  reported_.fetch_add(rows.size());
  Json out_rows = Json::array();
  Json sums = Json::object();
  for (auto& b : rows) {
    sums[b.mac] = b.sum;
    out_rows.push_back(std::move(b.row));
  }
  Json f = wrap(now_wall, state, std::move(out_rows), truncated);
  f[std::string(EXACT_SUMS_KEY)] = std::move(sums);
  return f;
}

Json public_frame(const Json& frame) {
  if (!frame.is_object()) return frame;
  Json out = Json::object();
  for (const auto& [k, v] : frame.items())
    if (k.rfind(PRIVATE_PREFIX, 0) != 0) out[k] = v;
  return out;
}

}  // namespace talvenor::bridge::adv_other
