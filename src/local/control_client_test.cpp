#include "local/control_client.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/fixtures/scratch.h"
#include "core/json.h"
#include "platform/pipe.h"

namespace talvenor::local::control_client {
namespace {

using namespace std::chrono_literals;
namespace pp = talvenor::platform::pipe;
using control_pipe::MAX_MESSAGE;

// Compared character for character with the client's error, so a change of wording there has to be
// repeated here.
const char* const NOT_RUNNING =
    "No Talvenor agent offers its control pipe: TalvenorDurerService is not running (or is too old to offer "
    "one), and the second host, TalvenorDurerServiceV2, serves none.\n\nStart the TalvenorDurerService service "
    "and try again.";

// At most one peer thread runs at a time. Its lambda holds `this`, so it has to be joined before
// the members it uses go away; TearDown does that.
class ControlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = dir_.path() / "run";
    // The chmod that follows makes the mode exactly 0755, because a newly created directory has
    // its mode cut by the process's umask.
    std::filesystem::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", run_.c_str(), 1);
    // One test connects through PIPE_NAME and TALVENOR_PIPE_DIR instead of this path, so the file
    // name here has to be the one that name resolves to.
    path_ = run_ / "TalvenorDurerControl";
  }
  void TearDown() override {
    // The flag comes before the join: the peer loops end only when they see it, so a join without
    // it would never return.
    stop_ = true;
    if (peer_.joinable()) peer_.join();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }

