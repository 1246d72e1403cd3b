// talvenor_usb_hubs: lists the USB hubs and their descriptors, once. No
// arguments; the sysfs root is $SYSFS_PATH when set (the libsysfs
// convention), else /sys.
#include <cstdlib>
#include <iostream>

#include "monitors/usb_hub_inventory.h"
#include "platform/device_tree.h"
#include "platform/usb_hub.h"

int main() {
  const char* root = std::getenv("SYSFS_PATH");
  talvenor::platform::SysfsDeviceTree tree(root && *root ? root : "/sys");
  return talvenor::monitors::usb_hub_inventory::run(std::cout, std::cerr, tree,
                                                     talvenor::platform::usb_hub::system_usb_hub());
}
