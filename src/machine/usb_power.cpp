#include "machine/usb_power.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "core/process.h"
#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::machine::usb_power {

namespace pytext = core::pytext;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first `n` code points of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    const platform::utf8::Decoded d = platform::utf8::decode(text, i);
    i += d.len;
  }
  return text.substr(0, i);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

Json index_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

std::vector<std::string> query_args() {
  return {std::string(POWERCFG), "/query", std::string(SCHEME_CURRENT), std::string(_USB_SUBGROUP),
          std::string(_USB_SS_SETTING)};
}

}  // namespace

void _log(const LogFn& log, const std::string& msg) {
  if (log) log(msg);
}

RunOutput _run(const std::vector<std::string>& args, double timeout) {
  if (args.empty()) throw RunFailure("ValueError", "empty argument list");
  const std::optional<std::filesystem::path> program = core::find_program_absolute(args[0]);
  if (!program) throw RunFailure("FileNotFoundError", "[Errno 2] No such file or directory: " + pytext::repr_str(args[0]));
  std::vector<std::string> argv = args;
  argv[0] = program->string();
  core::ProcessOptions options;
  options.separate_error = true;  // standard input stays /dev/null
  const double bounded = std::isfinite(timeout) ? std::max(timeout, 0.0) : RUN_TIMEOUT_SEC;
  options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(bounded * 1000.0)));
  options.kill_grace = std::chrono::milliseconds(1000);
  options.max_output_bytes = 64 * 1024;
  core::ProcessResult r;
  try {
    r = core::run_process(argv, options);
  } catch (const core::ProcessError& e) {
    throw RunFailure("OSError", e.what());
  }
  if (r.timed_out) {
    pytext::PyList shown;
    for (const std::string& a : args) shown.emplace_back(a);
    throw RunFailure("TimeoutExpired", "Command '" + pytext::repr(pytext::PyValue(shown)) + "' timed out after " +
                                           pytext::repr_float(bounded) + " seconds");
  }
  return {r.returncode(), std::move(r.output), std::move(r.error_output)};
}

std::optional<std::int64_t> _parse_index_tail(std::string_view line) {
  std::string_view part = pytext::strip(line);
  if (const std::size_t colon = part.rfind(':'); colon != std::string_view::npos) part = part.substr(colon + 1);
  part = pytext::strip(part);
  if (ascii_lower(part.substr(0, 2)) == "0x") return pytext::parse_int(part, 16);
  return pytext::parse_int(part, 10);
}

Json _parse_query_output(std::string_view text) {
  std::optional<std::int64_t> ac;
  std::optional<std::int64_t> dc;
  for (std::string_view line : core::pytext::splitlines(text)) {
    const std::string low = ascii_lower(line);
    if (low.find("current ac power setting index") != std::string::npos) {
      ac = _parse_index_tail(line);
    } else if (low.find("current dc power setting index") != std::string::npos) {
      dc = _parse_index_tail(line);
    }
  }
  Json reading = Json::object();
  reading["ac"] = index_json(ac);
  reading["dc"] = index_json(dc);
  return reading;
}

std::string _step_detail(std::string_view stdout_text, std::string_view stderr_text) {
  const std::string_view chosen = !stdout_text.empty() ? stdout_text : stderr_text;
  std::string text = pytext::replace_invalid_utf8(pytext::strip(chosen));
  text = replace_all(std::move(text), "\r\n", " ");
  return first_chars(text, DETAIL_MAX_CHARS);
}

Json query_usb_selective_suspend() {
  RunOutput out;
  try {
    out = _run(query_args());
  } catch (const std::exception& e) {
    Json reading = Json::object();
    reading["ac"] = nullptr;
    reading["dc"] = nullptr;
    reading["error"] = pytext::replace_invalid_utf8(e.what());
    return reading;
  }
  return _parse_query_output(out.stdout_text);
}

Json disable_usb_selective_suspend(const LogFn& log) {
  const Json before = query_usb_selective_suspend();
  Json steps = Json::array();
  for (const char* verb : {"/setacvalueindex", "/setdcvalueindex", "/setactive"}) {
    std::vector<std::string> args = {std::string(POWERCFG), verb, std::string(SCHEME_CURRENT)};
    if (std::string_view(verb) != "/setactive") {
      args.emplace_back(_USB_SUBGROUP);
      args.emplace_back(_USB_SS_SETTING);
      args.emplace_back("0");
    }
    Json step = Json::object();
    step["verb"] = verb;
    try {
      const RunOutput out = _run(args);
      step["ok"] = out.returncode == 0;
      step["detail"] = _step_detail(out.stdout_text, out.stderr_text);
    } catch (const RunFailure& e) {
      step["ok"] = false;
      step["detail"] = "launch failed: " + pytext::replace_invalid_utf8(e.what());
    }
    steps.push_back(std::move(step));
  }
  const Json after = query_usb_selective_suspend();
  auto is_zero = [&](const char* key) {
    const auto it = after.find(key);
    return it != after.end() && it->is_number_integer() && it->get<std::int64_t>() == 0;
  };
  const bool applied = is_zero("ac") && is_zero("dc");
  _log(log, "disable_usb_selective_suspend: before=" + pytext::str(pytext::PyValue(before)) +
                " after=" + pytext::str(pytext::PyValue(after)) + " applied=" + (applied ? "True" : "False"));
  Json report = Json::object();
  report["applied"] = applied;
  report["before"] = before;
  report["after"] = after;
  report["steps"] = std::move(steps);
  return report;
}

}  // namespace talvenor::machine::usb_power
