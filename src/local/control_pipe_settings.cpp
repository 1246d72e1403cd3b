// Settings, override and knob commands of the control pipe: the provider plan,
// the machine-local knobs and the bridges for the snapshot, and the writers of
// the session override layer, the machine settings document and the knobs.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/logging.h"
#include "local/control_pipe.h"
#include "local/control_pipe_internal.h"
#include "logon/pipe/cp_local_knobs.h"
#include "logon/pipe/cp_server_supervisor.h"
#include "logon/pipe/cp_settings_apply.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_merge.h"

namespace talvenor::local::control_pipe {

namespace cj = talvenor::core::json;

namespace {

// The name is looked up on the first call only; the static reference serves the calls after it,
// and C++ guards that first initialisation against concurrent callers.
core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger(LOGGER_NAME);
  return log;
}

// Python's == on decoded JSON: objects compare without regard to order,
// numbers by value, true and false as 1 and 0.
bool py_equal(const Json& a, const Json& b) {
  // Numbers and booleans are settled before the type check below, because the JSON library keeps
  // signed, unsigned and floating numbers as different types: 1, 1.0 and true must compare equal
  // here.
  const bool a_num = a.is_number() || a.is_boolean();
  const bool b_num = b.is_number() || b.is_boolean();
  if (a_num || b_num) {
    if (!(a_num && b_num)) return false;
    auto value = [](const Json& j) -> long double {
      if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
      // Unsigned is asked first because is_number_integer() is also true for unsigned values; read
      // as int64, one above the signed range would come out wrong.
      if (j.is_number_unsigned()) return static_cast<long double>(j.get<std::uint64_t>());
      if (j.is_number_integer()) return static_cast<long double>(j.get<std::int64_t>());
      return static_cast<long double>(j.get<double>());
    };
    return value(a) == value(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      // With equal sizes and unique keys, finding each key of a in b is enough; b needs no pass of
      // its own.
      const auto other = b.find(key);
      if (other == b.end() || !py_equal(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!py_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// An exception_ptr gives no access to its text, so it is rethrown here and caught by type; what
// does not derive from std::exception gets a fixed text.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

Json ControlPipeServer::_cp_plan(const Json& effective) { return internal::cp_plan_of(std::optional<Json>(effective)); }

// Does not let a failure out: whatever throws while the plan is built is logged at debug level and
// the plan becomes null, so a snapshot can still be answered.
Json internal::cp_plan_of(const std::optional<Json>& effective) {
  try {
    // Anything but a non-empty object reads as no groups, as an empty document does.
    const auto [cp, legacy] = logon::cp_server_supervisor::_extract_groups(effective);
    const auto plan = logon::cp_settings_apply::build_plan(cp, legacy);
    Json writes = Json::array();
    for (const auto& w : plan.registry_writes) {
      Json write = Json::object();
      // Appends straight to the ordered member list, which keeps this order in the reply and skips
      // the search for an existing key; that holds only while the names are all different.
      auto& members = write.get_ref<Json::object_t&>();
      members.reserve(4);
      members.emplace_back("key", w.key);
      members.emplace_back("name", w.name);
      members.emplace_back("kind", w.kind);
      members.emplace_back("value", w.value);
      writes.push_back(std::move(write));
    }
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(3);
    members.emplace_back("enabled", plan.enabled());
    // Readers can count on an object here: a plan without roster updates shows {} and not null.
    members.emplace_back("roster_updates", plan.roster_updates.is_object() ? plan.roster_updates : Json::object());
    members.emplace_back("registry_writes", std::move(writes));
    return out;
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "control pipe: CP plan unavailable");
    return nullptr;
  }
}

Json ControlPipeServer::_local_knobs() { return knobs_read(); }

Json ControlPipeServer::_bridges() {
  // Having no bridge source is a normal state and is not logged, while a source that throws is;
  // both show as an empty list.
  if (!opt_.bridge_snapshot) return Json::array();
  try {
    return opt_.bridge_snapshot();
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "control pipe: bridge snapshot failed");
    return Json::array();
  }
}

Json ControlPipeServer::_set_overrides(const Json& request, const std::string& caller) {
  // A missing member and an explicit null both become {}, which clears the layer; other
  // non-objects are refused before anything is stored.
  Json overrides = member_or_null(request, "overrides");
  if (overrides.is_null()) overrides = Json::object();
  if (!overrides.is_object()) return Json{{"ok", false}, {"error", "overrides must be an object of sections"}};
  // Must be read before the write, since the change is judged by the generation moving: 4 then 4
  // is no change, 4 then 5 is one. A state without a generation reads as null.
  const Json before = overrides_state().value("generation", Json(nullptr));
  const Json after_state = opt_.settings.set_overrides ? opt_.settings.set_overrides(overrides, caller)
                                                       : settings::local_overrides::set_overrides(overrides, caller);
  const bool changed = !py_equal(before, after_state.value("generation", Json(nullptr)));
  if (changed && opt_.reapply) {
    try {
      opt_.reapply("local override by " + caller);
    } catch (...) {
      const std::string why = error_text(std::current_exception());
      logger().exception("control pipe: convergence after an override failed");
      // The layer is already stored at this point and is not rolled back, so the error says so and
      // the snapshot shows the state as it now stands.
      return with_snapshot(
          Json{{"ok", false}, {"error", "the override was stored but the agent could not act on it: " + why}});
    }
  }
  return with_snapshot(Json{{"ok", true}, {"changed", changed}});
}

Json ControlPipeServer::_set_machine_settings(const Json& request, const std::string& caller) {
  Json document = member_or_null(request, "settings");
  if (document.is_null()) document = Json::object();
  if (!document.is_object()) {
    return with_snapshot(Json{{"ok", false}, {"error", "settings must be an object of sections"}});
  }
  // The cleaned copy serves only the comparison with what is held; the writer below is given the
  // document as it was sent.
  const Json clean = opt_.settings.clean_document
                         ? opt_.settings.clean_document(document, "the settings window")
                         : settings::settings_merge::clean_document(document, "the settings window");
  // Read before write_local, or the document would be compared with itself. With no stored overlay
  // held stays {}, so clearing an empty store reports no change.
  const Json state = registry_state();
  Json held = Json::object();
  if (const Json* local = cj::member(state, "local")) {
    if (const Json* overlay = cj::member(*local, "overlay")) held = *overlay;
  }
  const bool changed = !py_equal(clean, held);
  const settings::registry_settings::WriteResult written =
      opt_.settings.write_local ? opt_.settings.write_local(document, caller)
                                : settings::registry_settings::write_local(document, caller);
  // A refused write ends here, ahead of the reapply, so the agent does not converge on settings
  // that were not saved.
  if (!written.ok) return with_snapshot(Json{{"ok", false}, {"error", written.message}});
  if (changed && opt_.reapply) {
    try {
      opt_.reapply("machine settings written by " + caller);
    } catch (...) {
      const std::string why = error_text(std::current_exception());
      logger().exception("control pipe: convergence after a machine settings write failed");
      return with_snapshot(
          Json{{"ok", false}, {"error", "the settings were saved but the agent could not act on them: " + why}});
    }
  }
  return with_snapshot(Json{{"ok", true}, {"changed", changed}, {"message", written.message}});
}

Json ControlPipeServer::_set_local_knobs(const Json& request, const std::string& caller) {
  const Json& values = member_or_null(request, "values");
  // Unlike the two writers above, a missing or null member is refused here and not taken as an
  // empty object.
  if (!values.is_object()) return Json{{"ok", false}, {"error", "values must be an object"}};
  const logon::cp_local_knobs::WriteResult result =
      opt_.settings.knobs_write ? opt_.settings.knobs_write(values, caller)
                                : logon::cp_local_knobs::write(values, caller);
  // Success is judged by the error list alone, and what was written is reported in both cases. No
  // reapply follows a knob write.
  Json reply{{"ok", result.errors.empty()}, {"written", result.written}};
  if (!result.errors.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < result.errors.size(); ++i) {
      // The separator goes before each entry but the first, so two errors a and b read "a; b".
      if (i) joined += "; ";
      joined += result.errors[i];
    }
    reply["error"] = joined;
  }
  return with_snapshot(std::move(reply));
}

}  // namespace talvenor::local::control_pipe
