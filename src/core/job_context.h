// What the local job runner hands every job body: progress, log lines and
// the job's identifier. One interface for every kind of local job.
#pragma once

#include <optional>
#include <string>

namespace talvenor::core {

class JobContext {
 public:
  virtual ~JobContext() = default;
  virtual const std::string& job_id() const = 0;
  // A percent (held within 0..100 by the runner) and/or a step text; an
  // absent percent or an empty step leaves that part unchanged.
  virtual void progress(std::optional<double> percent, const std::string& step) = 0;
  // A step that holds a secret (a code the user types): `step` is shown to the
  // user, `logged_as` is what any log writes in its place.
  virtual void progress_secret(const std::string& step, const std::string& logged_as) = 0;
  // One line for the job's log.
  virtual void log(const std::string& line) = 0;
};

}  // namespace talvenor::core
