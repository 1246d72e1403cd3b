/*
 * Tests the monitor in three layers. The link tests check vendor matching against Python's own
 * regular expressions and the id conversion against a table. The callback tests call the static
 * function directly with hand-built records, so no thread is involved. The run tests drive a whole
 * monitor over a fake source: Rig supplies the source and can refuse to open it, and Recorder
 * collects handler calls from the delivery thread and lets the test wait for them. Such a wait has
 * to come before stop, which drops notices not yet handled.
 */
#include "devices/manager/usb_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/logging_fake.h"
#include "platform/usb_device_events_fake.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::devices::usb {
namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;

// A record as the delivery builds it, holding `link`.
std::unique_ptr<_CM_NOTIFY_EVENT_DATA> event_data(std::u16string_view link) {
  auto d = std::make_unique<_CM_NOTIFY_EVENT_DATA>();
  // The record is zero-filled, so stopping one unit short of the array leaves the terminator in
  // place.
  for (std::size_t i = 0; i < link.size() && i < SYMBOLIC_LINK_MAX - 1; ++i) d->SymbolicLink[i] = link[i];
  return d;
}

constexpr std::u16string_view LINK = u"\\\\?\\USB#VID_1915&PID_520B#0123ABCD#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr std::uint32_t FULL = sizeof(_CM_NOTIFY_EVENT_DATA);

TEST(UsbMonitorLinks, VidPidTestMatchesPythonRe) {
  // The expected answers come from a real Python run, so without python3 there is nothing to
  // compare with.
  if (!testing::python_has("re")) GTEST_SKIP() << "python3 missing";
  // Covers both letter cases, both product ids, a wrong vendor, a wrong pair ahead of a right one,
  // a broken start before a good match, the dotted and dotless i as UTF-8 bytes, a product one
  // digit short, and empty text.
  const std::vector<std::string> links = {
      "\\\\?\\USB#VID_1915&PID_520B#0123ABCD#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
      "\\\\?\\usb#vid_1915&pid_520b#x#{a5dcbf10}",
      "\\\\?\\USB#VID_1915&PID_520f#x",
      "\\\\?\\USB#VID_1915&PID_520C#x",
      "\\\\?\\USB#VID_1916&PID_520B#x",
      "USB#VID_1234&PID_5678#VID_1915&PID_520B",
      "VID_191&VID_1915&PID_520B",
      "V\xc4\xb0" "D_1915&PID_520B",
      "v\xc4\xb1" "d_1915&p\xc4\xb1" "d_520b",
      "VID_1915&PID_520",
      "",
  };
  // Ending each link with a newline gives the empty last link a line of its own; the script drops
  // just the piece after the final newline.
  std::string input;
  for (const auto& l : links) input += l + "\n";
  const auto lines = testing::python_lines(R"PY(
import re, sys
p = re.compile(r"vid_([0-9a-f]{4})&pid_([0-9a-f]{4})", re.IGNORECASE)
for s in open(sys.argv[1], encoding="utf-8").read().split("\n")[:-1]:
    m = p.search(s)
    print("1" if m and int(m.group(1), 16) == 0x1915 and int(m.group(2), 16) in (0x520B, 0x520F) else "0")
)PY", input);
  // Fatal on a mismatch, because the loop below indexes both lists together.
  ASSERT_EQ(lines.size(), links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(UsbMonitor::_is_talvenor_symlink(links[i]) ? "1" : "0", lines[i]) << links[i];
  }
}

