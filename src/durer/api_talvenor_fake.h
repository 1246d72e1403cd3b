#pragma once

// A harness for the device-operation routes' tests: an application with the
// devices, webauthn, events and talvenor routers under "/v1", a scripted
// wallet provider in its state, and operation tokens signed by a key whose
// set the state's key set fetch serves.

#include <memory>
#include <string>

#include "durer/config_fake.h"
#include "durer/wallet_provider_fake.h"
#include "durer/web_app.h"
#include "durer/web_app_fake.h"

namespace talvenor::durer::testing {

class DeviceOpsHarness {
 public:
  explicit DeviceOpsHarness(bool key_and_csr = false);
  ~DeviceOpsHarness();

  // "Bearer <token>" for `claims` over the usual subject, issuer, audience and
  // expiry; `scopes` is the space-separated scope claim (none when empty).
  std::string bearer(const std::string& scopes, const web_app::Json& claims = web_app::Json::object()) const;
  web_app::HeaderList auth(const std::string& scopes, const web_app::Json& claims = web_app::Json::object()) const;

  web_app::Response call(const std::string& method, const std::string& target, const std::string& scopes,
                         const web_app::Json& body = nullptr, const web_app::Json& claims = web_app::Json::object());

  ScopedSettingsReset reset;
  web_app::Application app;
  std::shared_ptr<FakeWalletProvider> wallet;
  std::unique_ptr<web_app::testing::TestClient> client;
};

// The body of an answer as JSON (null when it is no JSON).
web_app::Json body_of(const web_app::Response& response);

}  // namespace talvenor::durer::testing