  // A stand-in agent: records each request's bytes and answers `reply`.
  void serve(std::string reply) {
    // Bound on the calling thread, before the peer starts, so a client made right after serve()
    // returns finds the pipe. A connect that comes before the first accept waits in the backlog.
    listener_ = pp::Listener::bind(path_, pp::parse_sddl(control_pipe::PIPE_SDDL), pp::has_logind_session, 16,
                                   MAX_MESSAGE + 64);
    peer_ = std::thread([this, reply = std::move(reply)] {
      while (!stop_) {
        // The short wait bounds how long an idle peer takes to notice stop_.
        listener_->wait(20ms, -1);
        auto a = listener_->accept_one();
        if (a.status != pp::Listener::AcceptStatus::Connected) continue;
        std::vector<std::uint8_t> buf;
        const auto r = a.connection->read(2000ms, buf);
        {
          // Recorded before the reply is written, so once a client's call has returned its request
          // is already in seen(). A connection that delivers no message is recorded as an empty
          // string, which lets seen() also prove that nobody connected.
          std::lock_guard lock(mu_);
          seen_.emplace_back(reinterpret_cast<const char*>(buf.data()),
                             r.status == pp::Connection::ReadStatus::Message ? r.size : 0);
        }
        a.connection->write(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), 2000ms);
        a.connection->read(2000ms, buf);  // until the client closes
      }
    });
  }
  // Returns a copy made under the lock, since the peer may append while the caller looks at it.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A stand-in agent that accepts and never answers. It lets its connections
  // go after `hold` of real time, so a client without a deadline ends too.
  void serve_silently(std::chrono::milliseconds hold = 4000ms) {
    listener_ = pp::Listener::bind(path_, pp::parse_sddl(control_pipe::PIPE_SDDL), pp::has_logind_session, 16,
                                   MAX_MESSAGE + 64);
    peer_ = std::thread([this, hold] {
      // Keeps the accepted ends open. If they were dropped at once, the client would see a closed
      // connection instead of silence.
      std::vector<std::unique_ptr<pp::Connection>> held;
      auto since = std::chrono::steady_clock::now();
      while (!stop_) {
        listener_->wait(20ms, -1);
        auto a = listener_->accept_one();
        if (a.status == pp::Listener::AcceptStatus::Connected) {
          held.push_back(std::move(a.connection));
          ++accepted_;
        }
        // The period runs from the thread's start or the last clearing, not from each accept: with
        // a hold of 4 s, a client accepted at 3 s is let go about 1 s later.
        if (std::chrono::steady_clock::now() - since > hold) {
          held.clear();
          since = std::chrono::steady_clock::now();
        }
      }
    });
  }
  // Counted by serve_silently() but not by serve(); tests of an answering agent use seen()
  // instead.
  std::atomic<int> accepted_{0};

  testing::TempDir dir_;
  std::filesystem::path run_;
  std::filesystem::path path_;
  // The peer uses this without a lock, so it may be replaced only after peer_ has been joined.
  std::unique_ptr<pp::Listener> listener_;
  std::thread peer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(ControlClientTest, NoAgentFailsAtOnceWithTheNotRunningText) {
  ControlClient client(path_.string());
  const auto t0 = std::chrono::steady_clock::now();
  try {
    client.ping();
    FAIL() << "no error";
  } catch (const ControlError& e) {
    EXPECT_STREQ(e.what(), NOT_RUNNING);
    EXPECT_EQ(e.winerror, 2);
    EXPECT_FALSE(e.unavailable);
  }
  // Far below the default timeout of 10 s, so a missing pipe is not waited for in the way a busy
  // one is.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(ControlClientTest, SizeIsCheckedBeforeAnyConnectionCountingEscapesAsTheyAreSent) {
  serve(R"({"ok": true})");
  ControlClient client(path_.string());
  // "\u00e9" is six bytes on the wire, an astral character twelve.
  const std::string frame = R"({"cmd": "x", "pad": ""})";
  // The frame is spelled as the client writes it, with a space after each separator, so room is
  // the exact number of wire bytes left for the pad. If room were 100, the pad would be 14
  // two-byte characters sent as 84 bytes, one astral character as 12, and 4 plain letters: 100 in
  // all. The pad in memory is far shorter, so a check of its unescaped size would let too much
  // through.
  const std::size_t room = MAX_MESSAGE - frame.size();
  std::string pad;
  for (std::size_t i = 0; i < (room - 12) / 6; ++i) pad += "\xC3\xA9";
  pad += "\xF0\x9F\x98\x80";
  pad += std::string(room - 12 - ((room - 12) / 6) * 6, 'x');
  const Json exact{{"cmd", "x"}, {"pad", pad}};
  EXPECT_EQ(client.request(exact), (Json{{"ok", true}}));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].size(), MAX_MESSAGE);
  try {
    // One plain letter more makes the message MAX_MESSAGE + 1 bytes, the smallest size that is
    // refused.
    client.request(Json{{"cmd", "x"}, {"pad", pad + "x"}});
    FAIL() << "no error";
  } catch (const ControlError& e) {
    EXPECT_STREQ(e.what(), "That is too much to send at once.");
    EXPECT_FALSE(e.winerror);
  }
  EXPECT_EQ(seen().size(), 1u);  // no connection was made for it
}

TEST(ControlClientDecode, RepliesThatAreNoObjectOrNoJsonBecomeTheirOwnTexts) {
  // Empty input, bytes that are not UTF-8, a cut-off object, and an object behind a byte order
  // mark. nlohmann's parser skips such a mark by itself, so the last case needs a refusal of its
  // own.
  for (const std::string& bad : {std::string(""), std::string("\xff\xfe"), std::string("{\"ok\": tru"),
                                std::string("\xEF\xBB\xBF{}")}) {
    try {
      decode_reply(bad);
      FAIL() << bad;
    } catch (const ControlError& e) {
      // Only the opening is fixed; the detail after it may vary but must not be empty.
      EXPECT_EQ(std::string(e.what()).rfind("The agent did not answer.\n\n", 0), 0u) << e.what();
      EXPECT_GT(std::string(e.what()).size(), std::string("The agent did not answer.\n\n").size());
    }
  }
  // Valid JSON that is not an object gets a different text, without a detail.
  for (const char* not_object : {"[]", "\"ok\"", "1", "null"}) {
    try {
      decode_reply(not_object);
      FAIL() << not_object;
    } catch (const ControlError& e) {
      EXPECT_STREQ(e.what(), "The agent sent something unreadable.");
    }
  }
  EXPECT_EQ(decode_reply(R"({"ok": true})"), (Json{{"ok", true}}));
}