TEST(UsbMonitorLinks, LinkToDeviceId) {
  const struct {
    const char* link;
    const char* id;
  } cases[] = {
      {"\\\\?\\USB#VID_1915&PID_520B#0123ABCD#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", "USB\\VID_1915&PID_520B\\0123ABCD"},
      {"\\??\\USB#VID_1915&PID_520B#S#{x}", "USB\\VID_1915&PID_520B\\S"},
      {"USB#VID_1915&PID_520B#S", "USB\\VID_1915&PID_520B\\S"},
      {"\\\\?\\usb#vid_1915&pid_520b#abc#{g}", "usb\\vid_1915&pid_520b\\abc"},
      {"#{only}", ""},
      {"a#{b}#{c}", "a\\{b}"},
      {"\\\\??", ""},
  };
  // Letter case survives the conversion, a link without a GUID part keeps its whole text, and one
  // made of prefix characters alone becomes empty.
  for (const auto& c : cases) EXPECT_EQ(UsbMonitor::_symlink_to_device_id(c.link), c.id) << c.link;
}

TEST(UsbMonitorNotify, ArrivalsAndRemovalsReachTheirHandlers) {
  Calls connects, disconnects;
  const EventCallback on_c = [&](const std::string& t, const std::string& id) { connects.emplace_back(t, id); };
  const EventCallback on_d = [&](const std::string& t, const std::string& id) { disconnects.emplace_back(t, id); };
  core::logging::ScopedCapture cap(MONITOR_LOGGER);
  const auto data = event_data(LINK);
  EXPECT_EQ(UsbMonitor::_on_notify(on_c, on_d, CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, data.get(), FULL), 0u);
  EXPECT_EQ(UsbMonitor::_on_notify(on_c, on_d, CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, data.get(), FULL), 0u);
  EXPECT_EQ(connects, (Calls{{"connect", "USB\\VID_1915&PID_520B\\0123ABCD"}}));
  EXPECT_EQ(disconnects, (Calls{{"disconnect", "USB\\VID_1915&PID_520B\\0123ABCD"}}));
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"USB connect: USB\\VID_1915&PID_520B\\0123ABCD",
                                                      "USB disconnect: USB\\VID_1915&PID_520B\\0123ABCD"}));
}

TEST(UsbMonitorNotify, IgnoredNoticesCallNothingAndLogNothing) {
  int calls = 0;
  const EventCallback count = [&](const std::string&, const std::string&) { ++calls; };
  core::logging::ScopedCapture cap(MONITOR_LOGGER);
  const auto ours = event_data(LINK);
  const auto foreign = event_data(u"\\\\?\\USB#VID_1916&PID_520B#S#{a}");
  const auto other_product = event_data(u"\\\\?\\USB#VID_1915&PID_5200#S#{a}");
  // Action 7 is neither arrival nor removal, so the link is not even looked at. The calls after it
  // use 0, an arrival, and must fail for other reasons.
  EXPECT_EQ(UsbMonitor::_on_notify(count, count, 7, ours.get(), FULL), 0u);
  EXPECT_EQ(UsbMonitor::_on_notify(count, count, 0, nullptr, 0), 0u);
  EXPECT_EQ(UsbMonitor::_on_notify(count, count, 0, foreign.get(), FULL), 0u);
  EXPECT_EQ(UsbMonitor::_on_notify(count, count, 0, other_product.get(), FULL), 0u);
  EXPECT_EQ(UsbMonitor::_on_notify(count, count, 0, ours.get(), 10), 0u);  // the link cannot be read
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(cap.messages().empty());
  // A declared size that ends inside the link: only that much is read.
  const auto cut = event_data(LINK);
  // 64 bytes leave (64 - 24) / 2 = 20 units, which end right after "&PID", so the pattern lacks
  // its product digits and the notice is dropped.
  EXPECT_EQ(UsbMonitor::_on_notify(count, count, 0, cut.get(), 24 + 2 * 20), 0u);
  EXPECT_EQ(calls, 0);
}

