// The fleet updater's configuration row in the local database: one JSON
// object under `KEY` in table key_value_store, read and written in units of
// work of their own.
//
//   svc->attach_config_store(std::make_shared<events::KeyValueConfigStore>());
//
// Database failures reach the caller; nothing is retried.
#pragma once

#include <optional>
#include <string_view>

#include "badge/firmware/badge_fleet_service.h"
#include "events/session.h"

namespace talvenor::events {

class KeyValueConfigStore final : public badge::FleetConfigStore {
 public:
  static constexpr std::string_view KEY = "fleet_sweep_config";

  // `engine` null: the process-wide engine. It must outlive the store.
  explicit KeyValueConfigStore(const Engine* engine = nullptr) : engine_(engine) {}

  // A copy of the stored object; none without a row, or for an empty value
  // or one that is no JSON object.
  std::optional<badge::FleetJson> load() override;
  // Inserts the row or replaces its value whole, then commits.
  void save(const badge::FleetJson& value) override;

 private:
  const Engine* engine_;
};

}  // namespace talvenor::events
