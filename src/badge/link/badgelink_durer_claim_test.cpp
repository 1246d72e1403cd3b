/*
 * Drives enrollment claims through a real Anchor while a scripted badge, console and event sink
 * play the other sides, mostly on a fake clock that moves only when the code pauses or a test
 * advances it. ClaimFixture wires these together: its script hands out one transport per request,
 * and each transport writes what happened to a Link record that outlives it. Tests then compare
 * the returned record with the console paths, force-connects, pauses and log lines. The cancel
 * tests at the end also use real threads, and the last one a virtual bridge with a badge that
 * holds its answer.
 */
#include "badge/link/badgelink_durer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "badge/link/badgelink_durer_fake.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"

namespace talvenor::badge::badgelink_durer {
namespace {

using namespace std::chrono_literals;
using badgelink_transport::BadgeNotCapable;
using badgelink_transport::BadgeTransportError;
using test::FakeConsole;
using test::FakeSink;
using test::Org;
namespace logging = core::logging;
namespace wire = badgelink::wire;
namespace m = badgelink::messages;

const Bytes MAC{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};

// Each field's value is one byte equal to its tag, so tags {1, 2} give field 1 the byte 01 and
// field 2 the byte 02. The relay passes such frames on without needing real key material.
Bytes enroll(std::int64_t type, std::initializer_list<std::int64_t> tags) {
  wire::Fields fl;
  for (const auto t : tags) fl[t] = Bytes{static_cast<std::uint8_t>(t)};
  return wire::Frame(type, fl).encode();
}
const Bytes HELLO = enroll(m::ENROLL_HELLO, {1, 2});
const Bytes BADGE_ID = enroll(m::ENROLL_ID, {3});
// Carries field 3 and not field 1: the same type with field 1 is refused as cleartext, which a row
// of Outcomes relies on.
const Bytes RESULT = enroll(m::ENROLL_RESULT, {3});
const Bytes RECEIPT = enroll(m::ENROLL_RECEIPT, {3});

// Built at first use and shared by every test in the process; it is not destroyed.
Org& org() {
  static Org* o = new Org();
  return *o;
}

// A transport scripted by a function; records its frames and its close.
struct Link {
  // Kept outside the transport because the claim destroys its transports before the test can look
  // at them.
  std::vector<Bytes> frames;
  bool closed = false;
  // Counts how often the claim hooked itself to this transport; a transport that becomes the link
  // should get exactly one.
  int relinks_set = 0;
};

// Announces both close and relink, so the claim treats it like a real tunnel, and leaves
// set_cancel to the base class.
class FakeTransport final : public Transport {
 public:
  FakeTransport(Link& link, std::function<std::optional<Bytes>(const Bytes&)> fn) : link_(link), fn_(std::move(fn)) {}
  std::optional<Bytes> operator()(const Bytes& frame) override {
    // Recorded before the script runs, so a frame whose delivery throws is still listed.
    link_.frames.push_back(frame);
    return fn_(frame);
  }
  bool has_close() const override { return true; }
  void close() override { link_.closed = true; }
  bool has_relink() const override { return true; }
  void set_relink(RelinkFn fn) override {
    ++link_.relinks_set;
    relink = std::move(fn);
  }
  // Public so that a test can call the claim's hook the way a waiting transport would.
  RelinkFn relink;

 private:
  Link& link_;
  std::function<std::optional<Bytes>(const Bytes&)> fn_;
};

// The badge's half of the four-frame exchange.
std::optional<Bytes> badge(const Bytes& frame) {
  // The hello gets the badge's identity and the result gets the receipt; any other frame gets no
  // answer.
  if (frame == HELLO) return BADGE_ID;
  if (frame == RESULT) return RECEIPT;
  return std::nullopt;
}

// The order of the members matters: the anchor's options read the clock, sleeper, console and
// on_bridge, so these come first. They are also destroyed after the anchor, whose destructor waits
// for the worker that may still be calling the sink.
struct ClaimFixture {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  FakeConsole console;
  FakeSink sink;
  bool on_bridge = true;
  Anchor anchor{[this] {
    AnchorOptions o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.post = console.post();
    o.badge_on_a_bridge = [this](const Bytes&) { return on_bridge; };
    return o;
  }()};
  std::deque<Link> links;  // stable addresses
  // Transports handed out in order; none once the script runs out.
  std::deque<std::function<std::optional<Bytes>(const Bytes&)>> script;
  // Counts every request, including those that find nothing.
  int asked = 0;
  std::function<void()> on_ask;  // at every transport request

