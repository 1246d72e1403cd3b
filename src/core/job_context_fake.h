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
  void log(const std::string& line) override { lines.push_back(line); }
  std::vector<std::pair<double, std::string>> ladder;
  std::vector<std::string> lines;
  std::string id = "job-test";
};

}  // namespace talvenor::core
