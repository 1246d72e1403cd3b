/*
 * Turns the provider's loosely shaped device records into fixed JSON answers for two GET routes.
 * The static models declare the accepted shape; both handlers fetch raw JSON from the provider and
 * pass each record through device_of, which checks the verification flags before filling the
 * model. A record that does not fit leaves as an exception, so one bad record fails the whole list
 * instead of being left out.
 */
#include "durer/web/api_devices.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/json.h"
#include "durer/web/api_talvenor.h"
#include "durer/web/auth.h"

namespace talvenor::durer::api_devices {
namespace {

using web_app::Field;
using web_app::FieldType;

Field required(std::string name, FieldType type, const web_app::Model* model = nullptr) {
  return Field{std::move(name), type, true, false, nullptr, model};
}
// An absent field of this kind still appears in the answer, as null: a record without
// connection_type gives "connection_type":null.
Field optional(std::string name, FieldType type, const web_app::Model* model = nullptr) {
  return Field{std::move(name), type, false, true, nullptr, model};
}

// Keep in step with the kBoolean fields of DeviceUserVerification: a flag not named here misses
// the strict check in device_of.
constexpr const char* kBooleanFields[] = {"configured",    "supported",    "pin_supported",        "pin_set",
                                          "bio_supported", "bio_enrolled", "builtin_uv_configured"};

}  // namespace

const web_app::Model DeviceUserVerification{{
    required("configured", FieldType::kBoolean),
    required("supported", FieldType::kBoolean),
    required("available_methods", FieldType::kTextList),
    required("pin_supported", FieldType::kBoolean),
    required("pin_set", FieldType::kBoolean),
    required("bio_supported", FieldType::kBoolean),
    required("bio_enrolled", FieldType::kBoolean),
    required("builtin_uv_configured", FieldType::kBoolean),
}};
const web_app::Model Device{{
    required("device_id", FieldType::kText),
    required("name", FieldType::kText),
    required("type", FieldType::kText),
    required("status", FieldType::kText),
    required("capabilities", FieldType::kTextList),
    optional("connection_type", FieldType::kText),
    optional("user_verification", FieldType::kModel, &DeviceUserVerification),
}};
const web_app::Model DeviceListResponse{{required("devices", FieldType::kModelList, &Device)}};

Json device_of(const Json& record) {
  if (record.is_object()) {
    // The state's flags are booleans as they stand: no word or number reads as one.
    const Json* uv = core::json::member(record, "user_verification");
    if (uv != nullptr && uv->is_object()) {
      for (const char* name : kBooleanFields) {
        const Json* flag = core::json::member(*uv, name);
        // An absent flag passes here and is refused by fill_model, which finds a required field
        // missing.
        if (flag != nullptr && !flag->is_boolean())
          throw std::runtime_error(std::string("user_verification.") + name + ": Input should be a valid boolean");
      }
    }
  }
  // Members the model does not declare are left out of the answer.
  return api_talvenor::detail::fill_model(Device, record);
}

web_app::Response list_devices(web_app::Context& context) {
  const Json records = api_talvenor::detail::provider(context).list_devices();
  // An empty array is a valid list and gives {"devices":[]}.
  if (!records.is_array()) throw std::runtime_error("device list is not a list");
  Json devices = Json::array();
  for (const Json& record : records) devices.push_back(device_of(record));
  Json answer = Json::object();
  answer["devices"] = std::move(devices);
  return web_app::json_response(answer);
}

web_app::Response get_device(web_app::Context& context) {
  const std::string device_id = context.request.path_params["device_id"];
  const Json record = api_talvenor::detail::provider(context).get_device(device_id);
  // Null and {} both mean "no such device". They must be caught before device_of, which would
  // refuse them as misfits and turn the 404 into a 500.
  if (!core::json::truthy(record)) throw web_app::HttpError(404, "Device not found");
  return web_app::json_response(device_of(record));
}

const web_app::Router& router() {
  static const web_app::Router r = [] {
    web_app::Router out;
    out.add("GET", "/devices", auth::route_dependency(auth::require_token()), list_devices);
    out.add("GET", "/devices/{device_id}", auth::route_dependency(auth::require_token()), get_device);
    return out;
  }();
  return r;
}

}  // namespace talvenor::durer::api_devices
