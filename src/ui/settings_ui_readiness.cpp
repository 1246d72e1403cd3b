/*
 * Turns the agent's state document into an ordered list of checks that tell whether the PC can do
 * badge sign-in with one method. The driver, readiness, settles the method and its preset first,
 * then works out what is kept out of the preset's reach, because both the wording and the offered
 * actions of later lines depend on that. Small builders each read one part of the document and
 * return a finished line, or nothing when another line already covers the case. The method picks
 * one of two groups of checks, for smart card or for FIDO. Nothing is stored between calls; the
 * update, cloud sync and old provider helpers read the same state again for themselves.
 */
#include "ui/settings_ui_readiness.h"

#include <algorithm>

#include "core/json.h"
#include "core/pytext.h"
#include "local/local_setup_normalise.h"
#include "settings/update_rules.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_update_policy.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_ui {
namespace rules = settings::update_rules;
using core::json::truthy;
using lookup_detail::entry;
using lookup_detail::list_or_empty;
using lookup_detail::text_or;
using lookup_detail::word_of;
using lookup_detail::join;
using lookup_detail::map_entry;
using lookup_detail::object_or_empty;

namespace {

std::string S(std::string_view text) { return std::string(text); }

// Strict on purpose: null, a missing entry, 1 or "true" match neither true nor false. Callers use
// this to tell a reported "no" from "not known", which truthy would merge.
bool exactly(const Json& value, bool wanted) { return value.is_boolean() && value.get<bool>() == wanted; }
// A key holding null counts the same as a missing key, so both lead to the "could not be checked"
// answer.
bool is_null_or_absent(const Json& map, std::string_view key) {
  const Json* found = core::json::member(map, key);
  return found == nullptr || found->is_null();
}
// The type test has to come first, since get_ref throws on a value that is not a string. Numbers,
// null and objects therefore simply do not match.
bool equals_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}
// What follows the last backslash, slash or drive colon.
std::string file_name(const Json& path) {
  // Works on text alone and never touches the disk. For example C:\Windows\System32\old.dll gives
  // old.dll, and C:old.dll gives old.dll because the colon also cuts. Text without any separator
  // comes back whole, and a trailing separator gives an empty name.
  const std::string text = plain_text(path);
  const std::size_t cut = text.find_last_of("\\/:");
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// ---------------------------------------------------------------- the ten lines

Check legacy_line(const Json& state, const Json& legacy) {
  // The cases run from "not known" through "removed, restart due", "still present" and "only files
  // left" to "not installed", and the first that fits wins. Without the null test, a probe that
  // failed would fall through and could be shown as not installed.
  const std::string title = "Old credential provider";
  if (!legacy.is_object() || is_null_or_absent(legacy, "present")) {
    return Check(S(UNKNOWN), title, "Could not be checked.");
  }
  // Must come before the test of "present": if that flag is still set after a successful removal,
  // the user would be told to remove the provider again instead of to restart.
  if (legacy_restart_pending(state)) return Check(S(WARN), title, "Removed. " + S(RESTART_TO_FINISH));
  if (truthy(entry(legacy, "present"))) {
    return Check(S(BAD), title,
                 "Still on this machine: " + text_or(entry(legacy, "summary"), "found") +
                     ". Two Talvenor providers fight over the same badge - remove it.",
                 "remove_legacy");
  }
  // Reached only when the provider is no longer reported as present, so leftover files are a
  // warning rather than a fault. The same remove_legacy action is offered to clear them.
  const Json& files = entry(legacy, "files");
  if (truthy(files)) {
    std::vector<std::string> names;
    if (files.is_array()) {
      for (const Json& path : files) names.push_back(file_name(path));
    } else {
      // A value that is not a list is taken as one single path, so it still gets named in the
      // message.
      names.push_back(file_name(files));
    }
    return Check(S(WARN), title,
                 "Not registered, but its files are still in System32 (" + join(names, ", ") +
                     "). Harmless; they can be removed.",
                 "remove_legacy");
  }
  return Check(S(OK), title, "Not installed.");
}

// Reads the state of CP3 from the "cp3" entry inside the legacy block, not from a block of its
// own. The exclusion policy is tested before the registration, because a provider on that list is
// hidden even when it is registered and enabled.
Check cp3_line(const Json& system, const Json& legacy) {
  const std::string title = "Credential provider (CP3)";
  const Json& cp3 = legacy.is_object() ? entry(legacy, "cp3") : lookup_detail::null_value();
  if (!cp3.is_object()) return Check(S(UNKNOWN), title, "Could not be checked.");
  const Json& security_key = map_entry(system, "security_key");
  // Both sides of the comparison are upper-cased, since a CLSID may be written with either case of
  // hex letters. Comparing as written would miss an entry typed in lower case.
  const std::string clsid = core::pytext::upper(CP3_CLSID());
  for (const Json& excluded : list_or_empty(entry(security_key, "excluded_providers"))) {
    if (core::pytext::upper(plain_text(excluded)) == clsid) {
      return Check(S(BAD), title,
                   "Hidden by the 'Exclude credential providers' policy (ExcludedCredentialProviders). Take CP3 out "
                   "of that list.");
    }
  }
  const bool registered = truthy(entry(cp3, "registered"));
  if (registered && !truthy(entry(cp3, "disabled"))) {
    std::string note;
    // The value is the reason itself, put in brackets into the note, and not just a flag. It is
    // added only to the good line, to explain why a policy that is set does no harm here.
    const Json& ignored = entry(security_key, "excluded_list_ignored");
    if (truthy(ignored)) {
      note = " The 'Exclude credential providers' policy is set, but Windows ignores all of it (" +
             plain_text(ignored) + "), so it hides no provider.";
    }
    return Check(S(OK), title, "Registered: " + text_or(entry(cp3, "dll"), "yes") + "." + note);
  }
  // Registered and still here means the disabled flag was set, so this message differs from the
  // last one, which asks for a reinstall.
  if (registered) return Check(S(BAD), title, "Registered but switched off (Disabled=1 in its registry key).");
  return Check(S(BAD), title, "Not registered. Reinstall the agent.");
}

// Compares the sign-in method in force with the wanted one. Only an enabled provider with the same
// method is good; a mismatch is a warning while the tiles are on and a fault while they are off.
// The fix is the action offered with the line, and it is empty when the preset cannot be fully
// applied.
Check sign_in_line(const Json& cp, const std::string& method, const Preset& preset, const Reach& reach,
                   const std::optional<std::string>& fix) {
  const std::string title = "Badge sign-in";
  const std::string in_force = logon_method(cp);
  // Needed apart from the method, because a matching method is of no use while the provider is
  // off: that case must not pass as good.
  const bool on = _as_switch(entry(cp, "credprov_enabled"));
  if (on && in_force == method) {
    return Check(S(OK), title, "On, with the " + word_of(_METHOD_LABELS, method) + " sign-in method.");
  }
  // Placed after the good case, so a kept method that already matches is no problem. Placed before
  // the two "apply the preset" answers, because that advice would be of no use here; the line
  // carries no action and points to where the method is kept.
  if (reach.method_kept) {
    const std::string now = on ? "On, with the " + word_of(_METHOD_LABELS, in_force) + " sign-in method" : "Off";
    return Check(S(BAD), title,
                 now + ". " + reach.summary() + ", so the " + preset.name + " preset cannot change it - change it there.");
  }
  // For instance, tiles on with aad_fido in force while smartcard is wanted lands here, if the
  // method is not kept elsewhere.
  if (on) {
    return Check(S(WARN), title,
                 "Badge tiles are on, but the sign-in method is " + word_of(_METHOD_LABELS, in_force) + ". Apply the " +
                     preset.name + " preset.",
                 fix);
  }
  return Check(S(BAD), title, "Off. Apply the preset below.", fix);
}

// An empty topology means the devices are not reported at all, which is unknown. A topology that
// has content but no present bridge is a real fault, so the two must stay apart.
Check bridge_line(const Json& topology) {
  const std::string title = "Bridge";
  if (topology.empty()) return Check(S(UNKNOWN), title, "This agent does not report its devices.");
  const auto live = _present_bridges(topology);
  if (live.empty()) return Check(S(BAD), title, "No bridge is plugged in.");
  std::vector<std::string> parts;
  for (const Json* bridge : live) {
    // Each part holds a comma of its own, so the parts are joined with semicolons: "A1, firmware
    // 1.4.80; B2, firmware 1.4.82". A missing firmware version shows as a question mark.
    parts.push_back(plain_text(entry(*bridge, "device_id")) + ", firmware " + text_or(entry(*bridge, "fw_version"), "?"));
  }
  return Check(S(OK), title, join(parts, "; "));
}

// Gives no line without a served bridge, since the bridge line already deals with that. The text
// in half is either empty or a sentence that starts with a space, so it can be appended directly
// after a full stop.
std::optional<Check> bridge_mode_line(const Json* served, const Preset& preset, const Reach& reach,
                                      const std::optional<std::string>& fix, const std::string& half) {
  if (served == nullptr) return std::nullopt;
  const std::string title = "Bridge mode";
  const Json& mode_value = entry(*served, "mode");
  const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : std::string();
  // Only these four words count as a reported mode. Anything else, including a value that is not
  // text, skips every branch below and ends as "Not reported yet".
  const bool known = mode_value.is_string() && (mode == "fido" || mode == "smartcard" || mode == "both" || mode == "off");
  if (known && mode == preset.bridge_mode && mode == "smartcard") {
    return Check(S(OK), title, "Smart card reader on, FIDO off.");
  }
  if (known && mode == preset.bridge_mode && mode == "fido") return Check(S(OK), title, "FIDO on, smart card reader off.");
  // Comes after the two good cases and before every line that offers the switch. A bridge already
  // in the right mode is fine whoever keeps it, while a wrong mode that is kept must not offer an
  // action that cannot change it.
  if (known && reach.mode_kept) {
    return Check(S(BAD), title,
                 _upper_first(word_of(_MODE_LABELS, mode)) + " mode. " + reach.summary() + ", so the " + preset.name +
                     " preset cannot switch it - change it there.");
  }
  if (known && mode == "fido") {
    return Check(S(BAD), title, "FIDO: the bridge has no smart card reader. The preset switches it." + half, fix);
  }
  if (known && mode == "smartcard") {
    return Check(S(BAD), title, "Smart card reader: the bridge has no FIDO interface. The preset switches it." + half,
                 fix);
  }
  if (known && mode == "both") {
    return Check(S(BAD), title,
                 "FIDO and smart card both on, which the firmware does not support. Apply the preset." + half, fix);
  }
  // The other three words have returned by now, so a known mode can only be "off" here.
  if (known) return Check(S(BAD), title, "Both interfaces off. Apply the preset." + half, fix);
  return Check(S(UNKNOWN), title, "Not reported yet.");
}

std::optional<Check> badges_line(const Json& topology, const std::string& method) {
  // Counts entries over the lists of all bridges plus the "nearby" list. With 2 badges on one
  // bridge, 1 on another and 1 nearby, the count is 4. Entries are not compared with each other.
  std::size_t count = 0, certified = 0;
  auto tally = [&](const Json& badges) {
    for (const Json& badge : list_or_empty(badges)) {
      ++count;
      // An entry that is not an object still counts as a badge in range, but it cannot count as
      // one with a certificate.
      if (badge.is_object() && truthy(entry(badge, "container"))) ++certified;
    }
  };
  for (const Json& bridge : list_or_empty(entry(topology, "bridges"))) {
    if (bridge.is_object()) tally(entry(bridge, "badges"));
  }
  tally(entry(topology, "nearby"));
  const std::string title = "Badges";
  // The certificate count is mentioned only for the smartcard method and only when above zero.
  // Otherwise the plain count is shown, so a zero is never presented as a finding about
  // certificates.
  if (certified > 0 && method == "smartcard") {
    return Check(S(INFO), title,
                 std::to_string(count) + " in range, " + std::to_string(certified) +
                     " known to carry a smart card certificate.");
  }
  if (count > 0) return Check(S(INFO), title, std::to_string(count) + " in range.");
  // With an empty topology no line is made, because nothing is known about badges then and the
  // bridge line already says that devices are not reported.
  if (!topology.empty()) return Check(S(WARN), title, "None seen yet. Bring one near the bridge.");
  return std::nullopt;
}

// A reminder of what has to be set up for the accounts, chosen by method and always informational.
// Every method other than aad_fido gets the certificate text.
Check closing_line(const Json& system, const std::string& method) {
  if (method == "aad_fido") {
    std::string detail =
        "Each user needs a passkey for their Microsoft Entra account on their badge, and the Passkey (FIDO2) method "
        "allowed for them in the tenant. The sign-in screen must reach Entra: through the proxy, and over a network "
        "that is up before anyone signs in.";
    // Hybrid machines get one more sentence, which starts with a space because it is appended to
    // the text above.
    if (equals_text(entry(map_entry(system, "entra"), "kind"), "hybrid")) {
      detail += " On a hybrid joined machine Microsoft Entra Kerberos must also be set up in Active Directory.";
    }
    return Check(S(INFO), "Passkeys", detail);
  }
  return Check(S(INFO), "Certificates",
               "Each badge's certificate must be strongly mapped to its user in Active Directory (SID extension, or "
               "altSecurityIdentities), or the domain controller refuses the sign-in.");
}

}  // namespace

