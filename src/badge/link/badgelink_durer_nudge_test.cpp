/*
 * Runs Anchor::handle_commands_nudge against scripted transport hooks and checks the record it
 * returns, the order in which the hooks are tried and the progress events it publishes. Ladder
 * turns scripts of answers into a Carriage, and NudgeFixture holds an Anchor on a fake clock and
 * console together with the published events. The usual order is to apply a token response, set
 * the carriage and then nudge, because without a credential the nudge ends before any hook is
 * called.
 */
#include "badge/link/badgelink_durer.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "badge/link/badgelink_durer_fake.h"
#include "badge/link/badgelink_progress.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_durer {
namespace {

using test::FakeConsole;
using test::Org;
namespace logging = core::logging;
using Count = std::optional<std::int64_t>;

// Answers in order; the last one repeats; none when empty.
template <class T>
struct Script {
  std::deque<T> answers;
  int calls = 0;
  std::optional<T> next() {
    ++calls;
    if (answers.empty()) return std::nullopt;
    T a = answers.front();
    // The last answer is never popped. With {B(false), B()} the first call gives false and each
    // later one gives an empty value.
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
};

// Each hook writes its name to `order` before it takes an answer, so a rung that was tried without
// success still shows. The lambdas capture `this`, so a Ladder must stay alive and in place while
// an anchor can call its carriage.
struct Ladder {
  Script<std::optional<bool>> live;
  Script<Count> run, usb, silent, connected;
  Script<bool> hold;
  std::function<void()> in_usb;  // runs inside run_commands_usb
  std::vector<std::string> order;

  Carriage carriage() {
    Carriage c;
    c.live_on_usb = [this](const Bytes&) {
      order.push_back("live");
      // next() returns an optional of an optional. value_or flattens it, so an empty script and a
      // scripted B() both mean that there is no live session.
      return live.next().value_or(std::nullopt);
    };
    c.run_commands = [this](const PluginPtr& p, const Bytes&) {
      EXPECT_NE(p, nullptr);
      order.push_back("run");
      // Falls back to zero commands, not to an empty count as the other run hooks do, because this
      // hook is reached after a live session was found.
      return run.next().value_or(Count(0));
    };
    c.run_commands_usb = [this](const PluginPtr&, const Bytes&) {
      order.push_back("usb");
      // Runs before the answer is taken and inside the nudge, so progress notes made here fall
      // within that nudge's scope.
      if (in_usb) in_usb();
      return usb.next().value_or(std::nullopt);
    };
    c.run_commands_silent = [this](const PluginPtr&, const Bytes&) {
      order.push_back("silent");
      return silent.next().value_or(std::nullopt);
    };
    c.hold_silently = [this](const Bytes&) {
      order.push_back("hold");
      return hold.next().value_or(false);
    };
    c.run_commands_connected = [this](const PluginPtr&, const Bytes&) {
      order.push_back("connected");
      return connected.next().value_or(std::nullopt);
    };
    return c;
  }
};

// Member order matters: the anchor's options point at the clock, sleeper and console, so these are
// declared first and destroyed after it.
struct NudgeFixture {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  FakeConsole console;
  Anchor anchor{[this] {
    AnchorOptions o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.post = console.post();
    // One fixed badge, so that a report after a successful hold has a list to post. With nothing
    // ever held, no post would be made.
    o.silent_holds = [] { return std::vector<Bytes>{Bytes{1, 2, 3, 4, 5, 6}}; };
    return o;
  }()};
  std::vector<Json> events;
  std::function<void(const Json&)> publish = [this](const Json& e) { events.push_back(e); };

