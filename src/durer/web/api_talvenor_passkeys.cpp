// Passkey routes: the wallet's whole list and deletion, and the token user's
// own passkeys.

#include <utility>

#include "core/json.h"
#include "core/pytext.h"
#include "durer/web/api_talvenor.h"
#include "durer/web/auth.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::api_talvenor {
namespace {

using detail::ErrorKind;
using detail::ErrorRow;

void log(const web_app::Context& context, int level, const std::string& line) {
  detail::log_line(context, LOGGER_NAME, level, line);
}

// The provider's credential list; anything but a list fails (500).
Json credential_list(WalletProvider& wallet) {
  // Only the kDevice row is given, and an unsupported-operation error is answered 400 through it
  // too. Not-found, invalid-value and permission errors have no row here and end as the generic
  // 500.
  Json records = detail::call_mapped({ErrorRow{ErrorKind::kDevice, 400}}, [&] { return wallet.list_credentials(); });
  // Checked outside call_mapped, so a malformed answer from the provider stays a 500 and is not
  // taken for a 400 device error.
  if (!records.is_array()) throw std::runtime_error("credential list is not a list");
  return records;
}

Json passkey_list(Json passkeys) {
  Json answer = Json::object();
  answer["passkeys"] = std::move(passkeys);
  return answer;
}

Json deletion_reply() {
  Json reply = Json::object();
  reply["success"] = true;
  reply["message"] = "Passkey deleted";
  return reply;
}

Json deletion_event(const std::string& passkey_id) {
  Json data = Json::object();
  data["id"] = passkey_id;
  return data;
}

// Python's `text.lower()` of a claim or record member; non-text fails (500).
std::string lower_text(const Json& value, std::string_view what) {
  // The explicit check gives the failure a text naming the member; get_ref below needs a string
  // value.
  if (!value.is_string()) throw std::runtime_error(std::string(what) + " is not text");
  return core::pytext::lower(value.get_ref<const std::string&>());
}

// The token's `upn` claim, read only from a truthy payload; null when none.
Json token_upn(const auth::OperationToken& token) {
  // An absent payload and an empty one both count as no claim. The claim itself is returned as it
  // stands, so an empty or non-text `upn` reaches the callers, which test it for truthiness before
  // use.
  const std::optional<Json>& payload = token.payload();
  if (!payload || !core::json::truthy(*payload)) return nullptr;
  return detail::get_member(*payload, "upn");
}

}  // namespace

// Converts each record through passkey_info. One record it cannot convert, such as one without
// "id" or with a null name, fails the whole request instead of being left out.
web_app::Response list_passkeys(web_app::Context& context) {
  WalletProvider& wallet = detail::provider(context);
  const Json records = credential_list(wallet);
  Json passkeys = Json::array();
  for (const Json& record : records) passkeys.push_back(detail::passkey_info(record));
  return web_app::json_response(passkey_list(std::move(passkeys)));
}

web_app::Response delete_passkey(web_app::Context& context) {
  const std::string passkey_id = context.request.path_params["passkey_id"];
  WalletProvider& wallet = detail::provider(context);
  // The provider may answer true, false or nothing; the last two both become 404, and no event is
  // queued for them.
  const std::optional<bool> deleted = detail::call_mapped(
      {ErrorRow{ErrorKind::kDevice, 400}}, [&] { return wallet.delete_credential(passkey_id); });
  if (!deleted.value_or(false)) throw web_app::HttpError(404, "Passkey not found");
  // Queued only after a confirmed deletion. A broadcast that fails is logged with the text given
  // here and leaves the 200 answer as it is.
  detail::queue_event(context, LOGGER_NAME, "passkey.deleted", deletion_event(passkey_id),
                      "Failed to broadcast passkey deletion event");
  return web_app::json_response(deletion_reply());
}

