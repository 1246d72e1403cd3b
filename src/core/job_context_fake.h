// A job context that keeps what a job reports, for tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/job_context.h"

namespace talvenor::core {

class RecordingJob : public JobContext {
 public:
  const std::string& job_id() const override { return id; }
  // An absent percent is kept as -1.
  void progress(std::optional<double> percent, const std::string& step) override {
    ladder.emplace_back(percent.value_or(-1.0), step);
  }
  void progress_secret(const std::string& step, const std::string& logged_as) override {
    ladder.emplace_back(-1.0, step);
    logged.push_back(logged_as);
  }
  void log(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> logged;  // what progress_secret asked to be logged
  std::vector<std::pair<double, std::string>> ladder;
  std::vector<std::string> lines;
  std::string id = "job-test";
};

}  // namespace talvenor::core