// ---------------------------------------------------------------- the driver

std::vector<Check> readiness(const Json& state, const std::optional<std::string>& method_in) {
  // An unknown or missing method falls back to the one derived from the state. That fallback must
  // be a key find_preset knows, since its result is dereferenced on the next line without a test.
  std::string method = method_in && find_preset(*method_in) != nullptr ? *method_in : setup_method(state);
  const Preset& preset = *find_preset(method);
  const Json& doc = object_or_empty(state);
  const Json& system = map_entry(doc, "system");
  const Json& topology = map_entry(doc, "topology");
  const Json& cp = map_entry(map_entry(doc, "effective"), "credential_provider");

  const Reach reach(state, preset);
  // One value decides for several lines whether the "preset" action is offered. If any part is
  // kept out of reach, no action is given, so that pressing it cannot leave the machine with half
  // a preset.
  const std::optional<std::string> fix = reach.kept() ? std::nullopt : std::optional<std::string>("preset");
  const std::string half =
      reach.kept() ? " Not while " + reach.summary() + ": it would apply only half the preset." : std::string();

  const Json& legacy = entry(system, "legacy_cp");
  // The order of the calls below is the order of the lines on screen. Lines that may be absent are
  // optional and are added only when they hold a value, so positions in the result are not fixed
  // and callers should not index into it.
  std::vector<Check> lines;
  lines.push_back(legacy_line(state, legacy));
  lines.push_back(cp3_line(system, legacy));
  lines.push_back(sign_in_line(cp, method, preset, reach, fix));
  lines.push_back(bridge_line(topology));
  // Stays null when the devices are not reported; the bridge mode line and the FIDO checks both
  // accept that.
  const Json* served = topology.empty() ? nullptr : _served_bridge(topology);
  if (auto line = bridge_mode_line(served, preset, reach, fix, half)) lines.push_back(std::move(*line));
  auto own = method == "aad_fido" ? _fido_checks(system, served, &reach) : _smartcard_checks(system);
  for (auto& line : own) lines.push_back(std::move(line));
  if (auto line = badges_line(topology, method)) lines.push_back(std::move(*line));
  lines.push_back(_updates_check(state));
  if (auto line = _cloud_sync_check(system)) lines.push_back(std::move(*line));
  lines.push_back(closing_line(system, method));
  return lines;
}

