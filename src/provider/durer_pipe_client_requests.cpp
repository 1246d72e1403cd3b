// DurerPipeClient: the requests the provider sends the agent, the records of the
// connect and card refresh in flight, and the agent's replies to them.
#include "provider/cp_loc.h"
#include "provider/durer_pipe_client.h"
#include "provider/durer_pipe_client_internal.h"

namespace talvenor::provider {

using durer_detail::Utf8;

namespace {

// Sent as timeout_ms when the caller passes 0: RequestConnect(hint, 0, ...) asks the agent for
// 10000 ms, while a value such as 2500 goes out unchanged.
constexpr std::uint32_t CONNECT_DEFAULT_TIMEOUT_MS = 10000;
// Local limit, counted from the request and independent of the timeout_ms sent. With the default
// of 10000 ms it leaves the agent another 5000 ms to deliver its answer before ConnectState gives
// up.
constexpr std::uint64_t CONNECT_EXPIRY_MS = 15000;
constexpr std::size_t REPLY_MESSAGE_MAX_CHARS = 256;
constexpr std::uint64_t SLOW_TILE_PUSH_MS = 15;

CpJson Text(const std::u16string& wide) { return CpJson::String(WideToUtf8(wide)); }

// A reply's hint matches the record's when it is empty or exactly equal.
bool HintMatches(const std::u16string& reply, const std::u16string& record) {
  // An empty reply hint fits whichever record is in flight, so callers test pending first: without
  // that test, such a reply would also match a record that was reset or already settled.
  return reply.empty() || reply == record;
}

}  // namespace

using durer_detail::CallHook;

void DurerPipeClient::Impl::RequestHints() {
  std::u16string scenario;
  {
    // The scenario is copied out so that mu_ is free again before PostCommand, whose queue is
    // guarded by the same non-recursive mutex.
    std::lock_guard lock(mu_);
    scenario = scenario_;
  }
  CpJson p = CpJson::Object();
  p.Set("scenario", Text(scenario));
  PostCommand(DURER_GET_HINTS, p.Dump());
}

// True means the command was handed to the queue, not that the badge connected; the outcome is
// read later through ConnectState. An empty hint or a stopped client returns false and leaves the
// current record untouched.
bool DurerPipeClient::Impl::RequestConnect(const std::u16string& hint_id, std::uint32_t timeout_ms, bool tap,
                                           bool force_relink) {
  if (hint_id.empty() || !Running()) return false;
  CpJson p = CpJson::Object();
  p.Set("hint_id", Text(hint_id));
  p.Set("timeout_ms", CpJson::Number(timeout_ms == 0 ? CONNECT_DEFAULT_TIMEOUT_MS : timeout_ms));
  if (force_relink) p.Set("force_relink", CpJson::Bool(1));
  const std::uint64_t now = Tick();
  {
    std::lock_guard lock(mu_);
    // The whole record is replaced, so no result or message of an earlier request survives. This
    // comes before PostCommand because the reply handlers drop anything that finds no pending
    // record, and a quick answer must find this one.
    connect_ = ConnectRecord{};
    connect_.pending = true;
    connect_.hint_id = hint_id;
    connect_.tap = tap;
    connect_.message = CpText(CP_TEXT_CONNECTING);
    connect_.state = 1;
    // Start of the expiry clock; ConnectState treats 0 as "no start time" and never expires such a
    // record.
    connect_.started = now;
  }
  Log("RequestConnect: writing CONNECT_BADGE for %s", Utf8(hint_id).c_str());
  CallHook(Hooks()->note_connect_requested, hint_id);
  PostCommand(DURER_CONNECT_BADGE, p.Dump());
  // Called with mu_ released, since the callback may well read ConnectState, which takes that
  // mutex.
  CallInPlace();
  return true;
}

// Shares connect_ with RequestConnect, so it replaces a connect still in flight. is_disconnect is
// what later selects the disconnect texts and keeps a successful result from arming a sign-in.
bool DurerPipeClient::Impl::RequestDisconnect(const std::u16string& hint_id) {
  if (hint_id.empty() || !Running()) return false;
  CpJson p = CpJson::Object();
  p.Set("hint_id", Text(hint_id));
  const std::uint64_t now = Tick();
  {
    std::lock_guard lock(mu_);
    connect_ = ConnectRecord{};
    connect_.pending = true;
    connect_.hint_id = hint_id;
    connect_.message = CpText(CP_TEXT_DISCONNECTING);
    connect_.started = now;
    connect_.is_disconnect = true;
  }
  PostCommand(DURER_DISCONNECT_BADGE, p.Dump());
  CallInPlace();
  return true;
}

// Clears the record even when nothing is pending, which also discards a finished result. The agent
// is told only if a request, connect or disconnect, was in flight and the client runs. Replies
// that still arrive for it find no pending record and change nothing.
void DurerPipeClient::Impl::CancelConnect() {
  std::u16string hint;
  bool running;
  {
    std::lock_guard lock(mu_);
    // Must be read before the reset below, which wipes the hint the cancel frame needs.
    if (connect_.pending) hint = connect_.hint_id;
    connect_ = ConnectRecord{};
    running = running_;
  }
  if (hint.empty() || !running) return;
  CpJson p = CpJson::Object();
  p.Set("hint_id", Text(hint));
  PostCommand(DURER_CANCEL_CONNECT, p.Dump());
}

// Tracked in card_, apart from connect_, so a refresh and a connect can be in flight together.
// Unlike ConnectState, CardRefreshState does not age the record: it stays pending until a reply
// settles it.
bool DurerPipeClient::Impl::RequestCardRefresh(const std::u16string& hint_id, std::uint32_t scan_err,
                                               std::uint32_t scan_seen, std::uint32_t cert_step,
                                               std::uint32_t cert_err) {
  if (hint_id.empty() || !Running()) return false;
  CpJson p = CpJson::Object();
  p.Set("hint_id", Text(hint_id));
  p.Set("scan_err", CpJson::Number(scan_err));
  p.Set("scan_seen", CpJson::Number(scan_seen));
  p.Set("cert_step", CpJson::Number(cert_step));
  p.Set("cert_err", CpJson::Number(cert_err));
  const std::uint64_t now = Tick();
  {
    std::lock_guard lock(mu_);
    card_ = CardRefreshRecord{};
    card_.pending = true;
    card_.hint_id = hint_id;
    card_.started = now;
  }
  Log("RequestCardRefresh: writing REFRESH_CARD for %s (scan 0x%08lX/%u, cert step %u 0x%08lX)",
      Utf8(hint_id).c_str(), static_cast<unsigned long>(scan_err), scan_seen, cert_step,
      static_cast<unsigned long>(cert_err));
  PostCommand(DURER_REFRESH_CARD, p.Dump());
  return true;
}

bool DurerPipeClient::Impl::ReportBadgeIdentity(const std::u16string& hint_id, std::string_view kind,
                                                const std::u16string& upn, const std::u16string& cn,
                                                const std::u16string& container, const std::u16string& sid) {
  // At least one of upn, container or sid must be present; a cn alone is refused. Once accepted,
  // empty fields are still sent, as empty strings, and no record is kept because no result is
  // awaited.
  if (hint_id.empty() || kind.empty() || (upn.empty() && container.empty() && sid.empty()) || !Running()) {
    return false;
  }
  CpJson p = CpJson::Object();
  p.Set("hint_id", Text(hint_id));
  p.Set("kind", CpJson::String(kind));
  p.Set("upn", Text(upn));
  p.Set("cn", Text(cn));
  p.Set("container", Text(container));
  p.Set("sid", Text(sid));
  Log("ReportBadgeIdentity: writing BADGE_IDENTITY (%.*s) for %s", static_cast<int>(kind.size()), kind.data(),
      Utf8(hint_id).c_str());
  PostCommand(DURER_BADGE_IDENTITY, p.Dump());
  return true;
}

// Expiry happens here, on reading, not on a timer. A request started at tick 1000 is still pending
// when read at 16000 (exactly 15000 ms) and fails when read at 16001. A result arriving after that
// is ignored, as pending is already false.
ConnectRecord DurerPipeClient::Impl::ConnectState() {
  const std::uint64_t now = Tick();
  ConnectRecord copy;
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    if (connect_.pending && connect_.started != 0 && now - connect_.started > CONNECT_EXPIRY_MS) {
      connect_.pending = false;
      connect_.result_known = true;
      connect_.ok = false;
      connect_.message = CpText(connect_.is_disconnect ? CP_TEXT_DISCONNECT_NO_ANSWER : CP_TEXT_CONNECT_NO_ANSWER);
      expired = true;
    }
    copy = connect_;
  }
  // Logged after unlocking, from the copy. Clearing pending above means one request yields this
  // line at most once.
  if (expired) {
    Log("ConnectState: connect for %s got no result within %llu ms - expiring it as failed",
        Utf8(copy.hint_id).c_str(), static_cast<unsigned long long>(CONNECT_EXPIRY_MS));
  }
  return copy;
}

