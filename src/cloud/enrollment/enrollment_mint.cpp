// Device token minting and the application of a token answer.
#include <stdexcept>

#include "cloud/durer_v2_settings_cache.h"
#include "cloud/enrollment/enrollment.h"
#include "cloud/enrollment/enrollment_internal.h"
#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "core/json.h"
#include "machine/minted_token.h"

namespace talvenor::cloud {

using enrollment_detail::log;

void EnrollmentService::_mint(std::string_view reason) {
  std::shared_ptr<KeyStore> store = _store();
  if (!store) throw std::logic_error("mint without a key store");
  std::optional<EnrollmentState> state = _load_state();
  if (!state) return;
  IdentityKeypair pair = store->load_or_create_keypair();
  auto [challenge_id, nonce] = _fetch_challenge();
  if (!challenge_id) return;
  const std::string signature = enrollment_lib::challenge::sign_challenge(pair.private_key, nonce);
  Json body;
  body["machine_id"] = state->machine_id;
  body["challenge_id"] = *challenge_id;
  body["signature"] = signature;
  body["proof_type"] = "self-signed";
  bool json_object = false;
  auto [status, resp] = post_impl("/auth/mint-token", body, json_object);
  _note(status != 0 ? "mint_failed" : "unreachable", status);
  if (status == 200 && json_object) {
    _note("minted", status);
    _apply_token_response(resp);
    _last_mint_at.store(wall());
    _last_mint_mono.store(steady());
    mints_.fetch_add(1);
    _tick_ok.store(true);
    const Json* expires = core::json::member(resp, "expires_at");
    log().info("token_minted", {{"reason", reason}, {"expires_at", expires ? *expires : Json(nullptr)}});
    const Json* token = core::json::member(resp, "api_token");
    if (reason == "enrolled" && token && core::json::truthy(*token)) {
      try {
        machine::minted_token::notify_enrolled();
      } catch (...) {
        log().exception("notify_enrolled_failed");
      }
    }
    return;
  }
  if (status == 401) {
    const Json* e = core::json::member(resp, "error");
    const std::string err = e && e->is_string() ? e->get<std::string>() : std::string();
    log().warning("mint_failed_401", {{"err", err}});
    if (err == "not_enrolled") {
      _note("not_enrolled", status);
      store->save_state(EnrollmentState{.machine_id = state->machine_id});
    }
    return;
  }
  // Also a 200 whose body is no JSON object (a proxy's page): nothing of it
  // is applied, and the schedule still counts from the last real mint.
  log().warning("mint_failed", {{"status", status}});
}

void EnrollmentService::_apply_token_response(const Json& resp) {
  if (const Json* es = core::json::member(resp, "effective_settings")) {
    durer_v2::set_effective_settings(*es);
  } else if (const Json* mqtt = core::json::member(resp, "mqtt_config")) {
    durer_v2::set_effective_settings(Json{{"machine_settings", {{"mqtt", *mqtt}}}});
  }
  const Json* token = core::json::member(resp, "api_token");
  if (token && token->is_string() && !token->get_ref<const std::string&>().empty()) {
    _store_token(token->get<std::string>());
  }
  _apply_badgelink(resp);
}

void EnrollmentService::_apply_badgelink(const Json& resp) {
  std::shared_ptr<KeyStore> store = _store();
  if (!store) return;
  enrollment::ApplyTokenResponse hook = enrollment::apply_token_response();
  if (!hook) return;  // badge link is absent from this build
  try {
    hook(resp, store);
  } catch (...) {
    log().exception("badgelink_apply_failed");
  }
}

void EnrollmentService::_store_token(const std::string& token) {
  try {
    machine::minted_token::set_token(token);
  } catch (...) {
    log().exception("minted_token_store_failed");
  }
  _scrub_registry_token();
}

void EnrollmentService::_scrub_registry_token() {
  std::shared_ptr<platform::Registry> hive;
  try {
    hive = deps_.registry();
  } catch (...) {
    return;  // no registry here: nothing to scrub
  }
  if (!hive) return;
  try {
    platform::RegistryKey key = hive->open_key(platform::HKLM, REGISTRY_DURER_PATH);
    std::optional<platform::RegistryValue> v;
    try {
      v = key.find_value("ApiAuthToken");
    } catch (const platform::RegistryError&) {
      return;  // unreadable counts as absent, without a log
    }
    if (!v || !v->is_string()) return;
    if (_looks_like_minted_text(v->as_string())) {
      key.delete_value("ApiAuthToken");
      log().info("registry_token_scrubbed");
    }
  } catch (const std::exception& e) {
    log().debug("registry_token_scrub_failed", {{"error", e.what()}});
  }
}

}  // namespace talvenor::cloud
