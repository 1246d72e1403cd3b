// The enrollment knock, the approval poll and the settling of a key change.
#include <stdexcept>

#include "cloud/enrollment/enrollment.h"
#include "cloud/enrollment/enrollment_internal.h"
#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "cloud/enrollment/enrollment_lib_proofs.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/pkey.h"
#include "core/pytext.h"
#include "core/x509.h"

namespace talvenor::cloud {

using enrollment_detail::log;
namespace challenge = enrollment_lib::challenge;
namespace crypto = enrollment_lib::crypto;
namespace proofs = enrollment_lib::proofs;

namespace {

const Json* member(const Json& o, std::string_view key) { return core::json::member(o, key); }

bool member_is(const Json& o, std::string_view key, std::string_view text) {
  const Json* m = member(o, key);
  return m && m->is_string() && m->get_ref<const std::string&>() == text;
}

// A required text member of a console answer (an error ends the step).
std::string required_text(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  if (!m || !m->is_string()) throw std::runtime_error("console answer lacks the text member " + std::string(key));
  return m->get<std::string>();
}

// An optional text member: none when absent or null; another kind is an error.
std::optional<std::string> optional_text(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  if (!m || m->is_null()) return std::nullopt;
  if (!m->is_string()) throw std::runtime_error("console answer member " + std::string(key) + " is not a text");
  return m->get<std::string>();
}

std::optional<std::int64_t> optional_int(const Json& o, std::string_view key) {
  const Json* m = member(o, key);
  if (!m || m->is_null()) return std::nullopt;
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<std::int64_t>();
  if (m->is_number_unsigned() && m->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(m->get<std::uint64_t>());
  }
  throw std::runtime_error("console answer member " + std::string(key) + " is not an integer");
}

// The console checks DER signatures; a certificate's EC key signs r||s, so
// that form becomes an ECDSA-Sig-Value. RSA signatures pass unchanged.
// A console answer that was not JSON is carried as {"raw": text}, which may be
// as long as the whole reply: the log keeps its first KiB and its length. A
// JSON answer is logged whole up to the same size as its compact text, past
// it as {"json": the text's first KiB, "json_length": its length}.
constexpr std::size_t RAW_LOGGED_BYTES = 1024;

Json bounded_answer(const Json& resp) {
  const Json* raw = member(resp, "raw");
  if (raw != nullptr && raw->is_string()) {
    const std::string& text = raw->get_ref<const std::string&>();
    if (text.size() <= RAW_LOGGED_BYTES) return resp;
    Json out = resp;
    out["raw"] = text.substr(0, RAW_LOGGED_BYTES);
    out["raw_length"] = text.size();
    return out;
  }
  if (core::pytext::compact_size(resp) <= RAW_LOGGED_BYTES) return resp;
  const std::string text = core::pytext::dumps_compact(resp);  // ASCII: any cut is whole characters
  return Json{{"json", text.substr(0, RAW_LOGGED_BYTES)}, {"json_length", text.size()}};
}

std::string der_signature(const cert_store::MachineCert& mc, std::string raw) {
  core::pkey::Key key = core::x509::from_der(mc.der).public_key();
  if (key.type() != core::pkey::KeyType::kEc) return raw;
  return core::pkey::ecdsa_raw_to_der(key, raw);
}

}  // namespace

void EnrollmentService::double_backoff() {
  _knock_backoff.store(std::min(_knock_backoff.load() * 2, _KNOCK_MAX_BACKOFF_SEC));
}

void EnrollmentService::_knock() {
  std::shared_ptr<const EnrollmentContext> ctx = _ctx();
  std::shared_ptr<KeyStore> store = _store();
  if (!ctx || !store) throw std::logic_error("knock without a service context or key store");
  const std::string machine_id = _machine_id();
  IdentityKeypair pair = store->load_or_create_keypair();
  core::x509::Certificate cert = proofs::build_self_signed_cert(pair.private_key, machine_id);
  const std::string proof = proofs::create_self_signed_proof(pair.private_key, cert, machine_id);

  auto [challenge_id, nonce] = _fetch_challenge();
  if (!challenge_id) {
    _knock_refused.store(last_result() != std::optional<std::string>("unreachable"));
    double_backoff();
    return;
  }
  const std::string self_sig = challenge::sign_challenge(pair.private_key, nonce);

  std::optional<std::string> prior_sig;
  if (std::optional<IdentityKeypair> prev = store->load_previous_keypair()) {
    try {
      prior_sig = challenge::sign_challenge(prev->private_key, nonce);
    } catch (...) {
      log().exception("prior_key_sign_failed");
    }
  }

  Json auth_proofs = Json::array();
  auth_proofs.push_back(Json{{"type", "self-signed"}, {"jwt", proof}});
  Json signatures = Json::array();
  signatures.push_back(Json{{"proof_type", "self-signed"}, {"signature", self_sig}});
  if (prior_sig) signatures.push_back(Json{{"proof_type", "prior-self-signed"}, {"signature", *prior_sig}});

  std::vector<cert_store::MachineCert> certs = _list_adcs_certs();
  if (certs.empty()) {
    log().info("adcs_proof_skipped_no_cert");
  } else {
    const std::string binding =
        challenge::adcs_binding_message(nonce, machine_id, crypto::serialize_public_key_pem(pair.public_key));
    const std::string tagged = _domain_tagged_nonce(nonce);
    int attached = 0;
    for (const cert_store::MachineCert& mc : certs) {
      const std::string fingerprint = mc.sha256_hex.substr(0, 16);
      try {
        if (!mc.sign) throw std::runtime_error("certificate has no signer");
        const std::string sig = core::base64_encode(der_signature(mc, (*mc.sign)(tagged)));
        const std::string bound = core::base64_encode(der_signature(mc, (*mc.sign)(binding)));
        Json chain = Json::array();
        for (const std::string& der : mc.chain_ders) chain.push_back(core::base64_encode(der));
        auth_proofs.push_back(Json{{"type", "adcs-machine"}, {"proof_id", mc.sha256_hex}, {"chain_ders_b64", chain}});
        signatures.push_back(Json{{"proof_type", "adcs-machine"}, {"proof_id", mc.sha256_hex}, {"signature", sig}});
        signatures.push_back(
            Json{{"proof_type", "adcs-machine-bound"}, {"proof_id", mc.sha256_hex}, {"signature", bound}});
        ++attached;
        log().info("adcs_proof_attached", {{"subject_cn", mc.subject_cn}, {"fingerprint", fingerprint}});
      } catch (...) {
        log().exception("adcs_proof_build_error", {{"subject_cn", mc.subject_cn}, {"fingerprint", fingerprint}});
      }
    }
    log().info("adcs_proofs_summary", {{"candidates", certs.size()}, {"attached", attached}});
  }

  Json body;
  body["machine_info"] = _machine_info();
  body["auth_proofs"] = std::move(auth_proofs);
  body["challenge_response"] = Json{{"challenge_id", *challenge_id}, {"signatures", std::move(signatures)}};

  auto [status, resp] = _post("/auth/enroll", body);
  _note(status != 0 ? "error" : "unreachable", status);
  _knock_refused.store(status != 0);

  if (status == 200 || status == 202) {
    _tick_ok.store(true);
    if (member_is(resp, "status", "auto_enrolled")) {
      _knock_refused.store(false);
      _note("auto_enrolled", status);
      const std::string org = required_text(resp, "org_id");
      store->save_state(EnrollmentState{.machine_id = machine_id, .org_id = org, .enrolled = true});
      _rotation_settled();
      _apply_token_response(resp);
      log().info("auto_enrolled", {{"org_id", org}});
      _knock_backoff.store(_KNOCK_RETRY_SEC);
    } else if (member_is(resp, "status", "pending_approval")) {
      _knock_refused.store(false);
      _note("pending", status);
      EnrollmentState s{.machine_id = machine_id};
      s.ticket_id = required_text(resp, "ticket_id");
      s.approval_code = optional_text(resp, "approval_code");
      s.approval_code_expires_at = optional_int(resp, "approval_code_expires_at");
      store->save_state(s);
      log().info("pending_approval", {{"ticket_id", *s.ticket_id},
                                      {"rotation", prior_sig.has_value()},
                                      {"has_code", s.approval_code && !s.approval_code->empty()}});
      _knock_backoff.store(_KNOCK_RETRY_SEC);
    }
    return;
  }
  if (status == 409 && member_is(resp, "error", "already_enrolled")) {
    _tick_ok.store(true);
    _knock_refused.store(false);
    _note("already_enrolled", status);
    std::optional<std::string> org = optional_text(resp, "org_id");
    store->save_state(EnrollmentState{.machine_id = machine_id, .org_id = org, .enrolled = true});
    _rotation_settled();
    log().info("already_enrolled_fast_path", {{"org_id", org ? Json(*org) : Json(nullptr)}});
    _knock_backoff.store(_KNOCK_RETRY_SEC);
    return;
  }
  if (status == 429) {
    _note("rate_limited", status);
    log().info("knock_rate_limited");
    double_backoff();
    return;
  }
  if (status == 401 && member_is(resp, "error", "rotation_denied")) {
    _note("rotation_denied", status);
    std::string detail;
    for (std::string_view key : {"message", "detail"}) {
      const Json* m = member(resp, key);
      if (m && core::json::truthy(*m)) {
        detail = m->is_string() ? m->get<std::string>() : m->dump();
        break;
      }
    }
    log().error("rotation_denied", {{"detail", detail},
                                    {"had_prior_key", prior_sig.has_value()},
                                    {"remedy", "admin must reset this machine's enrollment in QDM"}});
    double_backoff();
    return;
  }
  log().warning("knock_failed", {{"status", status}, {"body", bounded_answer(resp)}});
  double_backoff();
}

void EnrollmentService::_poll(EnrollmentState state) {
  std::shared_ptr<KeyStore> store = _store();
  if (!store) throw std::logic_error("poll without a key store");
  const std::string ticket = state.ticket_id.value_or("");
  auto [status, resp] = _post("/auth/enroll/poll", Json{{"ticket_id", ticket}});
  _note(status != 0 ? "error" : "unreachable", status);
  if (status == 404 || status == 410) {
    _note("ticket_unknown", status);
    log().info("enrollment_ticket_unknown_to_backend", {{"ticket_id", ticket}, {"status", status}});
    store->save_state(EnrollmentState{.machine_id = state.machine_id});
    return;
  }
  if (status != 200) {
    log().debug("poll_non_200", {{"status", status}});
    return;
  }
  _tick_ok.store(true);
  const Json* st = member(resp, "status");
  const std::string word = st && st->is_string() ? st->get<std::string>() : std::string();
  if (word == "pending" || word == "approved" || word == "rejected" || word == "expired") _note(word, status);
  if (word == "approved") {
    state.enrolled = true;
    state.org_id = required_text(resp, "org_id");
    store->save_state(state);
    _rotation_settled();
    log().info("enrollment_approved", {{"org_id", *state.org_id}});
    _mint("enrolled");
  } else if (word == "rejected" || word == "expired") {
    const Json* r = member(resp, "reason");
    Json reason = r && !r->is_null() ? *r : Json("");
    log().info("enrollment_terminal", {{"status", word}, {"reason", reason}});
    store->save_state(EnrollmentState{.machine_id = state.machine_id});
  }
}

void EnrollmentService::_rotation_settled() {
  std::shared_ptr<KeyStore> store = _store();
  if (!store) return;
  try {
    store->clear_previous_keypair();
  } catch (...) {
    log().exception("clear_previous_keypair_failed");
  }
}

}  // namespace talvenor::cloud