TEST_F(ControlClientTest, ARefusedReplyRaisesItsErrorAndUnavailableFlag) {
  struct Case {
    std::string reply;
    std::string text;
    bool unavailable;
  };
  // A missing `ok`, 0 and an empty string each count as a refusal, a missing or empty `error`
  // gives the fallback text, and an `unavailable` of 1 counts as true.
  const std::vector<Case> cases = {
      {R"({"error": "x"})", "x", false},
      {R"({"ok": 0, "error": ""})", "The agent refused, without saying why.", false},
      {R"({"ok": "", "unavailable": 1})", "The agent refused, without saying why.", true},
      {R"({"ok": false, "unavailable": true, "error": "not running yet"})", "not running yet", true},
  };
  for (const auto& c : cases) {
    // The order matters. Assigning to a thread that is still joinable ends the process, and the
    // old listener must be gone before the new one binds, because destroying a listener removes
    // the name. stop_ is cleared before serve(), or the new peer would leave its loop at once.
    stop_ = true;
    if (peer_.joinable()) peer_.join();
    listener_.reset();
    stop_ = false;
    serve(c.reply);
    ControlClient client(path_.string());
    // request() hands back even a refusal as it came; the same reply raises only through
    // get_state().
    EXPECT_EQ(client.request(Json{{"cmd", "get_state"}}), core::json::try_parse(c.reply).value());
    try {
      client.get_state();
      FAIL() << c.reply;
    } catch (const ControlError& e) {
      EXPECT_EQ(e.what(), c.text) << c.reply;
      EXPECT_EQ(e.unavailable, c.unavailable) << c.reply;
      EXPECT_FALSE(e.winerror);
    }
  }
}

TEST_F(ControlClientTest, CommandsSendTheirMembersInOrderAndOnlyWhenGiven) {
  serve(R"({"ok": true})");
  ControlClient client(path_.string());
  // A channel that is not given is still sent, as null, while hw_version and channel_url are then
  // left out. In the next call a hw_version of 0 counts as given, but an empty channel_url does
  // not.
  client.list_releases("bridge", std::nullopt);
  client.list_releases("durer", "beta", 0, "");
  client.list_releases("bridge", std::nullopt, std::nullopt, "https://x.invalid/c/");
  client.start_job("find_badge");
  client.start_job("pair_badge", Json{{"badge", "AA"}, {"pin", 5}});
  client.job_status("abc");
  client.enrollment_check_now();
  client.enrollment_fast();
  client.clear_overrides();
  client.set_overrides(Json{{"a", {{"b", "\xC3\xA9"}}}});
  // Compared as bytes, so member order, spacing, the decimal in 10.0 and the escape of non-ASCII
  // text are part of what is checked.
  const std::vector<std::string> expected = {
      R"({"cmd": "list_releases", "kind": "bridge", "channel": null})",
      R"({"cmd": "list_releases", "kind": "durer", "channel": "beta", "hw_version": 0})",
      R"({"cmd": "list_releases", "kind": "bridge", "channel": null, "channel_url": "https://x.invalid/c/"})",
      R"({"cmd": "start_job", "kind": "find_badge"})",
      R"({"cmd": "start_job", "kind": "pair_badge", "badge": "AA", "pin": 5})",
      R"({"cmd": "job_status", "id": "abc"})",
      R"({"cmd": "enrollment_check_now", "wait": 10.0})",
      R"({"cmd": "enrollment_fast", "seconds": 60})",
      R"({"cmd": "clear_overrides"})",
      R"({"cmd": "set_overrides", "overrides": {"a": {"b": "\u00e9"}}})",
  };
  EXPECT_EQ(seen(), expected);
}

