// The default device finder (the diagnostics CTAP HID transport, matched by
// USB serial or the 0xC9 device id) and the direct push-session factory.
#include <chrono>

#include "badge/firmware/badge_fw_push_service.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/commands.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "devices/protocol/factory_commands.h"
#include "devices/upkeep/fw_push_session.h"

namespace talvenor::badge::badge_fw_push_service {

namespace {
// Finds a badge among the CTAP HID devices of a HID backend and wraps it so that firmware can be
// pushed to it directly. The finder goes through the device list again and again until its
// time-out; it takes a matching USB serial at once and otherwise compares the device id from the
// reply to a 0xC9 request. A match leaves as an open CtapBadgeDevice that also carries the
// backend, while other devices are closed as the pass goes on. The push factory casts back to that
// type and builds a FwPushSession from the device and its backend.
core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

// Swallows exceptions, so that a failing close does not cut short the pass over the remaining
// devices.
void close_quietly(devices::fido_hid_diag::CtapHidDevice& device) {
  try {
    device.close();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "device close failed");
  }
}

// Rethrows the exception being handled to read its text. It must be called from inside a catch
// block, since a bare throw with no active exception ends the program.
std::string error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The device's FwPushSession behind the service's push-session interface.
class DirectPushSession final : public PushSession {
 public:
  explicit DirectPushSession(std::unique_ptr<devices::FwPushSession> session) : session_(std::move(session)) {}
  std::optional<PushResult> push(const std::string& init_pkt, const std::string& fw_bin,
                                 const std::optional<std::string>& version) override {
    // Of the final status, just the name of the state is passed on.
    const devices::FwPushStatus st = session_->push(init_pkt, fw_bin, {.version = version});
    return PushResult{devices::commands::name(st.state)};
  }
  void abort() override { session_->abort(); }
  void apply(int apply_mode) override { session_->apply(apply_mode); }

 private:
  std::unique_ptr<devices::FwPushSession> session_;
};
}  // namespace

void CtapBadgeDevice::close() {
  if (device_) device_->close();
}

// Exceptions from the exchange go to the caller; the finder takes them as a reason to skip the
// device.
std::optional<core::cbor::Value> query_vendor_info(devices::CtapDevice& device) {
  devices::Ctap2 ctap(device, devices::Ctap2Mode::checked);
  return ctap.send_cbor(devices::commands::value(devices::commands::CTAP_GET_TALVENOR_INFO), core::cbor::Value(0));
}

BadgeDevicePtr _default_device_finder(const std::string& badge_serial, double timeout_sec,
                                      const DefaultFinderOptions& options) {
  // A null option falls back to the shared system object, which lets a test put in its own bus,
  // clock and sleeper.
  platform::hid::HidBackend& backend = options.backend ? *options.backend : devices::factory_commands::hid_backend();
  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  core::Sleeper& sleeper = options.sleeper ? *options.sleeper : core::system_sleeper();
  const std::string target = core::pytext::lower(badge_serial);
  const auto start = clock.monotonic();
  // With a time-out of zero, below zero or NaN the deadline equals the start, so the loop makes no
  // pass and the result is null.
  const auto deadline =
      timeout_sec > 0 ? start + std::chrono::duration_cast<core::Clock::Duration>(
                                    std::chrono::duration<double>(std::min(timeout_sec, 1e9)))
                      : start;
  std::vector<std::string> seen;
  while (clock.monotonic() < deadline) {
    // Cleared for each pass, so that the time-out message does not repeat ids from earlier passes.
    seen.clear();
    try {
      auto listing = devices::fido_hid_diag::list_devices(backend);
      while (std::unique_ptr<devices::fido_hid_diag::CtapHidDevice> opened = listing.next()) {
        std::shared_ptr<devices::fido_hid_diag::CtapHidDevice> device(std::move(opened));
        const std::string usb = core::pytext::lower(device->serial_number().value_or(""));
        // Comparing the serial first means that a direct match needs no CTAP request. A device
        // without a serial does not match here, even if the target is empty.
        if (!usb.empty() && usb == target) return std::make_shared<CtapBadgeDevice>(device, &backend);
        std::optional<core::cbor::Value> reply;
        try {
          reply = query_vendor_info(*device);
        } catch (...) {
          log().debug("device 0xC9 call failed: %s", error_text());
          close_quietly(*device);
          continue;
        }
        // Checked ahead of decoding, so that a reply of another shape is logged as foreign and not
        // as a decoding error.
        if (!devices::ctap_cofferons::_looks_like_talvenor_ctap_info(reply)) {
          log().debug("device_finder skipped non-talvenor reply (bridge proxy during badge blackout?) usb_serial=%s",
                      usb);
          close_quietly(*device);
          continue;
        }
        try {
          const devices::CtapVendorInfo info = devices::ctap_cofferons::decode_ctap_info(reply);
          const std::string id = core::pytext::lower(info.text("device_id").value_or(""));
          if (!id.empty()) {
            seen.push_back(id);
            if (id == target) return std::make_shared<CtapBadgeDevice>(device, &backend);
          }
        } catch (...) {
          log().debug("decode_ctap_info failed on talvenor-shaped reply: %s", error_text());
        }
        // Reached when the device id is empty or differs, or when the reply did not decode.
        close_quietly(*device);
      }
    } catch (...) {
      log().debug("device enumeration error: %s", error_text());
    }
    // The pause also follows a failed listing, so a lasting error does not make the loop spin. The
    // deadline is checked between passes, so a call can run over by a pass and this pause.
    sleeper.sleep_for(std::chrono::milliseconds(200));
  }
  if (!seen.empty()) {
    core::pytext::PyList ids(seen.begin(), seen.end());
    log().info("device finder timed out: target=%s, saw=%s", badge_serial, core::pytext::PyValue(ids));
  }
  return nullptr;
}

// The options are copied into the returned function, but the backend, clock and sleeper they point
// to must outlive it. The proxy flag has no effect here: a proxied badge is matched by its device
// id either way.
DeviceFinder make_default_device_finder(DefaultFinderOptions options) {
  return [options](const std::string& serial, double timeout_sec, bool /*allow_bridge_proxy*/) {
    return _default_device_finder(serial, timeout_sec, options);
  };
}

PushSessionPtr _default_fwpush_factory(const BadgeDevicePtr& device, devices::FidoInProgressFn fido_gate,
                                       devices::ProgressCallback on_progress, const core::Clock* clock,
                                       core::Sleeper* sleeper) {
  // A null device also gives a null cast, so the check below covers no device, a device of another
  // type and one without a CTAP handle.
  auto* ctap = dynamic_cast<CtapBadgeDevice*>(device.get());
  if (!ctap || !ctap->ctap()) throw std::invalid_argument("direct firmware push needs a CTAP HID device");
  devices::FwPushSessionOptions o;
  o.on_progress = std::move(on_progress);
  o.fido_gate = std::move(fido_gate);
  o.fido_gate_max_wait_sec = _FWPUSH_GATE_MAX_WAIT_SEC;
  o.backend = ctap->backend();
  o.clock = clock;
  o.sleeper = sleeper;
  return std::make_shared<DirectPushSession>(std::make_unique<devices::FwPushSession>(ctap->ctap(), std::move(o)));
}

}  // namespace talvenor::badge::badge_fw_push_service
