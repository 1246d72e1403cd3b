#include "platform/process_layers.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace talvenor::platform {

namespace {

// Never destroyed: modules keep references to the layers until the process ends.
struct Layers {
  std::mutex mu;  // guards the members below
  bool sealed = false;
  std::shared_ptr<hid::HidBackend> hid;
  std::shared_ptr<DeviceTree> device_tree;
  UsbDeviceEventsOpener usb_device_events;
  std::shared_ptr<SerialPorts> serial_ports;
};

Layers& layers() {
  static Layers* l = new Layers;
  return *l;
}

// A read seals the layers, so the instance handed out stays the only one.
template <typename T>
T& read_sealed(std::shared_ptr<T> Layers::*member, const std::function<std::shared_ptr<T>()>& make_default) {
  Layers& l = layers();
  std::lock_guard lock(l.mu);
  l.sealed = true;
  std::shared_ptr<T>& slot = l.*member;
  if (!slot) slot = make_default();
  return *slot;
}

class BackendHandle final : public hid::HidBackend {
 public:
  std::vector<hid::HidDeviceInfo> enumerate() override { return hid::process_backend().enumerate(); }
  std::unique_ptr<hid::ReportConnection> open(const std::string& path, std::size_t report_size_in,
                                              bool uses_report_ids) override {
    return hid::process_backend().open(path, report_size_in, uses_report_ids);
  }
  const void* identity() const noexcept override { return hid::process_backend().identity(); }
};

class TreeHandle final : public DeviceTree {
 public:
  std::vector<DeviceNode> nodes() override { return process_device_tree().nodes(); }
  int reenumerate(std::string_view instance_id) override { return process_device_tree().reenumerate(instance_id); }
  RestartOutcome restart(std::string_view instance_id) override { return process_device_tree().restart(instance_id); }
  std::optional<std::string> path_to_instance_id(std::string_view hid_path) override {
    return process_device_tree().path_to_instance_id(hid_path);
  }
  bool listable() override { return process_device_tree().listable(); }
};

}  // namespace

bool replace_process_layers(ProcessLayers replacement) {
  Layers& l = layers();
  std::lock_guard lock(l.mu);
  if (l.sealed) return false;
  if (replacement.hid) l.hid = std::move(replacement.hid);
  if (replacement.device_tree) l.device_tree = std::move(replacement.device_tree);
  if (replacement.usb_device_events) l.usb_device_events = std::move(replacement.usb_device_events);
  if (replacement.serial_ports) l.serial_ports = std::move(replacement.serial_ports);
  return true;
}

void seal_process_layers() noexcept {
  Layers& l = layers();
  std::lock_guard lock(l.mu);
  l.sealed = true;
}

bool process_layers_sealed() noexcept {
  Layers& l = layers();
  std::lock_guard lock(l.mu);
  return l.sealed;
}

DeviceTree& process_device_tree() {
  return read_sealed<DeviceTree>(&Layers::device_tree, [] { return std::make_shared<SysfsDeviceTree>(); });
}

std::unique_ptr<DeviceTree> process_device_tree_handle() { return std::make_unique<TreeHandle>(); }

std::unique_ptr<UsbDeviceEventSource> process_usb_device_events(std::string id_filter,
                                                                std::optional<std::string> devtype) {
  UsbDeviceEventsOpener opener;
  {
    Layers& l = layers();
    std::lock_guard lock(l.mu);
    l.sealed = true;
    opener = l.usb_device_events;
  }
  // Outside the lock: opening a udev monitor may take a while.
  if (opener) return opener(std::move(id_filter), std::move(devtype));
  return open_usb_device_events(std::move(id_filter), std::move(devtype));
}

std::shared_ptr<SerialPorts> process_serial_ports() {
  Layers& l = layers();
  std::lock_guard lock(l.mu);
  l.sealed = true;
  if (!l.serial_ports) l.serial_ports = sysfs_serial_ports();
  return l.serial_ports;
}

namespace hid {

HidBackend& process_backend() {
  return read_sealed<HidBackend>(&Layers::hid, [] { return std::make_shared<LinuxHidBackend>(); });
}

std::unique_ptr<HidBackend> process_backend_handle() { return std::make_unique<BackendHandle>(); }

}  // namespace hid

}  // namespace talvenor::platform