TEST_F(ControlClientTest, AJobParameterNamedCmdOrKindIsRefusedBeforeAnythingIsSent) {
  serve(R"({"ok": true})");
  ControlClient client(path_.string());
  // The job's parameters share one object with `cmd` and `kind`, so such a name would clash with
  // the command itself. The last case shows that a clash is found behind a harmless member too.
  for (const Json& params : {Json{{"cmd", "set_overrides"}, {"overrides", Json::object()}}, Json{{"kind", "other"}},
                             Json{{"badge", "AA"}, {"cmd", "ping"}}}) {
    try {
      client.start_job("find_badge", params);
      ADD_FAILURE() << "sent " << params.dump();
    } catch (const ControlError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot be named"), std::string::npos) << e.what();
      EXPECT_FALSE(e.winerror);
    }
  }
  client.ping();  // the one request that went out
  // The peer records even a connection that sends nothing, so this single entry shows that the
  // refused calls never connected.
  EXPECT_EQ(seen(), std::vector<std::string>{R"({"cmd": "ping"})"});
}

TEST_F(ControlClientTest, ABusyPipeIsWaitedForUntilTheDeadlineThenGivesTheTimeOutText) {
  // A listener with a backlog of one that accepts nobody: connects beyond it
  // find the pipe busy (EAGAIN).
  auto listener = pp::Listener::bind(path_, pp::parse_sddl(control_pipe::PIPE_SDDL), pp::has_logind_session, 0,
                                     MAX_MESSAGE);
  std::vector<std::unique_ptr<pp::Connection>> held;
  // How many connects fit beyond the backlog is up to the kernel, so the loop goes on until one
  // finds the pipe busy. The ends stay in `held` to keep their places taken.
  for (int i = 0; i < 8; ++i) {
    try {
      held.push_back(pp::connect_once(path_, MAX_MESSAGE));
    } catch (const pp::PipeError& e) {
      ASSERT_EQ(e.pipe_winerror(), pp::ERROR_PIPE_BUSY);
      break;
    }
  }
  ASSERT_LT(held.size(), 8u) << "the backlog never filled";
  ControlClient at_once(path_.string(), 0.0);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    at_once.ping();
    FAIL() << "no error";
  } catch (const ControlError& e) {
    EXPECT_STREQ(e.what(),
                 "Could not reach the Talvenor agent before the timeout expired.\n\nIt may be busy, or still starting "
                 "up.");
    EXPECT_EQ(e.winerror, pp::ERROR_PIPE_BUSY);
  }
  // timeout 0: one attempt, and a busy pipe ends it at once.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  // A place that comes free within the wait is taken: an agent that accepts
  // once the client waits answers it.
  std::thread agent([&] {
    // Long enough for the client below to meet the full backlog and start its retries, which come
    // every BUSY_RETRY_MS.
    std::this_thread::sleep_for(150ms);
    held.clear();
    // Bounded, so the thread ends and can be joined even if the client never arrives.
    for (int i = 0; i < 200; ++i) {
      auto a = listener->accept_one();
      if (a.status == pp::Listener::AcceptStatus::Connected) {
        std::vector<std::uint8_t> buf;
        // The connections closed by held.clear() may still be queued ahead of the client. Their
        // read gives no message, so they are skipped until the real request comes.
        if (a.connection->read(1000ms, buf).status != pp::Connection::ReadStatus::Message) continue;
        const std::string reply = R"({"ok": true, "boot_id": "b"})";
        a.connection->write(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()), 1000ms);
        return;
      }
      listener->wait(10ms, -1);
    }
  });
  ControlClient waiting(path_.string(), 5.0);
  EXPECT_EQ(waiting.ping()["boot_id"], "b");
  agent.join();
}

