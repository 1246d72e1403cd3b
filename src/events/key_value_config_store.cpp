#include "events/key_value_config_store.h"

#include <memory>

#include "events/models.h"

namespace talvenor::events {

namespace {
std::unique_ptr<Session> open_session(const Engine* engine) {
  return engine ? std::make_unique<Session>(*engine) : std::make_unique<Session>();
}
}  // namespace

std::optional<badge::FleetJson> KeyValueConfigStore::load() {
  const std::unique_ptr<Session> session = open_session(engine_);
  const std::optional<KeyValueStore> row = find_key_value(*session, KEY);
  if (!row || !row->value || !row->value->is_object()) return std::nullopt;
  return *row->value;
}

void KeyValueConfigStore::save(const badge::FleetJson& value) {
  const std::unique_ptr<Session> session = open_session(engine_);
  put_key_value(*session, KEY, value);
  session->commit();
}

}  // namespace talvenor::events
