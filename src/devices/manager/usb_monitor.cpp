/*
 * Turns USB add and remove notices into connect and disconnect calls for one maker's devices. A
 * registration's delivery thread reads the source, packs each accepted notice into a Windows-style
 * record and passes it to the static callback, which unpacks the link, tests vendor and product,
 * and calls the handler with a device id. Starting opens the source and creates the threads;
 * stopping waits for them for a limited time. What is still running then is set aside, and the
 * next start or the destructor waits for it without a limit.
 */
#include "devices/manager/usb_monitor.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/logging.h"
#include "platform/utf8.h"

namespace talvenor::devices::usb {

namespace {

// Longest single wait on the source, and so roughly how long an idle delivery thread takes to see
// a stop request. It is also the pause after a source failure.
constexpr std::chrono::milliseconds DELIVERY_SLICE{100};

core::logging::Logger& logger() { return core::logging::get_logger(MONITOR_LOGGER); }

std::chrono::milliseconds to_ms(double seconds) {
  // Written as a negation so that NaN gives zero too. The cap of one day below keeps the cast in
  // range; 0.05 becomes 50 ms.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  if (seconds > 86400.0) seconds = 86400.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

// One code point of the link pattern, matched as Python's IGNORECASE does
// for these letters (the dotted and dotless i fold to i as well).
bool letter_matches(char32_t cp, char lower) {
  if (cp < 0x80) {
    const char c = static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    return c == lower;
  }
  return lower == 'i' && (cp == 0x130 || cp == 0x131);
}

// Returns -1 for anything but a hex digit, which ends the caller's match attempt.
int hex_digit(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp >= 'a' && cp <= 'f') return static_cast<int>(cp - 'a' + 10);
  if (cp >= 'A' && cp <= 'F') return static_cast<int>(cp - 'A' + 10);
  return -1;
}

}  // namespace

// The configuration manager's side of one registration: the notice source
// and the thread that delivers its notices to the callback.
class NotifyRegistration {
 public:
  // The thread starts in the body, once all members exist. It also uses this object through the
  // raw pointer, for stop_ and the handle it passes on, so the object must not go away before the
  // thread ends.
  NotifyRegistration(std::unique_ptr<platform::UsbDeviceEventSource> source, std::shared_ptr<_CM_NOTIFY_CALLBACK> cb)
      : source_(std::move(source)), cb_(std::move(cb)) {
    // The thread owns what it uses: the source and the callback state.
    thread_ = core::NamedThread(std::string(DELIVERY_THREAD_NAME),
                                [this, source = source_, cb = cb_](std::stop_token st) { deliver(st, *source, *cb); });
  }
  // Joins without a time limit: a handler still under way is waited for, because the loop reaches
  // into this object.
  ~NotifyRegistration() {
    stop_.set();
    thread_.request_stop();
    thread_.join();
  }

  // Unregisters: no notice is delivered after the one under way, if any.
  void unregister() {
    // The event cuts short the pause after a source failure; the stop request ends the loop
    // itself.
    stop_.set();
    thread_.request_stop();
  }
  bool join_for(std::chrono::milliseconds timeout) { return thread_.join_for(timeout); }

 private:
  void deliver(std::stop_token st, platform::UsbDeviceEventSource& source, _CM_NOTIFY_CALLBACK& cb) {
    while (!st.stop_requested()) {
      std::optional<platform::UsbDeviceEvent> ev;
      try {
        ev = source.wait(DELIVERY_SLICE);
      } catch (const std::exception& e) {
        logger().debug("USB notification source failed: %s", e.what());
        // Waiting on the event rather than sleeping keeps a failing source from spinning the loop
        // and still lets unregister wake it.
        stop_.wait_for(DELIVERY_SLICE);
        continue;
      }
      // The second look at the token drops a notice that came in while a stop was being requested.
      if (!ev || st.stop_requested()) continue;
      std::uint32_t action;
      if (ev->action == "add") {
        action = CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL;
      } else if (ev->action == "remove") {
        action = CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL;
      } else {
        continue;
      }
      // An empty device type is let through; a named one must be usb_device, so the interfaces of
      // a device do not raise notices of their own.
      if (!ev->device_id || (!ev->devtype.empty() && ev->devtype != "usb_device")) continue;
      auto data = std::make_unique<_CM_NOTIFY_EVENT_DATA>();
      data->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
      data->ClassGuid = _GUID_USB_BYTES;
      const std::u16string link = platform::utf8::to_utf16(platform::device_interface_link(*ev->device_id));
      // The array starts zero-filled and at most 1023 of its 1024 units are written, so a
      // terminator always remains.
      std::copy_n(link.begin(), std::min(link.size(), SYMBOLIC_LINK_MAX - 1), data->SymbolicLink);
      // Runs the handler right here, so a slow one holds back the notices behind it.
      cb(this, nullptr, action, data.get(), static_cast<std::uint32_t>(sizeof(_CM_NOTIFY_EVENT_DATA)));
    }
  }