// Updates the pending record only. It leaves started alone, so progress does not extend the 15000
// ms limit.
void DurerPipeClient::Impl::ConnectProgress(std::span<const std::uint8_t> payload) {
  CpJson o;
  if (!durer_detail::ParseObject(payload, o)) return;
  const std::u16string hint = durer_detail::WideMember(o, "hint_id");
  // Out-of-range numbers are clamped, not wrapped: -3 becomes 0 and 5000000000 becomes 4294967295.
  // A missing state also gives 0.
  const auto state = static_cast<std::uint32_t>(durer_detail::IntMember(o, "state", 0, 0, UINT32_MAX));
  const std::u16string message = ClipWide(durer_detail::WideMember(o, "message"), REPLY_MESSAGE_MAX_CHARS);
  bool applied = false;
  {
    std::lock_guard lock(mu_);
    if (connect_.pending && HintMatches(hint, connect_.hint_id)) {
      connect_.state = state;
      // A reply without a message blanks the text here, whereas ConnectResult substitutes a
      // default.
      connect_.message = message;
      applied = true;
    }
  }
  if (!applied) return;
  const std::uint64_t t0 = Tick();
  CallInPlace();
  const std::uint64_t took = Tick() - t0;
  // The measurement affects logging alone: a push of 15 ms stays silent, one of 16 ms is reported.
  if (took > SLOW_TILE_PUSH_MS) {
    Log("ConnectProgress state=%u: tile push took %llu ms", state, static_cast<unsigned long long>(took));
  }
}