TEST_F(ControlClientTest, AReplyFromTheRealAgentRoundTrips) {
  control_pipe::Options o;
  o.pipe_name = path_.string();
  // Replaces the lookup of the peer's account with a fixed name, so the expected reply does not
  // depend on who runs the test.
  o.caller_of = [](const pp::Connection&) { return std::string("PC\\root"); };
  control_pipe::ControlPipeServer server(std::move(o));
  ASSERT_TRUE(server.start());
  ControlClient client(path_.string(), 2.0);
  Json pong;
  // start() waits only a limited time for the first bind and returns true even if it has not
  // happened yet. Only the not-running error is retried, for about one second in all; another one
  // fails the test.
  for (int i = 0; i < 100 && pong.is_null(); ++i) {
    try {
      pong = client.ping();
    } catch (const ControlError& e) {
      ASSERT_EQ(e.winerror, 2) << e.what();  // not bound yet
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(pong, (Json{{"ok", true}, {"boot_id", control_pipe::BOOT_ID()}, {"caller", "PC\\root"}}));
  try {
    // Checks only that a reply comes back, since request() does not look at `ok`. The error
    // expected below has to come from job_status().
    client.request(Json{{"cmd", "ping"}, {"x", 1}});
    client.job_status("nope");
    FAIL() << "no error";
  } catch (const ControlError& e) {
    EXPECT_STREQ(e.what(), "this agent cannot run local jobs");
  }
}

}  // namespace
}  // namespace talvenor::local::control_client

