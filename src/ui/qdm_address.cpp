/*
 * Turns typed text into one canonical API address, tests whether a QDM answers there, and stores
 * it for the agent with a way back. validate_qdm_change normalises and probes without writing
 * anything; save_qdm_url then writes the value, restarts the agent and probes again, and
 * undo_qdm_change reverses the write and restarts once more. State lives in the registry, where
 * the policy value wins over the local one and the built-in default comes last. Probe failures are
 * turned into a Probe of some kind, and that kind decides whether saving is allowed.
 */
#include "ui/qdm_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <exception>
#include <typeinfo>

#include "core/json.h"
#include "core/pytext.h"
#include "settings/qdm_gate.h"

namespace talvenor::ui {

namespace pt = core::pytext;

namespace {

// Changes A to Z only and ignores the locale; bytes of 0x80 and above stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The result is a view into the caller's text, so that text must outlive it. A string of slashes
// alone becomes empty.
std::string_view rstrip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Python's check of a bracketed host: an IPv6 address (with an optional
// zone) or an IPvFuture form "v<hex>.<anything>"; never IPv4.
bool bracketed_host_ok(std::string_view h) {
  if (!h.empty() && h.front() == 'v') {
    std::size_t i = 1;
    while (i < h.size() && std::isxdigit(static_cast<unsigned char>(h[i]))) ++i;
    // "v1.x" passes with i at 2; "v.x" fails because no hex digit was read, and "v1." because
    // nothing follows the dot.
    return i > 1 && i < h.size() && h[i] == '.' && i + 1 < h.size();
  }
  std::string addr(h);
  // The zone is cut off before parsing, since inet_pton is given the bare address: "fe80::1%eth0"
  // is checked as "fe80::1". An empty zone or a second "%" is refused.
  if (const auto pct = addr.find('%'); pct != std::string::npos) {
    const std::string zone = addr.substr(pct + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) return false;
    addr.resize(pct);
  }
  unsigned char buf[16];
  return inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

// Python's check of a netloc holding both brackets: nothing before the "["
// of the host part (after the last "@"), nothing but ":port" after its "]",
// and the host itself as bracketed_host_ok. Without a "[" in the host part
// its text before ":" is held to the same rule, as Python does.
bool bracketed_netloc_ok(std::string_view netloc) {
  std::string_view hostinfo = netloc;
  if (const auto at = hostinfo.rfind('@'); at != std::string_view::npos) hostinfo.remove_prefix(at + 1);
  const auto lb = hostinfo.find('[');
  // Reached when the brackets stand only before the "@", as in "[x]@host:1"; "host" is then tested
  // as a bracketed host and fails.
  if (lb == std::string_view::npos) return bracketed_host_ok(hostinfo.substr(0, hostinfo.find(':')));
  if (lb != 0) return false;
  const std::string_view bracketed = hostinfo.substr(1);
  const auto rb = bracketed.find(']');
  // Without a "]" in the host part there is no tail to check, and the substr below takes all the
  // remaining text as the host.
  const std::string_view after = rb == std::string_view::npos ? std::string_view{} : bracketed.substr(rb + 1);
  if (!after.empty() && after.front() != ':') return false;
  return bracketed_host_ok(bracketed.substr(0, rb));
}

// urlsplit with Python's bracket checks: none where Python raises.
std::optional<core::http::UrlParts> split_address(std::string_view url) {
  std::optional<core::http::UrlParts> parts = core::http::urlsplit(url);
  if (!parts) return parts;
  const std::string_view netloc = parts->netloc;
  // The check runs only when both brackets are present; for a lone one the result of
  // core::http::urlsplit stands.
  if (netloc.find('[') != std::string_view::npos && netloc.find(']') != std::string_view::npos &&
      !bracketed_netloc_ok(netloc)) {
    return std::nullopt;
  }
  return parts;
}

}  // namespace

// ---- the setting

std::string QdmSetting::source_label() const {
  if (source == "policy") return "set by Group Policy";
  if (source == "local") return "set on this PC";
  if (source == "default") return "default";
  return source;
}

std::string QdmSetting::host() const { return _host_of(url); }

std::optional<platform::RegistryValue> _reg_read_value(std::string_view key_path, std::string_view name) {
  try {
    return platform::default_registry()->find_value(platform::HKLM, key_path, name);
  } catch (const std::exception&) {
    // A value that cannot be read looks the same as one that is not there, so read_qdm_setting
    // moves on to the next source.
    return std::nullopt;
  }
}

QdmSetting read_qdm_setting(const ValueReader& read_value) {
  // The conditional yields a temporary function object, and binding it to a const reference keeps
  // it alive until the function returns.
  const ValueReader& read = read_value ? read_value : ValueReader(_reg_read_value);
  std::optional<std::string> policy;
  std::optional<std::string> local;
  std::vector<std::string> notes;
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 2> sources = {
      std::pair{POLICY_KEY, &policy}, std::pair{LOCAL_KEY, &local}};
  // Both keys are read even when policy is set, because the result also carries the local value,
  // which save_qdm_url later keeps for undo.
  for (const auto& [key, slot] : sources) {
    const std::optional<platform::RegistryValue> value = read(key, CLOUD_SYNC_URL_VALUE);
    if (!value) continue;
    // A value of the wrong type counts as unset and leaves a note, so a policy value stored as
    // another type lets the local one take effect.
    if (value->type != REG_SZ) {
      notes.push_back("CloudSyncUrl under HKLM\\" + std::string(key) + " is not REG_SZ and is ignored by the agent.");
      continue;
    }
    const std::string text(pt::strip(value->as_string()));
    // A value of nothing but whitespace leaves the slot empty and the next source applies.
    if (!text.empty()) *slot = text;
  }
  if (policy) return {*policy, "policy", local, notes};
  if (local) return {*local, "local", local, notes};
  return {std::string(DEFAULT_CLOUD_SYNC_URL), "default", std::nullopt, notes};
}

// ---- addresses

std::string _host_of(std::string_view url) {
  const std::optional<core::http::UrlParts> parts = split_address(url);
  if (!parts || parts->netloc.empty()) return std::string(url);
  return parts->netloc;
}

bool _host_name_ok(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // The empty-label test also catches a leading dot, a trailing dot and "a..b".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      // Capitals and colons fail here, so an IPv6 literal is never accepted as a host name, even
      // though split_address lets it through.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

namespace {

bool ascii_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Python's whitespace below 0x80 (str.isspace): \t to \r and \x1c to the space.
bool ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

}  // namespace

std::string normalize_qdm_url(std::string_view text_in) {
  // Typed addresses are plain ASCII; only other text needs the code-point walk.
  const bool ascii = ascii_only(text_in);
  std::string_view text = text_in;
  if (ascii) {
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  } else {
    text = pt::strip(text_in);
  }
  if (text.empty()) throw QdmAddressError("Enter the QDM address, for example " + std::string(EXAMPLE_QDM_URL));
  // The ends are already trimmed, so whitespace found now lies inside the address.
  const bool spaced = ascii ? std::any_of(text.begin(), text.end(), ascii_space) : [&] {
    for (char32_t cp : pt::decode_surrogateescape(text))
      if (pt::is_space(cp)) return true;
    return false;
  }();
  if (spaced) throw QdmAddressError("The address cannot contain spaces.");
  std::string full;
  // Looking for "://" rather than a colon lets "localhost:8080" be read as host and port, not as a
  // scheme.
  if (text.find("://") == std::string_view::npos) {
    full.reserve(text.size() + 8);
    full = "https://";
  }
  full += text;

  const std::optional<core::http::UrlParts> parts = split_address(full);
  if (!parts) throw QdmAddressError("That is not a valid address.");
  // The port follows the host's ":" after the last "@".
  const std::string_view netloc_all = parts->netloc;
  std::string_view hostinfo = netloc_all;
  if (const auto at = hostinfo.rfind('@'); at != std::string_view::npos) hostinfo.remove_prefix(at + 1);
  std::string_view port_text;
  if (const auto lb = hostinfo.find('['); lb != std::string_view::npos) {
    // Only the text after "]" is searched, since the colons inside an IPv6 literal do not start a
    // port.
    const std::string_view after = hostinfo.substr(lb + 1);
    const auto rb = after.find(']');
    const std::string_view tail = rb == std::string_view::npos ? std::string_view{} : after.substr(rb + 1);
    if (const auto colon = tail.find(':'); colon != std::string_view::npos) port_text = tail.substr(colon + 1);
  } else if (const auto colon = hostinfo.find(':'); colon != std::string_view::npos) {
    port_text = hostinfo.substr(colon + 1);
  }
  // Zero means no port: "host", "host:" and "host:0" all come out without one.
  long port = 0;
  if (!port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw QdmAddressError("That is not a valid address.");
    std::string_view digits = port_text;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // The length is limited before std::stol so that a long run of digits cannot overflow and
    // throw something other than QdmAddressError. Leading zeros are gone by now, so "000443"
    // passes as 443, while "70000" has five digits and is stopped by the range test.
    if (digits.size() > 5) throw QdmAddressError("That is not a valid address.");
    port = std::stol(std::string(digits));
    if (port > 65535) throw QdmAddressError("That is not a valid address.");
  }
  std::string_view scheme = parts->scheme;  // lower case already
  // Static, so that the reference below has a lasting empty string to bind to when the address has
  // no host.
  static const std::string no_host;
  const std::string& host = parts->hostname ? *parts->hostname : no_host;
  if (scheme != "http" && scheme != "https") throw QdmAddressError("The address must start with https://");
  if (contains(parts->netloc, "@")) throw QdmAddressError("The address cannot carry a user name or password.");
  if (host.empty() || !_host_name_ok(host)) throw QdmAddressError("That is not a valid host name.");
  // Plain http is kept for this machine alone; for other hosts the scheme is raised to https
  // without a message.
  if (scheme == "http" && host != "localhost" && host != "127.0.0.1") scheme = "https";
  std::string_view path = rstrip_slashes(parts->path);
  // An empty path is fine because "/api/" is added below. The compared four characters include the
  // slash, so "/myapi" is refused while "/x/API" passes.
  if (!path.empty() && !(path.size() >= 4 && ascii_lower(path.substr(path.size() - 4)) == "/api")) {
    throw QdmAddressError("The address has to end in /api/ - for example https://" + host +
                          "/api/ . Without it the QDM answers with its web page instead.");
  }
  // The path up to its "/", then "api/" in lower case.
  const std::string_view base = path.empty() ? std::string_view("/") : path.substr(0, path.size() - 3);
  std::string out;
  // The 3 is for "://", the 6 for a colon with up to five port digits, and the 4 for "api/".
  out.reserve(scheme.size() + 3 + host.size() + 6 + base.size() + 4);
  out.append(scheme).append("://").append(host);
  if (port != 0) out.append(":").append(std::to_string(port));
  out.append(base).append("api/");
  return out;
}

// ---- the probe

std::string probe_error_name(const std::exception& e) {
  namespace http = core::http;
  // dynamic_cast also matches derived types, so the narrower errors must be asked for before the
  // general ones, with RequestError last. classify_qdm_probe relies on these names, on "SSLError"
  // exactly and on "Timeout" as a part.
  if (dynamic_cast<const http::SslError*>(&e)) return "SSLError";
  if (dynamic_cast<const http::ConnectTimeout*>(&e)) return "ConnectTimeout";
  if (dynamic_cast<const http::Timeout*>(&e)) return "Timeout";
  if (dynamic_cast<const settings::CloudSyncDisabled*>(&e)) return "CloudSyncDisabled";
  if (dynamic_cast<const http::ProxyError*>(&e)) return "ProxyError";
  if (dynamic_cast<const http::ConnectionError*>(&e)) return "ConnectionError";
  if (dynamic_cast<const http::InvalidUrl*>(&e)) return "InvalidURL";
  if (dynamic_cast<const http::RequestError*>(&e)) return "RequestException";
  return "Exception";
}

std::optional<nlohmann::ordered_json> _json_or_none(const core::http::Response& response) {
  std::optional<nlohmann::ordered_json> doc = core::json::try_parse(response.content);
  // Valid JSON that is an array or a plain value counts as none, so callers can look up keys
  // directly.
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

Probe classify_qdm_probe(const core::http::Response* response, const ProbeError* error) {
  // An error takes precedence over a response. The certificate test comes first, because
  // validate_qdm_change lets an "unreachable" address be saved anyway but not a "tls" one.
  if (error) {
    const std::string text = error->name + ": " + error->message;
    const std::string lower = pt::lower(text);
    if (error->name == "SSLError" || contains(text, "CERTIFICATE_VERIFY_FAILED") || contains(lower, "certificate")) {
      return {"tls", "the connection was refused over its certificate (TLS inspection, or a wrong or expired certificate)"};
    }
    if (contains(error->name, "Timeout") || contains(lower, "timed out")) {
      return {"unreachable", "no answer within 5 seconds"};
    }
    return {"unreachable", "could not connect (offline, a wrong host name, or a firewall)"};
  }
  if (!response) return {"unreachable", "no answer"};
  const int status = response->status_code;
  const std::string ctype = pt::lower(response->headers.get("Content-Type").value_or(""));
  const std::string_view body = response->content;
  const std::optional<nlohmann::ordered_json> doc = _json_or_none(*response);
  // Only this branch sets enrollment_ready; the other "ok" result below leaves it false.
  if (status == 200 && doc && (doc->contains("keys") || doc->contains("active_kid"))) {
    return {"ok", "the QDM answers", true};
  }
  // Has to come before the general 503 branch, which would otherwise report a running QDM without
  // enrollment as unreachable.
  if (status == 503 && doc) {
    const auto it = doc->find("error");
    if (it != doc->end() && it->is_string() && it->get<std::string>() == "enrollment_not_configured") {
      return {"ok", "the QDM answers, but its enrollment is not configured - ask Talvenor support"};
    }
  }
  if (status == 502 || status == 503 || status == 504) {
    return {"unreachable",
            "the server answered HTTP " + std::to_string(status) + ": the QDM behind it is down or restarting"};
  }
  const std::string_view lead = pt::lstrip(body);
  // The range includes 3xx, since redirects are not followed by the default client. A body
  // starting with "<" counts as a page even without an html content type, but a 404 page falls
  // through to "http_error".
  if (status >= 200 && status < 400 && (contains(ctype, "html") || (!lead.empty() && lead.front() == '<'))) {
    return {"html", "this address answers with a web page, not the QDM's API - use the QDM's API address, e.g. " +
                        std::string(EXAMPLE_QDM_URL)};
  }
  return {"http_error", "something answered (HTTP " + std::to_string(status) + "), but not as a Talvenor QDM"};
}

core::http::Response _default_http_get(const std::string& url, double timeout_sec) {
  core::http::RequestOptions options;
  options.timeout = core::http::Seconds(timeout_sec);
  // The answer must come from the typed address itself; following a redirect would judge another
  // one.
  options.allow_redirects = false;
  return core::http::get(settings::transport_guard(), url, options);
}

Probe probe_qdm(std::string_view url, const HttpGet& http_get, double timeout_sec) {
  const HttpGet& get = http_get ? http_get : HttpGet(_default_http_get);
  const std::string target = std::string(rstrip_slashes(url)) + "/auth/jwks";
  core::http::Response response;
  try {
    response = get(target, timeout_sec);
  } catch (const std::exception& e) {
    // Anything derived from std::exception becomes a Probe, so callers need no handler of their
    // own around the request.
    const ProbeError error{probe_error_name(e), e.what()};
    return classify_qdm_probe(nullptr, &error);
  }
  return classify_qdm_probe(&response);
}

// ---- the change

std::string change_warning(const QdmSetting& setting, bool enrolled) {
  // The policy text goes first even on an enrolled PC, because under policy a switch made here has
  // no effect.
  if (setting.policy_locked())
    return "This address is set by Group Policy - change it in the GPO. A value set here would be ignored.";
  if (enrolled)
    return "This PC is enrolled with " + setting.host() + ". Switching to another QDM means enrolling it again there.";
  return {};
}

Validation validate_qdm_change(std::string_view text, const QdmSetting& setting, const ValidateOptions& options) {
  // Under policy the typed text is not even parsed, and both save flags stay false.
  if (setting.policy_locked()) return {setting.url, change_warning(setting, options.enrolled)};
  std::string url;
  try {
    url = normalize_qdm_url(text);
  } catch (const QdmAddressError& e) {
    return {"", e.what()};
  }
  // Case and trailing slashes do not count as a change. With source "default" the test is skipped,
  // so the default address can still be stored as an explicit local value.
  if (pt::lower(rstrip_slashes(url)) == pt::lower(rstrip_slashes(setting.url)) && setting.source != "default") {
    return {url, "This PC already uses that address."};
  }
  const Probe result = options.probe ? options.probe(url) : probe_qdm(url);
  const std::string warn = change_warning(setting, options.enrolled);
  const std::string suffix = warn.empty() ? std::string() : "\n\n" + warn;
  const std::string host = _host_of(url);
  if (result.ok()) return {url, host + ": " + result.message + "." + suffix, true, false, result};
  // Of the failed kinds only "unreachable" may be saved anyway, as the QDM may just be out of
  // reach for now. A certificate problem, a web page or a foreign answer falls to the last return,
  // where both flags are false.
  if (result.kind == "unreachable") {
    return {url,
            host + " is not answering as a QDM right now: " + result.message +
                ". You can save it anyway if this PC cannot reach it yet." + suffix,
            false, true, result};
  }
  return {url, host + ": " + result.message + ".", false, false, result};
}

void write_local_cloud_sync_url(const std::string& url) {
  platform::Registry& hive = *platform::default_registry();
  hive.create_key(platform::HKLM, LOCAL_KEY);
  hive.set_value(platform::HKLM, LOCAL_KEY, CLOUD_SYNC_URL_VALUE, platform::RegistryValue::sz(url));
}

void delete_local_cloud_sync_url() {
  try {
    platform::default_registry()->delete_value(platform::HKLM, LOCAL_KEY, CLOUD_SYNC_URL_VALUE);
  } catch (const platform::RegistryNotFound&) {
    // Nothing to delete: the default applies already.
  }
}

ServiceResult _default_restart(const Progress& progress) {
  WindowsServiceControl scm;
  return restart_durer_service(scm, {.progress = progress});
}

ChangeOutcome save_qdm_url(const std::string& new_url, [[maybe_unused]] const QdmSetting& setting,
                           const SaveOptions& options) {
  const WriteFn write = options.write ? options.write : WriteFn(write_local_cloud_sync_url);
  const RestartFn restart = options.restart ? options.restart : RestartFn(_default_restart);
  const Progress progress = options.progress ? options.progress : Progress([](const std::string&) {});
  // Read again now: the dialog's copy may be stale (another dialog, or a
  // change made elsewhere), and the undo must name what is really in place.
  const QdmSetting current = options.read_setting ? options.read_setting() : read_qdm_setting();
  // Passing false for enrolled makes no difference, since change_warning tests the policy lock
  // first.
  if (current.policy_locked()) return {false, change_warning(current, false)};
  // This is the local value and not the address in force: none means the default applied, and undo
  // then deletes the value instead of writing one.
  const std::optional<std::string> previous = current.local_value;
  try {
    write(new_url);
  } catch (const std::exception& e) {
    // No restart has happened yet and no undo is offered.
    return {false, std::string("Could not save the address: ") + e.what()};
  }
  const auto [restarted, restart_text] = restart(progress);
  // The new value is already written, so undo is offered although the agent did not restart.
  if (!restarted) return {false, restart_text, true, previous};
  progress("Checking the new QDM...");
  // The probe runs from this process after the restart, so a bad result does not roll anything
  // back; the address stays saved until the user picks undo.
  const Probe result = options.probe ? options.probe(new_url) : probe_qdm(new_url);
  if (!result.ok()) {
    const std::string back = previous && !previous->empty() ? *previous : std::string(DEFAULT_CLOUD_SYNC_URL);
    return {false,
            "Saved, and the agent restarted, but " + _host_of(new_url) + " does not answer as a QDM: " +
                result.message + ". \"Undo\" puts back " + back + ".",
            true, previous, result};
  }
  return {true, "This PC now uses " + _host_of(new_url) + ". " + restart_text, false, std::nullopt, result};
}

ChangeOutcome undo_qdm_change(const std::optional<std::string>& previous, const UndoOptions& options) {
  const WriteFn write = options.write ? options.write : WriteFn(write_local_cloud_sync_url);
  const DeleteFn del = options.del ? options.del : DeleteFn(delete_local_cloud_sync_url);
  const RestartFn restart = options.restart ? options.restart : RestartFn(_default_restart);
  const Progress progress = options.progress ? options.progress : Progress([](const std::string&) {});
  // An empty string is treated like none, so undo removes the value rather than storing an empty
  // address.
  const bool has_previous = previous && !previous->empty();
  try {
    if (has_previous)
      write(*previous);
    else
      del();
  } catch (const std::exception& e) {
    return {false, std::string("Could not put the old address back: ") + e.what()};
  }
  // Runs only after the registry was changed back, so a failed restart is reported with the old
  // address already in place. Unlike the save, no probe follows.
  const auto [ok, message] = restart(progress);
  const std::string back = has_previous ? *previous : "the default (" + std::string(DEFAULT_CLOUD_SYNC_URL) + ")";
  if (!ok) return {false, "The old address (" + back + ") is back, but: " + message};
  return {true, "Back to " + back + ". " + message};
}

}  // namespace talvenor::ui