// ---------------------------------------------------------------- method checks

std::vector<Check> _smartcard_checks(const Json& system_in) {
  // Makes the function usable with any value: a block that is not an object reads as empty, and
  // the checks then report unknown rather than fail.
  const Json& system = object_or_empty(system_in);
  std::vector<Check> out;

  const Json& readers = entry(system, "readers");
  // Null means the question could not be asked, while an empty list is an answer: no reader.
  // Treating both alike would either hide a missing reader or report a fault that nobody has seen.
  if (readers.is_null()) {
    out.emplace_back(S(UNKNOWN), "Smart card reader", "PC/SC could not be asked.");
  } else {
    std::vector<std::string> names;
    for (const Json& reader : list_or_empty(readers)) {
      // Readers marked "aux" are passed over, so a machine that has only such readers still gets
      // the fault line.
      if (!reader.is_object() || truthy(entry(reader, "aux"))) continue;
      names.push_back(text_or(entry(reader, "name"), "?"));
    }
    if (!names.empty()) {
      out.emplace_back(S(OK), "Smart card reader", join(names, ", "));
    } else {
      out.emplace_back(S(BAD), "Smart card reader", "No Talvenor reader. It appears when the bridge is in smart card mode.");
    }
  }

  const Json& service = map_entry(system, "smartcard_service");
  const std::string service_title = "Smart Card service";
  // Order matters: a service reported as missing comes first, then a disabled one, because a
  // disabled service is still present and would pass the third test as good. With no "present"
  // entry and no "disabled" start type, the result is unknown.
  if (exactly(entry(service, "present"), false)) {
    out.emplace_back(S(BAD), service_title, "The Windows Smart Card service (SCardSvr) is missing.");
  } else if (equals_text(entry(service, "start"), "disabled")) {
    out.emplace_back(S(BAD), service_title, "SCardSvr is disabled. Set it to Manual or Automatic.");
  } else if (truthy(entry(service, "present"))) {
    out.emplace_back(S(OK), service_title,
                     text_or(entry(service, "state"), "?") + ", starts " + text_or(entry(service, "start"), "?") + ".");
  } else {
    out.emplace_back(S(UNKNOWN), service_title, "Could not be checked.");
  }

  const Json& domain = map_entry(system, "domain");
  const Json& joined = entry(domain, "joined");
  // Three outcomes: only a real true or false is an answer, and everything else is unknown.
  if (exactly(joined, true)) {
    out.emplace_back(S(OK), "Domain", "Joined to " + text_or(entry(domain, "name"), "a domain") + ".");
  } else if (exactly(joined, false)) {
    out.emplace_back(S(BAD), "Domain",
                     "Not joined to a domain (" + text_or(entry(domain, "kind"), "?") +
                         "). A smartcard sign-in is a Kerberos logon and needs one.");
  } else {
    out.emplace_back(S(UNKNOWN), "Domain", "Could not be checked.");
  }
  return out;
}

