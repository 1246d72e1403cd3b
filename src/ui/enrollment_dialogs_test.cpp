/*
 * Checks the diagnostics text and the steps of the console address dialog without a real window,
 * network or agent. The diagnostics test calls plain functions on a hand-filled Holder. The dialog
 * tests use a fixture whose open() wires fakes into the dialog's effects: work given to bg waits
 * in pending_ until finish() runs it and drains the inbox, so a test can look at the dialog while
 * a check or save is still under way. Dialogs opened in one test share holder_, with its restart
 * counter and undo record.
 */
#include "ui/enrollment_dialogs.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/dialogs_fake.h"

namespace talvenor::ui::enrollment_dialogs {
namespace {

TEST(EnrollmentDiagnostics, LinesAndTheirEmptyWords) {
  enrollment_window::Holder h;
  h.view.status = "enrolled";
  h.base_url = "https://qdm.corp";
  h.setting.url = "https://qdm.corp/api/";
  h.setting.source = "policy";
  // Labels are padded to 16 columns: "Key fingerprint" takes 15 and one space follows. The blank
  // ninth entry counts as a line, so the indexes used further down include it.
  const std::vector<std::string> empty = {
      "Status          enrolled",
      "Machine         pc1",
      "Machine ID      (none)",
      "Organization    (none)",
      "Ticket ID       (none)",
      "Approval code   (none)",
      "Code expires    (n/a)",
      "Key fingerprint (not loaded)",
      "",
      "CloudSyncUrl    https://qdm.corp/api/ (set by Group Policy)",
      "Address check   (not checked)",
      "Durer says      (not reachable)",
      "Dashboard       https://qdm.corp",
      "Enroll URL      (none)",
      "State file      /keys/enrollment.json",
  };
  EXPECT_EQ(diagnostics_lines(h, "pc1", "/keys/enrollment.json"), empty);

  h.view.machine_id = "m-1";
  h.view.org_id = "acme";
  h.view.ticket_id = "t-1";
  h.view.pretty = "ABCD-EFGH";
  h.view.expires_str = "2030-01-01 10:00";
  h.view.fingerprint = "(unavailable)";
  h.view.url = "https://qdm.corp/enroll#ABCDEFGH";
  h.probe = Probe{"tls", "bad certificate", false};
  h.durer = LinkJson{{"enrolled", false}, {"org_id", "caf\xc3\xa9"}};
  h.setting.notes = {"first note", "second note"};
  const auto lines = diagnostics_lines(h, "pc1", "/keys/enrollment.json");
  // Fifteen fixed lines plus one for each of the two notes.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[2], "Machine ID      m-1");
  EXPECT_EQ(lines[5], "Approval code   ABCD-EFGH");
  EXPECT_EQ(lines[7], "Key fingerprint (unavailable)");
  EXPECT_EQ(lines[10], "Address check   tls: bad certificate");
  EXPECT_EQ(lines[11], "Durer says      {\"enrolled\": false, \"org_id\": \"caf\\u00e9\"}");
  EXPECT_EQ(lines[13], "Enroll URL      https://qdm.corp/enroll#ABCDEFGH");
  EXPECT_EQ(lines[15], "Note            first note");
  EXPECT_EQ(lines[16], "Note            second note");

  const std::string text = diagnostics_text(lines);
  // The last line ends in "note", so a final e shows that no newline follows it; 17 lines then
  // hold 16 separators.
  EXPECT_EQ(text.back(), 'e');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
  EXPECT_EQ(diagnostics_text({}), "");
}

// The dialog over a deferred worker queue: results arrive when the test drains.
class AddressDialogTest : public ::testing::Test {
 protected:
  // A local source leaves the address editable, and the status "ready" lets a save start without
  // the question asked of an enrolled PC. Tests that need other values set them before open(),
  // because the dialog copies them there.
  AddressDialogTest() {
    holder_.setting = QdmSetting{"https://old.corp/api/", "local", "https://old.corp/api/", {}};
    holder_.view.status = "ready";
  }
  std::shared_ptr<AddressDialog> open() {
    AddressDialogEffects fx;
    fx.bg = [this](std::function<std::any()> work, enrollment_window::Inbox::Callback done) {
      pending_.emplace_back(std::move(work), std::move(done));
    };
    // Progress sent from a worker enters the same inbox during work(), before finish() pushes that
    // job's own result.
    fx.on_ui = [this](std::function<void()> fn) { inbox_.push([fn](const enrollment_window::WorkResult&) { fn(); }, {}); };
    // The text is recorded before the throw, so a check that raises still counts in checked_.
    fx.validate = [this](const std::string& text, const QdmSetting&, bool) -> Validation {
      checked_.push_back(text);
      if (validate_throws_) throw std::runtime_error("probe failed");
      return validation_;
    };
    fx.save = [this](const std::string& url, const QdmSetting&, const Progress& progress) -> ChangeOutcome {
      saved_.push_back(url);
      progress("Restarting the Talvenor agent - this takes about 30 seconds");
      return outcome_;
    };
    fx.render = [this] { ++renders_; };
    fx.after_qdm_change = [this] { ++follow_ups_; };
    // Unlike the check and the save, this undo answers at once, so tests need no finish() after
    // _undo(). Only a successful outcome clears the shared record; a failed one leaves it for
    // another try.
    fx.undo_change = [this](enrollment_window::WindowActions::Report report,
                            enrollment_window::WindowActions::OnDone on_done) {
      report("undoing");
      if (undo_outcome_.ok) holder_.undo.reset();
      on_done(undo_outcome_);
    };
    fx.dialogs = &dialogs_;
    fx.parent = ".d1";
    fx.destroy = [this] { ++destroyed_; };
    // The dialog derives from enable_shared_from_this, so it has to be owned by a shared_ptr
    // before its steps can take a reference to themselves.
    auto d = std::make_shared<AddressDialog>(holder_, fx);
    d->open();
    return d;
  }
  // Runs the queued workers and hands their results over.
  void finish() {
    // The queue is emptied before the loop, so work queued while a job runs or an answer is
    // handled waits for the next finish() and cannot disturb this iteration.
    auto jobs = std::move(pending_);
    pending_.clear();
    for (auto& [work, done] : jobs) {
      enrollment_window::WorkResult r;
      try {
        r.value = work();
      } catch (const std::exception&) {
        // A failure travels as r.error to the same callback as a value would, so the dialog's own
        // error branch is what gets tested.
        r.error = std::current_exception();
      }
      if (done) inbox_.push(std::move(done), std::move(r));
    }
    // Answers are delivered only after the last job has run; with two dialogs, both workers are
    // done before either one hears back.
    inbox_.drain();
  }