  ClaimFixture() {
    // Gives the anchor a plug-in; without one, each claim would end as badgelink_off.
    anchor.apply_token_response(org().response(org().block()), org().store);
    anchor.attach_events(sink.sink());
  }
  TransportFor transport_for() {
    return [this](const Bytes& mac, std::optional<double> deadline) -> TransportPtr {
      EXPECT_EQ(mac, MAC);
      EXPECT_TRUE(deadline.has_value());
      // Counted before on_ask and the script, so a request that cancels the claims or comes back
      // empty is included.
      ++asked;
      if (on_ask) on_ask();
      if (script.empty()) return nullptr;
      auto fn = std::move(script.front());
      script.pop_front();
      // An empty entry in the script is a request that finds no transport, which lets a test delay
      // the badge's return by a pass. No Link is made for it.
      if (!fn) return nullptr;
      links.emplace_back();
      return std::make_unique<FakeTransport>(links.back(), std::move(fn));
    };
  }
  Json payload(Json extra = Json::object()) {
    Json p{{"enroll_id", "c1"}, {"mac", "A1:B2:C3:D4:E5:F6"}, {"hello", _b64(HELLO)}};
    // Extra keys replace the defaults, so a row can change enroll_id or add expires_in without
    // repeating the rest.
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  void console_says(std::function<Json(const std::string&, const Json&)> fn) { console.answer = std::move(fn); }
};

Json err(const char* code) { return Json{{"status", "error"}, {"error", code}}; }

// The rows cover a MAC of five and of seven bytes, an identifier with a hyphen, an empty one,
// absent keys, text that is not base64 and a digit that is not hexadecimal. The last MAC has its G
// at index 11, the position named in the message.
TEST(Claim, BadRequests) {
  struct Row {
    Json payload;
    std::string message;
  };
  const std::string hello = _b64(HELLO);
  const Row rows[] = {
      {Json{{"enroll_id", "c1"}, {"mac", "A1B2C3D4E5"}, {"hello", hello}}, "bad enroll_id or mac"},
      {Json{{"enroll_id", "c1"}, {"mac", "A1B2C3D4E5F600"}, {"hello", hello}}, "bad enroll_id or mac"},
      {Json{{"enroll_id", "c-1"}, {"mac", "A1B2C3D4E5F6"}, {"hello", hello}}, "bad enroll_id or mac"},
      {Json{{"enroll_id", ""}, {"mac", "A1B2C3D4E5F6"}, {"hello", hello}}, "bad enroll_id or mac"},
      {Json{{"enroll_id", "c1"}, {"mac", "A1B2C3D4E5F6"}}, "'hello'"},
      {Json{{"mac", "A1B2C3D4E5F6"}, {"hello", hello}}, "'enroll_id'"},
      {Json{{"enroll_id", "c1"}, {"mac", "A1B2C3D4E5F6"}, {"hello", "QQ"}}, "expected base64"},
      {Json{{"enroll_id", "c1"}, {"mac", "A1B2C3D4E5FG"}, {"hello", hello}},
       "non-hexadecimal number found in fromhex() arg at position 11"},
  };
  for (const Row& row : rows) {
    ClaimFixture f;
    EXPECT_EQ(f.anchor.handle_enroll_relay(row.payload, f.transport_for()),
              (Json{{"status", "error"}, {"error", "bad_request"}, {"message", row.message}}))
        << row.payload;
    // The checks come before any search, so a bad request asks for no transport.
    EXPECT_EQ(f.asked, 0);
  }
}

TEST(Claim, OffAndUnreachable) {
  {
    ClaimFixture f;
    // Takes the plug-in away again. The request itself is valid, which shows that the refusal
    // comes from the missing plug-in.
    f.anchor.drop_credential("r");
    // A numeric claim identifier passes the checks.
    EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(Json{{"enroll_id", 1234}}), f.transport_for()),
              err("badgelink_off"));
    EXPECT_EQ(f.asked, 0);
    EXPECT_TRUE(f.console.seen().empty());
  }
  {
    // On a bridge that offers no badge link route: no search, no force-connect.
    ClaimFixture f;
    logging::ScopedCapture cap(LOGGER_NAME);
    EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(), f.transport_for()), err("badge_not_capable"));
    // The first request is the only one: the badge is on a bridge, so its missing route is final.
    EXPECT_EQ(f.asked, 1);
    EXPECT_TRUE(f.sink.connects.empty());
    EXPECT_TRUE(cap.contains("badgelink: claim c1: a1b2c3d4e5f6 is not reachable over badgelink from here"));
  }
  {
    // Off the bridges: the search runs its ten passes.
    ClaimFixture f;
    f.on_bridge = false;
    EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(), f.transport_for()), err("badge_not_capable"));
    // One request before the search and one in each pass. The default lifetime of 300 s is far
    // longer than the passes take, so the number of tries ends the search.
    EXPECT_EQ(f.asked, 1 + FIND_TRIES);
  }
}