  // Expects each event to have a "stage" member, as reading through a const reference cannot add
  // one.
  std::vector<std::string> stages() const {
    std::vector<std::string> s;
    for (const Json& e : events) s.push_back(e["stage"]);
    return s;
  }
};

// One organisation shared by the nudge tests. It is made on first use and never deleted, so its
// keys and enrollment store serve every row.
Org& org() {
  static Org* o = new Org();
  return *o;
}

// Walks the rungs in their fixed order: live, usb, silent, then hold and silent again if "silent"
// is true, then connected if "connect" is true. A rung that gives a count ends the walk, and even
// a count of 0 does so.
TEST(Nudge, Ladder) {
  using B = std::optional<bool>;
  struct Row {
    const char* name;
    Json flags;
    std::deque<B> live;
    std::deque<Count> run, usb, silent, connected;
    std::deque<bool> hold;
    std::string want_record;
    std::string closing;  // stage and fields after "ask"
    std::vector<std::string> order;
  };
  // Counts add up over rungs: when the live session runs 3 and is gone at the second "live" check,
  // a USB answer of 2 gives ran 5. If no other link answers, the 3 stand with link "live", and the
  // scripted 7 of "connected" is not fetched although "connect" is true. The flags need a JSON
  // true: the text "true" and the number 1 open neither hold nor session.
  const Row rows[] = {
      {"nothing reachable, nothing allowed", Json::object(), {}, {}, {}, {}, {}, {},
       R"({"status":"ok","session":false})", R"({"stage":"waiting"})", {"live", "usb", "silent"}},
      {"silent allowed, hold fails", Json{{"silent", true}}, {}, {}, {}, {}, {}, {false},
       R"({"status":"ok","session":false})",
       R"({"stage":"unreachable","reason":"the badge could not be reached from this PC"})",
       {"live", "usb", "silent", "hold"}},
      {"silent as a string counts as absent", Json{{"silent", "true"}, {"connect", 1}}, {}, {}, {}, {}, {}, {},
       R"({"status":"ok","session":false})", R"({"stage":"waiting"})", {"live", "usb", "silent"}},
      {"live session stays", Json::object(), {B(false)}, {3}, {}, {}, {}, {},
       R"({"status":"ok","session":true,"ran":3})", R"({"stage":"done","ran":3,"link":"live"})", {"live", "run", "live"}},
      {"live session over USB", Json::object(), {B(true)}, {1}, {}, {}, {}, {},
       R"({"status":"ok","session":"usb","ran":1})", R"({"stage":"done","ran":1,"link":"usb"})", {"live", "run", "live"}},
      {"live session ends, badge on USB", Json::object(), {B(false), B()}, {3}, {2}, {}, {}, {},
       R"({"status":"ok","session":"usb","ran":5})", R"({"stage":"done","ran":5,"link":"usb"})",
       {"live", "run", "live", "usb"}},
      {"live session ends, silent link", Json::object(), {B(false), B()}, {3}, {}, {2}, {}, {},
       R"({"status":"ok","session":"silent","ran":5})", R"({"stage":"done","ran":5,"link":"silent"})",
       {"live", "run", "live", "usb", "silent"}},
      {"live session ends, nothing else", Json{{"connect", true}}, {B(false), B()}, {3}, {}, {}, {7}, {},
       R"({"status":"ok","session":true,"ran":3})", R"({"stage":"done","ran":3,"link":"live"})",
       {"live", "run", "live", "usb", "silent"}},
      {"USB carries none", Json::object(), {}, {}, {0}, {}, {}, {},
       R"({"status":"ok","session":"usb","ran":0})", R"({"stage":"done","ran":0,"link":"usb"})", {"live", "usb"}},
      {"existing silent link", Json::object(), {}, {}, {}, {4}, {}, {},
       R"({"status":"ok","session":"silent","ran":4})", R"({"stage":"done","ran":4,"link":"silent"})",
       {"live", "usb", "silent"}},
      {"silent hold asked for", Json{{"silent", true}}, {}, {}, {}, {Count(), Count(1)}, {}, {true},
       R"({"status":"ok","session":"silent","ran":1,"held":true})", R"({"stage":"done","ran":1,"link":"silent"})",
       {"live", "usb", "silent", "hold", "silent"}},
      {"hold but nothing on the link, then a session", Json{{"silent", true}, {"connect", true}}, {}, {}, {}, {}, {2},
       {true}, R"({"status":"ok","session":"opened","ran":2})", R"({"stage":"done","ran":2,"link":"opened"})",
       {"live", "usb", "silent", "hold", "silent", "connected"}},
      {"session on demand fails", Json{{"connect", true}}, {}, {}, {}, {}, {}, {},
       R"({"status":"error","error":"unreachable","session":false})",
       R"({"stage":"unreachable","reason":"the badge could not be reached from this PC"})",
       {"live", "usb", "silent", "connected"}},
  };
  for (const Row& row : rows) {
    NudgeFixture f;
    // Needed before the nudge, which otherwise closes with the stage "off" and calls no hook.
    f.anchor.apply_token_response(org().response(org().block()), org().store);
    Ladder l;
    l.live.answers = row.live;
    l.run.answers = row.run;
    l.usb.answers = row.usb;
    l.silent.answers = row.silent;
    l.connected.answers = row.connected;
    l.hold.answers = row.hold;
    f.anchor.set_carriage(l.carriage());
    Json payload = row.flags;
    // Lower case with colons on purpose: the events must show the address in upper case without
    // separators.
    payload["mac"] = "aa:bb:cc:dd:ee:ff";
    payload["ask"] = "q1";
    const Json result = f.anchor.handle_commands_nudge(payload, f.publish);
    // Comparing the dumped text also fixes the order of the members and the difference between
    // true and "usb".
    EXPECT_EQ(result.dump(), row.want_record) << row.name;
    EXPECT_EQ(l.order, row.order) << row.name;
    // One opening and one closing event. The assertion also guards the indexing below.
    ASSERT_EQ(f.events.size(), 2u) << row.name;
    EXPECT_EQ(f.events[0]["stage"], "received");
    EXPECT_EQ(f.events[0]["mac"], "AABBCCDDEEFF");
    EXPECT_EQ(f.events[0]["ask"], "q1");
    // An absent flag reads as null, which is not equal to true, so the event must then carry
    // false, just as for the text "true".
    EXPECT_EQ(f.events[0]["silent"], payload.value("silent", Json()) == Json(true)) << row.name;
    Json closing = f.events[1];
    // Removes what depends on time or is common to all rows, leaving the stage and its own fields
    // for the comparison.
    for (const char* k : {"mac", "ms", "timestamp", "ask"}) closing.erase(k);
    EXPECT_EQ(closing.dump(), row.closing) << row.name;
    // Without a publisher the record is the same.
    NudgeFixture g;
    // A fresh anchor and fresh scripts are needed, since the first run has already used up answers
    // from `l`.
    g.anchor.apply_token_response(org().response(org().block()), org().store);
    Ladder m;
    m.live.answers = row.live;
    m.run.answers = row.run;
    m.usb.answers = row.usb;
    m.silent.answers = row.silent;
    m.connected.answers = row.connected;
    m.hold.answers = row.hold;
    g.anchor.set_carriage(m.carriage());
    EXPECT_EQ(g.anchor.handle_commands_nudge(payload).dump(), row.want_record) << row.name;
  }
}

// A failure noted while a hook runs takes the place of "done" as the closing stage. The returned
// record does not change: it still counts the 2 commands the hook reports.
TEST(Nudge, ARecordedFailureBecomesTheClosingStage) {
  NudgeFixture f;
  f.anchor.apply_token_response(org().response(org().block()), org().store);
  Ladder l;
  l.usb.answers = {Count(2)};
  l.in_usb = [] {
    badgelink_progress::note("retry", Json{{"reason", "the badge is busy"}, {"attempt", 1}});
    badgelink_progress::fail("fetch_failed", Json{{"status", 503}, {"reason", "down"}});
  };
  f.anchor.set_carriage(l.carriage());
  const Json result = f.anchor.handle_commands_nudge(Json{{"mac", "aabbccddeeff"}}, f.publish);
  EXPECT_EQ(result.dump(), R"({"status":"ok","session":"usb","ran":2})");
  // Three events, not four: the note is published between start and end, and no "done" follows the
  // failure.
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"received", "retry", "fetch_failed"}));
  EXPECT_EQ(f.events[2]["status"], 503);
  EXPECT_EQ(f.events[2]["reason"], "down");
}

