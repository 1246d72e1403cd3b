// The supervisor's adapter for the optional enrollment service.
//
// The enrollment service (enrolling the PC with the console) may be missing
// from a build. The adapter runs its worker loop on the supervisor's
// "EnrollmentService" thread when it is present, and idles on that thread
// until stop when it is not, so the supervisor always sees one live thread.
//
// The enrollment module makes itself known through set_enrollment_factory();
// a build without it leaves the factory empty.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/enrollment/enrollment.h"
#include "core/clock.h"

namespace talvenor::service {

// What the adapter drives of the enrollment service.
class EnrollmentWorker {
 public:
  virtual ~EnrollmentWorker() = default;
  // The worker loop; returns once stop() was called.
  virtual void run_worker() = 0;
  // Sets the service's stop flag and wakes its pending wait.
  virtual void stop() = 0;
};

// Builds a ready service: loads the configuration, creates the service with
// its context and its key store over the configuration's db_dir. Throws on
// failure.
using EnrollmentFactory = std::function<std::shared_ptr<EnrollmentWorker>()>;

// Registers the enrollment service of this build (empty: none). Thread-safe.
void set_enrollment_factory(EnrollmentFactory factory);
EnrollmentFactory enrollment_factory();

// The enrollment service of this build as the adapter's worker: its loop runs
// on the supervisor's thread (host-thread mode).
class CloudEnrollmentWorker final : public EnrollmentWorker {
 public:
  explicit CloudEnrollmentWorker(std::shared_ptr<cloud::EnrollmentService> service)
      : service_(std::move(service)) {}
  void run_worker() override { service_->_run(); }
  void stop() override { service_->stop(); }
  const std::shared_ptr<cloud::EnrollmentService>& service() const { return service_; }

 private:
  std::shared_ptr<cloud::EnrollmentService> service_;
};

// The factory of this build: loads the configuration, builds the service
// with its context and a key store on the configuration's db_dir, hands the
// store to badge link and installs the forced mint as the minted-token
// refresher (the service's stop removes it).
EnrollmentFactory cloud_enrollment_factory();
// Registers cloud_enrollment_factory() unless a factory is registered already.
void register_cloud_enrollment();

class EnrollmentServiceAdapter {
 public:
  EnrollmentServiceAdapter();
  // For tests: a given factory (empty: the service is missing).
  explicit EnrollmentServiceAdapter(EnrollmentFactory factory);

  // Blocking; on the supervised thread. Returns when the worker loop ends,
  // or, with the service missing, after stop(). Other failures propagate.
  void run();
  // Releases an idle run() and stops the service, if one exists; a failure
  // of the service's stop propagates.
  void stop();
  // The running service once set up, else nullptr. Any thread.
  std::shared_ptr<EnrollmentWorker> service() const;
  // The running enrollment service itself (for the control pipe), else nullptr.
  std::shared_ptr<cloud::EnrollmentService> enrollment() const;

 private:
  bool use_registered_ = true;
  EnrollmentFactory factory_;
  mutable std::mutex mu_;  // guards svc_ and started_
  std::shared_ptr<EnrollmentWorker> svc_;
  bool started_ = false;
  core::StopSignal stop_event_;
};

}  // namespace talvenor::service
