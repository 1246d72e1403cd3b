/*
 * Runs the V2 service object and its host inside the test process, over a real orchestrator with a
 * faked device side, and checks the plain log, the structured lines, the reported statuses and the
 * data folder's mode. The fixture builds the dependencies; a test changes the one it is about,
 * runs SvcDoRun and reads the results after it has returned. SvcDoRun blocks until a stop, so a
 * test either runs it on a second thread or calls SvcStop beforehand, which makes the run end by
 * itself. The last tests take the folder's access-list function alone, against a fake and against
 * the real file system.
 */
#include "durer_v2/host/talvenor_durer_v2_service.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "durer_v2/host/durer_v2_entry.h"
#include "durer_v2/file_acl.h"
#include "platform/folder_acl_fake.h"
#include "platform/processes_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;

// Keeps each status it is sent, in order. The service may report from its own thread while the
// test polls, so the list is locked and reports() hands out a copy.
class RecordingSink : public platform::StatusSink {
 public:
  void send(const platform::ServiceStatus& s) override {
    std::lock_guard lock(mu_);
    reports_.push_back(s);
  }
  std::vector<platform::ServiceStatus> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Gives up after 2000 rounds of 2 ms, so a service that never gets ready costs a little over
  // four seconds and a false, not a hung test.
  bool wait_ready() const {
    for (int i = 0; i < 2000; ++i) {
      // The copy lives for the whole loop, so the lock is not held while it is walked and send()
      // is not kept waiting.
      for (const auto& r : reports())
        if (r.ready) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<platform::ServiceStatus> reports_;
};

class V2ServiceTest : public ::testing::Test {
 protected:
  // The root logger is shared by the whole test process. It has to be without handlers here,
  // because _setup_logging opens no log file when it finds one already there.
  V2ServiceTest() {
    auto& root = core::logging::root_logger();
    saved_handlers_ = root.handlers();
    saved_level_ = root.level();
    root.clear_handlers();
  }
  // The test's own handlers go first, so that putting the saved ones back leaves neither
  // duplicates nor a handler writing into the scratch folder. The structured sink is process-wide
  // as well and is taken out for the next test.
  ~V2ServiceTest() override {
    auto& root = core::logging::root_logger();
    root.clear_handlers();
    for (auto& h : saved_handlers_) root.add_handler(h);
    root.set_level(saved_level_);
    core::structlog::install_sink(nullptr);
  }
  // Structured lines written by the orchestrator's sink, with `event`.
  int structured(std::string_view event) {
    std::lock_guard lock(store->mu);
    int n = 0;
    // The closing quote is part of the search text, so an event whose name merely begins with
    // `event` is not counted: "orchestrator_stop" does not match "orchestrator_stop_requested".
    for (auto& l : store->lines) n += l.find("\"event\": \"" + std::string(event) + "\"") != std::string::npos;
    return n;
  }

  // Options for a real orchestrator that touches nothing outside the scratch folder. init_db and
  // close_db stay empty, so the constructor and the shutdown skip them and no database is opened.
  // The clock stays null, so the 15 s waits between health checks run on the system clock, and it
  // is the stop event that ends them early.
  OrchestratorOptions orch_options() {
    OrchestratorOptions o;
    o.load_config = [this] {
      Config c;
      c.db_dir = dir.path().string();
      return c;
    };
    o.make_device_manager = [this](devices::EventBus& bus) {
      devices::DeviceManagerOptions m;
      // Raw pointers into the fixture: the device manager must be gone before the fixture is.
      m.clock = &mgr_clock;
      m.sleeper = &mgr_sleeper;
      m.processes = std::make_shared<platform::FakeProcesses>();
      m.window_available = [] { return false; };
      m.forget = [](const std::string&) {};
      return std::make_shared<devices::DeviceManager>(bus, m);
    };
    o.setup_logging = [this](const std::string& level) {
      LoggingOptions l;
      // Loggers keep the sink of their first use beyond this test: the
      // writer owns what it writes to.
      l.writer = [store = store](std::string_view line) {
        std::lock_guard lock(store->mu);
        store->lines.emplace_back(line);
      };
      l.stderr_tty = [] { return false; };
      setup_logging(level, l);
    };
    // The stop reaches the orchestrator through the service under test; tests that want run() to
    // fail at once turn this on again with a listener that throws.
    o.listen_signals = false;
    return o;
  }
  // The callbacks write to the fixture without a lock. That holds because the tests read
  // dacl_calls and event_log only after SvcDoRun has returned, and after the join where it ran on
  // another thread.
  V2ServiceDeps deps() {
    V2ServiceDeps d;
    d.make_orchestrator = [this] { return std::make_shared<Orchestrator>(orch_options()); };
    d.enforce_dacl = [this] { ++dacl_calls; };
    d.event_log = [this](std::string_view source, std::string_view text) {
      event_log.push_back(std::string(source) + ": " + std::string(text));
    };
    d.data_dir = dir.path() / "TalvenorDurer";
    // Bounds the wait for the orchestrator's end after a stop. The stuck-service test cuts it to
    // 100 ms to run into it.
    d.join_timeout = 5s;
    return d;
  }
  std::string log_text() const {
    std::ifstream in(dir.path() / "TalvenorDurer" / V2_LOG_NAME);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Positions of `lines` in the log, which must be increasing.
  void expect_in_order(const std::vector<std::string>& lines) const {
    const auto text = log_text();
    std::size_t at = 0;
    for (const auto& l : lines) {
      // Each search begins where the last match ended, so a line present only earlier in the log
      // counts as missing, and the same text listed twice needs two occurrences.
      const auto pos = text.find(l, at);
      // A fatal check inside a helper leaves only the helper; the calling test goes on with its
      // other checks.
      ASSERT_NE(pos, std::string::npos) << l << " missing after offset " << at << " in:\n" << text;
      at = pos + l.size();
    }
  }

  testing::TempDir dir{"durer-v2-service"};
  core::FakeClock mgr_clock;
  // Refers to mgr_clock, so it must be declared after it; members are built in this order.
  core::FakeSleeper mgr_sleeper{mgr_clock};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<platform::ServiceStatusReporter> reporter =
      std::make_shared<platform::ServiceStatusReporter>(sink);
  // The mutex lives beside the lines it guards, so a log writer that holds the shared pointer
  // beyond the fixture still has both.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> store = std::make_shared<Lines>();
  int dacl_calls = 0;
  std::vector<std::string> event_log;
  std::vector<core::logging::HandlerPtr> saved_handlers_;
  int saved_level_ = 0;
};

// SvcDoRun runs on a second thread while the test's thread plays the service manager and calls
// SvcStop. The results are read after the join, when nothing writes any more.
TEST_F(V2ServiceTest, NormalStopLogsInOrderAndStopsTheOrchestratorTwice) {
  TalvenorDurerV2Service service(reporter, deps());
  int status = -1;
  std::thread body([&] { status = service.SvcDoRun(); });
  // Waiting for the ready report keeps this apart from the case further down, where the stop comes
  // before the start.
  ASSERT_TRUE(sink->wait_ready());
  service.SvcStop();
  body.join();
  EXPECT_EQ(status, 0);
  expect_in_order({" INFO root \u2014 TalvenorDurerV2Service starting", "SvcStop called",
                   "Stop event received, shutting down orchestrator", "TalvenorDurerV2Service stopped"});
  // Orchestrator::stop() writes this line at each call, so two lines mean two calls. The second
  // finds the event already set and changes nothing.
  EXPECT_EQ(structured("orchestrator_stop_requested"), 2);
  EXPECT_EQ(dacl_calls, 1);
  EXPECT_EQ(event_log, (std::vector<std::string>{"TalvenorDurerServiceV2: The TalvenorDurerServiceV2 service has started."}));
  // Structured events stay out of the plain log.
  EXPECT_EQ(log_text().find("orchestrator_running"), std::string::npos);
  auto reports = sink->reports();
  // Two reports and no Stopped: the service object leaves the final one to its host, as the
  // serve_v2 tests below show with their longer lists.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, ServiceState::Running);
  EXPECT_TRUE(reports[0].ready);
  EXPECT_EQ(reports[1].state, ServiceState::StopPending);
  EXPECT_EQ(reports[1].controls_accepted, platform::SERVICE_ACCEPT_STOP);
}

// A service whose stop waits until the test lets it go.
class StuckStopService : public Service {
 public:
  void start(const ServiceContext&) override {}
  // Waits on the flag and not on the notification alone, so a release that came first lets a later
  // stop straight through.
  void stop() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  }
  // The flag is never cleared again, so one release frees each stop that follows as well.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

// The orchestrator's shutdown hangs in the stuck service's stop(), so run() does not return within
// the join bound and the service has to ask for the end of the process.
TEST_F(V2ServiceTest, OrchestratorOutlivingItsJoinBoundEndsTheProcess) {
  auto stuck = std::make_shared<StuckStopService>();
  V2ServiceDeps d = deps();
  // The lambda and the test share the stuck service, so end_process can release the very object
  // the orchestrator is waiting in.
  d.make_orchestrator = [this, stuck] {
    auto orch = std::make_shared<Orchestrator>(orch_options());
    orch->register_service("stuck", stuck);
    return orch;
  };
  d.join_timeout = 100ms;
  std::vector<int> ended;
  // In the process the call never returns; here it lets the service go, so
  // the host's join that follows ends.
  d.end_process = [&](int status) {
    ended.push_back(status);
    stuck->release();
  };
  TalvenorDurerV2Service service(reporter, std::move(d));
  int status = -1;
  std::thread body([&] { status = service.SvcDoRun(); });
  ASSERT_TRUE(sink->wait_ready());
  service.SvcStop();
  body.join();
  // Exactly one request, with the failure status 1. The value SvcDoRun returns is left unchecked,
  // since in the real process control would not come back to produce it.
  EXPECT_EQ(ended, std::vector<int>{1});
  EXPECT_NE(log_text().find("Orchestrator did not stop within 100 ms; ending the process"), std::string::npos);
}

TEST_F(V2ServiceTest, StopBeforeTheOrchestratorExistsIsNotLost) {
  // Set up by hand because SvcStop writes its line before SvcDoRun has run. With no handler in
  // place yet, that line would not reach the log file.
  TalvenorDurerV2Service::_setup_logging(dir.path() / "TalvenorDurer", [] {});
  TalvenorDurerV2Service service(reporter, deps());
  service.SvcStop();
  EXPECT_EQ(service.SvcDoRun(), 0);
  // "SvcStop called" stands before "starting" here, the reverse of a normal stop.
  expect_in_order({"SvcStop called", "TalvenorDurerV2Service starting",
                   "Stop event received, shutting down orchestrator", "TalvenorDurerV2Service stopped"});
  // An early stop does not skip the start: run() looks at the stop event only after the services
  // have been started and this event written, then goes straight to the shutdown.
  EXPECT_EQ(structured("orchestrator_running"), 1);
  EXPECT_EQ(structured("orchestrator_shutdown_complete"), 1);
}

// Two failures in one start: the system journal entry throws, then the orchestrator cannot be
// built. Only the second decides the result, and it comes back as a status, not as an exception.
TEST_F(V2ServiceTest, FailedConstructionIsLoggedWithItsTraceAndEndsWithStatusOne) {
  auto d = deps();
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void.
  d.make_orchestrator = []() -> std::shared_ptr<Orchestrator> { throw std::runtime_error("config unreadable"); };
  d.event_log = [](std::string_view, std::string_view) { throw std::runtime_error("no journal"); };
  TalvenorDurerV2Service service(reporter, d);
  EXPECT_EQ(service.SvcDoRun(), 1);
  // The start goes on past the failed start entry.
  expect_in_order({"ERROR root \u2014 Service failed", "config unreadable"});
  auto reports = sink->reports();
  // The failure is the one thing reported. No ready report may come before it, or the manager
  // would take the service as started.
  ASSERT_EQ(reports.size(), 1u);
  // The state field carries an error constant here and not one of the named states, so it is
  // compared as a number.
  EXPECT_EQ(static_cast<std::uint32_t>(reports[0].state), platform::SERVICE_ERROR_CRITICAL);
}

// run() can end without a stop having been asked for. Here the listener cannot be made, so run()
// throws before any service starts, and the host must treat that as a failure, not as a clean end.
TEST_F(V2ServiceTest, OrchestratorEndingEarlyFailsTheService) {
  auto d = deps();
  d.make_orchestrator = [this] {
    auto o = orch_options();
    o.listen_signals = true;
    o.make_signal_listener =
        [](platform::StopSignalListener::Handler) -> std::unique_ptr<platform::StopSignalListener> {
      throw std::system_error(EMFILE, std::generic_category(), "signalfd");
    };
    return std::make_shared<Orchestrator>(o);
  };
  TalvenorDurerV2Service service(reporter, d);
  EXPECT_EQ(service.SvcDoRun(), 1);  // no stop was ever asked for
  // "signalfd" is the text given to the system_error above, so finding it shows that the cause
  // itself reached the log.
  expect_in_order({"Service failed", "signalfd"});
}

TEST_F(V2ServiceTest, ExistingLogIsAppendedAndAnExistingRootHandlerIsKept) {
  std::filesystem::create_directories(dir.path() / "TalvenorDurer");
  { std::ofstream(dir.path() / "TalvenorDurer" / V2_LOG_NAME) << "earlier run\n"; }
  // The access-list callback throws, yet logging must still be set up: the line written next has
  // to arrive in the file.
  TalvenorDurerV2Service::_setup_logging(dir.path() / "TalvenorDurer", [] { throw std::runtime_error("acl"); });
  core::logging::root_logger().info("second run");
  auto text = log_text();
  // rfind with position 0 tests for a prefix: the old content is still at the very start, so the
  // file was opened for appending and not emptied.
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find("second run"), std::string::npos);
  EXPECT_EQ(text.find("acl"), std::string::npos);  // the access-list failure is not this log's
  const auto handlers = core::logging::root_logger().handlers();
  // A second set-up finds the handler of the first and leaves everything alone: the same handlers,
  // and no log file in the other folder.
  TalvenorDurerV2Service::_setup_logging(dir.path() / "other", [] {});
  EXPECT_EQ(core::logging::root_logger().handlers(), handlers);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other" / V2_LOG_NAME));
}

// The service's data folder is its own, 0700, before its log opens there: a
// folder readable by others is narrowed; a link or one open to others'
// writes fails the start with nothing written into it or through it.
TEST_F(V2ServiceTest, TheDataFolderIsMadePrivateAndAPlantedOneFailsTheStart) {
  // Uses lstat, so a link would show its own mode and not its target's. The mask drops the
  // file-type bits: a private folder gives 0700, not 040700.
  const auto mode_of = [](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const auto folder = dir.path() / "TalvenorDurer";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  {
    TalvenorDurerV2Service service(reporter, deps());
    // Stopping first lets SvcDoRun run through its whole start and shutdown on this thread.
    service.SvcStop();
    EXPECT_EQ(service.SvcDoRun(), 0);
  }
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(dacl_calls, 1);

  struct Planted {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> plant;
  };
  const Planted cases[] = {
      {"a link", [this](const auto& f) { std::filesystem::create_directory_symlink(dir.path() / "elsewhere", f); }},
      {"writable by its group", [](const auto& f) { ::chmod(f.c_str(), 0770); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler of the previous run would keep the next start from opening a log at all, and the
    // check that no log exists would then pass for the wrong reason.
    core::logging::root_logger().clear_handlers();
    // Removes a planted link itself and not the folder it points to.
    std::filesystem::remove_all(folder);
    // The link's target must exist and be empty, so that anything written through the link would
    // show up in it.
    std::filesystem::create_directory(dir.path() / "elsewhere");
    ::chmod((dir.path() / "elsewhere").c_str(), 0755);
    // The link takes the folder's own name, and creating it fails if something is already there.
    // The other case needs a real folder whose mode it can change.
    if (std::string_view(c.name) != "a link") std::filesystem::create_directory(folder);
    c.plant(folder);
    const int calls = dacl_calls;
    TalvenorDurerV2Service service(reporter, deps());
    service.SvcStop();
    // Status 1 in spite of the stop already asked for: a refused folder is a failed start, not an
    // early clean stop.
    EXPECT_EQ(service.SvcDoRun(), 1);
    EXPECT_EQ(dacl_calls, calls) << "the access list was enforced on a refused folder";
    EXPECT_FALSE(std::filesystem::exists(folder / V2_LOG_NAME));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));
    // A chmod that followed the link would have narrowed the target to 0700.
    EXPECT_EQ(mode_of(dir.path() / "elsewhere"), 0755u);
    std::filesystem::remove_all(dir.path() / "elsewhere");
  }
}

// Goes through serve_v2, so the host's own reports surround the service's: a Running that is not
// yet ready, the service's error, then StopPending and Stopped.
TEST_F(V2ServiceTest, HostReportsAFailureWithServiceSpecificExitCodes) {
  auto d = deps();
  d.make_orchestrator = []() -> std::shared_ptr<Orchestrator> { throw std::runtime_error("db broken"); };
  EXPECT_EQ(serve_v2(sink, d), 1);
  platform::unblock_stop_signals();
  auto reports = sink->reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].state, ServiceState::Running);
  EXPECT_FALSE(reports[0].ready);
  EXPECT_EQ(static_cast<std::uint32_t>(reports[1].state), platform::SERVICE_ERROR_CRITICAL);
  EXPECT_EQ(reports[2].state, ServiceState::StopPending);
  EXPECT_EQ(reports[3].state, ServiceState::Stopped);
  // This Win32 code says that the real cause is in service_exit_code, so the two are only
  // meaningful together. The 1 there is the status serve_v2 returns.
  EXPECT_EQ(reports[3].win32_exit_code, platform::ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(reports[3].service_exit_code, 1u);
}

// A service whose teardown notes what the service manager had been told by then.
class TeardownWitness : public Service {
 public:
  TeardownWitness(std::shared_ptr<RecordingSink> sink, std::shared_ptr<std::vector<platform::ServiceStatus>> seen)
      : sink_(std::move(sink)), seen_(std::move(seen)) {}
  // The reports are copied into a vector the test also holds, so they can be read after this
  // object is gone.
  ~TeardownWitness() override { *seen_ = sink_->reports(); }
  void start(const ServiceContext&) override {}
  void stop() override {}

 private:
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<std::vector<platform::ServiceStatus>> seen_;
};

// The services are torn down before the host's last report: a service whose thread outlived
// its stop ends the process in its teardown with status 1, so the manager is never told of a
// stop (clean or not) that was not yet over.
TEST_F(V2ServiceTest, TheServicesAreTornDownBeforeTheHostReportsTheStop) {
  auto seen = std::make_shared<std::vector<platform::ServiceStatus>>();
  auto d = deps();
  d.make_orchestrator = [this, seen] {
    auto o = orch_options();
    // Its run ends at once, without a stop from outside the process.
    o.listen_signals = true;
    o.make_signal_listener =
        [](platform::StopSignalListener::Handler) -> std::unique_ptr<platform::StopSignalListener> {
      throw std::system_error(EMFILE, std::generic_category(), "signalfd");
    };
    auto orch = std::make_shared<Orchestrator>(o);
    // The orchestrator gets the only reference to the witness, so the witness is destroyed when
    // the orchestrator lets go of it, and its snapshot dates exactly that moment.
    orch->register_service("witness", std::make_shared<TeardownWitness>(sink, seen));
    return orch;
  };
  EXPECT_EQ(serve_v2(sink, d), 1);
  platform::unblock_stop_signals();
  ASSERT_FALSE(seen->empty()) << "the witness was never torn down";
  for (const auto& r : *seen) EXPECT_NE(r.state, ServiceState::Stopped) << "reported stopped before the teardown";
  // Together with the last report below, this places the teardown between StopPending and Stopped.
  EXPECT_EQ(seen->back().state, ServiceState::StopPending);
  const auto reports = sink->reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().state, ServiceState::Stopped);
  EXPECT_EQ(reports.back().service_exit_code, 1u);
}

// ---------------------------------------------------------------- data folder access list

TEST(FileAcl, MissingFolderDoesNothing) {
  core::logging::ScopedCapture cap(FILE_ACL_LOGGER);
  platform::FakeFolderAcl acl;
  testing::TempDir dir{"durer-v2-acl"};
  enforce_data_dir_dacl(dir.path() / "absent", acl);
  dir.write("file", "x");
  // A plain file where the folder should be is treated like a missing folder: the access list is
  // not touched and nothing is logged.
  enforce_data_dir_dacl(dir.path() / "file", acl);
  EXPECT_TRUE(acl.calls().empty());
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST(FileAcl, RealFolderBecomesPrivateAndRepeatsLogEachTime) {
  core::logging::ScopedCapture cap(FILE_ACL_LOGGER);
  testing::TempDir dir{"durer-v2-acl"};
  const auto folder = dir.path() / "TalvenorDurer";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  auto acl = platform::system_folder_acl();
  // The second call finds the folder at 0700 already and still logs, so two records are expected:
  // the line says the rule was applied, not that something changed.
  enforce_data_dir_dacl(folder, *acl);
  enforce_data_dir_dacl(folder, *acl);
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto records = cap.records();
  ASSERT_EQ(records.size(), 2u);
  for (auto& r : records) {
    EXPECT_EQ(r.event, "data_dir_dacl_enforced");
    EXPECT_EQ(r.fields[0].second, folder.string());
    EXPECT_EQ(r.fields[1].second, "file_acl");
  }
}

// The caller gets no exception and no result, so the error record is the only trace of a failure.
// It must name both the folder and the step that failed.
TEST(FileAcl, FailureIsLoggedWithPathAndErrorAndNotThrown) {
  core::logging::ScopedCapture cap(FILE_ACL_LOGGER);
  testing::TempDir dir{"durer-v2-acl"};
  platform::FakeFolderAcl acl;
  acl.fail_with(EPERM);
  EXPECT_NO_THROW(enforce_data_dir_dacl(dir.path(), acl));
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "data_dir_dacl_enforce_failed");
  EXPECT_EQ(records[0].level, core::logging::ERROR);
  EXPECT_EQ(records[0].fields[0].second, dir.path().string());
  EXPECT_NE(records[0].fields[1].second.get<std::string>().find("chmod"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::durer_v2