TEST(Claim, Outcomes) {
  using Answer = std::function<Json(const std::string&, const Json&)>;
  struct Row {
    const char* name;
    std::function<std::optional<Bytes>(const Bytes&)> badge;
    Answer console;
    Json want;
    std::vector<std::string> paths;
    const char* log_line;
  };
  // Neither a reply nor awaiting_code, so qdm_post returns no frame and the exchange stops. The
  // claim is still ok, because the badge's answer to the hello is the last one recorded.
  const Answer relay_ends = [](const std::string&, const Json&) { return Json{{"status", "done"}}; };
  const Row rows[] = {
      {"console ends after the first frame", badge, relay_ends, Json{{"status", "ok"}},
       {"/badgelink/enrollments/c1/frame"}, "badgelink: claim c1 for a1b2c3d4e5f6 relayed"},
      {"badge answers nothing", [](const Bytes&) { return std::optional<Bytes>(); }, relay_ends,
       err("not_confirmed"), {}, "badgelink: claim c1 for a1b2c3d4e5f6 not confirmed on the badge"},
      {"full exchange after the code",
       badge,
       [n = std::make_shared<int>(0)](const std::string& path, const Json&) {
         // The calls in order: the first frame is told to wait for the code, one poll finds the
         // badge not ready, the next brings the result, and the receipt's frame gets a null reply
         // that ends the exchange. The counter is shared because the function is copied into the
         // fixture.
         ++*n;
         if (*n == 1) return Json{{"status", "awaiting_code"}};
         if (*n == 2) return Json{{"status", "awaiting_badge"}};
         if (*n == 3) return Json{{"reply", _b64(RESULT)}};
         EXPECT_EQ(path, "/badgelink/enrollments/c1/frame");
         return Json{{"reply", nullptr}};
       },
       Json{{"status", "ok"}},
       {"/badgelink/enrollments/c1/frame", "/badgelink/enrollments/c1/result", "/badgelink/enrollments/c1/result",
        "/badgelink/enrollments/c1/frame"},
       "badgelink: claim c1: waiting for the admin to type the badge's code"},
      {"claim ended while waiting",
       badge,
       [](const std::string& path, const Json&) {
         // The frame starts the wait and the first poll ends it: "cancelled" is not a waiting
         // state.
         return path.ends_with("/frame") ? Json{{"status", "awaiting_code"}} : Json{{"status", "cancelled"}};
       },
       err("code_not_entered"), {"/badgelink/enrollments/c1/frame", "/badgelink/enrollments/c1/result"},
       "badgelink: claim c1 ended while waiting for its code: cancelled"},
      {"result without status",
       badge,
       [](const std::string& path, const Json&) {
         // A result without a status reads as null, which the log line shows as None, and it ends
         // the wait like a final state.
         return path.ends_with("/frame") ? Json{{"status", "awaiting_code"}} : Json::object();
       },
       err("code_not_entered"), {"/badgelink/enrollments/c1/frame", "/badgelink/enrollments/c1/result"},
       "badgelink: claim c1 ended while waiting for its code: None"},
      {"badge not capable", [](const Bytes&) -> std::optional<Bytes> { throw BadgeNotCapable("no tunnel op"); },
       relay_ends, err("badge_not_capable"), {}, "badgelink: claim c1 for a1b2c3d4e5f6 failed: no tunnel op"},
      {"console HTTP error", badge,
       [](const std::string&, const Json&) -> Json { throw core::http::HttpError("500 Server Error", 500); },
       Json{{"status", "error"}, {"error", "relay_failed"}, {"message", "HttpError"}},
       {"/badgelink/enrollments/c1/frame"}, "badgelink: claim c1 for a1b2c3d4e5f6 failed: 500 Server Error"},
      {"console reply that is not base64", badge,
       [](const std::string&, const Json&) { return Json{{"reply", "Q"}}; },
       Json{{"status", "error"}, {"error", "relay_failed"}, {"message", "invalid_argument"}},
       {"/badgelink/enrollments/c1/frame"}, "failed: expected base64"},
      {"console reply that shows cleartext", badge,
       [](const std::string&, const Json&) { return Json{{"reply", _b64(enroll(m::ENROLL_RESULT, {1}))}}; },
       Json{{"status", "error"}, {"error", "relay_failed"}, {"message", "AssertionError"}},
       {"/badgelink/enrollments/c1/frame"}, "failed: frame 0x22 exposes cleartext fields"},
  };
  for (const Row& row : rows) {
    // A new fixture for each row, so counts, links and console calls start from nothing.
    ClaimFixture f;
    f.script = {row.badge};
    f.console_says(row.console);
    logging::ScopedCapture cap(LOGGER_NAME);
    EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(), f.transport_for()), row.want) << row.name;
    std::vector<std::string> paths;
    for (const auto& c : f.console.seen()) paths.push_back(c.first);
    EXPECT_EQ(paths, row.paths) << row.name;
    // No row loses its link, so there is exactly one transport, and it must be closed on success
    // and failure alike.
    ASSERT_EQ(f.links.size(), 1u) << row.name;
    EXPECT_TRUE(f.links[0].closed) << row.name;
    EXPECT_EQ(f.links[0].relinks_set, 1) << row.name;
    EXPECT_TRUE(cap.contains(row.log_line)) << row.name;
  }
}

