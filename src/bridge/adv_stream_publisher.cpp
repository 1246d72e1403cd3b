/*
 * Every summary goes through one chain under a single mutex: cached settings, session and grant
 * checks, retiring of idle streams, lookup or creation of the bridge's encoder, encoding,
 * publishing. A step that cannot go on returns true, which asks the caller for JSON. Failures
 * before the encoder is reached retire every stream, while a failed encode retires just that
 * bridge's. Retired ids are remembered for a while so that a new stream does not reuse one a
 * receiver may still associate with old data.
 */
#include "bridge/adv_stream_publisher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>

#include "core/bytes.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::bridge::adv_stream_publisher {

namespace codec = adv_stream_codec;

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger("talvenor_durer.adv_stream_publisher");
  return l;
}

// Low byte first: bytes 0x34, 0x12 give 0x1234. The whole range 0 to 65535 can come out, zero
// included.
std::uint16_t kernel_random_sid() {
  std::array<std::uint8_t, 2> b{};
  core::random_bytes(b);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace

std::string resolve_format(const Json& value) {
  if (!value.is_string()) return std::string(FORMAT_LEGACY);
  std::string t(core::pytext::strip(value.get_ref<const std::string&>()));
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be as plain char. " Both " ends up as "both".
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == FORMAT_LEGACY || t == FORMAT_COMPACT || t == FORMAT_BOTH) return t;
  return std::string(FORMAT_LEGACY);
}

double resolve_keyframe_interval(const Json& value, double dflt) {
  if (value.is_boolean() || !value.is_number()) return dflt;
  const double v = value.get<double>();
  // NaN must go before the clamp, whose comparisons are all false for it and would let it through.
  // 1000 becomes 300 and -5 becomes 0, but the default is returned unclamped.
  if (std::isnan(v)) return dflt;
  return std::clamp(v, KEYFRAME_INTERVAL_MIN_SEC, KEYFRAME_INTERVAL_MAX_SEC);
}

// The clock is kept by reference, so one passed in the options must outlive the publisher. The
// later initialisers read opt_, because options has been moved from by then.
AdvStreamPublisher::AdvStreamPublisher(Options options)
    : opt_(std::move(options)),
      clock_(opt_.clock ? *opt_.clock : core::system_clock()),
      cfg_(std::string(FORMAT_LEGACY), opt_.keyframe_default) {
  if (!opt_.random_sid) opt_.random_sid = kernel_random_sid;
}

double AdvStreamPublisher::now() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

// Call with lock_ held. cfg_at_ starts at minus infinity, so the first call always asks the
// getter; later ones reuse cfg_ for 2 s.
std::pair<std::string, double> AdvStreamPublisher::config_locked() {
  const double t = now();
  if (t - cfg_at_ < SETTINGS_TTL_SEC) return cfg_;
  cfg_at_ = t;  // before asking: a failing getter is not asked again for 2 s either
  std::optional<Json> settings;
  if (opt_.settings_getter) {
    try {
      settings = opt_.settings_getter();
    } catch (...) {
      // The getter's failure counts as "no settings", without a log line.
      settings.reset();
    }
  }
  if (settings && settings->is_object()) {
    // A missing key reads as null, which both resolvers turn into their default.
    auto get = [&](std::string_view k) {
      const auto it = settings->find(k);
      return it == settings->end() ? Json(nullptr) : *it;
    };
    cfg_ = {resolve_format(get(SETTING_FORMAT)),
            resolve_keyframe_interval(get(opt_.keyframe_setting), opt_.keyframe_default)};
  } else {
    cfg_ = {std::string(FORMAT_LEGACY), opt_.keyframe_default};
  }
  return cfg_;
}