  enrollment_window::Holder holder_;
  enrollment_window::Inbox inbox_;
  std::vector<std::pair<std::function<std::any()>, enrollment_window::Inbox::Callback>> pending_;
  FakeDialogs dialogs_;
  Validation validation_{"https://new.corp/api/", "The QDM at new.corp answers.", true, false, std::nullopt};
  ChangeOutcome outcome_{true, "Saved; the agent now uses new.corp.", false, std::nullopt, std::nullopt};
  ChangeOutcome undo_outcome_{true, "Put back.", false, std::nullopt, std::nullopt};
  bool validate_throws_ = false;
  std::vector<std::string> checked_, saved_;
  int renders_ = 0, follow_ups_ = 0, destroyed_ = 0;
};

using BS = ButtonState;
//                         check  save   anyway undo   close  entry
const BS EDITING{true, false, false, false, true, true};
const BS LOCKED{false, false, false, false, true, false};
// The entry stays enabled during a check, since typing is what drops the pending answer.
const BS ASKING{false, false, false, false, true, true};
// Close is off as well: the dialog has to stay until the save reports its outcome.
const BS SAVING{false, false, false, false, false, false};
const BS UNDO_OFFERED{false, false, false, true, true, false};

TEST_F(AddressDialogTest, CheckEditAndTheirAnswers) {
  auto d = open();
  EXPECT_EQ(d->state(), EDITING);
  EXPECT_EQ(d->warning(), "");
  d->_validate("new.corp");
  EXPECT_EQ(d->state(), ASKING);
  EXPECT_EQ(d->result(), CHECKING_ADDRESS);
  d->_edited();  // typing during the check drops its answer
  EXPECT_EQ(d->state(), EDITING);
  // The dropped check still runs and adds to checked_, which makes four entries with the three
  // rows below.
  finish();
  EXPECT_FALSE(d->validation());
  EXPECT_EQ(d->result(), "");

  struct Case {
    bool throws, can_save, anyway;
    BS state;
    std::string result;
  } cases[] = {
      {false, true, false, {true, true, false, false, true, true}, "The QDM at new.corp answers."},
      {false, false, true, {true, false, true, false, true, true}, "The QDM at new.corp answers."},
      {true, false, false, EDITING, "Could not check the address: probe failed"},
  };
  // The raising row comes last, so validation() still holds the answer of the row before it.
  for (const auto& c : cases) {
    validate_throws_ = c.throws;
    validation_.can_save = c.can_save;
    validation_.can_save_anyway = c.anyway;
    d->_validate("new.corp");
    finish();
    EXPECT_EQ(d->state(), c.state) << c.result;
    EXPECT_EQ(d->result(), c.result);
  }
  EXPECT_TRUE(d->validation());  // a check that raised keeps the last answer
  EXPECT_EQ(checked_.size(), 4u);
}

TEST_F(AddressDialogTest, LockedAndEnrolledOpenings) {
  holder_.setting.source = "policy";
  auto locked = open();
  EXPECT_EQ(locked->state(), LOCKED);
  EXPECT_NE(locked->warning().find("Group Policy"), std::string::npos);
  locked->_edited();  // a disabled entry takes no edit
  EXPECT_EQ(locked->seq(), 0);

  holder_.setting.source = "local";
  holder_.view.status = "enrolled";
  auto d = open();
  EXPECT_FALSE(d->warning().empty());
  d->_validate("new.corp");
  finish();
  // The user answers No, so the save has to stop before a worker is queued and before the restart
  // counter rises; with no save running, nothing would lower it again.
  dialogs_.answers = {false};
  d->_save(false);
  ASSERT_EQ(dialogs_.calls.size(), 1u);
  EXPECT_EQ(dialogs_.calls[0].message,
            "This PC is enrolled with old.corp. Switch it to new.corp?\n\nIt will have to be enrolled again there.");
  EXPECT_EQ(dialogs_.calls[0].icon, Dialogs::Icon::warning);
  EXPECT_FALSE(dialogs_.calls[0].default_yes);
  EXPECT_TRUE(saved_.empty());
  EXPECT_EQ(holder_.restarting, 0);
}

TEST_F(AddressDialogTest, SaveOutcomes) {
  struct Case {
    ChangeOutcome outcome;
    bool closed;
    BS state;
    bool undo_recorded;
  } cases[] = {
      {{true, "Saved.", false, std::nullopt, std::nullopt}, true, SAVING, false},
      {{false, "The new QDM does not answer.", true, "https://old.corp/api/", std::nullopt}, false, UNDO_OFFERED, true},
      {{false, "The registry refused the write.", false, std::nullopt, std::nullopt}, false, EDITING, false},
  };
  for (const auto& c : cases) {
    // holder_ and destroyed_ outlive a turn, so they are reset here, while saved_ and follow_ups_
    // add up to three over the loop.
    holder_.undo.reset();
    destroyed_ = 0;
    outcome_ = c.outcome;
    auto d = open();
    d->_save(false);  // nothing checked yet: nothing happens
    EXPECT_EQ(holder_.restarting, 0);
    d->_validate("new.corp");
    finish();
    d->_save(false);
    EXPECT_EQ(d->state(), SAVING);
    EXPECT_EQ(holder_.restarting, 1);
    // Closing during the save is refused with a message, and the dialog stays open.
    d->_dialog_close();
    EXPECT_EQ(d->result(), enrollment_window::CLOSE_WHILE_RESTARTING);
    finish();
    EXPECT_EQ(holder_.restarting, 0);
    EXPECT_EQ(d->closed(), c.closed) << c.outcome.message;
    EXPECT_EQ(destroyed_, c.closed ? 1 : 0);
    if (!c.closed) {
      EXPECT_EQ(d->state(), c.state) << c.outcome.message;
    }
    // Only the second outcome, a failure that sets the flag and carries the previous address,
    // leaves an undo record. The refused registry write has neither, so its dialog goes back to
    // editing.
    EXPECT_EQ(holder_.undo.has_value(), c.undo_recorded);
    EXPECT_EQ(holder_.message, c.outcome.message);
    EXPECT_EQ(d->result(), c.outcome.message);
  }
  // The address saved is the one the check returned, not the typed "new.corp".
  EXPECT_EQ(saved_, std::vector<std::string>(3, "https://new.corp/api/"));
  // The follow-up runs after failed saves too, once for each of the three.
  EXPECT_EQ(follow_ups_, 3);
  EXPECT_GE(renders_, 3);
}

TEST_F(AddressDialogTest, UndoAndTwoDialogsShareTheCounter) {
  outcome_ = {false, "The new QDM does not answer.", true, "https://old.corp/api/", std::nullopt};
  auto first = open();
  auto second = open();
  first->_validate("new.corp");
  second->_validate("other.corp");
  finish();
  first->_save(false);
  // While the first restarts, the second neither saves nor closes.
  second->_save(false);
  second->_dialog_close();
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(second->result(), enrollment_window::CLOSE_WHILE_RESTARTING);
  // The one queued job is the first dialog's save; the second dialog has a valid check but added
  // nothing, because the counter in the shared holder_ is already 1.
  EXPECT_EQ(pending_.size(), 1u);
  EXPECT_EQ(holder_.restarting, 1);
  finish();
  EXPECT_EQ(saved_, std::vector<std::string>{"https://new.corp/api/"});
  EXPECT_EQ(first->state(), UNDO_OFFERED);

  undo_outcome_ = {false, "Could not put it back.", false, std::nullopt, std::nullopt};
  first->_undo();
  EXPECT_EQ(first->result(), "Could not put it back.");
  EXPECT_EQ(first->state(), UNDO_OFFERED);  // the record stays
  undo_outcome_ = {true, "Put back.", false, std::nullopt, std::nullopt};
  first->_undo();
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(holder_.undo);
  second->_undo();  // nothing left to undo
  EXPECT_FALSE(second->closed());
  // The counter is back at 0, so the close that was refused earlier now goes through.
  second->_dialog_close();
  EXPECT_TRUE(second->closed());
}

}  // namespace
}  // namespace talvenor::ui::enrollment_dialogs