// Filters the wallet's list down to the token's user, by user id or by lower-cased user name.
web_app::Response list_self_passkeys(web_app::Context& context) {
  const auth::OperationToken& token = auth::resolved_token(context);
  const std::string user_id = token.user_id().value_or("");
  // Stands before the wallet is read: a missing and an empty user id are both refused without
  // listing any credentials.
  if (user_id.empty()) throw web_app::HttpError(400, "Token missing user_id claim");
  WalletProvider& wallet = detail::provider(context);
  const Json records = credential_list(wallet);
  const Json upn = token_upn(token);
  std::optional<std::string> matching_upn;
  // Lowered once, ahead of the loop. Without a truthy claim matching_upn stays empty and the user
  // id alone decides; a truthy claim that is not text fails the request.
  if (core::json::truthy(upn)) matching_upn = lower_text(upn, "upn claim");

  Json passkeys = Json::array();
  for (const Json& record : records) {
    const Json record_user = detail::get_member(record, "user_id");
    const Json record_name = detail::get_member(record, "user_name");
    // The id comparison is exact: user id "ALICE" does not match a record of "alice". An empty or
    // non-text record id matches nobody.
    bool mine = core::json::truthy(record_user) && record_user.is_string() &&
                record_user.get_ref<const std::string&>() == user_id;
    // Tried only when the id did not match. A record with an empty name is passed over, while a
    // truthy name that is not text fails the request.
    if (!mine && matching_upn && core::json::truthy(record_name))
      mine = lower_text(record_name, "user_name") == *matching_upn;
    if (mine) passkeys.push_back(detail::passkey_info(record));
  }
  log(context, web_app_log::INFO, "Listed " + std::to_string(passkeys.size()) + " passkeys for user " + user_id +
                             " (filtered from " + std::to_string(records.size()) + " total credentials)");
  return web_app::json_response(passkey_list(std::move(passkeys)));
}

// Deletes one passkey if its user_name equals the token's `upn`, ignoring case. The user id plays
// no part here, unlike in the self listing, so a passkey may be listed for a user who is refused
// its deletion.
web_app::Response delete_self_passkey(web_app::Context& context) {
  const auth::OperationToken& token = auth::resolved_token(context);
  const std::string passkey_id = context.request.path_params["passkey_id"];
  const Json upn = token_upn(token);
  if (!core::json::truthy(upn)) throw web_app::HttpError(400, "Token missing upn claim");
  const std::string upn_text = detail::str_of(upn);
  log(context, web_app_log::DEBUG, "Delete request for passkey " + passkey_id + " by user " + upn_text);

  WalletProvider& wallet = detail::provider(context);
  // The list is read first because delete_credential takes nothing but the id: the owner can be
  // learned only from the record.
  const Json records = credential_list(wallet);
  const Json* found = nullptr;
  for (const Json& record : records) {
    const Json id = detail::get_member(record, "id");
    // Ids are compared exactly, and a record without a text id is skipped, so it does not fail the
    // request.
    if (id.is_string() && id.get_ref<const std::string&>() == passkey_id) {
      // Points into `records`, which is const and lives to the end of the function.
      found = &record;
      break;
    }
  }
  if (found == nullptr) {
    log(context, web_app_log::WARNING, "Passkey " + passkey_id + " not found in wallet");
    throw web_app::HttpError(404, "Passkey not found");
  }
  const Json owner = detail::get_member(*found, "user_name");
  log(context, web_app_log::DEBUG, "Found passkey " + passkey_id);
  log(context, web_app_log::DEBUG, "Passkey data: " + detail::str_of(*found));
  log(context, web_app_log::DEBUG, "Token UPN: " + upn_text);
  log(context, web_app_log::DEBUG, "Passkey user_name: " + detail::str_of(owner));
  // A passkey without an owner name is refused even if its user_id is the token's, since there is
  // nothing to compare with the claim.
  if (!core::json::truthy(owner)) {
    log(context, web_app_log::ERROR, "Passkey has no user_name field");
    throw web_app::HttpError(400, "Passkey missing user_name field");
  }
  // The owner check: no deletion below without it.
  const std::string owner_lc = lower_text(owner, "user_name");
  // Both sides go through the same lowering, so "Alice@Corp" equals "alice@corp".
  const std::string upn_lc = lower_text(upn, "upn claim");
  const bool same = owner_lc == upn_lc;
  log(context, web_app_log::DEBUG,
      "UPN comparison: '" + owner_lc + "' == '" + upn_lc + "' = " + (same ? std::string("True") : "False"));
  if (!same) {
    log(context, web_app_log::WARNING, "User " + upn_text + " attempted to delete passkey " + passkey_id + " belonging to " +
                                  detail::str_of(owner));
    throw web_app::HttpError(403, "Access denied: passkey belongs to another user");
  }
  const std::optional<bool> deleted = detail::call_mapped(
      {ErrorRow{ErrorKind::kDevice, 400}}, [&] { return wallet.delete_credential(passkey_id); });
  // The passkey was in the list a moment ago, but the wallet may still report nothing deleted;
  // that is answered like an unknown id.
  if (!deleted.value_or(false)) throw web_app::HttpError(404, "Passkey not found");
  log(context, web_app_log::INFO, "User " + upn_text + " deleted passkey " + passkey_id);
  detail::queue_event(context, LOGGER_NAME, "passkey.deleted", deletion_event(passkey_id),
                      "Failed to broadcast passkey deletion event");
  return web_app::json_response(deletion_reply());
}

}  // namespace talvenor::durer::api_talvenor