  std::shared_ptr<platform::UsbDeviceEventSource> source_;
  std::shared_ptr<_CM_NOTIFY_CALLBACK> cb_;
  core::WaitEvent stop_{core::WaitEvent::Reset::manual};
  core::NamedThread thread_;
};

UsbMonitor::UsbMonitor(EventCallback on_connect, EventCallback on_disconnect, EventCallback on_change,
                       EventSourceOpener open_source)
    : open_source_(std::move(open_source)) {
  // Stands in where neither a specific handler nor on_change was given, so that the callback never
  // invokes an empty std::function. on_change is copied, not moved, since both sides may need it.
  const EventCallback nothing = [](const std::string&, const std::string&) {};
  _on_connect = on_connect ? std::move(on_connect) : on_change ? on_change : nothing;
  _on_disconnect = on_disconnect ? std::move(on_disconnect) : on_change ? on_change : nothing;
  if (!open_source_) {
    open_source_ = [](const std::string& devtype) { return platform::process_usb_device_events("", devtype); };
  }
}

UsbMonitor::~UsbMonitor() {
  // Skipped for a monitor that is not running, which then logs no stop message.
  if (_hNotify || _thread.joinable()) stop(5.0);
  join_lingering();
}

bool UsbMonitor::running() const { return _hNotify != nullptr; }

void UsbMonitor::join_lingering() {
  // Deliveries that outlived an earlier stop: waited for now, so nothing they
  // reach goes away under them.
  lingering_.clear();
  // These threads have already been told to stop, so the join waits just for them to finish.
  for (auto& t : lingering_threads_) t.join();
  lingering_threads_.clear();
}

void UsbMonitor::start() {
  if (_hNotify) return;
  // May block: a handler left over from an earlier stop has to return before a new registration
  // begins.
  join_lingering();
  _CM_NOTIFY_FILTER filter;
  filter.cbSize = sizeof(_CM_NOTIFY_FILTER);
  filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  filter.ClassGuid = _GUID_USB_BYTES;
  // The callback reaches copies of the handlers, never this monitor.
  _cb_ref = std::make_shared<_CM_NOTIFY_CALLBACK>(
      [on_connect = _on_connect, on_disconnect = _on_disconnect](void*, void*, std::uint32_t action,
                                                                 const _CM_NOTIFY_EVENT_DATA* data,
                                                                 std::uint32_t size) {
        return _on_notify(on_connect, on_disconnect, action, data, size);
      });
  std::unique_ptr<platform::UsbDeviceEventSource> source;
  try {
    if (filter.FilterType == CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE && filter.ClassGuid == _GUID_USB_BYTES) {
      source = open_source_("usb_device");
    }
  } catch (const std::exception& e) {
    logger().debug("USB notification source cannot open: %s", e.what());
  }
  // A source that threw and an opener that returned null both end here. _hNotify is still null, so
  // running() stays false and start can be tried again.
  if (!source) throw std::runtime_error("CM_Register_Notification failed: CR error " + std::to_string(CR_FAILURE));
  // Delivery begins here, so a handler may run before start returns.
  _hNotify = std::make_unique<NotifyRegistration>(std::move(source), _cb_ref);
  // The event stays set after a stop; without this reset the new keep-alive thread would end at
  // once.
  _stop_event.reset();
  _thread = core::NamedThread(std::string(MONITOR_THREAD_NAME), [this] { _keepalive(); });
  logger().info("USB monitor started (CM_Register_Notification)");
}

void UsbMonitor::_keepalive() {
  // The hourly wake-up does no work; the thread lives until stop sets the event.
  while (!_stop_event.wait_for(std::chrono::hours(1))) {
  }
}

void UsbMonitor::stop(double timeout) {
  _stop_event.set();
  // The limit applies to each of the two joins below, so the call can take up to twice the
  // timeout.
  const auto limit = to_ms(timeout);
  if (_hNotify) {
    _hNotify->unregister();
    if (!_hNotify->join_for(limit)) {
      logger().debug("USB notification delivery still running after %.1fs; kept until it ends", timeout);
      // Moving the registration away leaves _hNotify null, so the reset below does not destroy it
      // and wait for the handler.
      lingering_.push_back(std::move(_hNotify));
    }
    _hNotify.reset();
  }
  if (_thread.joinable()) {
    if (!_thread.join_for(limit)) lingering_threads_.push_back(std::move(_thread));
    // Gives the member a known empty state, whether its thread was joined or moved away.
    _thread = core::NamedThread();
  }
  _cb_ref.reset();
  logger().info("USB monitor stopped");
}

std::uint32_t UsbMonitor::_on_notify(const EventCallback& on_connect, const EventCallback& on_disconnect,
                                     std::uint32_t action, const _CM_NOTIFY_EVENT_DATA* eventData,
                                     std::uint32_t eventDataSize) {
  try {
    std::string event_type;
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) {
      event_type = "connect";
    } else if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
      event_type = "disconnect";
    } else {
      return 0;
    }
    std::string link;
    if (eventData) {
      constexpr std::size_t head = offsetof(_CM_NOTIFY_EVENT_DATA, SymbolicLink);
      // Guards the unsigned subtraction below, which would wrap for a size under 24. A size of 64
      // gives (64 - 24) / 2 = 20 readable units.
      if (eventDataSize < head) return 0;  // the link cannot be read
      const std::size_t units = std::min<std::size_t>(SYMBOLIC_LINK_MAX, (eventDataSize - head) / 2);
      std::size_t n = 0;
      while (n < units && eventData->SymbolicLink[n] != u'\0') ++n;
      link = platform::utf8::from_utf16(std::u16string_view(eventData->SymbolicLink, n));
    }
    // Null event data leaves the link empty, which fails this test as well.
    if (!_is_talvenor_symlink(link)) return 0;
    const std::string device_id = _symlink_to_device_id(link);
    logger().debug("USB %s: %s", event_type, device_id);
    (event_type == "connect" ? on_connect : on_disconnect)(event_type, device_id);
  } catch (...) {
    // Handler errors stop here, so they cannot escape into the delivery thread and end it.
    logger().exception("Error in USB notification callback");
  }
  return 0;
}