// Settles the pending connect or disconnect under mu_, then runs hooks and the callback from local
// copies with the mutex released. A result that matches no pending record skips all of that but
// still asks for fresh hints; an unparsable payload does neither.
void DurerPipeClient::Impl::ConnectResult(std::span<const std::uint8_t> payload) {
  CpJson o;
  if (!durer_detail::ParseObject(payload, o)) return;
  const std::u16string hint = durer_detail::WideMember(o, "hint_id");
  // A result without a usable "ok" counts as a failure.
  const bool ok = o.Get("ok").AsBool(false);
  const auto code = static_cast<std::uint32_t>(durer_detail::IntMember(o, "error_code", 0, 0, UINT32_MAX));
  std::u16string message = ClipWide(durer_detail::WideMember(o, "message"), REPLY_MESSAGE_MAX_CHARS);
  bool applied = false;
  bool is_disconnect = false;
  bool tap = true;
  std::u16string record_hint;
  const std::uint64_t now = Tick();
  {
    std::lock_guard lock(mu_);
    if (connect_.pending && HintMatches(hint, connect_.hint_id)) {
      connect_.pending = false;
      connect_.result_known = true;
      connect_.result_at = now;
      connect_.ok = ok;
      connect_.error_code = code;
      if (message.empty()) {
        if (connect_.is_disconnect) {
          message = CpText(ok ? CP_TEXT_BADGE_DISCONNECTED : CP_TEXT_DISCONNECT_FAILED);
        } else {
          message = CpText(ok ? CP_TEXT_BADGE_CONNECTED : CP_TEXT_CONNECT_FAILED);
        }
      }
      connect_.message = message;
      applied = true;
      // Copied while locked, because another request may replace connect_ before the hooks below
      // run.
      is_disconnect = connect_.is_disconnect;
      tap = connect_.tap;
      record_hint = connect_.hint_id;
    }
  }
  if (applied) {
    Log("ConnectResult ok=%d code=%lu", ok ? 1 : 0, static_cast<unsigned long>(code));
    // Holding this pointer keeps one set of hooks alive for both calls, even if the client's hooks
    // are replaced in between.
    const auto hooks = Hooks();
    CallHook(hooks->note_connect_result, record_hint, code);
    CallInPlace();
    // Only a successful connect arms the sign-in, and only after the result is stored and shown.
    // It uses the record's hint, since the reply's may be empty.
    if (ok && !is_disconnect) {
      CallHook(hooks->arm_fido_sign_in, record_hint, tap);
    } else if (ok) {
      Log("ConnectResult: that was a disconnect - not arming a sign-in");
    }
  }
  RequestHints();
}

