#include "ui/code_renewal.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "platform/dpapi_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "ui/control_link_fake.h"

namespace talvenor::ui::code_renewal {
namespace {

using cloud::EnrollmentState;

const std::string BASE = "https://qdm.corp";

// The agent as `ask` sees it: each call runs against a recording link, may
// rewrite the store (as the agent does), and answers with a link word.
class CodeRenewalTest : public ::testing::Test {
 protected:
  EnrollmentState code_state(std::int64_t expires_at, bool enrolled = false) {
    EnrollmentState s;
    s.machine_id = "m-1";
    s.org_id = "acme";
    s.ticket_id = "t-1";
    s.approval_code = "abcdefgh";
    s.approval_code_expires_at = expires_at;
    s.enrolled = enrolled;
    return s;
  }
  std::int64_t future() const { return static_cast<std::int64_t>(std::time(nullptr)) + 3600; }
  View current() { return build_view(ks_, ks_.load_state(), BASE); }

  RenewDeps deps() {
    RenewDeps d;
    d.ask = [this](const DurerAsk& a) -> std::pair<std::optional<LinkJson>, std::string> {
      (void)a.call(link_);
      const std::size_t i = asks_++;
      if (on_ask) on_ask(i);
      const std::string word = i < words.size() ? words[i] : "up";
      if (word != "up") return {std::nullopt, word};
      return {LinkJson::object(), "up"};
    };
    d.clock = [this] { return now_; };
    d.sleep = [this](double s) {
      sleeps.push_back(s);
      now_ += s;
      if (on_sleep) on_sleep(sleeps.size());
    };
    return d;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : link_.requests()) out.push_back(r.command + " " + r.args.dump());
    return out;
  }

  testing::TempDir dir_{"code-renewal"};
  testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (dir_.path() / "run").string()};
  platform::dpapi::TempMachineProtection dpapi_;
  cloud::KeyStore ks_{dir_.path() / "store"};
  FakeControlLink link_;
  std::size_t asks_ = 0;
  double now_ = 100.0;
  std::vector<std::string> words;
  std::function<void(std::size_t)> on_ask;
  std::function<void(std::size_t)> on_sleep;
  std::vector<double> sleeps;
};