TEST(Claim, NobodyTypesTheCodeBeforeTheDeadline) {
  ClaimFixture f;
  f.script = {badge};
  f.console_says([](const std::string&, const Json&) { return Json{{"status", "awaiting_code"}}; });
  logging::ScopedCapture cap(LOGGER_NAME);
  const auto start = f.clock.monotonic();
  // A lifetime of 10 s with a console that never gets past awaiting_code, so only the deadline can
  // end the wait.
  EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(Json{{"expires_in", 10}}), f.transport_for()),
            err("code_not_entered"));
  EXPECT_TRUE(cap.contains("badgelink: claim c1: nobody typed the code in time"));
  EXPECT_EQ(f.clock.monotonic() - start, 10s);  // ten polls, one second apart
  // One post for the frame and ten polls. The poll at 10 s still goes out, because its pause began
  // at 9 s, before the deadline.
  EXPECT_EQ(f.console.seen().size(), 11u);
}

TEST(Claim, ALostLinkIsFoundAgainAndTheFrameDeliveredOnce) {
  ClaimFixture f;
  f.on_bridge = true;
  // Answers the hello and fails on the result, so the link is lost in the middle of the exchange.
  auto first_fails = [](const Bytes& frame) -> std::optional<Bytes> {
    if (frame == RESULT) throw BadgeTransportError("link lost");
    return badge(frame);
  };
  f.script = {first_fails, nullptr, badge};  // found again on the second pause
  f.console_says([](const std::string&, const Json& body) {
    // The badge's identity gets the result back; the receipt gets an empty object, which ends the
    // exchange.
    return body["frame"] == _b64(BADGE_ID) ? Json{{"reply", _b64(RESULT)}} : Json::object();
  });
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(), f.transport_for()), (Json{{"status", "ok"}}));
  ASSERT_EQ(f.links.size(), 2u);
  EXPECT_TRUE(f.links[0].closed);  // closed when the link was dropped
  EXPECT_TRUE(f.links[1].closed);  // closed at the claim's end
  // The new link sees only the frame that failed: recovery sends that one again and does not start
  // over with the hello.
  EXPECT_EQ(f.links[1].frames, std::vector<Bytes>{RESULT});
  EXPECT_EQ(f.links[1].relinks_set, 1);
  EXPECT_EQ(f.sleeper.sleeps(), (std::vector<core::Clock::Duration>{2s, 2s}));
  ASSERT_EQ(f.sink.connects.size(), 1u);  // one force-connect, at once
  EXPECT_EQ(f.sink.connects[0].first, "A1:B2:C3:D4:E5:F6");
  EXPECT_TRUE(cap.contains("badgelink: claim c1: a1b2c3d4e5f6 gone (link lost); waiting for it to come back"));
  EXPECT_TRUE(cap.contains("badgelink: claim c1: a1b2c3d4e5f6 is back; frame delivered"));
}

TEST(Claim, EveryReplacedTransportIsClosed) {
  ClaimFixture f;
  auto lost = [](const Bytes& frame) -> std::optional<Bytes> {
    if (frame == RESULT) throw BadgeTransportError("link lost");
    return badge(frame);
  };
  auto still_lost = [](const Bytes&) -> std::optional<Bytes> { throw BadgeTransportError("still gone"); };
  // The first link is closed when it is dropped, the two failing ones when the next link takes
  // their place, and the last at the claim's end.
  f.script = {lost, still_lost, still_lost, badge};
  f.console_says([](const std::string&, const Json& body) {
    return body["frame"] == _b64(BADGE_ID) ? Json{{"reply", _b64(RESULT)}} : Json::object();
  });
  EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(), f.transport_for()), (Json{{"status", "ok"}}));
  ASSERT_EQ(f.links.size(), 4u);
  // A link left open by any of the three closing paths would show up here.
  for (const Link& l : f.links) EXPECT_TRUE(l.closed);
}

