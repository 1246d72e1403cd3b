/*
 * Runs an optional enrollment worker on the caller's thread and lets another thread stop it. A
 * factory, taken from one process-wide slot or given to the constructor, builds the worker inside
 * run(), which publishes it under mu_ and then blocks in its loop. stop() raises a flag that
 * outlasts the call and passes the stop on to a worker already published.
 */
#include "service/enrollment_adapter.h"

#include <stdexcept>

#include "core/logging.h"

namespace talvenor::service {

namespace {

std::mutex g_factory_mu;  // guards g_factory
// Allocated once and never deleted, so it stays usable while other statics are destroyed; callers
// hold g_factory_mu.
EnrollmentFactory& factory_slot() {
  static auto* f = new EnrollmentFactory();
  return *f;
}

}  // namespace

void set_enrollment_factory(EnrollmentFactory factory) {
  std::lock_guard lock(g_factory_mu);
  factory_slot() = std::move(factory);
}

EnrollmentFactory enrollment_factory() {
  std::lock_guard lock(g_factory_mu);
  return factory_slot();
}

EnrollmentFactory cloud_enrollment_factory() {
  return []() -> std::shared_ptr<EnrollmentWorker> {
    cloud::EnrollmentContext ctx{cloud::durer_v2::Config::load()};
    auto service = std::make_shared<cloud::EnrollmentService>();
    service->_set_ctx(ctx);
    service->_set_store(std::make_shared<cloud::KeyStore>(ctx.config.db_dir));
    service->_register_hooks();
    return std::make_shared<CloudEnrollmentWorker>(std::move(service));
  };
}

void register_cloud_enrollment() {
  std::lock_guard lock(g_factory_mu);
  if (!factory_slot()) factory_slot() = cloud_enrollment_factory();
}

EnrollmentServiceAdapter::EnrollmentServiceAdapter() = default;

EnrollmentServiceAdapter::EnrollmentServiceAdapter(EnrollmentFactory factory)
    : use_registered_(false), factory_(std::move(factory)) {}

void EnrollmentServiceAdapter::run() {
  EnrollmentFactory factory = use_registered_ ? enrollment_factory() : factory_;
  if (!factory) {
    core::logging::get_logger("talvenor_durer.monitor_all")
        .warning(
            "EnrollmentService unavailable (durer_v2 not bundled): %s; v2 enrollment features "
            "(--show-enrollment, /auth/enroll) disabled. v1 agent behaviour is unchanged.",
            "this build has no enrollment service");
    stop_event_.wait();
    return;
  }
  std::shared_ptr<EnrollmentWorker> svc = factory();
  if (!svc) throw std::runtime_error("the enrollment service factory returned no service");
  {
    std::lock_guard lock(mu_);
    svc_ = svc;
    started_ = true;
  }
  // A stop that came before the service existed must still end its loop.
  if (stop_event_.stop_requested()) svc->stop();
  svc->run_worker();
}

void EnrollmentServiceAdapter::stop() {
  // The flag goes up before svc_ is read, while run() publishes svc_ before it checks the flag, so
  // at least one side sees the other and stops the worker. Both may, so a worker's stop() has to
  // bear a second call.
  stop_event_.request_stop();
  std::shared_ptr<EnrollmentWorker> svc;
  {
    std::lock_guard lock(mu_);
    svc = svc_;
  }
  if (svc) svc->stop();
}

std::shared_ptr<cloud::EnrollmentService> EnrollmentServiceAdapter::enrollment() const {
  // Null both before the worker is published and when a factory built some other kind of worker.
  auto worker = std::dynamic_pointer_cast<CloudEnrollmentWorker>(service());
  return worker ? worker->service() : nullptr;
}

std::shared_ptr<EnrollmentWorker> EnrollmentServiceAdapter::service() const {
  std::lock_guard lock(mu_);
  return started_ ? svc_ : nullptr;
}

}  // namespace talvenor::service
