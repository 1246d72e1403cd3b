// MQTT event ingestion: stored events offered to the broker as batch
// messages (each acknowledged), and single events published live.
#include <exception>

#include "events/canonical_event.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

// True only when the effective settings hold a truthy mqtt.event_ingestion, as in {"mqtt":
// {"event_ingestion": true}}. A missing getter, a block of the wrong type or an exception all give
// false.
bool EventProcessor::_should_use_mqtt_ingestion() {
  try {
    std::optional<Json> ms =
        deps_.get_effective_machine_settings ? deps_.get_effective_machine_settings() : std::nullopt;
    Json settings = ms && pd::truthy(*ms) ? *ms : Json::object();
    if (!settings.is_object()) return false;
    Json mqtt_block = pd::get(settings, "mqtt");
    if (!pd::truthy(mqtt_block)) mqtt_block = Json::object();
    if (!mqtt_block.is_object()) return false;
    return pd::truthy(pd::member(mqtt_block, "event_ingestion"));
  } catch (...) {
    return false;
  }
}

// Measures every event first, then either returns them all as one chunk or fills chunks in order
// up to MQTT_BATCH_MAX_BYTES. Events that cannot be measured are left out of the chunks and
// counted in skipped, which may be null.
std::vector<std::vector<Json>> EventProcessor::_split_batch_for_mqtt(const std::vector<Json>& events_data,
                                                                     std::size_t* skipped) const {
  std::vector<std::vector<Json>> chunks;
  if (skipped) *skipped = 0;
  if (events_data.empty()) return chunks;

  // Sizes of each event's compact JSON; the whole array's size follows from
  // them (two brackets and a comma between neighbours).
  std::vector<std::optional<std::size_t>> sizes;
  sizes.reserve(events_data.size());
  bool all_measured = true;
  std::size_t total = 2;
  for (const Json& e : events_data) {
    try {
      sizes.emplace_back(deps_.measure_json ? deps_.measure_json(e) : compact_json_size(e));
      total += *sizes.back();
    } catch (...) {
      // The empty entry keeps sizes[i] in step with events_data[i] for the packing loop.
      sizes.emplace_back(std::nullopt);
      all_measured = false;
    }
  }
  // The list is not empty here, so the subtraction cannot wrap. Events of 10, 20 and 30 bytes give
  // 2 + 60 + 2 = 64.
  total += events_data.size() - 1;
  if (all_measured && total <= MQTT_BATCH_MAX_BYTES) {
    chunks.push_back(events_data);
    return chunks;
  }

  std::vector<Json> current;
  std::size_t running = 2;
  for (std::size_t i = 0; i < events_data.size(); ++i) {
    if (!sizes[i]) {
      if (skipped) ++*skipped;
      continue;
    }
    // Adds a comma for every event, the first included, so the running size is one byte above the
    // real one: events of 10 and 20 bytes count as 34 where the array takes 33.
    const std::size_t size = *sizes[i] + 1;
    // The check for an empty chunk lets an event that is over the limit by itself go out alone,
    // and keeps empty chunks from being made.
    if (!current.empty() && running + size > MQTT_BATCH_MAX_BYTES) {
      chunks.push_back(std::move(current));
      // A moved-from vector has no promised contents, so it is cleared before it is filled again.
      current.clear();
      running = 2;
    }
    current.push_back(events_data[i]);
    running += size;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

// True means every chunk was acknowledged and no event was left out; an empty list is true at
// once. On false, chunks before the failing one may already have been delivered.
bool EventProcessor::_publish_batch_mqtt(const std::vector<Json>& events_data) {
  if (events_data.empty()) return true;
  try {
    const EventMqttClientPtr client = mqtt();
    if (!client || !client->connected()) return false;
    std::size_t skipped = 0;
    const std::vector<std::vector<Json>> chunks = _split_batch_for_mqtt(events_data, &skipped);
    const std::size_t total = chunks.size();
    const Json machine_id = pd::get(machine_info_, "machine_id");
    for (std::size_t i = 0; i < total; ++i) {
      Json batch = Json::object();
      batch["batch_id"] = uuid();
      batch["events"] = Json(chunks[i]);
      batch["machine_id"] = machine_id;
      batch["chunk_index"] = i + 1;
      batch["chunk_total"] = total;
      batch["published_at"] = now_seconds();
      if (!client->publish_batch(batch, deps_.puback_timeout_sec)) {
        pd::log().warning("MQTT batch publish failed (chunk %d/%d batch_id=%s); will fall back to REST for remaining events",
                          i + 1, total, batch["batch_id"]);
        return false;
      }
    }
    // There are no chunks when every event was left out, and then only the warning below is
    // logged.
    if (total > 0)
      pd::log().info("MQTT batch publish complete: %d events in %d chunk(s)", events_data.size(), total);
    if (skipped > 0) {
      // Never report a chunk delivered when part of it went nowhere: the
      // caller then sends the whole chunk by HTTPS.
      pd::log().warning("MQTT batch left out %d event(s) that could not be serialised; falling back to REST", skipped);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    pd::log().error("_publish_batch_mqtt error: %s", std::string(e.what()));
    return false;
  }
}

// Requires the client to be enabled but, unlike the batch path, does not check the connection
// here. A null, empty or non-object event is refused. The message takes the event's own timestamp
// if it has one, otherwise the current time.
bool EventProcessor::_mqtt_publish_event(const std::string& event_type, const Json& event) {
  try {
    const EventMqttClientPtr client = mqtt();
    if (!client || !client->enabled() || !pd::truthy(event)) return false;
    if (!event.is_object()) return false;
    Json message = Json::object();
    message["event_type"] = event_type;
    message["event"] = event;
    const Json* ts = pd::member(event, "timestamp");
    message["timestamp"] = ts ? *ts : Json(now_seconds());
    return client->publish_event(message);
  } catch (...) {
    // Live publication is best effort; the caller hears it was not taken.
  }
  return false;
}

}  // namespace talvenor::events
