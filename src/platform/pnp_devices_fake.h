// Test double of the Plug and Play view: the query's answer and the Enum
// keys set by the test, and failures injected per key.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pnp_devices.h"

namespace talvenor::platform::pnp {

class FakePnpDevices final : public PnpDevices {
 public:
  void set_query_output(QueryOutput out);
  // Adds an instance key with its values (none: the value does not exist).
  void add_instance(const std::string& vid_pid_key, const std::string& instance_key,
                    std::optional<std::string> cls, std::optional<std::string> device_desc);
  // The USB key, a VID/PID key or one instance's values fail with `code`.
  void fail_usb_key(std::uint32_t code);
  void fail_vid_pid_key(const std::string& vid_pid_key, std::uint32_t code);
  void fail_instance(const std::string& vid_pid_key, const std::string& instance_key, std::uint32_t code);
  // Adds one device's records for the query and its Enum key in one go.
  void add_device(const PnpRecord& record, bool composite);

  QueryOutput usb_class_query() override;
  std::vector<std::string> usb_keys() override;
  std::vector<std::string> instance_keys(const std::string& vid_pid_key) override;
  std::optional<std::string> value(const std::string& vid_pid_key, const std::string& instance_key,
                                   const std::string& value_name) override;

 private:
  struct Instance {
    std::string name;
    std::optional<std::string> cls, desc;
    std::optional<std::uint32_t> failure;
  };
  struct Key {
    std::string name;
    std::vector<Instance> instances;
    std::optional<std::uint32_t> failure;
  };
  Key& key_locked(const std::string& name);

  mutable std::mutex mu_;  // guards everything below
  std::optional<QueryOutput> query_;
  std::vector<PnpRecord> records_;
  std::vector<Key> keys_;
  std::optional<std::uint32_t> usb_failure_;
};

}  // namespace talvenor::platform::pnp
