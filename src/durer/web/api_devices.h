#pragma once

// The devices the wallet provider reaches, for the console: the whole list
// and one by its identifier, behind any valid operation token. The provider
// is called directly on the loop; nothing is logged or broadcast.

#include "durer/web/web_app.h"

namespace talvenor::durer::api_devices {

using web_app::Json;

extern const web_app::Model DeviceUserVerification;
extern const web_app::Model Device;
extern const web_app::Model DeviceListResponse;

// One device record as a Device; a record that does not fit throws
// std::runtime_error (the request then fails with 500).
Json device_of(const Json& record);

web_app::Response list_devices(web_app::Context& context);
web_app::Response get_device(web_app::Context& context);

// GET "/devices" and "/devices/{device_id}".
const web_app::Router& router();

}  // namespace talvenor::durer::api_devices