bool UsbMonitor::_is_talvenor_symlink(std::string_view s) noexcept {
  // "vid_([0-9a-f]{4})&pid_([0-9a-f]{4})", case ignored: the first match only.
  static constexpr std::string_view PATTERN = "vid_xxxx&pid_xxxx";
  for (std::size_t start = 0; start < s.size();) {
    std::size_t i = start;
    int ids[2] = {0, 0};
    bool ok = true;
    for (std::size_t k = 0; k < PATTERN.size() && ok; ++k) {
      if (i >= s.size()) {
        ok = false;
        break;
      }
      const auto d = platform::utf8::decode(s, i);
      // Malformed bytes become U+FFFD, which matches no letter, digit or sign of the pattern.
      const char32_t cp = d.valid ? d.cp : 0xFFFD;
      const char p = PATTERN[k];
      if (p == 'x') {
        // The digits at pattern positions 4 to 7 build the vendor and those at 13 to 16 the
        // product, so 1915 grows as 0x1, 0x19, 0x191, 0x1915.
        const int h = hex_digit(cp);
        if (h < 0) ok = false;
        else ids[k < 8 ? 0 : 1] = ids[k < 8 ? 0 : 1] * 16 + h;
      } else if (p == '_' || p == '&') {
        ok = cp == static_cast<char32_t>(p);
      } else {
        ok = letter_matches(cp, p);
      }
      i += d.len;
    }
    // The first place that fits the pattern decides, even if a later one would name the right
    // device.
    if (ok) return is_talvenor_vid_pid(ids[0], ids[1]);
    // Steps by whole code points, so no attempt begins inside a multi-byte character.
    start += platform::utf8::decode(s, start).len;
  }
  return false;
}

std::string UsbMonitor::_symlink_to_device_id(std::string_view s) {
  // lstrip("\\\\?\\") then lstrip("\\?\\"): one character set, one pass.
  const auto first = s.find_first_not_of("\\?");
  // Text made up of nothing but the stripped characters yields an empty id; substr would throw on
  // npos.
  s = first == std::string_view::npos ? std::string_view() : s.substr(first);
  // Cuts at the last marker, before the loop rewrites the # it looks for: "a#{b}#{c}" becomes
  // "a#{b}" and then "a\{b}". Without a marker the whole text is kept.
  const auto guid = s.rfind("#{");
  if (guid != std::string_view::npos) s = s.substr(0, guid);
  std::string out(s);
  for (char& c : out) {
    if (c == '#') c = '\\';
  }
  return out;
}

}  // namespace talvenor::devices::usb