TEST(Claim, TheDeadlineEndsTheRecoveryWithTheFirstError) {
  ClaimFixture f;
  // One transport that fails on the first frame, then an empty script, so every recovery pass
  // finds nothing until the deadline.
  f.script = {[](const Bytes& frame) -> std::optional<Bytes> {
    if (frame == HELLO) throw BadgeTransportError("link lost");
    return std::nullopt;
  }};
  // The lifetime is given as text and read as 45 s. The record names the class of the error that
  // broke the link, which redeliver rethrows at the end.
  EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(Json{{"expires_in", "45"}}), f.transport_for()),
            (Json{{"status", "error"}, {"error", "relay_failed"}, {"message", "BadgeTransportError"}}));
  EXPECT_TRUE(f.links[0].closed);
  // Force-connects at most every 20 s while recovering: at 0, 20 and 40 s.
  EXPECT_EQ(f.sink.connects.size(), 3u);
}

TEST(Claim, RelinkAsksAtMostEveryTwentySeconds) {
  ClaimFixture f;
  // Points into a transport the claim owns, so it may be used only while the claim runs. It also
  // marks that the one transport has been handed out.
  FakeTransport* held = nullptr;
  Link link;
  TransportFor tf = [&](const Bytes&, std::optional<double>) -> TransportPtr {
    if (held == nullptr) {
      auto t = std::make_unique<FakeTransport>(link, [&](const Bytes&) -> std::optional<Bytes> {
        // The transport's own receipt wait calls relink three times, 10 s apart.
        for (int i = 0; i < 3; ++i) {
          // No transport comes back, since every request after the first returns nullptr; what
          // counts is which of these calls ask for a force-connect.
          EXPECT_EQ(held->relink(), nullptr);
          f.clock.advance(10s);
        }
        return std::nullopt;
      });
      held = t.get();
      return t;
    }
    return nullptr;
  };
  EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(), tf), err("not_confirmed"));
  // The calls come at 0, 10 and 20 s. The one at 10 s is too soon after the first, and the one at
  // 20 s is exactly due.
  EXPECT_EQ(f.sink.connects.size(), 2u);  // at 0 s and at 20 s
}

TEST(Claim, IdentifierPathsArePercentEncoded) {
  ClaimFixture f;
  f.script = {badge};
  f.console_says([](const std::string&, const Json&) { return Json::object(); });
  // The literal is split because a hex escape takes every hex digit that follows, so the 1 would
  // otherwise become part of it. The two bytes are one accented letter in UTF-8, which the
  // identifier check accepts.
  EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(Json{{"enroll_id", "\xc3\xa9" "1"}}), f.transport_for()),
            (Json{{"status", "ok"}}));
  EXPECT_EQ(f.console.seen().at(0).first, "/badgelink/enrollments/%C3%A91/frame");
}

// Covers each kind of value: absent, null, unreadable text and an array give the default; numbers
// and numeric text are held between 0 and 300; true counts as 1. "inf" is cut to 300, "nan"
// becomes 0, and spaces around a number are ignored.
TEST(Claim, Lifetime) {
  struct Row {
    Json value;  // discarded: absent
    double want;
  };
  const Row rows[] = {
      {Json(Json::value_t::discarded), 300}, {nullptr, 300}, {"soon", 300}, {Json::array({1}), 300},
      {"120", 120},  {120, 120},  {900, 300},  {-5, 0},  {true, 1},  {"inf", 300},  {"nan", 0},  {" 7.5 ", 7.5},
  };
  for (const Row& row : rows) {
    Json p = Json::object();
    if (!row.value.is_discarded()) p["expires_in"] = row.value;
    EXPECT_EQ(Anchor::_claim_lifetime(p), row.want) << row.value.dump();
  }
}

TEST(Claim, ZeroLifetimeStillAsksForATransportOnce) {
  ClaimFixture f;
  // Off the bridges, so the claim does enter the search, which returns on its first deadline
  // check.
  f.on_bridge = false;
  EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(Json{{"expires_in", 0}}), f.transport_for()),
            err("badge_not_capable"));
  // The request before the search is made without looking at the deadline, and no pause follows
  // it.
  EXPECT_EQ(f.asked, 1);
  EXPECT_TRUE(f.sleeper.sleeps().empty());
}

// ---------------------------------------------------------------- finding

