#pragma once

// The password manager's facade: whether the feature is on, and its parts.
// The class accessors hand out a factory that builds on call; nothing is
// built or run until a factory is called.
//
//   if (pwm::is_pwm_enabled()) {
//     auto broker = pwm::get_broker_client()();          // a new BrokerClient
//     auto badge = pwm::get_badge_interface();           // the shared one
//   }

#include <memory>
#include <utility>

#include "durer/pwm/badge.h"
#include "durer/pwm/broker.h"
#include "durer/pwm/detection.h"
#include "durer/pwm/injection.h"
#include "durer/pwm/orchestrator.h"
#include "durer/pwm/platform_adapter.h"

namespace talvenor::durer::pwm {

// Stands for the class T: calling it constructs one with the class's own
// constructor arguments.
template <class T>
struct ClassFactory {
  using type = T;
  template <class... Args>
  std::shared_ptr<T> operator()(Args&&... args) const {
    return std::make_shared<T>(std::forward<Args>(args)...);
  }
  constexpr bool operator==(const ClassFactory&) const = default;
};

// The settings' password_manager_enabled, read at each call.
bool is_pwm_enabled();
constexpr ClassFactory<SessionOrchestrator> get_orchestrator() { return {}; }
constexpr ClassFactory<BrokerClient> get_broker_client() { return {}; }
constexpr ClassFactory<AppDetector> get_detector() { return {}; }
constexpr ClassFactory<CredentialInjector> get_injector() { return {}; }
// get_badge_interface() is badge.h's: the shared, uninitialised interface.
// get_platform_adapter() is platform_adapter.h's: the shared adapter.

}  // namespace talvenor::durer::pwm
