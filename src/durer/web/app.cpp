/*
 * Assembles the web application: logging, lifespan, three layers around the routes, and the
 * routers. A layer takes the request, the next step and a completion callback; it either answers
 * at once or passes the request on and works on the response when that callback runs. The provider
 * factories are merely handed to the lifespan, so building an application creates no wallet
 * provider; that waits for the start-up. The shared instance is built on demand under a lock.
 */
#include "durer/web/app.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/log_escape.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "durer/web/api_devices.h"
#include "durer/web/api_events.h"
#include "durer/web/api_info.h"
#include "durer/web/api_session.h"
#include "durer/web/api_talvenor.h"
#include "durer/web/api_webauthn.h"
#include "durer/config.h"
#include "durer/pwm/orchestrator.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/wallet/pkcs11_token.h"
#include "durer/wallet/virtual_wallet.h"
#include "durer/web/error_broadcaster.h"

namespace talvenor::durer {

// FATAL and WARN are second names for CRITICAL and WARNING. An empty or misspelt setting ends at
// the last line and does not stop the program.
int log_level_from_setting(std::string_view name) {
  const std::string upper = core::pytext::upper(name);
  if (upper == "CRITICAL" || upper == "FATAL") return core::logging::CRITICAL;
  if (upper == "ERROR") return core::logging::ERROR;
  if (upper == "WARNING" || upper == "WARN") return core::logging::WARNING;
  if (upper == "INFO") return core::logging::INFO;
  if (upper == "DEBUG") return core::logging::DEBUG;
  if (upper == "NOTSET") return core::logging::NOTSET;
  return core::logging::INFO;
}

// Filling a slot constructs nothing. A constructor that throws does so when the lifespan calls the
// slot, where the provider choice can still fall back.
ProviderFactories built_in_provider_factories() {
  // The provider classes fill these slots as they are built.
  ProviderFactories factories;
  factories.hardware = [] { return std::make_shared<HardwareWalletProvider>(); };
  factories.pkcs11 = [] { return std::make_shared<Pkcs11TokenProvider>(); };
  factories.software = [] { return std::make_shared<VirtualWalletProvider>(); };
  // The executor and the stop token belong to the running application, so they come in as
  // arguments at start-up.
  factories.orchestrator = [](const boost::asio::any_io_executor& loop, std::stop_token stopping) {
    pwm::SessionOrchestrator::Options options;
    options.executor = loop;
    options.cancel = std::move(stopping);
    return std::make_shared<pwm::SessionOrchestrator>(nullptr, nullptr, nullptr, std::move(options));
  };
  return factories;
}

// The callback holds the request by shared pointer because the response may arrive after this
// function has returned. A missing header reads as "" and so does not match; "True" does, after
// lower-casing.
web_app::Layer private_network_access_layer() {
  return [](std::shared_ptr<web_app::Request> request, const web_app::Next& next, web_app::ResponseDone done) {
    next(request, [request, done = std::move(done)](web_app::Response response) {
      if (request->method == "OPTIONS" &&
          core::pytext::lower(request->header("access-control-request-private-network").value_or("")) == "true")
        response.set_header("Access-Control-Allow-Private-Network", "true");
      done(std::move(response));
    });
  };
}

web_app::Layer error_broadcast_layer() {
  return [](std::shared_ptr<web_app::Request> request, const web_app::Next& next, web_app::ResponseDone done) {
    next(request, [done = std::move(done)](web_app::Response response) {
      // The answer goes first: no client waits on notices written to others.
      done(std::move(response));
      // The response has already been handed over, so a failed flush can only be logged; it must
      // not escape into the code that completed the request.
      try {
        error_broadcaster::flush_pending_errors([] {});
      } catch (const std::exception& e) {
        core::logging::get_logger("durer.main")
            .warning("Failed to flush pending errors: %s", core::logging::outside(e.what()));
      }
    });
  };
}

web_app::Layer cors_layer(web_app::CorsConfig config) {
  // One constant copy is shared by the layer and the callbacks still waiting for a response.
  auto shared = std::make_shared<const web_app::CorsConfig>(std::move(config));
  return [shared](std::shared_ptr<web_app::Request> request, const web_app::Next& next, web_app::ResponseDone done) {
    // A value here means the request was a preflight and its answer is complete; the routes do not
    // see it.
    if (std::optional<web_app::Response> preflight = web_app::cors_preflight(*shared, *request)) {
      done(std::move(*preflight));
      return;
    }
    const std::optional<std::string> origin = request->header("origin");
    // Without an origin there is nothing to decide, so the request passes and the response gets no
    // CORS headers from this layer.
    if (!origin || origin->empty()) {
      next(request, std::move(done));
      return;
    }
    // A page of another origin is refused before any route runs: a simple
    // request needs no preflight, and the browser would only hide the answer.
    const auto& allowed = shared->allow_origins;
    if (std::find(allowed.begin(), allowed.end(), *origin) == allowed.end()) {
      web_app::Response refused = web_app::json_response(web_app::Json{{"detail", "Origin not allowed"}}, 403);
      // The refusal depends on the Origin header, so a cache must not reuse it for another origin.
      refused.set_header("Vary", "Origin");
      done(std::move(refused));
      return;
    }
    next(request, [shared, request, done = std::move(done)](web_app::Response response) {
      web_app::cors_simple(*shared, *request, response);
      done(std::move(response));
    });
  };
}

std::shared_ptr<web_app::Application> create_app(ProviderFactories factories) {
  const auto settings = get_settings();
  const int level = log_level_from_setting(settings->log_level);
  core::logging::Logger& root = core::logging::root_logger();
  // Handler and level are set together. A root logger that already has a handler keeps its level,
  // whatever log_level says.
  if (root.handlers().empty()) {
    // Python's basicConfig: only when logging is not set up yet.
    root.add_handler(std::make_shared<core::logging::StreamHandler>());
    root.set_level(level);
  }
  auto application = std::make_shared<web_app::Application>();
  application->title = "QCM2 Durer";
  application->description = "Localhost HTTPS service for device operations";
  application->version = settings->version;
  // This only stores the two callbacks; the factories run when startup is called.
  install_lifespan(*application, std::move(factories));
  web_app::CorsConfig cors;
  cors.allow_origins = settings->allowed_origins;
  // A layer added later wraps those added before it. CORS is therefore innermost, and its own
  // preflight answers and refusals still travel out through the other two.
  application->add_layer(cors_layer(std::move(cors)));
  application->add_layer(private_network_access_layer());
  application->add_layer(error_broadcast_layer());
  application->include_router(api_info::router(), "/v1");
  application->include_router(api_session::router(), "/v1");
  application->include_router(api_devices::router(), "/v1");
  application->include_router(api_webauthn::router(), "/v1");
  application->include_router(api_events::router(), "/v1");
  application->include_router(api_talvenor::router(), "/v1");
  return application;
}

web_app::Application& app() {
  static std::mutex mu;  // guards instance
  static std::shared_ptr<web_app::Application> instance;
  std::lock_guard<std::mutex> lock(mu);
  // If create_app throws, instance stays empty and the next call tries again. Once set it is not
  // replaced, so the returned reference remains valid.
  if (!instance) instance = create_app();
  return *instance;
}

}  // namespace talvenor::durer