TEST(UsbMonitorNotify, AFailingHandlerIsLoggedAndTheNextNoticeDelivered) {
  int calls = 0;
  const EventCallback failing = [&](const std::string&, const std::string&) {
    // Throws on the first call alone, so the second shows that the callback still works after an
    // error.
    if (++calls == 1) throw std::runtime_error("handler broke");
  };
  core::logging::ScopedCapture cap(MONITOR_LOGGER);
  const auto data = event_data(LINK);
  EXPECT_EQ(UsbMonitor::_on_notify(failing, failing, 0, data.get(), FULL), 0u);
  EXPECT_EQ(UsbMonitor::_on_notify(failing, failing, 0, data.get(), FULL), 0u);
  EXPECT_EQ(calls, 2);
  const auto records = cap.records();
  // Exactly one error record is expected: the second, successful call must not add another.
  const auto errors = cap.handler().messages_at(core::logging::ERROR);
  EXPECT_EQ(errors, (std::vector<std::string>{"Error in USB notification callback"}));
  EXPECT_TRUE(cap.contains("handler broke"));
}

// ---- The registration over the fake source

struct Rig {
  // Shared with the sources that opener hands out, so a test can push notices here before and
  // after a monitor opens one.
  std::shared_ptr<platform::FakeUsbDeviceEvents> events = std::make_shared<platform::FakeUsbDeviceEvents>();
  std::atomic<int> opened{0};
  std::atomic<bool> refuse{false};
  EventSourceOpener opener() {
    // Captures this, so the Rig has to outlive the monitor; the tests declare it first.
    return [this](const std::string& devtype) -> std::unique_ptr<platform::UsbDeviceEventSource> {
      // A refusal is thrown before the count goes up, so opened counts successful opens.
      if (refuse) throw platform::UsbDeviceEventError("no udev");
      ++opened;
      return platform::forwarding_source(events, devtype);
    };
  }
};

// The handler writes on the delivery thread while the test waits on its own, so the mutex guards
// both lists and the condition variable signals each new call.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  Calls calls;
  std::vector<std::thread::id> threads;
  EventCallback cb() {
    return [this](const std::string& t, const std::string& id) {
      std::lock_guard lock(mu);
      calls.emplace_back(t, id);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    // The predicate is tested before waiting, so calls that came in earlier count too. Five
    // seconds without enough calls gives false instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
  }
};

TEST(UsbMonitorRun, DeliversUdevAddAndRemoveOnItsOwnThread) {
  Rig rig;
  Recorder rec;
  // With on_change alone given, both connects and disconnects fall back to it.
  UsbMonitor m({}, {}, rec.cb(), rig.opener());
  core::logging::ScopedCapture cap(MONITOR_LOGGER);
  m.start();
  EXPECT_TRUE(m.running());
  // The first three notices must vanish: bind is not a handled action, usb_interface is the wrong
  // device type, and 1916 is the wrong vendor. They go ahead of the two good ones, so a wrongly
  // delivered one would show up in the recorded calls.
  rig.events->push({"bind", "USB\\VID_1915&PID_520B\\S1", "usb_device"});
  rig.events->push({"add", "USB\\VID_1915&PID_520B\\S1", "usb_interface"});
  rig.events->push({"add", "USB\\VID_1916&PID_520B\\S9", "usb_device"});
  rig.events->push({"add", "USB\\VID_1915&PID_520B\\S1", "usb_device"});
  rig.events->push({"remove", "USB\\VID_1915&PID_520B\\S1", "usb_device"});
  ASSERT_TRUE(rec.wait_for(2));
  m.stop();
  EXPECT_FALSE(m.running());
  // Read without the mutex, since stop has joined the delivery thread by now.
  EXPECT_EQ(rec.calls, (Calls{{"connect", "USB\\VID_1915&PID_520B\\S1"}, {"disconnect", "USB\\VID_1915&PID_520B\\S1"}}));
  EXPECT_NE(rec.threads[0], std::this_thread::get_id());
  const auto msgs = cap.messages();
  EXPECT_EQ(msgs.front(), "USB monitor started (CM_Register_Notification)");
  EXPECT_EQ(msgs.back(), "USB monitor stopped");
}