namespace {

// Looks for a working FIDO interface first and, failing that, explains the lack as precisely as it
// can: device broken, no bridge, firmware that hides it, start-up not finished, mode kept
// elsewhere, and last the wrong mode. Each test relies on the earlier ones having returned.
Check fido_interface_line(const Json& system, const Json* served, const Reach* reach) {
  const std::string title = "FIDO interface";
  const Json* interfaces = core::json::member(system, "fido_interfaces");
  if (interfaces == nullptr || !interfaces->is_array()) {
    // An entry that exists but is not a list means reading it failed; no entry at all means the
    // agent does not supply it.
    return Check(S(UNKNOWN), title,
                 interfaces != nullptr ? "The device list could not be read." : "This agent does not report it.");
  }
  // Only the served bridge's id is normalised here, so the "bridge" values in the records must
  // already have the same form to match. Without a served bridge the serial is empty and records
  // of every bridge are accepted.
  const std::string serial = served != nullptr ? norm_bridge_serial(entry(*served, "device_id")) : std::string();
  const Json* first_matching = nullptr;
  bool working = false;
  for (const Json& record : *interfaces) {
    if (!record.is_object() || !truthy(entry(record, "fido"))) continue;
    const Json& bridge = entry(record, "bridge");
    // A record that names no bridge is kept, because it cannot be shown to belong to another one.
    // Only a record that names a different bridge is dropped.
    if (!serial.empty() && truthy(bridge) && !equals_text(bridge, serial)) continue;
    // The first match is remembered just for its problem code. A later working match still wins:
    // with one broken and one working record the line is good.
    if (first_matching == nullptr) first_matching = &record;
    if (truthy(entry(record, "working"))) working = true;
  }
  if (working) return Check(S(OK), title, "Windows has the bridge's FIDO interface.");
  if (first_matching != nullptr) {
    return Check(S(BAD), title,
                 "Present but not working (problem code " + text_or(entry(*first_matching, "problem"), "?") +
                     "). Unplug the bridge and plug it back in.");
  }
  if (served == nullptr) return Check(S(BAD), title, "None - no bridge is plugged in.");
  const bool fido_mode = equals_text(entry(*served, "mode"), "fido");
  const Json& firmware = entry(*served, "fw_version");
  // On such firmware a missing interface is expected while no badge is connected, so the line is
  // informational. Without this test, firmware 1.4.75 in FIDO mode would be shown as a fault with
  // advice to unplug the bridge.
  if (fido_mode && _fido_interface_only_with_badge(firmware)) {
    return Check(S(INFO), title,
                 "Bridge firmware " + plain_text(firmware) +
                     " shows Windows its FIDO interface only while a badge is connected (1.4.76 and later, except "
                     "1.4.81, show it all the time).");
  }
  if (fido_mode) {
    return Check(S(BAD), title,
                 "The bridge is in FIDO mode, but Windows has not started its FIDO interface. Right after a switch, "
                 "wait ten seconds and press Refresh; if it stays, unplug the bridge and plug it back in.");
  }
  // From here on the bridge is not in FIDO mode. If its mode is kept elsewhere the line names that
  // and offers no action.
  if (reach != nullptr && reach->mode_kept) return Check(S(BAD), title, "None: " + reach->summary() + ".");
  std::optional<std::string> action;
  // A caller that passes no reach still gets the action; with one, it is offered only when nothing
  // is kept.
  if (reach == nullptr || !reach->kept()) action = "preset";
  return Check(S(BAD), title, "Windows has no FIDO interface for the bridge. It appears when the bridge is in FIDO mode.",
               action);
}

// A missing section and a section with a null "joined" are both unknown, but worded differently:
// the first was not reported, the second was tried without an answer.
Check entra_line(const Json& system) {
  const std::string title = "Microsoft Entra";
  const Json& section = entry(system, "entra");
  const Json& domain = map_entry(system, "domain");
  if (!section.is_object() || entry(section, "joined").is_null()) {
    return Check(S(UNKNOWN), title, section.is_object() ? "Could not be checked." : "This agent does not report it.");
  }
  const Json& name = entry(section, "tenant_name");
  // Prefers the readable tenant name, then the tenant id, then a question mark.
  const std::string tenant = truthy(name) ? plain_text(name) : text_or(entry(section, "tenant_id"), "?");
  if (truthy(entry(section, "joined"))) {
    if (equals_text(entry(section, "kind"), "hybrid")) {
      return Check(S(OK), title,
                   "Hybrid joined: domain " + text_or(entry(domain, "name"), "?") + ", tenant " + tenant + ".");
    }
    return Check(S(OK), title, "Joined (tenant " + tenant + ").");
  }
  // A machine that is only in a domain gets its own advice, as it needs the hybrid join or could
  // use the smartcard method instead. A machine in neither gets the general instructions below.
  if (truthy(entry(domain, "joined"))) {
    return Check(S(BAD), title,
                 "In the domain " + text_or(entry(domain, "name"), "?") +
                     ", but not joined to Microsoft Entra ID. Entra FIDO needs the machine hybrid joined (dsregcmd "
                     "/status shows the state), or use the smartcard method.");
  }
  return Check(S(BAD), title,
               "Not joined to Microsoft Entra ID. An Entra FIDO sign-in needs the machine Entra joined (Settings > "
               "Accounts > Access work or school > Connect > Join this device to Microsoft Entra ID) or hybrid joined.");
}

// Only an integer build makes the row: the probe never reports another kind.
std::optional<Check> windows_line(const Json& system) {
  const Json& windows = entry(system, "windows");
  if (!windows.is_object()) return std::nullopt;
  const Json& build = entry(windows, "build");
  // The type is tested before the value is used as a number. A build of 0 also makes no line.
  if (!build.is_number_integer() || !truthy(build)) return std::nullopt;
  const std::string title = "Windows";
  // Tested ahead of the build number, because a server is refused whatever its build is.
  if (truthy(entry(windows, "server"))) {
    return Check(S(BAD), title, "Windows Server: Entra FIDO sign-in is not supported there.");
  }
  const bool hybrid = equals_text(entry(map_entry(system, "entra"), "kind"), "hybrid");
  const long long floor = hybrid ? 19041 : 18363;
  const bool too_old = !build.is_number_unsigned() && build.get<std::int64_t>() < floor;
  if (too_old) {
    return Check(S(BAD), title,
                 "Build " + plain_text(build) + " is too old for an Entra FIDO sign-in (" +
                     (hybrid ? "a hybrid joined machine needs 2004" : "it needs 1909") + " or later).");
  }
  return Check(S(OK), title,
               text_or(entry(windows, "name"), "Windows") + " " + text_or(entry(windows, "display"), "") + " (build " +
                   plain_text(build) + ").");
}

// Reports on Windows' own security-key tile, which is separate from the badge tile. It makes no
// line when the policy could not be read, and otherwise is always informational, because the
// preset leaves this policy alone.
std::optional<Check> security_key_line(const Json& system) {
  const Json& key = entry(system, "security_key");
  if (!key.is_object() || entry(key, "policy").is_null()) return std::nullopt;
  const std::string title = "Windows security key";
  const std::string source = plain_text(entry(key, "source"));
  if (truthy(entry(key, "policy"))) {
    // The policy alone does not show the tile: its provider must also be registered, not disabled
    // and not excluded. Only then does the warning about sharing the FIDO sign-in apply.
    if (truthy(entry(key, "registered")) && !truthy(entry(key, "disabled")) && !truthy(entry(key, "excluded"))) {
      return Check(S(INFO), title,
                   "Windows' own security-key tile is on too (turned on by " + source +
                       "). It and the badge tile share the machine's one FIDO sign-in: while one runs, the other "
                       "fails as busy.");
    }
    // At least one of the three conditions failed, so when it is neither excluded nor disabled it
    // must be unregistered. If several apply, only the first is named.
    const std::string why = truthy(entry(key, "excluded"))   ? "is in 'Exclude credential providers'"
                            : truthy(entry(key, "disabled")) ? "is switched off (Disabled=1)"
                                                             : "is not registered";
    return Check(S(INFO), title,
                 "Windows' security-key sign-in is turned on by " + source +
                     ", but its tile is hidden here: Windows' FIDO provider " + why + ". The preset does not change this.");
  }
  const std::string how = equals_text(entry(key, "source"), "not set") ? "no policy turns it on" : "by " + source;
  return Check(S(INFO), title,
               "Windows' own security-key tile is off here (" + how + "). The preset does not change this policy.");
}

}  // namespace