TEST(Finding, ForceConnectWindows) {
  struct Row {
    double left;
    std::int64_t want_ms;
  };
  const Row rows[] = {{5, 10000},     {30, 30000}, {300, 65000}, {0, 10000}, {-3, 10000}, {12.3456, 12345},
                      {std::nan(""), 10000}, {std::numeric_limits<double>::infinity(), 65000}};
  ClaimFixture f;
  // All rows go to one sink, so entry i of its list belongs to row i.
  for (const Row& row : rows) f.anchor._reconnect(MAC, row.left);
  ASSERT_EQ(f.sink.connects.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(f.sink.connects[i].first, "A1:B2:C3:D4:E5:F6");
    EXPECT_EQ(f.sink.connects[i].second, rows[i].want_ms) << rows[i].left;
  }
}

TEST(Finding, ReconnectWithoutAPipelineOrWithAFailingOne) {
  ClaimFixture f;
  logging::ScopedCapture cap(LOGGER_NAME);
  // With no sink attached the call returns at once and logs nothing; the same holds below for a
  // sink that takes events but cannot force a connection.
  f.anchor.attach_events(std::nullopt);
  f.anchor._reconnect(MAC, 5);
  EventSink only_events;
  only_events.add_event = [](const Json&, const std::string&, const Json&, const Json&) {};
  f.anchor.attach_events(only_events);  // no force_connect_badge operation
  f.anchor._reconnect(MAC, 5);
  EXPECT_TRUE(cap.messages().empty());
  f.anchor.attach_events(f.sink.sink());
  // A bridge that refuses must not break the search: the error ends as one log line and nothing is
  // thrown.
  f.sink.on_connect = [] { throw std::out_of_range("No bridges connected"); };
  f.anchor._reconnect(MAC, 5);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"badgelink: could not ask a bridge to connect a1b2c3d4e5f6: "
                                                     "No bridges connected"});
}

TEST(Finding, SearchPasses) {
  struct Row {
    const char* name;
    // Zero never matches, because asked is already 1 at the first comparison.
    int found_on;     // 0: never
    double deadline;  // seconds from now
    int want_asked;
    std::size_t want_sleeps;
    std::size_t want_connects;
    bool found;
  };
  // With 3 s left, the passes begin at 0 and 2 s and ask at 2 and 4 s, and the third pass sees the
  // deadline behind it: two requests and two sleeps. The ten passes of a full search begin within
  // 18 s, under the 20 s between force-connects, so one is sent.
  const Row rows[] = {
      {"found on the third pass", 3, 300, 3, 3, 1, true},
      {"never found", 0, 300, FIND_TRIES, FIND_TRIES, 1, false},
      {"deadline 3 s away", 0, 3, 2, 2, 1, false},
      {"deadline passed", 0, 0, 0, 0, 0, false},
  };
  for (const Row& row : rows) {
    ClaimFixture f;
    logging::ScopedCapture cap(LOGGER_NAME);
    int asked = 0;
    Link link;
    TransportFor tf = [&](const Bytes&, std::optional<double>) -> TransportPtr {
      ++asked;
      if (asked == row.found_on) return std::make_unique<FakeTransport>(link, badge);
      if (asked == 1) throw std::runtime_error("route list failed");  // counts as not found
      return nullptr;
    };
    // Calls the search directly, so the request that handle_enroll_relay makes beforehand is not
    // in these counts.
    const TransportPtr t = f.anchor._find("c1", MAC, f.anchor.monotonic() + row.deadline, tf);
    EXPECT_EQ(t != nullptr, row.found) << row.name;
    EXPECT_EQ(asked, row.want_asked) << row.name;
    EXPECT_EQ(f.sleeper.sleeps().size(), row.want_sleeps) << row.name;
    EXPECT_EQ(f.sink.connects.size(), row.want_connects) << row.name;
    EXPECT_TRUE(cap.contains("badgelink: claim c1: a1b2c3d4e5f6 is off the bridge; asking for it")) << row.name;
    EXPECT_EQ(cap.contains("badgelink: claim c1: a1b2c3d4e5f6 is back"), row.found) << row.name;
  }
}

