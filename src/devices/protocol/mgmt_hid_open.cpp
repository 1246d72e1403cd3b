// Building management clients on a device: the virtual bridge's transports and the
// interfaces the FIDO HID transport lists. Apart from the protocol code, so that fuzz
// builds take that alone.
#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "core/pytext.h"
#include "devices/protocol/device_channel.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_badge.h"
#include "devices/protocol/mgmt_hid_driver.h"
#include "devices/protocol/mgmt_hid_virtual.h"

namespace talvenor::devices {

// Opens one channel for the node and takes both the writer and the frame tap from it, so a client
// built on the pair shares a single connection for both directions.
ConnectionPair channel_pair(platform::hid::HidBackend& backend, const fido_hid::HidDescriptor& descriptor) {
  std::shared_ptr<DeviceChannel> channel = DeviceChannel::open(backend, descriptor);
  ConnectionPair pair;
  pair.write = channel->open_writer();
  pair.read = channel->open_frame_tap();
  // Weak: a closed client lets go of the node although its state lives on.
  pair.session_lease = [weak = std::weak_ptr<DeviceChannel>(channel)](int sid) -> std::shared_ptr<void> {
    // Once the channel is gone the lock fails and the caller gets a null lease instead of an
    // exception.
    const auto channel = weak.lock();
    return channel ? channel->lease_session(sid) : nullptr;
  };
  return pair;
}

namespace {
// A lease the caller put in the options wins; the pair's own is moved in only where none was
// given, and otherwise stays in the pair.
MgmtHidClientOptions with_lease(MgmtHidClientOptions options, ConnectionPair& pair) {
  if (!options.session_lease) options.session_lease = std::move(pair.session_lease);
  return options;
}
}  // namespace

MgmtHidClient::MgmtHidClient(platform::hid::HidBackend& backend,
                             const fido_hid::CtapHidDevice& device, MgmtHidClientOptions options)
    : MgmtHidClient(channel_pair(backend, device.descriptor()),
                    static_cast<std::int64_t>(device.descriptor().report_size_out), std::move(options)) {}

// The arguments may be evaluated in any order. That does no harm here, since each takes a
// different member of pair: with_lease touches session_lease alone.
MgmtHidClient::MgmtHidClient(ConnectionPair pair, std::int64_t out_report_size,
                             MgmtHidClientOptions options)
    : MgmtHidClient(std::move(pair.write), std::move(pair.read), out_report_size,
                    "mgmt-hid-reader", with_lease(std::move(options), pair)) {}

std::unique_ptr<MgmtHidClient> MgmtHidClient::open(platform::hid::HidBackend& backend,
                                                   MgmtHidClientOptions options) {
  fido_hid::DeviceListing listing = fido_hid::list_devices(backend, true);
  std::unique_ptr<fido_hid::CtapHidDevice> first = listing.next();
  if (!first) throw MgmtHidError("no Talvenor debug HID device found");
  // This second step of the listing only tells whether there is another device. What it returns is
  // dropped at once and the client is built on the first.
  if (listing.next()) {
    detail::mgmt_log(MGMT_HID_LOGGER_NAME, detail::LOG_WARNING,
                     "multiple debug HID devices found; using first");
  }
  auto client = std::make_unique<MgmtHidClient>(backend, *first, options);
  // A failed drain costs the log entry and nothing else: the client is returned all the same, and
  // stale frames may then still be queued.
  try {
    client->barrier_drain();
  } catch (...) {
    detail::mgmt_log(MGMT_HID_LOGGER_NAME, detail::LOG_ERROR,
                     "startup barrier drain failed (continuing anyway)", true);
  }
  return client;
}

std::unique_ptr<MgmtHidClient> MgmtHidClient::open_virtual(std::shared_ptr<VirtualBridge> bridge,
                                                           MgmtHidClientOptions options) {
  // Refused before the queue or a transport is built, so a null bridge leaves nothing behind. Both
  // transports below get the same queue object.
  if (!bridge) throw std::invalid_argument("open_virtual needs a bridge");
  auto queue = std::make_shared<VirtualReplyQueue>();
  auto write = std::make_unique<VirtualTransport>(bridge, queue, "write");
  auto read = std::make_unique<VirtualTransport>(bridge, queue, "read");
  return std::make_unique<MgmtHidClient>(std::move(write), std::move(read),
                                         static_cast<std::int64_t>(OUT_REPORT_SIZE),
                                         "mgmt-hid-virtual-reader", options);
}

std::unique_ptr<MgmtHidClient> VirtualBridge::open_client(std::shared_ptr<VirtualBridge> bridge) {
  return MgmtHidClient::open_virtual(std::move(bridge));
}

std::unique_ptr<MgmtHidClient> VirtualBridge::open_client(std::shared_ptr<VirtualBridge> bridge,
                                                          MgmtHidClientOptions options) {
  return MgmtHidClient::open_virtual(std::move(bridge), options);
}

namespace {
std::string lower(std::string_view text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
}  // namespace

std::unique_ptr<BadgeClient> BadgeClient::open(platform::hid::HidBackend& backend,
                                               std::optional<std::string> product_filter,
                                               MgmtHidClientOptions options) {
  namespace pytext = core::pytext;
  fido_hid::DeviceListing listing = fido_hid::list_devices(backend, false, true);
  // The whole listing is collected first: the filter looks at each name, and its error message
  // lists them all.
  std::vector<std::unique_ptr<fido_hid::CtapHidDevice>> devices;
  while (auto d = listing.next()) devices.push_back(std::move(d));
  if (devices.empty()) {
    throw MgmtHidError(
        "no Talvenor badge debug HID device found (usage_page=0xF1DC, usage=0x02). If the "
        "device is a badge with older firmware that does not advertise the badge usage, flash "
        "a build with MGMT_HID_V2_ENABLED and the current descriptor.");
  }
  // An empty filter counts as no filter.
  if (product_filter && !product_filter->empty()) {
    const std::string want = lower(*product_filter);
    std::vector<std::unique_ptr<fido_hid::CtapHidDevice>> kept;
    std::vector<pytext::PyValue> names;
    for (auto& d : devices) {
      // The reference stays good after d is moved below, because the device itself lives on the
      // heap and only its pointer changes hands.
      const auto& name = d->descriptor().product_name;
      names.push_back(name ? pytext::PyValue(*name) : pytext::PyValue(nullptr));
      // The match is a substring without regard to case: "badge" keeps a product named "My Badge
      // 2". A device without a name cannot match, though it appears in the error's list.
      if (name && lower(*name).find(want) != std::string::npos) kept.push_back(std::move(d));
    }
    if (kept.empty()) {
      throw MgmtHidError("no badge matches product_filter=" + pytext::repr_str(*product_filter) +
                         "; available: " + pytext::repr(pytext::PyValue::list(std::move(names))));
    }
    devices = std::move(kept);
  }
  if (devices.size() > 1) {
    const std::string& path = devices.front()->descriptor().path;
    // Only the last 50 bytes of a longer path are logged; an 80-byte path is shown from offset 30.
    const std::string tail = path.size() > 50 ? path.substr(path.size() - 50) : path;
    detail::mgmt_log(mgmt_hid_badge::LOGGER_NAME, detail::LOG_WARNING,
                     pytext::format("multiple badges enumerated; using first (path tail: %s)", tail));
  }
  auto client = std::make_shared<MgmtHidClient>(backend, *devices.front(), options);
  // The listed devices go before the drain, but not before the client is built, whose constructor
  // reads the descriptor of the front one.
  devices.clear();
  try {
    client->barrier_drain();
  } catch (...) {
    detail::mgmt_log(mgmt_hid_badge::LOGGER_NAME, detail::LOG_ERROR,
                     "badge barrier drain failed; continuing", true);
  }
  return std::make_unique<BadgeClient>(std::move(client));
}

std::unique_ptr<MgmtHidDriver> MgmtHidDriver::open(platform::hid::HidBackend& backend,
                                                   MgmtHidClientOptions options) {
  // The driver shares ownership of the client, hence the change from unique to shared pointer. An
  // error from MgmtHidClient::open passes through unchanged.
  return std::make_unique<MgmtHidDriver>(std::shared_ptr<MgmtHidClient>(MgmtHidClient::open(backend, options)));
}

}  // namespace talvenor::devices
