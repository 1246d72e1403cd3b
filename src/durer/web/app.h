#pragma once

// The agent's web application: the three request layers (error-notice flush,
// private-network access, CORS, outermost first) and the routers under "/v1".

#include <memory>
#include <string_view>

#include "durer/wallet/wallet_provider.h"
#include "durer/web/web_app.h"

namespace talvenor::durer {

// The level of a log_level setting, upper-cased: Python's level names; any
// other name gives INFO.
int log_level_from_setting(std::string_view name);

// After the inner layers: "Access-Control-Allow-Private-Network: true" on an
// OPTIONS request asking for it.
web_app::Layer private_network_access_layer();
// After the inner layers: flushes the pending error notices.
web_app::Layer error_broadcast_layer();
// The CORS decision over the routes.
web_app::Layer cors_layer(web_app::CorsConfig config);

// The lifespan halves over `factories`: the start-up announces the agent and
// its binding, chooses the wallet provider and starts the password-manager
// orchestrator; the shutdown stops that orchestrator. Logs on "durer.main".
void install_lifespan(web_app::Application& application, ProviderFactories factories);

// The factories of the providers built into this program.
ProviderFactories built_in_provider_factories();

// A new application each call; applies the log level again.
std::shared_ptr<web_app::Application> create_app(ProviderFactories factories = built_in_provider_factories());
// The module's application, built on the first successful call.
web_app::Application& app();

}  // namespace talvenor::durer