// The interface and Entra lines are always made, so the result has two to four entries.
std::vector<Check> _fido_checks(const Json& system_in, const Json* served, const Reach* reach) {
  const Json& system = object_or_empty(system_in);
  std::vector<Check> out;
  out.push_back(fido_interface_line(system, served, reach));
  out.push_back(entra_line(system));
  if (auto line = windows_line(system)) out.push_back(std::move(*line));
  if (auto line = security_key_line(system)) out.push_back(std::move(*line));
  return out;
}

bool _version_below(const Json& version, const std::vector<long long>& floor) {
  // An unknown version is not treated as an old one.
  if (version.is_null()) return false;
  std::string text = plain_text(version);
  // Drops build metadata after a plus sign, so 1.4.75+abc is compared as 1.4.75. With no plus
  // sign, find gives npos and the whole text is kept.
  text = text.substr(0, text.find('+'));
  std::vector<long long> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // After a trailing dot, start equals the length of the text, which substr allows and answers
    // with an empty piece. The view points into text, which must stay unchanged during the loop.
    const auto piece = std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const auto number = core::pytext::parse_int(piece);
    if (!number) return false;
    parts.push_back(*number);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Lengths must match before comparing, since a lexicographic compare would otherwise call 1.4
  // smaller than 1.4.76. With equal lengths, 1.4.75 is below 1.4.76 because the third parts
  // decide, and 1.10.0 is not, because 10 is compared with 4 as a number.
  if (parts.size() != floor.size()) return false;
  return std::lexicographical_compare(parts.begin(), parts.end(), floor.begin(), floor.end());
}