TEST(UsbMonitorRun, StartTwiceRegistersOnceAndRestartsAfterStop) {
  Rig rig;
  Recorder rec;
  UsbMonitor m(rec.cb(), rec.cb(), {}, rig.opener());
  m.start();
  // Returns early because a registration exists, so the source is not opened a second time.
  m.start();
  EXPECT_EQ(rig.opened, 1);
  m.stop();
  m.start();
  EXPECT_TRUE(m.running());
  EXPECT_EQ(rig.opened, 2);
  // Uses the second accepted product id, 520F, on the newly opened source.
  rig.events->push({"add", "USB\\VID_1915&PID_520F\\B", "usb_device"});
  ASSERT_TRUE(rec.wait_for(1));
  m.stop();
}

TEST(UsbMonitorRun, StopWithoutStartAndARefusedRegistration) {
  Rig rig;
  rig.refuse = true;
  UsbMonitor m({}, {}, {}, rig.opener());
  core::logging::ScopedCapture cap(MONITOR_LOGGER, core::logging::INFO);
  // With nothing to unregister or join, stop still logs its closing message.
  m.stop();
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"USB monitor stopped"}));
  try {
    // The opener's own error goes to the debug log; the caller sees the registration error with
    // code 19 in its place.
    m.start();
    FAIL() << "start succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CM_Register_Notification failed: CR error 19");
  }
  EXPECT_FALSE(m.running());
  // The failed start left no registration behind, so the same monitor can start once the source
  // opens.
  rig.refuse = false;
  m.start();  // no callbacks at all: notices are tested and dropped
  rig.events->push({"add", "USB\\VID_1915&PID_520B\\S1", "usb_device"});
  m.stop();
}

TEST(UsbMonitorRun, ADeliveryPastTheTimeoutKeepsItsStateUntilJoined) {
  Rig rig;
  // Declared outside the monitor's scope, because the handler uses them by reference until the
  // monitor's destructor has joined it.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  auto holder = std::make_shared<int>(42);
  // Watches the handler's lifetime: it expires when the last copy of the handler that shares
  // holder is gone.
  std::weak_ptr<int> watch = holder;
  {
    UsbMonitor m(
        [&, holder](const std::string&, const std::string&) {
          std::unique_lock lock(mu);
          entered = true;
          cv.notify_all();
          // Holds the delivery thread inside the handler until the test lets go, so the stop below
          // is bound to time out.
          cv.wait(lock, [&] { return release; });
          finished = *holder == 42;
        },
        {}, {}, rig.opener());
    // From here on just the copies inside the handler keep the number alive.
    holder.reset();
    m.start();
    rig.events->push({"add", "USB\\VID_1915&PID_520B\\S1", "usb_device"});
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Waits 50 ms for the blocked delivery, then sets the registration aside. The two-second bound
    // below leaves room for a slow machine yet shows that stop did not wait for the handler.
    m.stop(0.05);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(m.running());
    EXPECT_FALSE(watch.expired());  // the running delivery still holds the handler
    {
      // Has to happen before the scope closes, or the destructor would wait forever for the
      // blocked handler.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }  // the destructor joins the delivery
  // True if the handler could still read its captured value after stop had returned.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(watch.expired());
}

TEST(UsbMonitorRun, StartStopAgainstDeliveriesStress) {
  Rig rig;
  std::atomic<int> calls{0};
  UsbMonitor m([&](const std::string&, const std::string&) { ++calls; }, {}, {}, rig.opener());
  std::atomic<bool> done{false};
  // Pushes about every 200 microseconds whether or not a monitor is running, so starts and stops
  // meet notices at varying moments.
  std::thread pusher([&] {
    while (!done) {
      rig.events->push({"add", "USB\\VID_1915&PID_520B\\S1", "usb_device"});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Each round must open a fresh source, which gives the count of at least 30 checked at the end.
  for (int i = 0; i < 30; ++i) {
    m.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m.stop(1.0);
  }
  // The pusher uses the rig and the flag by reference, so it is ended and joined before they go
  // out of scope.
  done = true;
  pusher.join();
  EXPECT_FALSE(m.running());
  EXPECT_GE(rig.opened, 30);
}

}  // namespace
}  // namespace talvenor::devices::usb
