// The process's platform layers: one HID backend, one USB device tree, one
// source of USB device events and one serial-port scan, which every module
// given none of its own reads (hidraw, sysfs, udev and the sysfs tty scan by
// default).
//
// A test executable may replace them (the simulated machine) before the
// supervisor starts and before any module has read one; after that the
// replacement is refused, so every module sees one machine for the life of
// the process. The shipped executables never replace them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/device_tree.h"
#include "platform/hid.h"
#include "platform/serial_ports.h"
#include "platform/usb_device_events.h"

namespace talvenor::platform {

// Opens a source of USB device events as open_usb_device_events does.
using UsbDeviceEventsOpener =
    std::function<std::unique_ptr<UsbDeviceEventSource>(std::string id_filter, std::optional<std::string> devtype)>;

// The layers to put in place; a member left empty keeps the default.
struct ProcessLayers {
  std::shared_ptr<hid::HidBackend> hid;
  std::shared_ptr<DeviceTree> device_tree;
  UsbDeviceEventsOpener usb_device_events;
  std::shared_ptr<SerialPorts> serial_ports;
};

// Puts `layers` in place. False, with nothing replaced, once the layers are
// sealed: the supervisor has started or a module has read one of them.
bool replace_process_layers(ProcessLayers layers);

// Refuses every later replacement (the supervisor calls it as it starts).
void seal_process_layers() noexcept;
bool process_layers_sealed() noexcept;

}  // namespace talvenor::platform
