#include "platform/pnp_devices_fake.h"

namespace talvenor::platform::pnp {

FakePnpDevices::Key& FakePnpDevices::key_locked(const std::string& name) {
  for (auto& k : keys_) {
    if (same_id(k.name, name)) return k;
  }
  keys_.push_back({name, {}, std::nullopt});
  return keys_.back();
}

void FakePnpDevices::set_query_output(QueryOutput out) {
  std::lock_guard lock(mu_);
  query_ = std::move(out);
}

void FakePnpDevices::add_instance(const std::string& vid_pid_key, const std::string& instance_key,
                                  std::optional<std::string> cls, std::optional<std::string> device_desc) {
  std::lock_guard lock(mu_);
  key_locked(vid_pid_key).instances.push_back({instance_key, std::move(cls), std::move(device_desc), std::nullopt});
}

void FakePnpDevices::fail_usb_key(std::uint32_t code) {
  std::lock_guard lock(mu_);
  usb_failure_ = code;
}

void FakePnpDevices::fail_vid_pid_key(const std::string& vid_pid_key, std::uint32_t code) {
  std::lock_guard lock(mu_);
  key_locked(vid_pid_key).failure = code;
}

void FakePnpDevices::fail_instance(const std::string& vid_pid_key, const std::string& instance_key,
                                   std::uint32_t code) {
  std::lock_guard lock(mu_);
  auto& key = key_locked(vid_pid_key);
  for (auto& i : key.instances) {
    if (same_id(i.name, instance_key)) {
      i.failure = code;
      return;
    }
  }
  key.instances.push_back({instance_key, std::nullopt, std::nullopt, code});
}

void FakePnpDevices::add_device(const PnpRecord& record, bool composite) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  std::string_view id = record.instance_id;
  if (id.size() > 4 && same_id(id.substr(0, 4), "USB\\")) {
    id.remove_prefix(4);
    const auto slash = id.find('\\');
    if (slash != std::string_view::npos) {
      add_instance(std::string(id.substr(0, slash)), std::string(id.substr(slash + 1)),
                   composite ? "USB" : record.pnp_class,
                   composite ? "USB Composite Device" : record.description);
    }
  }
}

QueryOutput FakePnpDevices::usb_class_query() {
  std::lock_guard lock(mu_);
  if (query_) return *query_;
  return {0, convert_to_json(records_)};
}

std::vector<std::string> FakePnpDevices::usb_keys() {
  std::lock_guard lock(mu_);
  if (usb_failure_) throw PnpError(*usb_failure_, win_error_text(*usb_failure_));
  std::vector<std::string> out;
  for (const auto& k : keys_) out.push_back(k.name);
  return out;
}

std::vector<std::string> FakePnpDevices::instance_keys(const std::string& vid_pid_key) {
  std::lock_guard lock(mu_);
  for (const auto& k : keys_) {
    if (!same_id(k.name, vid_pid_key)) continue;
    if (k.failure) throw PnpError(*k.failure, win_error_text(*k.failure));
    std::vector<std::string> out;
    for (const auto& i : k.instances) out.push_back(i.name);
    return out;
  }
  throw PnpError(ERROR_FILE_NOT_FOUND, win_error_text(ERROR_FILE_NOT_FOUND));
}

std::optional<std::string> FakePnpDevices::value(const std::string& vid_pid_key, const std::string& instance_key,
                                                 const std::string& value_name) {
  std::lock_guard lock(mu_);
  for (const auto& k : keys_) {
    if (!same_id(k.name, vid_pid_key)) continue;
    for (const auto& i : k.instances) {
      if (!same_id(i.name, instance_key)) continue;
      if (i.failure) throw PnpError(*i.failure, win_error_text(*i.failure));
      if (same_id(value_name, "Class")) return i.cls;
      if (same_id(value_name, "DeviceDesc")) return i.desc;
      return std::nullopt;
    }
  }
  throw PnpError(ERROR_FILE_NOT_FOUND, win_error_text(ERROR_FILE_NOT_FOUND));
}

}  // namespace talvenor::platform::pnp