// The stop cancels the claims: each wait ends as at the claim's deadline, with
// that wait's own outcome, after the poll or pause under way.
TEST(ClaimCancel, EveryWaitEndsAtTheCancel) {
  struct Row {
    const char* name;
    bool on_bridge;
    std::function<void(ClaimFixture&)> setup;  // cancels from a console answer or a transport request
    Json want;
    int max_asked;
    std::size_t max_posts;
  };
  const auto awaiting_code_then_cancel = [](ClaimFixture& f) {
    f.script = {badge};
    auto polls = std::make_shared<int>(0);
    f.console_says([&f, polls](const std::string& path, const Json&) {
      // The second poll cancels the claims but still says awaiting_code, so only the cancel can
      // end the wait. That makes three posts at most: the frame and two polls.
      if (path.ends_with("/result") && ++*polls == 2) f.anchor.cancel_claims();
      return Json{{"status", "awaiting_code"}};
    });
  };
  const auto lost_then_cancel = [](ClaimFixture& f) {
    f.script = {[&f](const Bytes& frame) -> std::optional<Bytes> {
      if (frame == HELLO) {
        // Cancelled before the link fails, so the recovery loop does not run even once and the
        // first error is reported without another transport request.
        f.anchor.cancel_claims();
        throw BadgeTransportError("link lost");
      }
      return std::nullopt;
    }};
  };
  const auto never_found = [](ClaimFixture& f) {
    // Cancels during the request made before the search, so the search stops at its first check.
    f.on_ask = [&f] { f.anchor.cancel_claims(); };
  };
  const Row rows[] = {
      {"code wait", true, awaiting_code_then_cancel, err("code_not_entered"), 1, 3},
      {"badge recovery", true, lost_then_cancel,
       Json{{"status", "error"}, {"error", "relay_failed"}, {"message", "BadgeTransportError"}}, 1, 0},
      {"search for a badge off the bridge", false, never_found, err("badge_not_capable"), 1, 0},
  };
  for (const Row& row : rows) {
    ClaimFixture f;
    f.on_bridge = row.on_bridge;
    row.setup(f);
    const auto start = f.clock.monotonic();
    EXPECT_EQ(f.anchor.handle_enroll_relay(f.payload(), f.transport_for()), row.want) << row.name;
    EXPECT_LE(f.asked, row.max_asked) << row.name;
    EXPECT_LE(f.console.seen().size(), row.max_posts) << row.name;
    // The code wait takes the longest of the three: two pauses of one second on the fake clock
    // before its second poll cancels.
    EXPECT_LE(f.clock.monotonic() - start, 3s) << row.name;  // not the claim's 300 s
    for (const Link& l : f.links) EXPECT_TRUE(l.closed) << row.name;
  }
}

// The anchor's own pause (no sleeper given) ends when another thread cancels.
TEST(ClaimCancel, CancelFromAnotherThreadEndsTheCodeWait) {
  core::FakeClock clock;  // never advanced: only the cancel ends the pause
  FakeConsole console;
  console.answer = [](const std::string&, const Json&) { return Json{{"status", "awaiting_code"}}; };
  // The sleeper is left out on purpose: the pause then waits on the stop flag itself, the path the
  // other tests do not take.
  Anchor anchor{[&] {
    AnchorOptions o;
    o.clock = &clock;
    o.post = console.post();
    o.badge_on_a_bridge = [](const Bytes&) { return true; };
    return o;
  }()};
  anchor.apply_token_response(org().response(org().block()), org().store);
  Link link;
  TransportFor tf = [&](const Bytes&, std::optional<double>) -> TransportPtr {
    return std::make_unique<FakeTransport>(link, badge);
  };
  const Json payload{{"enroll_id", "c1"}, {"mac", "A1:B2:C3:D4:E5:F6"}, {"hello", _b64(HELLO)}};
  // Declared after the anchor, the link and the console: the future's destructor waits for the
  // claim's thread, so these are still alive while it runs.
  std::future<Json> result = std::async(std::launch::async, [&] { return anchor.handle_enroll_relay(payload, tf); });
  // Waits up to about five seconds for the frame to reach the console, the sign that the code wait
  // is next.
  for (int i = 0; i < 5000 && console.seen().empty(); ++i) std::this_thread::sleep_for(1ms);
  // Gives the claim time to enter its pause. If it is not there yet the result is the same, since
  // the pause looks at the flag before it waits.
  std::this_thread::sleep_for(10ms);
  anchor.cancel_claims();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), err("code_not_entered"));
  EXPECT_EQ(console.seen().size(), 1u);  // the frame only: no poll after the cancel
  EXPECT_TRUE(link.closed);
}

// A claim tunnel's receipt wait ends at the cancel, as at its deadline.
TEST(ClaimCancel, TunnelReceiptWaitEndsAtTheCancel) {
  // Accepts every call with an OK status and an empty body, so the tunnel keeps polling for a
  // receipt that never comes.
  struct Silent final : badgelink_transport::TunnelPath {
    int calls = 0;
    badgelink_transport::SubAnswer sub_call(int, const Bytes&, double) override {
      ++calls;
      return {badgelink_transport::ST_OK, {}};
    }
    void close() override {}
    std::string label() const override { return "silent"; }
  };
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  auto path = std::make_unique<Silent>();
  // Kept because the path moves into the tunnel; it stays valid as long as t does.
  Silent* silent = path.get();
  auto tunnel = std::make_unique<badgelink_transport::BadgeTunnel>(
      std::move(path), badgelink_transport::TunnelOptions{.claim_deadline = 300.0 + badgelink_transport::mono_s(clock),
                                                          .sleeper = &sleeper,
                                                          .clock = &clock});
  const TransportPtr t = tunnel_transport(std::move(tunnel));
  int asked = 0;
  // False three times, then true. The deadline is 300 s away, so only this can end the wait early.
  t->set_cancel([&] { return ++asked > 3; });
  EXPECT_EQ((*t)(HELLO), std::nullopt);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(silent->calls, 4);  // the frame and three polls
  // One pause for each poll; none follows the question that ends the wait.
  EXPECT_EQ(sleeper.sleeps().size(), 3u);
}

