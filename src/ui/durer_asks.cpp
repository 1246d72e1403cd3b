/*
 * Asks the running agent for its enrollment record over a ControlLink, and turns the outcome into
 * a link state and a sentence for the window. A DurerAsk pairs a command with its reply limit;
 * _ask_durer makes a link with that limit, registers it with the window's WindowWaits, runs the
 * command and, when no record comes back, queries the service state to choose between "busy" and
 * "not_running". describe_check_result then words the record or its absence. WindowWaits is shared
 * between the asking threads and the one that closes the window, so its mutex guards both the flag
 * and the list of links.
 */
#include "ui/durer_asks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "core/json.h"
#include "ui/durer_service_control.h"

namespace talvenor::ui {

namespace {

// A flag counts when it is present and true.
bool flag(const LinkJson& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// A member of another type reads as missing, so a malformed record cannot make get<std::string>()
// throw.
std::optional<std::string> text_member(const LinkJson& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An absent value matches no name, which lets callers pass text_member's result straight in.
bool one_of(const std::optional<std::string>& v, std::initializer_list<std::string_view> names) {
  if (!v) return false;
  for (std::string_view n : names)
    if (*v == n) return true;
  return false;
}

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<ControlLink> _pipe_client(double reply_timeout_sec) {
  return std::make_shared<PipeControlLink>(local::control_client::ControlClient(
      std::string(local::control_pipe::PIPE_NAME), ASK_PIPE_TIMEOUT_SEC, nullptr, reply_timeout_sec));
}

// A failed query becomes none, which durer_link_from_error treats as "unknown" rather than as
// stopped.
std::optional<std::string> _query_durer_service() {
  try {
    WindowsServiceControl scm;
    return scm.query();
  } catch (...) {
    return std::nullopt;
  }
}

std::string durer_link_from_error(const std::exception* error, const std::optional<std::string>& service_state) {
  // The service state outranks the error: a RUNNING service gives "busy" even when the pipe was
  // not found, as can happen while it is still starting.
  if (service_state && (*service_state == "RUNNING" || *service_state == "START_PENDING" ||
                        *service_state == "CONTINUE_PENDING")) {
    return "busy";
  }
  if (service_state && !service_state->empty()) return "not_running";
  // Reached when the state is none or empty, so the error decides. Windows error 2 is "file not
  // found": no such pipe exists. Other errors, or none, give "busy".
  if (const auto* ce = dynamic_cast<const ControlError*>(error); ce && ce->winerror == 2) return "not_running";
  return "busy";
}

DurerAsk ask_status() {
  return {[](ControlLink& c) { return c.enrollment_status(); }, ASK_REPLY_GRACE_SEC};
}

DurerAsk ask_fast(int seconds) {
  return {[seconds](ControlLink& c) { return c.enrollment_fast(seconds); }, ASK_REPLY_GRACE_SEC};
}

DurerAsk ask_check_now(double wait) {
  // The agent may hold this reply back for the whole wait, so the limit grows with it: a wait of
  // 20 gives 20 + 10 = 30 seconds.
  return {[wait](ControlLink& c) { return c.enrollment_check_now(wait); }, wait + ASK_REPLY_GRACE_SEC};
}

void WindowWaits::add(const std::shared_ptr<ControlLink>& link) {
  if (!link) return;
  std::unique_lock lock(mu_);
  if (cancelled_) {
    // Unlocked first so that the link's cancel() does not run under mu_, where a call back into
    // this object would deadlock.
    lock.unlock();
    link->cancel();
    return;
  }
  links_.push_back(link);
}

void WindowWaits::done(const ControlLink* link) {
  std::lock_guard lock(mu_);
  // Does nothing when the link is not listed, as after cancel() has emptied the list.
  std::erase_if(links_, [link](const std::shared_ptr<ControlLink>& l) { return l.get() == link; });
}

void WindowWaits::cancel() {
  std::vector<std::shared_ptr<ControlLink>> links;
  {
    // Setting the flag and taking the list under one lock leaves no gap: a concurrent add() either
    // lands in the list taken here or sees the flag and cancels its link itself. The local
    // shared_ptrs keep the links alive until the loop below is through.
    std::lock_guard lock(mu_);
    cancelled_ = true;
    links.swap(links_);
  }
  cv_.notify_all();
  for (const auto& l : links) l->cancel();
}

bool WindowWaits::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void WindowWaits::sleep(double seconds) {
  std::unique_lock lock(mu_);
  // Negative, infinite and NaN spans become zero, so the call returns at once but still throws if
  // the window has closed.
  const auto span = std::chrono::duration<double>(std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0);
  cv_.wait_for(lock, span, [this] { return cancelled_; });
  if (cancelled_) throw WindowClosed();
}

std::pair<std::optional<LinkJson>, std::string> _ask_durer(const DurerAsk& ask, const AskOptions& options) {
  const ClientFactory factory = options.client_factory ? options.client_factory : ClientFactory(_pipe_client);
  const ServiceQuery query = options.query_service ? options.query_service : ServiceQuery(_query_durer_service);
  std::exception_ptr failure;
  std::shared_ptr<ControlLink> client = factory(ask.reply_timeout_sec);
  if (client) {
    if (options.waits) options.waits->add(client);
    // Unregisters the link on return and on exception alike. It is declared after `client`, so the
    // pointer it passes is still valid when it runs.
    struct Done {
      const AskOptions& o;
      const ControlLink* link;
      ~Done() {
        if (o.waits) o.waits->done(link);
      }
    } done{options, client.get()};
    try {
      const LinkJson reply = ask.call(*client);
      if (reply.is_object()) {
        const auto it = reply.find("enrollment");
        // A reply without an enrollment object is no failure: it falls through with `failure`
        // empty, and the service state alone settles the link.
        if (it != reply.end() && it->is_object()) return {*it, "up"};
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const std::optional<std::string> state = query();
  if (failure) {
    try {
      // Rethrown to get the error back as a std::exception, whose dynamic type
      // durer_link_from_error inspects. Anything else thrown is treated as no error, below.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return {std::nullopt, durer_link_from_error(&e, state)};
    } catch (...) {
    }
  }
  return {std::nullopt, durer_link_from_error(nullptr, state)};
}

// The first matching case wins, so the order matters: no record, enrolled, check still running,
// approved, expired code, then the remaining last results.
std::string describe_check_result(const std::optional<LinkJson>& status_in, const std::optional<Probe>& probe,
                                  std::string_view host, const CheckResultOptions& options) {
  if (!status_in || !status_in->is_object()) {
    return std::string(options.durer_link == "not_running" ? SERVICE_NOT_RUNNING : DURER_NOT_ANSWERING);
  }
  const LinkJson& status = *status_in;
  const std::string at = host.empty() ? std::string() : " at " + std::string(host);
  const std::optional<std::string> org = text_member(status, "org_id");
  const std::string into = org && !org->empty() ? " into organization " + *org : std::string();
  const std::optional<std::string> last = text_member(status, "last_result");
  const auto last_it = status.find("last_result");
  // Kept apart from `last`, which is also none for a value that is not text. A last_result of 5
  // gives has_last true and `last` none.
  const bool has_last = last_it != status.end() && !last_it->is_null();

  // Tested before the other results because the same word means something else once enrolled:
  // "unreachable" is then a passing outage, not a failed enrollment.
  if (flag(status, "enrolled")) {
    if (one_of(last, {"approved"})) return "Approved" + into + " - finishing (the agent is collecting its first token).";
    if (one_of(last, {"unreachable"}))
      return "Enrolled" + into + ", but the agent cannot reach the QDM" + at + " right now; it keeps retrying.";
    if (one_of(last, {"mint_failed", "error"}))
      return "Enrolled" + into + ", but getting an access token from the QDM" + at +
             " is failing (it answered with an error); the agent retries by itself.";
    if (one_of(last, {"rate_limited"}))
      return "Enrolled" + into + ", but the QDM" + at + " asked the agent to slow down; it retries shortly.";
    if (one_of(last, {"cloud_sync_off"}))
      return "Enrolled" + into + ", but cloud sync is turned off on this PC, so the agent does not contact the QDM.";
    return "Enrolled" + into + ". Nothing more to do here.";
  }
  // A record without "completed" counts as finished and goes on to the cases below.
  if (const auto it = status.find("completed"); it != status.end() && it->is_boolean() && !it->get<bool>())
    return "The agent is still talking to the QDM; this window updates by itself.";
  if (one_of(last, {"approved", "auto_enrolled", "already_enrolled"})) return "Approved" + into + " - finishing.";

  bool expired = false;
  if (flag(status, "has_code")) {
    const auto it = status.find("approval_code_expires_at");
    if (it != status.end() && it->is_number()) {
      const double exp = it->get<double>();
      const double now = options.now ? *options.now : system_now();
      // An expiry of 0 means none is set. With an expiry of 1000 the code is still good at 1000
      // and expired at 1001.
      expired = exp != 0 && exp < now;
    }
  }
  // A last result that is no text counts as neither none nor "pending".
  if (expired && (!has_last || one_of(last, {"pending"}))) {
    return "The code on this screen has expired, so it can no longer be claimed. Use \"Get a new code\": a new one "
           "will appear here shortly.";
  }
  if (one_of(last, {"pending"})) {
    return flag(status, "has_code")
               ? "Still waiting for an administrator to approve this PC."
               : "Still waiting for an administrator to approve this PC in the QDM's Pending Enrollments list.";
  }
  if (one_of(last, {"expired"})) return "The code expired - getting a new one.";
  if (one_of(last, {"rejected"}))
    return "An administrator rejected this request. The agent asks again; a new code will appear here.";
  if (one_of(last, {"ticket_unknown"})) {
    return "This QDM doesn't know this PC's request - was the PC pointed at another QDM? The agent is asking "
           "again; a new code will appear here shortly.";
  }
  if (one_of(last, {"unreachable"})) {
    if (probe && probe->kind == "html") {
      return "The QDM address" + at + " answers with a web page - use the QDM's API address, e.g. " +
             std::string(EXAMPLE_QDM_URL) + ".";
    }
    // The probe's message is added only when the probe failed; a missing or successful probe
    // leaves the sentence without detail.
    const std::string detail = probe && !probe->ok() ? " (" + probe->message + ")" : std::string();
    return "Can't reach the QDM" + at + detail + ".";
  }
  if (one_of(last, {"rate_limited"})) return "The QDM asked the agent to slow down; it tries again shortly.";
  if (one_of(last, {"rotation_denied"}))
    return "The QDM holds a different key for this PC. An administrator must reset this machine's enrollment there.";
  if (one_of(last, {"cloud_sync_off"}))
    return "Cloud sync is turned off on this PC, so the agent does not contact the QDM.";
  if (one_of(last, {"error", "mint_failed", "not_enrolled"}))
    return "The QDM answered with an error; the agent retries by itself.";
  // Also reached by a last result that is unknown or not text.
  return "The agent has not heard from the QDM yet.";
}

}  // namespace talvenor::ui