// Without a key, every stream is retired. The ids go to the back of the list, so the trim below
// drops the oldest and keeps the latest 32.
void AdvStreamPublisher::retire(const std::optional<std::string>& key) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (!key || it->first == *key) {
      retired_sids_.push_back(it->second.encoder->sid());
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  if (retired_sids_.size() > RETIRED_SIDS_KEPT)
    retired_sids_.erase(retired_sids_.begin(), retired_sids_.end() - RETIRED_SIDS_KEPT);
}

// Always true, so a check can return its result directly. Streaming resumes later with new
// encoders and new ids.
bool AdvStreamPublisher::fall_back(const std::string& reason) {
  retire(std::nullopt);
  active_format_ = std::string(FORMAT_LEGACY);
  fallback_reason_ = reason;
  return true;
}

// Random draws come first; after 64 taken ones the lowest free id is used, so a repeating source
// cannot hang the call.
std::uint16_t AdvStreamPublisher::new_sid() {
  std::set<std::uint16_t> taken(retired_sids_.begin(), retired_sids_.end());
  for (const auto& [k, slot] : slots_) taken.insert(slot.encoder->sid());
  for (int i = 0; i < 64; ++i) {
    const std::uint16_t id = opt_.random_sid();
    if (!taken.count(id)) return id;
  }
  // The counter is 32 bits wide because a 16-bit one would wrap at 0xFFFF and never end the loop.
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id)
    if (!taken.count(static_cast<std::uint16_t>(id))) return static_cast<std::uint16_t>(id);
  throw std::runtime_error("no free stream id");
}

// The limit goes by key, not by text: two bridges failing to encode within 300 s share the key
// "encode" and give one line.
void AdvStreamPublisher::log_once(const std::string& key, const std::string& message) {
  const double t = now();
  const auto it = logged_at_.find(key);
  if (it != logged_at_.end() && t - it->second < LOG_EVERY_SEC) return;
  logged_at_[key] = t;
  log().warning("%s", message);
}

bool AdvStreamPublisher::handle(const Json& summary, StreamMqttClient* mqtt) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    return handle_locked(summary, mqtt);
  } catch (...) {
    log().log_exception(core::logging::ERROR, "%s: unexpected failure; publishing JSON", opt_.name);
    return true;
  }
}