// A badge behind a virtual bridge whose frames are held until released: the
// bridge answers "pending" meanwhile, up to its own time-out.
struct HeldBadgeRig {
  HeldBadgeRig() : bridge(std::make_shared<devices::VirtualBridge>()) {
    badge = std::make_shared<devices::VirtualBadge>(
        devices::VirtualBadgeFields{.mac = std::string(MAC.begin(), MAC.end()), .latency_ms = 0});
    // Runs when the badge gets a frame: it notes that the frame arrived, then blocks until
    // release(). It captures the rig's address, so the rig must not move.
    badge->set_badgelink_handler([this](std::uint8_t, const std::string&) {
      std::unique_lock lock(mu);
      reached = true;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
      return devices::BadgeLinkAnswer::with_status(badgelink_transport::ST_INTERNAL);
    });
    bridge->attach_badge(badge, 1);
    client = std::shared_ptr<devices::MgmtHidClient>(devices::VirtualBridge::open_client(bridge));
  }
  ~HeldBadgeRig() {
    // Comes first, because a handler still blocked here would otherwise be waiting on a condition
    // variable that is about to be destroyed.
    release();
    client->close();
    bridge->stop();
  }
  bool wait_reached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [this] { return reached; });
  }
  void release() {
    {
      // The flag changes under the mutex the handler waits with, so the wake-up cannot fall
      // between its check and its wait.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  // A claim tunnel over the bridge: its deadline on `clock`, its exchanges on the real clock.
  TransportFor transport_for(const core::Clock& clock) {
    namespace bt = badgelink_transport;
    return [this, &clock](const Bytes&, std::optional<double> deadline) -> TransportPtr {
      const devices::RouteList routes = client->cached_routes({.force = true});
      const devices::RouteInfo* route = bt::find_route(routes.get(), MAC);
      // No route to the badge means no transport, which the claim treats as not reachable.
      if (!route) return nullptr;
      return tunnel_transport(std::make_unique<bt::BadgeTunnel>(
          std::make_unique<bt::BridgeTunnelPath>(client, *route),
          bt::TunnelOptions{.claim_deadline = deadline, .clock = &clock}));
    };
  }

  std::shared_ptr<devices::VirtualBridge> bridge;
  std::shared_ptr<devices::VirtualBadge> badge;
  std::shared_ptr<devices::MgmtHidClient> client;
  std::mutex mu;  // guards reached and released; pairs with cv
  std::condition_variable cv;
  bool reached = false;
  bool released = false;
};

// The cancel ends a claim's frame exchange under way with a badge that never
// answers, not the bridge's own time-out seconds later.
TEST(ClaimCancel, CancelEndsATunnelExchangeTheBadgeNeverAnswers) {
  HeldBadgeRig rig;
  ClaimFixture f;
  std::future<Json> result = std::async(std::launch::async, [&] {
    return f.anchor.handle_enroll_relay(f.payload(), rig.transport_for(f.clock));
  });
  if (!rig.wait_reached()) {
    // The badge must be let go before the test returns: the future is destroyed ahead of the rig,
    // and its destructor waits for the claim.
    rig.release();
    result.wait();
    FAIL() << "the claim's first frame never reached the badge";
  }
  f.anchor.cancel_claims();
  const auto cancelled = std::chrono::steady_clock::now();
  // The one-second limit lies well under the bridge's time-out, so a claim that merely sat that
  // out would fail here.
  const bool ended = result.wait_for(1s) == std::future_status::ready;  // the bridge gives up after 3 s
  const auto took = std::chrono::steady_clock::now() - cancelled;
  // Released only after the measurement, so the badge's late answer cannot be what ended the
  // exchange.
  rig.release();
  const Json answer = result.get();
  EXPECT_TRUE(ended) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the cancel";
  // The cancelled exchange counts as a lost link; recovery does not start after a cancel, so that
  // first error is the claim's result.
  EXPECT_EQ(answer, (Json{{"status", "error"}, {"error", "relay_failed"}, {"message", "BadgeTransportError"}}));
}

}  // namespace
}  // namespace talvenor::badge::badgelink_durer
