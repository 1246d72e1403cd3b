/*
 * Turns the stored enrollment state, the latest probe and the clock into the one View the window
 * shows, and carries out the two resets. build_view takes the first rule that matches: no state,
 * enrolled, no code (with its own order of reasons), expired, ready. The resets do not touch a
 * View: they replace the stored state with a nearly empty one under the key store's lock, and the
 * next build_view over that state shows the result.
 */
#include "ui/enrollment_view.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <stdexcept>

#include "cloud/durer_v2_config.h"
#include "cloud/enrollment/enrollment_lib.h"
#include "core/pytext.h"
#include "platform/named_mutex.h"

namespace talvenor::ui {

namespace {

// Bound as a second name, as the view calls it.
constexpr auto _short_fingerprint = cloud::enrollment_lib::short_public_key_fingerprint;

// The result points into the caller's text and must not outlive it. Text made only of slashes
// becomes empty.
std::string_view rstrip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Setting bit 0x20 turns an ASCII capital into its small letter ('A' 0x41 becomes 'a' 0x61), so
// "/API" and "/Api" match as well.
bool ends_with_api_any_case(std::string_view s) {
  if (s.size() < 4) return false;
  const std::string_view tail = s.substr(s.size() - 4);
  return tail[0] == '/' && (tail[1] | 0x20) == 'a' && (tail[2] | 0x20) == 'p' && (tail[3] | 0x20) == 'i';
}

// Makes an absent value and an empty one the same, so the rules below need only test for empty.
std::string text_or_empty(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// A configuration that fails to load gives an empty address, which _dashboard_base_url replaces
// with the default.
std::string configured_url() {
  try {
    return cloud::durer_v2::Config::load().cloud_sync_url;
  } catch (const std::exception&) {
    return {};
  }
}

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only the machine id survives a reset. Ticket, code and expiry are left unset, which sends
// build_view down its branch for a missing code.
cloud::EnrollmentState fresh_state(std::string machine_id) {
  cloud::EnrollmentState s;
  s.machine_id = std::move(machine_id);
  s.enrolled = false;
  return s;
}

}  // namespace

// An empty override counts as none. A given one loses its final slashes but keeps a "/api" ending;
// only the configured address is cut there.
std::string _dashboard_base_url(std::optional<std::string_view> override, const ConfigUrlFn& config_url) {
  if (override && !override->empty()) return std::string(rstrip_slashes(*override));
  std::string url;
  try {
    url = config_url ? config_url() : configured_url();
  } catch (const std::exception&) {
    url.clear();
  }
  if (url.empty()) url = DEFAULT_BASE_URL;
  // `s` is a view into `url`, so `url` must stay alive and unchanged until the copy is made in the
  // return.
  std::string_view s = rstrip_slashes(url);
  if (ends_with_api_any_case(s)) s.remove_suffix(4);
  return std::string(rstrip_slashes(s));
}

// The code follows "#", and browsers do not send that part of an address in the request for the
// page.
std::string _enroll_url(std::string_view base, std::string_view raw_code) {
  return std::string(rstrip_slashes(base)) + "/enroll#" + std::string(raw_code);
}

std::string _fmt_ts(std::optional<std::int64_t> ts) {
  if (!ts || *ts == 0) return "(unknown)";
  // Matters where time_t is narrower than 64 bits: there the cast below would change the value and
  // show a wrong date.
  if (*ts < std::numeric_limits<std::time_t>::min() || *ts > std::numeric_limits<std::time_t>::max())
    throw std::out_of_range("timestamp out of range for platform time_t");
  const std::time_t t = static_cast<std::time_t>(*ts);
  std::tm tm{};
  // Fails when the year does not fit the tm field, as for INT64_MAX.
  if (localtime_r(&t, &tm) == nullptr) throw std::out_of_range("timestamp out of range for platform localtime()");
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  if (n == 0) throw std::out_of_range("timestamp out of range for platform localtime()");
  return std::string(buf, n);
}

// Can write to the key store, since a missing key pair is created here. A failure becomes a
// placeholder text, so a broken key does not keep the window from showing its view.
std::string _safe_fingerprint(const cloud::KeyStore& ks) {
  try {
    return _short_fingerprint(ks.load_or_create_keypair().public_key);
  } catch (const std::exception&) {
    return "(unavailable)";
  }
}

// No probe yet, or another kind such as "html", does not count as unreachable.
bool _unreachable(const std::optional<Probe>& probe) {
  return probe && (probe->kind == "unreachable" || probe->kind == "tls");
}

View never_ran_view(std::string_view base_url, const std::optional<Probe>& probe) {
  View v{"never_ran", "This machine has not asked to be enrolled yet.",
         "The Talvenor agent contacts the QDM shortly after it starts and is then issued an enrollment code. "};
  if (_unreachable(probe)) {
    v.detail += "This PC cannot reach the QDM at " + std::string(base_url) + " right now (" + probe->message +
                "), so the agent cannot ask for a code.";
  } else {
    v.detail +=
        "Nothing has been issued yet, which usually means the service has just started. \"Check now\" asks "
        "straight away.";
  }
  return v;
}

// Throws std::out_of_range from _fmt_ts when a stored code has an expiry that cannot be converted.
View build_view(const cloud::KeyStore& ks, const std::optional<cloud::EnrollmentState>& state,
                std::string_view base_url, const std::optional<Probe>& probe, std::optional<std::int64_t> now_s) {
  const std::int64_t now = now_s ? *now_s : system_now();
  const std::string base(base_url);
  if (!state) return never_ran_view(base_url, probe);
  View v;
  v.machine_id = state->machine_id;
  v.org_id = text_or_empty(state->org_id);
  v.ticket_id = text_or_empty(state->ticket_id);
  // Comes before the code and key checks, so a leftover code or previous key cannot make an
  // enrolled machine look pending.
  if (state->enrolled) {
    v.status = "enrolled";
    v.headline = "This machine is already enrolled.";
    const std::string where = v.org_id.empty() ? std::string() : " in organization " + v.org_id;
    v.detail = "It is managed by Talvenor" + where +
               ", so there is nothing to enroll and no code is needed. You can close this window.";
    return v;
  }
  const std::string code = text_or_empty(state->approval_code);
  if (code.empty()) {
    // Looked at only when no code is stored, and before the probe: a replaced key is reported as
    // such even while the console cannot be reached.
    if (ks.load_previous_keypair()) {
      v.status = "rotation_pending";
      v.headline = "Waiting for an administrator to confirm this machine's new key.";
      v.detail =
          "This machine's identity key was replaced, so it has to be re-confirmed before it can rejoin. No code is "
          "issued for this: an administrator approves it from the Pending Enrollments list in the Talvenor "
          "dashboard, after checking the fingerprint below matches this screen.";
      v.fingerprint = _safe_fingerprint(ks);
      return v;
    }
    std::string reason;
    // Must precede the ticket test. A ticket without a code is put down to the QDM only when the
    // probe does not already explain the missing code.
    if (_unreachable(probe)) {
      reason = "This PC cannot reach the QDM at " + base + " right now (" + probe->message +
               "); the code arrives once it can.";
    } else if (!v.ticket_id.empty()) {
      v.status = "no_code";
      v.headline = "The QDM did not issue a code for this request.";
      v.detail =
          "It registered this PC's request but sent no code with it, which a QDM older than this agent does when "
          "the request already existed. An administrator can approve this PC from the Pending Enrollments list in "
          "the dashboard instead, after checking the fingerprint below matches this screen - or update the QDM, "
          "after which \"Get a new code\" works.";
      v.fingerprint = _safe_fingerprint(ks);
      return v;
    } else {
      reason =
          "The QDM hands one out when the agent next asks, normally within seconds. \"Get a new code\" makes the "
          "agent ask straight away.";
    }
    // Shared by the unreachable case and the case with no ticket. Both leave the fingerprint
    // empty.
    v.status = "no_code";
    v.headline = "No enrollment code has been issued yet.";
    v.detail = (v.ticket_id.empty() ? "The agent has not been issued a code yet. "
                                    : "The agent has registered its request but has no code to show yet. ") +
               reason;
    return v;
  }
  // Stored dashes are dropped and put back by the formatter, so "ab-cdefgh" gives raw "ABCDEFGH"
  // and pretty "ABCD-EFGH".
  for (char c : code) {
    if (c != '-') v.raw.push_back(c);
  }
  v.raw = core::pytext::upper(v.raw);
  v.pretty = cloud::enrollment_lib::format_approval_code(v.raw);
  v.url = _enroll_url(base, v.raw);
  v.expires_str = _fmt_ts(state->approval_code_expires_at);
  v.expires_at = state->approval_code_expires_at;
  // An expiry of 0 or none means the code does not expire. The comparison is strict, so a code
  // whose expiry equals `now` is still ready and one a second older is expired.
  const std::int64_t exp = state->approval_code_expires_at.value_or(0);
  if (exp != 0 && exp < now) {
    // The raw code, pretty code and link stay filled in an expired view, so a reader must go by
    // the status and not by whether they are empty.
    v.status = "expired";
    v.headline = "The enrollment code expired on " + v.expires_str + ".";
    v.detail =
        "Use \"Get a new code\": the agent asks the QDM again and a new code will appear here shortly. The old code "
        "stops working.";
    return v;
  }
  v.status = "ready";
  v.headline = "Enroll this machine";
  v.detail =
      "Scan the code, or send the link to an administrator. They sign in, check the fingerprint below matches this "
      "screen, and choose which organization to add this machine to.";
  v.fingerprint = _safe_fingerprint(ks);
  return v;
}

ActionResult request_new_code(const cloud::KeyStore& ks,
                              [[maybe_unused]] const std::optional<cloud::EnrollmentState>& state) {
  try {
    platform::NamedMutex mutex(cloud::KEY_STORE_MUTEX);
    // Held from the reading to the save. It is declared after the mutex, so each return or
    // exception releases the lock before the mutex object goes away.
    platform::NamedMutexLock lock(mutex, std::nullopt);
    const std::optional<cloud::EnrollmentState> current = ks.load_state();
    if (!current) return {false, "There is no enrollment state to reset yet."};
    if (current->enrolled)
      return {false, "This machine is already enrolled. Resetting would un-enroll it, so it is not allowed here."};
    ks.save_state(fresh_state(current->machine_id));
  } catch (const std::exception& e) {
    return {false, std::string("Could not reset the enrollment state: ") + e.what()};
  }
  return {true, "Requested. The agent asks the QDM again and a new code will appear here shortly; this window updates "
                "by itself."};
}

ActionResult reset_identity(const cloud::KeyStore& ks,
                            [[maybe_unused]] const std::optional<cloud::EnrollmentState>& state) {
  try {
    platform::NamedMutex mutex(cloud::KEY_STORE_MUTEX);
    platform::NamedMutexLock lock(mutex, std::nullopt);
    const std::optional<cloud::EnrollmentState> current = ks.load_state();
    // Unlike request_new_code, a missing state is no reason to refuse: the key can be replaced
    // before the agent has ever asked.
    if (current && current->enrolled) {
      return {false,
              "This machine is enrolled and working. Resetting its identity would take it offline until an "
              "administrator approves it again."};
    }
    // Goes before the save, so a failed rotation leaves the stored state as it was. The old pair
    // is kept as the previous key, which makes the next build_view say rotation_pending.
    ks.rotate_keypair();
    // With no earlier state the machine id is saved empty.
    ks.save_state(fresh_state(current ? current->machine_id : std::string()));
  } catch (const std::exception& e) {
    return {false, std::string("Could not reset this machine's identity: ") + e.what()};
  }
  return {true, "Identity reset. The agent will present the new key shortly; an administrator then has to confirm it "
                "from the Pending Enrollments list in the dashboard."};
}

}  // namespace talvenor::ui