TEST(Nudge, HoldReportsTheSilentHoldsAtOnce) {
  NudgeFixture f;
  f.anchor.apply_token_response(org().response(org().block()), org().store);
  Ladder l;
  l.hold.answers = {true};
  // The first answer is for the try before the hold, which must find nothing or the hold is never
  // asked for. The second is for the try after it.
  l.silent.answers = {Count(), Count(1)};
  f.anchor.set_carriage(l.carriage());
  f.anchor.handle_commands_nudge(Json{{"mac", "aabbccddeeff"}, {"silent", true}});
  const auto calls = f.console.seen();
  // The test never advances the clock, so the minute reporter stays in its pause and this one post
  // comes from the nudge itself.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "/badgelink/silent-holds");

  // A failing report is a debug line and the ladder goes on.
  NudgeFixture g;
  g.anchor.apply_token_response(org().response(org().block()), org().store);
  g.console.answer = [](const std::string&, const Json&) -> Json { throw std::runtime_error("down"); };
  Ladder m;
  m.hold.answers = {true};
  m.silent.answers = {Count(), Count(1)};
  g.anchor.set_carriage(m.carriage());
  // Starts after the credential is installed, which keeps the install's own log lines out of the
  // check.
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(g.anchor.handle_commands_nudge(Json{{"mac", "aabbccddeeff"}, {"silent", true}})["held"], true);
  EXPECT_EQ(cap.handler().messages_at(logging::DEBUG), std::vector<std::string>{"badgelink: silent holds not reported"});
}