bool _fido_interface_only_with_badge(const Json& version) {
  std::string text = truthy(version) ? plain_text(version) : std::string();
  // The suffix and outer spaces must go before the list lookup below, which compares whole texts
  // exactly.
  text = std::string(core::pytext::strip(std::string_view(text).substr(0, text.find('+'))));
  if (_version_below(Json(text), {1, 4, 76})) return true;
  // Catches single builds that the numeric test cannot: 1.4.81 is above 1.4.76 and still behaves
  // like the older ones.
  return std::find(_PLACEHOLDER_FIDO_BUILDS.begin(), _PLACEHOLDER_FIDO_BUILDS.end(), text) !=
         _PLACEHOLDER_FIDO_BUILDS.end();
}

std::string norm_bridge_serial(const Json& value) { return local::local_setup::norm_serial(value); }

// ---------------------------------------------------------------- updates and cloud sync

Check _updates_check(const Json& state) {
  // The running version is held by value, so the empty value used when there is no bridge lives as
  // long as its row.
  struct Row {
    std::string_view section, default_mode, default_channel, kind;
    Json running;
  };
  const Json& doc = object_or_empty(state);
  const Json* served = _served_bridge(map_entry(doc, "topology"));
  // Durer must stay first and firmware second: the final sentence picks its parts as texts[0] and
  // texts[1]. Each pass of the loop below has to add exactly one text, on the early continue as
  // well.
  const Row rows[] = {
      {rules::DURER, "latest", "STABLE", "durer", entry(map_entry(doc, "durer"), "version")},
      {rules::FIRMWARE, "hold", "", "fw", served != nullptr ? entry(*served, "fw_version") : Json()},
  };
  const Json& overlay = map_entry(map_entry(map_entry(doc, "registry"), "policy"), "overlay");

  std::vector<std::string> texts;
  bool held_by_document = false, following = false, gpo_decides = false;
  for (const Row& row : rows) {
    const UpdateDecision decision = update_decision(state, row.section);
    // A reason here means the update is held because of the settings document. The policy's mode
    // is then not looked at, so this row cannot also count as following the latest build.
    if (decision.why) {
      held_by_document = true;
      texts.push_back("held while " + *decision.why);
      continue;
    }
    DescribeOptions options;
    options.kind = std::string(row.kind);
    const std::string running = text_or_empty(row.running);
    // The running version is passed on only when there is one, leaving the option unset rather
    // than set to empty text.
    if (!running.empty()) options.running = running;
    texts.push_back(describe_update_policy(decision.policy, row.default_mode, row.default_channel, options));
    if (decision.mode == "latest") {
      following = true;
      const Json& stated = entry(overlay, row.section);
      // The mere presence of "mode" in the overlay is enough, whatever its value. It means the
      // choice is made in Group Policy and cannot be settled by the pin action.
      if (stated.is_object() && stated.contains("mode")) gpo_decides = true;
    }
  }
  // QDM is considered only when some update follows the latest build and Group Policy does not
  // state the mode, so Group Policy wins when both apply.
  const bool qdm_decides = following && !gpo_decides && (!_qdm_update_sections(state).empty() || _qdm_expected(state));

  const std::string both = "Durer " + texts[0] + "; bridge firmware " + texts[1] + ".";
  // Comes before the advice on pinning: while the document holds an update back, correcting that
  // document is the first step.
  if (held_by_document) return Check(S(WARN), "Updates", both + " Fix the settings document.");
  if (following) {
    std::string suffix;
    if (gpo_decides) {
      suffix = " - in the Group Policy document, which sets the mode here";
    } else if (qdm_decides && !_qdm_update_sections(state).empty()) {
      suffix = " - in QDM, which sets the update policy here";
    } else if (qdm_decides) {
      suffix = " - in QDM: cloud sync is on, so QDM's update policy applies here once its settings arrive";
    }
    std::optional<std::string> action;
    // Pinning is offered only when neither Group Policy nor QDM decides. Otherwise the suffix
    // names the place where the change has to be made.
    if (!gpo_decides && !qdm_decides) action = "pin";
    return Check(S(WARN), "Updates",
                 both + " In production, pin the versions instead of following the latest build" + suffix + ".",
                 action);
  }
  return Check(S(OK), "Updates", both);
}

