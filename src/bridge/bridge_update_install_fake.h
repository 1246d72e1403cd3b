// A job context that keeps what the install job reports.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_update_install.h"

namespace talvenor::bridge {

class RecordingJob : public JobContext {
 public:
  void progress(double percent, const std::string& step) override { ladder.emplace_back(percent, step); }
  void log(const std::string& line) override { lines.push_back(line); }
  std::vector<std::pair<double, std::string>> ladder;
  std::vector<std::string> lines;
};

}  // namespace talvenor::bridge