namespace talvenor::local::control_client {
namespace {

// An agent that takes the request and never answers: the reply deadline ends
// the wait with the no-answer text.
TEST_F(ControlClientTest, ASilentAgentEndsAtTheReplyDeadline) {
  listener_ = pp::Listener::bind(path_, pp::parse_sddl(control_pipe::PIPE_SDDL), pp::has_logind_session, 16,
                                 MAX_MESSAGE + 64);
  peer_ = std::thread([this] {
    // These connections are held until the test ends, so nothing but the client's own reply
    // deadline can end the wait.
    std::vector<std::unique_ptr<pp::Connection>> held;
    while (!stop_) {
      listener_->wait(20ms, -1);
      auto a = listener_->accept_one();
      if (a.status == pp::Listener::AcceptStatus::Connected) held.push_back(std::move(a.connection));
    }
  });
  // Given by name, not by path_, so this also goes through TALVENOR_PIPE_DIR. The reply limit of
  // 0.3 s is separate from the 5 s for connecting.
  const ControlClient client(std::string(control_pipe::PIPE_NAME), 5.0, nullptr, 0.3);
  EXPECT_EQ(client.reply_timeout(), 0.3);
  const auto start = std::chrono::steady_clock::now();
  try {
    client.enrollment_status();
    ADD_FAILURE() << "a silent agent answered";
  } catch (const ControlError& e) {
    EXPECT_EQ(std::string(e.what()), "The agent did not answer.\n\ntimed out");
    EXPECT_FALSE(e.winerror);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under 0.3 s to leave room for rounding; the upper one stays
  // below the 5 s connect timeout, so the two limits cannot be confused.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

// Real time plus `step` more on every reading: a deadline of seconds passes
// within a few of the client's polls.
class SteppingClock final : public core::Clock {
 public:
  explicit SteppingClock(std::chrono::seconds step) : step_(step) {}
  WallTime now() const override { return std::chrono::system_clock::now(); }
  // The nth reading is n steps ahead of real time. With a step of 3 s, a deadline 10 s after one
  // reading has passed by the fourth reading after it, since 4 * 3 = 12.
  MonoTime monotonic() const override { return std::chrono::steady_clock::now() + step_ * (++reads_); }

 private:
  std::chrono::seconds step_;
  // Mutable because monotonic() is const yet has to count its calls.
  mutable std::atomic<int> reads_{0};
};

TEST(ControlClientDeadlines, EachCommandWaitsForItsReplyAtLeastAsLongAsTheAgentMay) {
  // For a check the deadline is the wait plus the grace of 5 s: 10 gives 15, and 1000 is first cut
  // to 15 and gives 20. A wait of 0 or less gets the default 10, and one given as text gets the
  // longest, 20. A command that is no string, or a payload that is no object, also falls back to
  // 10 and does not throw.
  const struct {
    Json payload;
    double seconds;
  } cases[] = {
      {Json{{"cmd", "ping"}}, 10.0},
      {Json{{"cmd", "get_state"}}, 10.0},
      {Json{{"cmd", "start_job"}, {"kind", "find_badge"}}, 10.0},
      {Json{{"cmd", "set_machine_settings"}, {"settings", Json::object()}}, 10.0},
      {Json{{"cmd", "list_releases"}, {"kind", "bridge"}}, 125.0},  // six fetches of 20 s, and a grace
      {Json{{"cmd", "enrollment_check_now"}, {"wait", 10.0}}, 15.0},
      {Json{{"cmd", "enrollment_check_now"}, {"wait", 0}}, 10.0},
      {Json{{"cmd", "enrollment_check_now"}, {"wait", 1000}}, 20.0},  // the agent caps the wait at 15 s
      {Json{{"cmd", "enrollment_check_now"}, {"wait", -4}}, 10.0},
      {Json{{"cmd", "enrollment_check_now"}, {"wait", "12"}}, 20.0},  // a form the agent may read
      {Json{{"cmd", "enrollment_check_now"}}, 10.0},
      {Json{{"cmd", 5}}, 10.0},
      {Json::array(), 10.0},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_deadline_sec(c.payload), c.seconds) << c.payload.dump();
}

TEST_F(ControlClientTest, WithoutAGivenReplyTimeOutTheCommandsOwnDeadlineEndsASilentWait) {
  serve_silently();
  SteppingClock clock(3s);
  const ControlClient client(path_.string(), 1.0, &clock);
  EXPECT_FALSE(client.reply_timeout());
  const auto start = std::chrono::steady_clock::now();
  try {
    client.get_state();
    ADD_FAILURE() << "a silent agent answered";
  } catch (const ControlError& e) {
    EXPECT_EQ(std::string(e.what()), "The agent did not answer.\n\ntimed out");
  }
  // Shorter than the 4 s after which the silent agent lets go and than the real 10 s deadline, so
  // it was the stepped clock that ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ControlClientTest, CancelEndsARequestInFlightAtOnceAndRefusesLaterOnesWithoutConnecting) {
  // Held for 60 s so that the agent's letting go cannot be what ends the request; TearDown still
  // stops the peer early through stop_.
  serve_silently(60s);
  const ControlClient client(path_.string());
  const ControlClient copy = client;  // the link's copy: one cancel for both
  // Written by the calling thread and read only after its join, so these two need no lock.
  std::string failure;
  std::chrono::steady_clock::duration took{};
  std::thread call([&] {
    const auto start = std::chrono::steady_clock::now();
    try {
      client.get_state();
    } catch (const ControlError& e) {
      failure = e.what();
    }
    took = std::chrono::steady_clock::now() - start;
  });
  // Waits up to about 2.5 s for the connection to be accepted, so that the cancel meets a request
  // in flight and not one that has yet to connect.
  for (int i = 0; i < 500 && accepted_ == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(accepted_, 1);
  std::this_thread::sleep_for(50ms);  // into its wait for the reply
  copy.cancel();
  call.join();
  EXPECT_EQ(failure, "The agent did not answer.\n\ncancelled");
  // Well below the 10 s reply deadline of get_state, so the cancel ended the call and not a lapse.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(client.cancelled());
  try {
    client.ping();
    ADD_FAILURE() << "a cancelled client sent a request";
  } catch (const ControlError& e) {
    EXPECT_EQ(std::string(e.what()), "The agent did not answer.\n\ncancelled");
  }
  // Gives the peer, which polls every 20 ms, time to accept a connection if the refused ping had
  // made one; the count would then be 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accepted_, 1);
}

}  // namespace
}  // namespace talvenor::local::control_client