// A section counts for QDM only if QDM gives it a mode and the result of _documents_state for that
// section gives none. Without a qdm object the list is empty.
std::vector<std::string_view> _qdm_update_sections(const Json& state) {
  std::vector<std::string_view> out;
  if (!entry(object_or_empty(state), "qdm").is_object()) return out;
  for (const std::string_view section : rules::SECTIONS) {
    const Json policy = _qdm_update_policy(state, section);
    if (!policy.is_object() || !truthy(entry(policy, "mode"))) continue;
    const Json above = _documents_state(state, section);
    if (above.is_object() && truthy(entry(above, "mode"))) continue;
    out.push_back(section);
  }
  return out;
}

bool _qdm_expected(const Json& state) {
  const Json& doc = object_or_empty(state);
  const Json& cloud_sync = entry(map_entry(doc, "system"), "cloud_sync");
  // Needs a real true: a missing or unreadable switch must not lead to a promise that QDM settings
  // will arrive.
  if (!cloud_sync.is_object() || !exactly(entry(cloud_sync, "enabled"), true)) return false;
  return !truthy(entry(doc, "qdm"));
}

// A missing entry gives no line at all, while an entry without a usable true or false gives an
// "Unknown" line. All outcomes are informational, as cloud sync does not decide whether sign-in
// works.
std::optional<Check> _cloud_sync_check(const Json& system) {
  const Json* cloud_sync = core::json::member(system, "cloud_sync");
  if (cloud_sync == nullptr) return std::nullopt;
  const Json& enabled = entry(*cloud_sync, "enabled");
  if (!cloud_sync->is_object() || !enabled.is_boolean()) {
    return Check(S(INFO), "Cloud sync", "Unknown: this agent could not read CloudSyncEnabled.");
  }
  const Json& where = entry(*cloud_sync, "where");
  // A "where" that is not text or not in the table gives no key, and the text then explains the
  // default instead of naming a source.
  const auto key = where.is_string() ? lookup(_CLOUD_SYNC_KEYS, where.get_ref<const std::string&>()) : std::nullopt;
  std::string source;
  if (key) {
    source = "Set by " + S(*key) +
             (truthy(entry(*cloud_sync, "unreadable")) ? ", which cannot be read and so counts as off" : "") + ".";
  } else {
    source =
        "Neither HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer nor HKLM\\SOFTWARE\\Talvenor\\Durer sets CloudSyncEnabled, "
        "so it is on.";
  }
  if (!enabled.get<bool>()) return Check(S(INFO), "Cloud sync", "Off: this machine sends nothing to QDM. " + source);
  return Check(S(INFO), "Cloud sync", "On: reports to " + text_or(entry(*cloud_sync, "url"), "QDM") + ". " + source);
}