TEST(Nudge, BadAddressesAndBadgeLinkOff) {
  struct Row {
    Json payload;
    std::string message;
  };
  // A missing member is reported by its quoted name. Dashes are not stripped, and the first one
  // sits at index 2 counted from zero. The last two are valid hexadecimal but have five and seven
  // bytes instead of six.
  const Row rows[] = {
      {Json::object(), "'mac'"},
      {Json{{"mac", "AA-BB-CC-DD-EE-FF"}}, "non-hexadecimal number found in fromhex() arg at position 2"},
      {Json{{"mac", "aabbccddee"}}, "bad mac"},
      {Json{{"mac", "aabbccddeeff00"}}, "bad mac"},
  };
  for (const Row& row : rows) {
    NudgeFixture f;
    f.anchor.apply_token_response(org().response(org().block()), org().store);
    const Json r = f.anchor.handle_commands_nudge(row.payload, f.publish);
    EXPECT_EQ(r, (Json{{"status", "error"}, {"error", "bad_request"}, {"message", row.message}})) << row.payload;
    // The address is checked before "received" is published, so a bad request leaves no trace in
    // the events.
    EXPECT_TRUE(f.events.empty());
  }
  // No token response is applied here, so there is no credential. The address is good, which is
  // why "received" still comes first.
  NudgeFixture f;
  Ladder l;
  f.anchor.set_carriage(l.carriage());
  EXPECT_EQ(f.anchor.handle_commands_nudge(Json{{"mac", "aabbccddeeff"}}, f.publish).dump(),
            R"({"status":"error","error":"badgelink_off"})");
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"received", "off"}));
  EXPECT_EQ(f.events[1]["reason"], "this PC holds no organisation credential for badges");
  EXPECT_TRUE(l.order.empty());
}

TEST(Nudge, EmptyHooksLeaveTheBadgeWaitingAndCarriageErrorsPassThrough) {
  NudgeFixture f;
  f.anchor.apply_token_response(org().response(org().block()), org().store);
  // No carriage was ever set: unset hooks count as links that reach nothing, not as errors.
  EXPECT_EQ(f.anchor.handle_commands_nudge(Json{{"mac", "aabbccddeeff"}}, f.publish).dump(),
            R"({"status":"ok","session":false})");
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"received", "waiting"}));

  f.events.clear();
  // Only the USB hook is set. The unset live hook is passed over, so the throwing one is reached.
  Carriage c;
  c.run_commands_usb = [](const PluginPtr&, const Bytes&) -> Count { throw std::runtime_error("carriage broke"); };
  f.anchor.set_carriage(c);
  EXPECT_THROW(f.anchor.handle_commands_nudge(Json{{"mac", "aabbccddeeff"}}, f.publish), std::runtime_error);
  EXPECT_EQ(f.stages(), std::vector<std::string>{"received"});  // no closing stage
  badgelink_progress::note("after");                            // the scope is closed
  // A scope left open by the exception would have published the note as a second event.
  EXPECT_EQ(f.events.size(), 1u);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_durer
