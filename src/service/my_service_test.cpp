#include "service/my_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "core/logging_fake.h"
#include "platform/service_host_fake.h"
#include "platform/signals.h"

namespace talvenor::service {
namespace {

using ::testing::ElementsAre;
using platform::ServiceState;
namespace fs = std::filesystem;

class MyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("talvenor_my_service_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    deps_.executable_dir = dir_;
    deps_.arm = [this](stop_deadline::ReportStopped report, double deadline) {
      arm_deadlines_.push_back(deadline);
      deadline_report_ = std::move(report);
    };
    deps_.housekeeping = [this] { return housekeeping_result_; };
    deps_.event_log = [this](std::string_view name, std::string_view insert) {
      event_log_.emplace_back(std::string(name) + "|" + std::string(insert));
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<platform::RecordingStatusSink> sink_ = std::make_shared<platform::RecordingStatusSink>();
  std::shared_ptr<platform::ServiceStatusReporter> reporter_ = std::make_shared<platform::ServiceStatusReporter>(sink_);
  MyServiceDeps deps_;
  fs::path dir_;
  std::vector<double> arm_deadlines_;
  stop_deadline::ReportStopped deadline_report_;
  std::optional<std::string> housekeeping_result_;
  std::vector<std::string> event_log_;
  core::logging::ScopedCapture capture_{HOST_LOGGER};
};

TEST_F(MyServiceTest, StopArmsTheDeadlineReportsStopPendingAndRaisesTheFlagEachTime) {
  MyService svc(reporter_, deps_);
  EXPECT_FALSE(svc.should_stop());
  svc.SvcStop();
  svc.SvcStop();
  EXPECT_TRUE(svc.should_stop());
  EXPECT_THAT(arm_deadlines_, ElementsAre(60.0, 60.0));
  const auto reports = sink_->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, ServiceState::StopPending);
  EXPECT_EQ(reports[0].wait_hint_ms, 90000u);
  EXPECT_EQ(reports[0].check_point, 1u);
  EXPECT_EQ(reports[1].check_point, 2u);
  EXPECT_EQ(platform::sd_notify_message(reports[0]),
            "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=90000000");

  // The deadline's own report: STOPPED with its exit codes.
  deadline_report_(1066, 1460);
  const auto last = sink_->reports().back();
  EXPECT_EQ(last.state, ServiceState::Stopped);
  EXPECT_EQ(platform::sd_notify_message(last), "STATUS=Stopped (win32_exit_code=1066, service_exit_code=1460)");
  EXPECT_TRUE(capture_.contains("SvcStop"));
}

TEST_F(MyServiceTest, BodyRunsTheSupervisorWhoseRunningReportIsTheReadyOne) {
  const fs::path stale = stale_output_path(dir_);
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "old";
  housekeeping_result_ = "==== 2024-01-01 00:00:00: service stop still running";
  deps_.run = [&](const ShouldStop& should_stop, const ServiceStatusFn& status) {
    EXPECT_FALSE(should_stop());
    status(platform::SERVICE_RUNNING);
    return true;
  };
  MyService svc(reporter_, deps_);
  svc.SvcDoRun();

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_THAT(event_log_, ElementsAre("TalvenorDurerService|"));
  const auto reports = sink_->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(platform::sd_notify_message(reports[0]), "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=5000000");
  EXPECT_EQ(platform::sd_notify_message(reports[1]), "READY=1\nSTATUS=Running");
  EXPECT_TRUE(capture_.contains(
      "The previous service stop hit its deadline and the process was ended; its stacks are in stop_hang.log.1: "
      "==== 2024-01-01 00:00:00: service stop still running"));
  EXPECT_TRUE(capture_.contains("run() returned: True"));
  EXPECT_FALSE(capture_.contains("service error"));
}

TEST_F(MyServiceTest, FalseResultOrFailureOfTheSupervisorSendsTheErrorReport) {
  {
    deps_.run = [](const ShouldStop&, const ServiceStatusFn&) { return false; };
    MyService svc(reporter_, deps_);
    svc.SvcDoRun();
    EXPECT_TRUE(capture_.contains("run() returned False - service error"));
    const auto last = sink_->reports().back();
    EXPECT_EQ(last.state, ServiceState::StopPending);
    EXPECT_EQ(last.win32_exit_code, 1066u);
    EXPECT_EQ(last.service_exit_code, platform::SERVICE_ERROR_CRITICAL);
  }
  sink_->clear();
  {
    deps_.run = [](const ShouldStop&, const ServiceStatusFn&) -> bool { throw std::runtime_error("assembly broke"); };
    MyService svc(reporter_, deps_);
    EXPECT_THROW(svc.SvcDoRun(), std::runtime_error);
    EXPECT_TRUE(capture_.contains("Exception in run(): assembly broke"));
    EXPECT_EQ(sink_->reports().back().service_exit_code, platform::SERVICE_ERROR_CRITICAL);
  }
}

TEST_F(MyServiceTest, HostReportsAroundTheBodyAndEndsWithStatusOneWhenItFails) {
  deps_.run = [](const ShouldStop&, const ServiceStatusFn&) { return true; };
  EXPECT_EQ(serve(sink_, deps_), 0);
  EXPECT_THAT(sink_->states(), ElementsAre(ServiceState::Running, ServiceState::StartPending,
                                           ServiceState::StopPending, ServiceState::Stopped));
  EXPECT_FALSE(sink_->reports()[0].ready);
  EXPECT_EQ(sink_->reports().back().win32_exit_code, 0u);

  sink_->clear();
  // A supervisor that could not start (its database upgrade failed) is a failure the service
  // manager must see, so that its restart and start limit apply.
  deps_.run = [](const ShouldStop&, const ServiceStatusFn&) { return false; };
  EXPECT_EQ(serve(sink_, deps_), 1);
  // Its last report is an error as well, never the clean stop's codes.
  EXPECT_EQ(sink_->reports().back().state, ServiceState::Stopped);
  EXPECT_EQ(platform::sd_notify_message(sink_->reports().back()),
            "STATUS=Stopped (win32_exit_code=1066, service_exit_code=1)");

  sink_->clear();
  deps_.run = [](const ShouldStop&, const ServiceStatusFn&) -> bool { throw std::runtime_error("x"); };
  EXPECT_EQ(serve(sink_, deps_), 1);
  const auto last = sink_->reports().back();
  EXPECT_EQ(last.state, ServiceState::Stopped);
  EXPECT_EQ(last.win32_exit_code, 1066u);
  platform::unblock_stop_signals();
}

}  // namespace
}  // namespace talvenor::service