bool AdvStreamPublisher::handle_locked(const Json& summary, StreamMqttClient* mqtt) {
  const auto [format, interval] = config_locked();
  requested_format_ = format;
  if (format == FORMAT_LEGACY) {
    retire(std::nullopt);
    active_format_ = std::string(FORMAT_LEGACY);
    fallback_reason_.reset();
    return true;
  }
  if (!mqtt || !mqtt->has_stream_operations()) return fall_back("mqtt client cannot publish frames");
  const bool others = opt_.stream == StreamKind::kOtherDevices;
  const std::optional<bool> granted = others ? mqtt->adv_other_stream_granted() : mqtt->adv_stream_granted();
  // Only a definite refusal is logged. An empty grant means the session cannot tell, which falls
  // back without a warning.
  if (granted && !*granted) {
    log_once("not_granted",
             opt_.name + ": QDM asks for the " + format +
                 " format but this MQTT session's token does not grant the stream topic (it connected before the "
                 "backend granted it, or the backend is older than the setting); publishing JSON until it reconnects "
                 "with a token that does, which it does by itself once it holds one");
    return fall_back("topic not granted to this session");
  }
  if (!granted) return fall_back("mqtt not connected");
  const std::optional<std::string> topic = others ? mqtt->get_adv_other_stream_topic() : mqtt->get_adv_stream_topic();
  if (!topic || topic->empty()) return fall_back("no stream topic");

  const double t = now();
  // Keys are collected first because retire() erases from slots_, which would invalidate this
  // loop's iterator. The current bridge is not exempt: last used at 10 and seen again at 131, it
  // gets a new stream.
  std::vector<std::string> idle;
  for (const auto& [k, slot] : slots_)
    if (t - slot.used_at > ENCODER_IDLE_SEC) idle.push_back(k);
  for (const auto& k : idle) retire(k);

  // Summaries with a missing or null id share one stream under "None".
  std::string key = "None";
  if (const auto b = summary.find("bridge_device_id"); b != summary.end() && !b->is_null())
    key = b->is_string() ? b->get<std::string>() : core::pytext::str(core::pytext::PyValue(*b));
  auto slot_it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.first == key; });
  if (slot_it == slots_.end()) {
    const std::uint16_t sid = new_sid();
    auto enc = std::make_unique<codec::AdvStreamEncoder>(codec::Value(interval), sid, opt_.exact_window);
    slots_.emplace_back(key, Slot{std::move(enc), t});
    slot_it = std::prev(slots_.end());
  }
  Slot& slot = slot_it->second;
  slot.used_at = t;
  // Set on each summary so that a changed setting also reaches encoders that already exist.
  slot.encoder->keyframe_interval = codec::Value(interval);

  std::optional<std::string> frame;
  try {
    frame = slot.encoder->encode(summary);
  } catch (const std::exception& e) {
    encode_failures_ += 1;
    // This erases the element `slot` refers to, so `slot` must not be used after it. Other bridges
    // keep their streams, which is why this path does not go through fall_back().
    retire(key);
    const bool unsupported = dynamic_cast<const codec::AdvStreamUnsupported*>(&e) != nullptr;
    const bool codec_error = dynamic_cast<const codec::AdvStreamError*>(&e) != nullptr;
    log_once("encode", opt_.name + ": could not encode a summary of bridge " + key + " (" +
                           (unsupported ? "AdvStreamUnsupported" : codec_error ? "AdvStreamError" : "TypeError") +
                           ": " + e.what() + "); publishing JSON");
    active_format_ = format;
    fallback_reason_ = "encode failed";
    return true;
  }
  active_format_ = format;
  fallback_reason_.reset();
  // No frame means nothing new to send: under "compact" the result is then false, and neither a
  // frame nor JSON goes out.
  if (!frame) {
    summaries_silent_ += 1;
  } else if (mqtt->publish_bytes(*topic, *frame, 1)) {
    frames_published_ += 1;
    bytes_published_ += frame->size();
  } else {
    // The encoder has moved past a frame that receivers will not get, so the next one must not
    // build on it. The stream and its id stay.
    slot.encoder->force_keyframe();
    fallback_reason_ = "frame not accepted by the mqtt session";
    return true;
  }
  return format == FORMAT_BOTH;
}

// Nothing is published here; the request takes effect when each bridge's next summary is encoded.
void AdvStreamPublisher::force_keyframe() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [k, slot] : slots_) slot.encoder->force_keyframe();
}

// Reports the cached interval without asking the getter. The totals outlive retired streams, while
// the per-stream figures disappear with their encoder.
Json AdvStreamPublisher::snapshot() {
  std::lock_guard<std::mutex> guard(lock_);
  Json s = Json::object();
  s["requested_format"] = requested_format_;
  s["active_format"] = active_format_;
  s["fallback_reason"] = fallback_reason_ ? Json(*fallback_reason_) : Json(nullptr);
  s["keyframe_interval_sec"] = cfg_.second;
  s["frames_published"] = frames_published_;
  s["bytes_published"] = bytes_published_;
  s["summaries_with_nothing_new"] = summaries_silent_;
  s["encode_failures"] = encode_failures_;
  Json streams = Json::object();
  for (const auto& [k, slot] : slots_) {
    Json r = Json::object();
    r["sid"] = slot.encoder->sid();
    r["seq"] = slot.encoder->seq();
    r["keyframes"] = slot.encoder->frames_key();
    r["deltas"] = slot.encoder->frames_delta();
    r["bytes"] = slot.encoder->bytes_out();
    streams[k] = std::move(r);
  }
  s["streams"] = std::move(streams);
  return s;
}

}  // namespace talvenor::bridge::adv_stream_publisher