const Json* _last_job(const Json& state, std::string_view kind) {
  // Returns the first match, so the list has to run from newest to oldest for this to be the
  // latest job. The pointer is valid only as long as the state is kept unchanged.
  for (const Json& job : list_or_empty(entry(map_entry(object_or_empty(state), "jobs"), "recent"))) {
    if (job.is_object() && equals_text(entry(job, "kind"), kind)) return &job;
  }
  return nullptr;
}

// ---------------------------------------------------------------- old provider

bool legacy_restart_pending(const Json& state) {
  // Combines two sources: the current probe must show no registration, filter or installed
  // product, and the last removal job must have succeeded and asked for a reboot. Leftover files
  // do not matter here. If the provider is installed again, the probe turns this false although
  // the old job is still listed.
  const Json& legacy = entry(map_entry(object_or_empty(state), "system"), "legacy_cp");
  if (!legacy.is_object()) return false;
  if (truthy(entry(legacy, "registered"))) return false;
  if (truthy(entry(legacy, "filter_registered")) || truthy(entry(legacy, "products"))) return false;
  const Json* job = _last_job(state, "remove_legacy_cp");
  if (job == nullptr || !equals_text(entry(*job, "state"), "succeeded")) return false;
  const Json& result = entry(*job, "result");
  // Only a real true counts, so a job result without the flag does not ask the user to restart.
  return result.is_object() && exactly(entry(result, "reboot_needed"), true);
}

std::vector<std::string> removal_lines(const Json& legacy_in) {
  // Lists products, then registrations, then services, then files. Missing names fall back to
  // neutral words, so an incomplete record still gives its line.
  const Json& legacy = object_or_empty(legacy_in);
  std::vector<std::string> out;
  for (const Json& product : list_or_empty(entry(legacy, "products"))) {
    const Json& p = object_or_empty(product);
    out.push_back("- uninstall " + text_or(entry(p, "name"), "it") + " " + text_or(entry(p, "version"), ""));
  }
  for (const Json& registration : list_or_empty(entry(legacy, "registrations"))) {
    const Json& r = object_or_empty(registration);
    out.push_back("- unregister " + text_or(entry(r, "generation"), "it") + " (" + text_or(entry(r, "kind"), "provider") +
                  " " + text_or(entry(r, "clsid"), "") + ")");
  }
  for (const Json& service : list_or_empty(entry(legacy, "services"))) {
    out.push_back("- stop and delete the service '" + plain_text(entry(object_or_empty(service), "name")) + "'");
  }
  // Added without a condition, so the list is never empty, even for a legacy block with nothing in
  // it.
  out.push_back("- delete its files from System32 (at the next restart if they are in use)");
  return out;
}

}  // namespace talvenor::ui::settings_ui