// Fires no callback; the outcome is picked up through CardRefreshState. The log line is written
// even when the reply matched no pending refresh.
void DurerPipeClient::Impl::CardRefreshResult(std::span<const std::uint8_t> payload) {
  CpJson o;
  if (!durer_detail::ParseObject(payload, o)) return;
  const std::u16string hint = durer_detail::WideMember(o, "hint_id");
  const bool refreshed = o.Get("refreshed").AsBool(false);
  const std::u16string outcome = durer_detail::WideMember(o, "outcome");
  {
    std::lock_guard lock(mu_);
    if (card_.pending && HintMatches(hint, card_.hint_id)) {
      card_.pending = false;
      card_.result_known = true;
      card_.refreshed = refreshed;
      card_.outcome = outcome;
    }
  }
  Log("CardRefreshResult refreshed=%d outcome='%s' (%s)", refreshed ? 1 : 0, Utf8(outcome).c_str(),
      o.GetString("message").c_str());
}

void DurerPipeClient::Impl::DurerErrorReply(std::span<const std::uint8_t> payload) {
  CpJson o;
  if (!durer_detail::ParseObject(payload, o)) return;
  const std::int64_t code = durer_detail::IntMember(o, "error_code", 0, INT64_MIN, INT64_MAX);
  Log("DURER_ERROR code=%lld msg='%s'", static_cast<long long>(code), o.GetString("message").c_str());
  // Other error codes are only logged. This one ends a pending card refresh, which would otherwise
  // keep waiting on an agent that cannot do it. No hint is compared, and connect_ is left to its
  // own result or expiry.
  if (code != DURER_ERR_NOT_SUPPORTED) return;
  std::lock_guard lock(mu_);
  if (card_.pending) {
    card_.pending = false;
    card_.result_known = true;
    card_.outcome = u"durer_unsupported";
  }
}

// ---- public face ----------------------------------------------------------------------

void DurerPipeClient::RequestHints() { impl_->RequestHints(); }
bool DurerPipeClient::RequestConnect(const std::u16string& hint_id, std::uint32_t timeout_ms, bool tap,
                                     bool force_relink) {
  return impl_->RequestConnect(hint_id, timeout_ms, tap, force_relink);
}
bool DurerPipeClient::RequestDisconnect(const std::u16string& hint_id) { return impl_->RequestDisconnect(hint_id); }
void DurerPipeClient::CancelConnect() { impl_->CancelConnect(); }
bool DurerPipeClient::RequestCardRefresh(const std::u16string& hint_id, std::uint32_t scan_err,
                                         std::uint32_t scan_seen, std::uint32_t cert_step, std::uint32_t cert_err) {
  return impl_->RequestCardRefresh(hint_id, scan_err, scan_seen, cert_step, cert_err);
}
bool DurerPipeClient::ReportBadgeIdentity(const std::u16string& hint_id, std::string_view kind,
                                          const std::u16string& upn, const std::u16string& cn,
                                          const std::u16string& container, const std::u16string& sid) {
  return impl_->ReportBadgeIdentity(hint_id, kind, upn, cn, container, sid);
}
ConnectRecord DurerPipeClient::ConnectState() { return impl_->ConnectState(); }
// Returns a copy made while mu_ is held, as the reply handlers modify the record under that mutex.
CardRefreshRecord DurerPipeClient::CardRefreshState() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->card_;
}
std::u16string DurerPipeClient::Scenario() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->scenario_;
}

}  // namespace talvenor::provider