TEST_F(CodeRenewalTest, ViewsThatNeedNoRenewalAskNothing) {
  ks_.save_state(code_state(future()));
  const View ready = current();
  ASSERT_EQ(ready.status, "ready");
  EXPECT_EQ(renew_code(ks_, ready, BASE, 30.0, deps()), std::make_pair(ready, std::string(ALREADY_USABLE)));

  ASSERT_TRUE(reset_identity(ks_, ks_.load_state()).first);
  const auto stored = ks_.load_state();
  const View pending = current();
  ASSERT_EQ(pending.status, "rotation_pending");
  EXPECT_EQ(renew_code(ks_, pending, BASE, 30.0, deps()), std::make_pair(pending, std::string()));
  EXPECT_EQ(ks_.load_state(), stored);
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(CodeRenewalTest, EnrolledViewIsConfirmedFirst) {
  ks_.save_state(code_state(future(), true));
  const auto stored = ks_.load_state();
  const View enrolled = current();
  ASSERT_EQ(enrolled.status, "enrolled");

  words = {"not_running"};
  EXPECT_EQ(renew_code(ks_, enrolled, BASE, 30.0, deps()), std::make_pair(enrolled, _durer_unreachable_note("not_running")));
  EXPECT_EQ(ks_.load_state(), stored);
  EXPECT_EQ(commands(), std::vector<std::string>{"enrollment_check_now {\"wait\":10.0}"});

  words.clear();
  asks_ = 0;
  EXPECT_EQ(renew_code(ks_, enrolled, BASE, 30.0, deps()), std::make_pair(enrolled, std::string(CONFIRMED_ENROLLED)));
  EXPECT_EQ(ks_.load_state(), stored);
}

// The console reset this PC: the agent's confirming check stores "not
// enrolled, code expired"; the pending attempt is discarded, the agent is
// asked for fast polling and a check, and the code arrives by the second look.
TEST_F(CodeRenewalTest, ResetInTheConsoleGetsItsCodeInTheSameRun) {
  ks_.save_state(code_state(future(), true));
  on_ask = [this](std::size_t i) {
    if (i == 0) ks_.save_state(code_state(1000));
  };
  on_sleep = [this](std::size_t n) {
    if (n == 1) ks_.save_state(code_state(future()));
  };
  const auto [view, note] = renew_code(ks_, current(), BASE, 30.0, deps());
  EXPECT_EQ(view.status, "ready");
  EXPECT_EQ(note, "");
  EXPECT_EQ(sleeps, std::vector<double>{1.0});
  EXPECT_EQ(commands(), (std::vector<std::string>{"enrollment_check_now {\"wait\":10.0}",
                                                  "enrollment_fast {\"seconds\":60}",
                                                  "enrollment_check_now {\"wait\":0.0}"}));
}

TEST_F(CodeRenewalTest, WaitingEndsAtTheDeadlineWithTheValueAsGiven) {
  struct Case {
    double wait;
    std::size_t pauses;
    const char* shown;
  } cases[] = {{0.0, 0, "0"}, {-5.0, 0, "-5"}, {2.5, 3, "2.5"}, {30.0, 30, "30"}};
  for (const auto& c : cases) {
    ks_.save_state(code_state(1000));
    sleeps.clear();
    const View expired = current();
    ASSERT_EQ(expired.status, "expired");
    const auto [view, note] = renew_code(ks_, expired, BASE, c.wait, deps());
    EXPECT_EQ(note, std::string("No new code arrived within ") + c.shown +
                        " s. The agent keeps asking; run this again shortly.");
    EXPECT_EQ(view.status, "no_code") << c.shown;
    EXPECT_EQ(sleeps.size(), c.pauses) << c.shown;
    EnrollmentState reset;
    reset.machine_id = "m-1";
    EXPECT_EQ(ks_.load_state(), reset);
  }
}

TEST_F(CodeRenewalTest, NothingStoredSkipsTheResetButStillAsks) {
  const View never = current();
  ASSERT_EQ(never.status, "never_ran");
  const auto [view, note] = renew_code(ks_, never, BASE, 0.0, deps());
  EXPECT_EQ(view.status, "never_ran");
  EXPECT_FALSE(ks_.load_state());
  EXPECT_EQ(commands(), (std::vector<std::string>{"enrollment_fast {\"seconds\":60}",
                                                  "enrollment_check_now {\"wait\":0.0}"}));
  EXPECT_NE(note.find("within 0 s."), std::string::npos);
}

TEST_F(CodeRenewalTest, AnAgentThatDoesNotTakeTheCheckGetsItsNote) {
  for (const std::string word : {"busy", "not_running"}) {
    ks_.save_state(code_state(1000));
    asks_ = 0;
    words = {"up", word};
    const View expired = current();
    const auto [view, note] = renew_code(ks_, expired, BASE, 30.0, deps());
    EXPECT_EQ(note, _durer_unreachable_note(word));
    EXPECT_EQ(view, expired);
    EXPECT_TRUE(sleeps.empty());
  }
  EXPECT_NE(_durer_unreachable_note("busy"), _durer_unreachable_note("not_running"));
  EXPECT_EQ(_durer_unreachable_note("anything"), _durer_unreachable_note("busy"));
}

// An unreadable state while waiting keeps the last good view; one before the
// reset escapes to the caller.
TEST_F(CodeRenewalTest, UnreadableStates) {
  ks_.save_state(code_state(1000));
  on_ask = [this](std::size_t i) {
    if (i == 1) std::ofstream(ks_.state_path) << "{ not json";
  };
  const auto [view, note] = renew_code(ks_, current(), BASE, 2.0, deps());
  EXPECT_EQ(view.status, "expired");
  EXPECT_EQ(sleeps.size(), 2u);
  EXPECT_NE(note.find("within 2 s."), std::string::npos);

  on_ask = nullptr;
  const View before = build_view(ks_, code_state(1000), BASE);
  EXPECT_THROW(renew_code(ks_, before, BASE, 2.0, deps()), std::invalid_argument);
}

// A state the agent stored enrolled under the reset's lock refuses it: the
// refusal is the note and nothing is asked.
TEST_F(CodeRenewalTest, RefusedResetIsTheNote) {
  const View expired = build_view(ks_, code_state(1000), BASE);
  ks_.save_state(code_state(future(), true));
  const auto [view, note] = renew_code(ks_, expired, BASE, 30.0, deps());
  EXPECT_EQ(view, expired);
  EXPECT_EQ(note.rfind("This machine is already enrolled.", 0), 0u);
  EXPECT_TRUE(commands().empty());
}

}  // namespace
}  // namespace talvenor::ui::code_renewal
