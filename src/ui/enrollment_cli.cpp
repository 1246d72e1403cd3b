/*
 * Turns the command line of the enrollment command into an exit status, with the result shown in a
 * window, as text under a QR drawing, or as JSON. Control runs from main through _run to
 * parse_options, then to the key store, build_view, an optional renewal, and last show, which
 * picks the form and the status. Whatever touches the system beyond parsing and writing to the
 * standard streams goes through Hooks, which default_hooks binds to the real functions. Results go
 * to standard output, while logs and notes go to standard error, so a script can read the output
 * unmixed. Whether a window may be used is settled before the store is opened, because logging,
 * error reports and elevation depend on it.
 */
#include "ui/enrollment_cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <CLI/CLI.hpp>

#include "cloud/durer_v2_config.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/std_streams.h"
#include "ui/callers_environment.h"
#include "ui/code_renewal.h"
#include "ui/console_helpers.h"
#include "ui/enrollment_window_shell.h"
#include "ui/qr_symbol.h"
#include "ui/window_args.h"

namespace talvenor::ui::enrollment_cli {

namespace fs = std::filesystem;
namespace pytext = core::pytext;
namespace lg = core::logging;

namespace {

// Written by hand rather than taken from the parser, so an option added in parse_options has to be
// added here as well. The elevation flag is left out, as it is from the help.
std::string usage(std::string_view program) {
  return "usage: " + std::string(program) +
         " --show-enrollment [-h] [--key-dir KEY_DIR] [--base-url BASE_URL] [--terminal-only] [--no-qr] [--json] "
         "[--new-code] [--wait WAIT] [--qdm-address ADDRESS]";
}

// A missing stream drops the text quietly, but a failed write throws. That way a script whose pipe
// has closed gets main's status 3 instead of a success without output.
void write_out(std::string_view text) {
  if (auto s = platform::std_stream(platform::StdStreamName::Stdout)) {
    if (!s->write(text)) throw std::runtime_error("standard output could not be written");
  }
}

// The write result is discarded on purpose: losing a message on standard error must not change the
// exit status.
void write_err(std::string_view text) {
  if (auto s = platform::std_stream(platform::StdStreamName::Stderr)) (void)s->write(text);
}

// Works on unparsed arguments, because main needs the answer even when _run throws and its parsed
// options are gone.
bool has_text_flag(const std::vector<std::string>& raw) {
  for (const auto& a : raw)
    if (std::find(std::begin(_TEXT_FLAGS), std::end(_TEXT_FLAGS), a) != std::end(_TEXT_FLAGS)) return true;
  return false;
}

// A given argv wins even when it is empty; the process's own arguments are read only when there is
// none. An unset hook counts as no arguments.
std::vector<std::string> raw_args(const std::optional<std::vector<std::string>>& argv, const Hooks& hooks) {
  if (argv) return *argv;
  return hooks.process_args ? hooks.process_args() : std::vector<std::string>{};
}

std::string two_paragraphs(std::string_view first, std::string_view second) {
  return std::string(first) + "\n\n" + std::string(second);
}

// "Kind: message" of the exception being handled.
std::string failure_text() {
  // Reads the exception in flight, so this may be called only from inside a catch block.
  lg::Record r;
  lg::describe_current_exception(r);
  return r.exc_type + ": " + r.exc_message;
}

std::vector<std::string> read_cmdline() {
  // Linux keeps the arguments here with a NUL after each one. Splitting at NUL therefore keeps
  // empty arguments and spaces intact and adds no extra entry at the end. If the file cannot be
  // opened the loop does not run and the list is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

std::vector<std::string> read_process_args() {
  std::vector<std::string> out = read_cmdline();
  // Drops the program name. The check matters because erasing from an empty vector is undefined.
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// The running executable's own name, for the usage line.
std::string program_name() {
  const std::vector<std::string> all = read_cmdline();
  if (all.empty() || all[0].empty()) return std::string(DEFAULT_PROGRAM);
  const std::string name = fs::path(all[0]).filename().string();
  // A path that ends in a slash has an empty file name, hence this second fallback to the default.
  return name.empty() ? std::string(DEFAULT_PROGRAM) : name;
}

// Looks at the raw list because callers also need the answer after a failed parse, when there are
// no Options to ask.
bool asks_for_json(const std::vector<std::string>& raw) { return std::find(raw.begin(), raw.end(), "--json") != raw.end(); }

// The parser's own words after "error: ".
std::string usage_error_text(const std::string& err) {
  // Must match the text parse_options puts between PROG and the message. From "usage: ...", a line
  // end, then PROG and ": error: bad value", the result is "bad value". Without the marker the
  // whole text is kept.
  const std::string marker = ": error: ";
  const auto at = err.find(marker);
  std::string text = at == std::string::npos ? err : err.substr(at + marker.size());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// Ends in one of three ways: options set with status 0, help text in out with status 0, or a usage
// error in err with status 2. Callers tell success from help by whether options is set, not by the
// status.
Parsed parse_options(const std::vector<std::string>& args, const fs::path& default_key_dir, std::string_view program) {
  Parsed result;
  const std::string USAGE = usage(program);
  try {
    Options o;
    // Starts out as the default, so leaving out --key-dir needs no further handling.
    std::string key_dir = default_key_dir.string();
    std::string base_url;
    // Taken as text and converted further down, so that a bad number is worded here and not by the
    // parser library.
    std::string wait_text;
    CLI::App app{std::string(DESCRIPTION), std::string(PROG)};
    // A repeated option is not an error and the last one counts: "--wait 5 --wait 9" leaves "9" in
    // wait_text.
    const auto last = CLI::MultiOptionPolicy::TakeLast;
    app.add_option("--key-dir", key_dir, "Directory containing enrollment state.")
        ->type_name("KEY_DIR")
        ->multi_option_policy(last);
    auto* base_opt = app.add_option("--base-url", base_url,
                                    "Dashboard base URL for the QR deep link. Defaults to the host from CloudSyncUrl "
                                    "with its /api suffix removed.")
                         ->type_name("BASE_URL")
                         ->multi_option_policy(last);
    // With the override disabled, a flag cannot be switched off by value: "--terminal-only=false"
    // is a usage error. The same holds for the other flags below.
    app.add_flag("--terminal-only", o.terminal_only, "Force terminal output even if launched from GUI.")
        ->disable_flag_override();
    app.add_flag("--no-qr", o.no_qr, "Text only; no QR (accessibility).")
        ->disable_flag_override();
    app.add_flag("--json", o.json,
                 "One JSON object on stdout, for scripts (a fleet's management tool, ssh). Exit code 0 = a code is "
                 "ready, 1 = already enrolled, 2 = no code to show yet, the state could not be read, or a usage "
                 "error, 3 = an unexpected failure.")
        ->disable_flag_override();
    app.add_flag("--new-code", o.new_code,
                 "Renew an expired or missing code and wait for it. A PC that says it is enrolled is first checked "
                 "with the QDM, so one reset there gets its code at once.")
        ->disable_flag_override();
    auto* wait_opt = app.add_option("--wait", wait_text, "Seconds --new-code waits for the code (default 30).")
                         ->type_name("WAIT")
                         ->multi_option_policy(last);
    std::string qdm_address;
    auto* qdm_opt = app.add_option("--qdm-address", qdm_address,
                                   "Set this PC's QDM address (CloudSyncUrl under the agent key) from the terminal, as "
                                   "the window's \"Change...\" does: the address is checked with the QDM, saved and "
                                   "the agent restarted. Exit code 0 = saved and the QDM answers, 1 = saved but not "
                                   "answered yet or not restarted, 2 = refused (nothing saved).")
                        ->type_name("ADDRESS")
                        ->multi_option_policy(last);
    // The empty group hides the flag from the help. It marks a run that has already been elevated,
    // which _run must not try to elevate again.
    app.add_flag(std::string(_ELEVATED_FLAG), o.already_elevated)->group("")->disable_flag_override();
    // CLI11's vector overload of parse takes arguments from the back, so they have to be handed
    // over in reverse, without the program name.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      // Help arrives as an exception. CallForHelp derives from ParseError, so its handler has to
      // stay ahead of the general one, or help would end as a usage error with status 2.
      result.out = app.help();
      result.status = 0;
      return result;
    } catch (const CLI::ParseError& e) {
      result.err = std::string(USAGE) + "\n" + std::string(PROG) + ": error: " + e.what() + "\n";
      result.status = 2;
      return result;
    }
    // Converted only when the option was given; otherwise o.wait keeps DEFAULT_WAIT_SEC. "--wait
    // 5" gives 5.0, and text that is no number ends with status 2.
    if (wait_opt->count()) {
      const auto wait = pytext::parse_float(wait_text);
      if (!wait) {
        result.err = std::string(USAGE) + "\n" + std::string(PROG) + ": error: argument --wait: invalid float value: " +
                     pytext::repr(wait_text) + "\n";
        result.status = 2;
        return result;
      }
      o.wait = *wait;
    }
    o.key_dir = key_dir;
    // count() decides, not whether the text is empty, so an option that was left out stays nullopt
    // and the dashboard_base_url hook can tell it from a given one.
    if (base_opt->count()) o.base_url = base_url;
    if (qdm_opt->count()) o.qdm_address = qdm_address;
    // Set last, so that every early return above leaves options empty, which is what _run tests
    // for.
    result.options = std::move(o);
  } catch (const std::exception& e) {
    result.err = std::string(USAGE) + "\n" + std::string(PROG) + ": error: " + e.what() + "\n";
    result.status = 2;
  }
  return result;
}

// Used for the JSON form. The text form in show returns the same numbers from its own branches, so
// a change here has to be made there too.
int exit_code(const View& view) {
  if (view.status == "ready") return 0;
  if (view.status == "enrolled") return 1;
  return 2;
}

std::string machine_name() {
  // gethostname need not end a truncated name with a NUL. The zeroed buffer and the size of one
  // less keep the last byte zero in any case.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {

// Builds the document for both cases, with a store and without one (ks null). The ordered type
// keeps members in the order they are set here, which failure_json repeats.
nlohmann::ordered_json view_document(const cloud::KeyStore* ks, const View& view, const std::string& base_url,
                                     const std::optional<std::string>& machine) {
  using J = nlohmann::ordered_json;
  const bool ready = view.status == "ready";
  const auto text_or_null = [](const std::string& s) { return s.empty() ? J() : J(s); };
  std::string fingerprint = view.fingerprint;
  // A view for these two statuses may come without a fingerprint, and then the store is asked for
  // it. The null test comes first because a run on a folder that does not exist has no store.
  if (ks && fingerprint.empty() && (view.status == "expired" || view.status == "no_code"))
    fingerprint = _safe_fingerprint(*ks);
  J doc = J::object();
  doc["status"] = view.status;
  doc["message"] = view.headline;
  doc["detail"] = view.detail;
  // Code and URL are null unless the status is "ready", so a script cannot pick up a code that no
  // longer counts.
  doc["code"] = ready ? J(view.pretty) : J();
  doc["url"] = ready ? J(view.url) : J();
  doc["machine"] = machine ? *machine : machine_name();
  doc["machine_id"] = text_or_null(view.machine_id);
  doc["fingerprint"] = text_or_null(fingerprint);
  // Tests whether a time is present, not its value, so an expiry of 0 is written as 0 and not as
  // null.
  doc["expires_at"] = view.expires_at ? J(*view.expires_at) : J();
  doc["org_id"] = text_or_null(view.org_id);
  doc["device_manager"] = base_url;
  return doc;
}

}  // namespace

nlohmann::ordered_json view_json(const cloud::KeyStore& ks, const View& view, const std::string& base_url,
                                 const std::optional<std::string>& machine) {
  return view_document(&ks, view, base_url, machine);
}

nlohmann::ordered_json failure_json(const std::string& message, const std::string& detail, const std::string& machine) {
  using J = nlohmann::ordered_json;
  J doc = J::object();
  doc["status"] = "error";
  doc["message"] = message;
  doc["detail"] = detail;
  // Two loops with "machine" between them, so that all eleven members come in the same order as in
  // view_document and a script finds the same keys after a failure.
  for (const char* key : {"code", "url"}) doc[key] = J();
  doc["machine"] = machine;
  for (const char* key : {"machine_id", "fingerprint", "expires_at", "org_id", "device_manager"}) doc[key] = J();
  return doc;
}

std::string view_json_text(const nlohmann::ordered_json& doc) {
  pytext::DumpOptions options;
  options.indent = 2;
  return pytext::dumps(doc, options) + "\n";
}

std::string text_lines(const View& view, const std::string& machine, int indent) {
  // Clamped before the cast, since a negative indent would turn into a huge unsigned length.
  const std::string pad(static_cast<std::size_t>(std::max(0, indent)), ' ');
  // The labels are padded to 14 characters so that the values line up. The rows hold pointers to
  // the caller's strings, which outlive this call.
  const std::pair<std::string_view, const std::string*> rows[] = {
      {"Code:         ", &view.pretty},      {"URL:          ", &view.url},
      {"Machine:      ", &machine},          {"Machine ID:   ", &view.machine_id},
      {"Fingerprint:  ", &view.fingerprint}, {"Expires at:   ", &view.expires_str},
  };
  std::string out;
  for (const auto& [label, value] : rows) out += pad + std::string(label) + *value + "\n";
  return out;
}

std::string qr_text_block(std::string_view link) {
  // The symbol includes a quiet zone of one module per side: the smallest has 21 modules, so
  // m.size is 23.
  const QrModules m = qr_modules(link, 1);
  // The lower half of the last line lies outside the symbol: dark.
  const auto dark = [&](int x, int y) { return y >= m.size || m.at(x, y); };
  std::string out;
  // Upper bound on the bytes: block characters take three in UTF-8 and the no-break space two,
  // plus one line end per line. For size 23 that is 12 * (23 * 3 + 1) = 840.
  out.reserve(static_cast<std::size_t>((m.size + 1) / 2) * (static_cast<std::size_t>(m.size) * 3 + 1));
  // Each text line covers two module rows. With size 23, y runs 0, 2, ... 22, giving 12 lines, and
  // the last one asks for row 23, which the dark test answers without reading outside the symbol.
  for (int y = 0; y < m.size; y += 2) {
    for (int x = 0; x < m.size; ++x) {
      // Light modules are drawn and dark ones left blank. Light over dark gives the upper half
      // block, dark over light the lower one, two light modules the full block.
      const bool top = dark(x, y), bottom = dark(x, y + 1);
      if (!top && !bottom)
        out += "\u2588";
      else if (!top)
        out += "\u2580";
      else if (!bottom)
        out += "\u2584";
      else
        out += "\u00a0";
    }
    out += '\n';
  }
  return out;
}

void _route_logs_to_stderr() {
  try {
    // Static, so that repeated calls hand over the same handler instead of a new one each time. A
    // failure is swallowed because the command can do its work without log lines.
    static const auto handler = std::make_shared<lg::StreamHandler>(lg::StdStream::Stderr);
    lg::get_logger().add_handler(handler);
  } catch (const std::exception&) {  // nothing changes
  }
}

void _report(const std::string& msg, bool gui, const std::string& kind) { console_helpers::_report(msg, gui, kind); }

int window_unavailable(const View& view, const std::string& reason, const Hooks& hooks) {
  // Being enrolled is a normal state and not a failure, so it is shown as information.
  hooks.report(two_paragraphs(view.headline, view.detail), true, view.status == "enrolled" ? "info" : "error");
  platform::print_stderr("GUI unavailable (" + reason + ")");
  return 0;
}

// Decides whether _run offers elevation or reports a plain failure. The argument must be the
// caught reference, since the checks rely on the dynamic type.
bool is_rights_refusal(const std::exception& e) {
  const auto denied = [](int err) { return err == EACCES || err == EPERM; };
  if (const auto* f = dynamic_cast<const core::FileError*>(&e)) return denied(f->error_number());
  // Covers std::filesystem errors too, which derive from system_error. The category is checked
  // first, because a number equal to EACCES in some other category means something else.
  if (const auto* s = dynamic_cast<const std::system_error*>(&e))
    return s->code().category() == std::generic_category() || s->code().category() == std::system_category()
               ? denied(s->code().value())
               : false;
  return false;
}

Hooks default_hooks() {
  Hooks h;
  // The key folder and the program name are worked out here, once; the function members do their
  // work when called.
  h.default_key_dir = cloud::durer_v2::_db_dir();
  h.program = program_name();
  h.process_args = read_process_args;
  h.is_inherited_console = console_helpers::_is_inherited_console;
  h.is_elevated = console_helpers::_is_elevated;
  h.relaunch_elevated = console_helpers::_relaunch_elevated;
  h.report = [](const std::string& msg, bool gui, const std::string& kind) { _report(msg, gui, kind); };
  h.route_logs_to_stderr = _route_logs_to_stderr;
  h.enable_utf8_stdout = console_helpers::_enable_utf8_stdout;
  h.open_store = [](const fs::path& dir) { return std::make_unique<cloud::KeyStore>(dir); };
  h.dashboard_base_url = [](const std::optional<std::string>& override) {
    return override ? _dashboard_base_url(std::string_view(*override)) : _dashboard_base_url();
  };
  h.renew = [](const cloud::KeyStore& ks, const View& view, const std::string& base, double wait) {
    return code_renewal::renew_code(ks, view, base, wait);
  };
  h.machine_name = machine_name;
  h.show_window = [](const cloud::KeyStore& ks, const View& view, const std::string& base) {
    return enrollment_window::_show_window(ks, view, base);
  };
  // A copy for the lambda to capture by value: the lambda outlives this function, so a reference
  // to a local would dangle.
  const fs::path key_dir = h.default_key_dir;
  h.check_qdm_address = [key_dir](const std::string& text) {
    // As the window warns: a PC enrolled with one QDM enrols again with another.
    bool enrolled = false;
    try {
      const cloud::KeyStore ks(key_dir);
      // Only the status is used, so the base URL can be left empty.
      enrolled = build_view(ks, ks.load_state(), "").status == "enrolled";
    } catch (const std::exception&) {  // no state to read: not enrolled anywhere yet
    }
    return validate_qdm_change(text, read_qdm_setting(), {.enrolled = enrolled});
  };
  h.save_qdm_address = [](const std::string& url) {
    SaveOptions o;
    // Each step is printed as it happens, between the result of the check and the outcome that
    // change_qdm_address writes.
    o.progress = [](const std::string& step) { write_out(step + "\n"); };
    return save_qdm_url(url, read_qdm_setting(), o);
  };
  return h;
}

namespace {

// The view in the form asked for. `ks`: none when there is no key folder.
int show(const cloud::KeyStore* ks, const View& view, const std::string& base, const Options& o, bool gui,
         const Hooks& hooks) {
  // JSON comes before all other forms, so every status, "enrolled" included, gives a document and
  // the matching exit code.
  if (o.json) {
    write_out(view_json_text(view_document(ks, view, base, hooks.machine_name())));
    return exit_code(view);
  }
  if (gui) {  // always with a store (see _run)
    if (hooks.show_window) return hooks.show_window(*ks, view, base);
    return window_unavailable(view, "the enrollment window is not part of this build", hooks);
  }
  // From here on the form is text. Unless the status is "ready" the words go through report and
  // nothing is written to standard output, so captured output is either a code or empty.
  if (view.status == "enrolled") {
    hooks.report(two_paragraphs(view.headline, view.detail), false, "info");
    return 1;
  }
  if (view.status != "ready") {
    hooks.report(two_paragraphs(view.headline, view.detail), false, "error");
    return 2;
  }
  const std::string machine = hooks.machine_name();
  // This form has no block characters, so the output encoding is left as it is.
  if (o.no_qr) {
    write_out(text_lines(view, machine, 0));
    return 0;
  }
  // Drawn before anything is written: if the link does not fit a symbol this throws while standard
  // output is still empty. UTF-8 is then enabled ahead of the write that needs it.
  const std::string block = qr_text_block(view.url);
  hooks.enable_utf8_stdout();
  write_out(block + "\n");
  write_out(text_lines(view, machine, 2));
  return 0;
}

}  // namespace

namespace {

// The window's "Change..." on a terminal: the same check and save, their words on standard
// output (a refusal on standard error). Saved only where the window saves without asking, or
// where it offers to save anyway (a QDM this PC cannot reach yet): typing the address is the ask.
int change_qdm_address(const std::string& text, const Hooks& hooks) {
  // Comes first, because the progress of the save goes to standard output and log lines would mix
  // with it.
  hooks.route_logs_to_stderr();
  const Validation checked = hooks.check_qdm_address(text);
  if (!checked.can_save && !checked.can_save_anyway) {
    write_err(checked.message + "\n");
    return 2;
  }
  write_out(checked.message + "\n");
  // Saves the address as the check returned it, not the text as typed.
  const ChangeOutcome saved = hooks.save_qdm_address(checked.url);
  if (saved.ok) {
    write_out(saved.message + "\n");
    return 0;
  }
  write_err(saved.message + "\n");
  // The help promises 1 when the address was saved but something after it failed, and 2 when
  // nothing was saved. can_undo is what tells the two apart.
  return saved.can_undo ? 1 : 2;
}

}  // namespace

// The order matters: parse, handle an address change, decide on window or text, look for the
// folder, open the store, renew if asked, show. Exceptions outside the store block are left to
// main.
int _run(const std::optional<std::vector<std::string>>& argv, const Hooks& hooks) {
  const std::vector<std::string> raw = raw_args(argv, hooks);
  const Parsed parsed = parse_options(raw, hooks.default_key_dir, hooks.program);
  if (!parsed.options) {
    // At most one of the two texts is filled: out for help, err for a usage error.
    write_out(parsed.out);
    write_err(parsed.err);
    // Scripts get their one object whatever went wrong.
    if (parsed.status != 0 && asks_for_json(raw))
      write_out(view_json_text(failure_json("Invalid arguments.", usage_error_text(parsed.err), hooks.machine_name())));
    return parsed.status;
  }
  const Options& o = *parsed.options;
  // An address change takes over the run; the other options are not looked at.
  if (o.qdm_address) return change_qdm_address(*o.qdm_address, hooks);
  // --qdm-address is missing here because it has returned already. main makes the same decision
  // from _TEXT_FLAGS, so a new option that rules out the window belongs in both places.
  const bool gui = !(o.terminal_only || o.no_qr || o.json || o.new_code) && !hooks.is_inherited_console();
  if (!gui) hooks.route_logs_to_stderr();
  // For failures the run can explain: reports them in the box or on standard error, adds the JSON
  // object if asked for, and gives status 2 for the caller to return.
  const auto fail = [&](const std::string& headline, const std::string& detail) {
    hooks.report(two_paragraphs(headline, detail), gui, "error");
    if (o.json) write_out(view_json_text(failure_json(headline, detail, hooks.machine_name())));
    return 2;
  };

  // A look at a folder that does not exist creates nothing: nothing has been
  // asked there yet. A renewal, which writes, and the window, whose buttons
  // do, open it.
  std::error_code missing;
  // Only a definite "not found" takes this branch. A folder that cannot be examined, for lack of
  // rights say, has another type and goes on to open_store, where the failure is sorted out. The
  // error_code overload keeps status from throwing.
  if (!gui && !o.new_code && fs::status(o.key_dir, missing).type() == fs::file_type::not_found) {
    const std::string base = hooks.dashboard_base_url(o.base_url);
    // The null store is allowed because gui is false here; show dereferences it only for the
    // window.
    return show(nullptr, never_ran_view(base), base, o, gui, hooks);
  }

  std::unique_ptr<cloud::KeyStore> ks;
  std::optional<cloud::EnrollmentState> state;
  try {
    // Opening and loading share one try block, since either can be refused for lack of rights.
    ks = hooks.open_store(o.key_dir);
    state = ks->load_state();
  } catch (const std::exception& e) {
    if (!is_rights_refusal(e)) return fail("Talvenor could not read this machine's enrollment state.", failure_text());
    // Built from the arguments as typed, so the elevated run parses the same request again.
    std::vector<std::string> forward;
    for (const auto& a : raw)
      if (a != _ELEVATED_FLAG) forward.push_back(a);
    // Stops a loop: a run that has its rights and is still refused would gain nothing from another
    // elevation.
    if (o.already_elevated || hooks.is_elevated())
      return fail("Talvenor could not read this machine's enrollment state even with administrator rights.",
                  "Check the permissions on " + (o.key_dir / "enrollment.json").string() + ".");
    // Text and JSON: the elevated run writes to our streams and ends with its own status.
    if (const auto status = hooks.relaunch_elevated(forward, !gui)) return *status;
    // Reached when the relaunch gave no status, which means it did not succeed.
    return fail("Talvenor needs administrator rights to read this machine's enrollment state.",
                "Re-run and approve the Windows elevation prompt, or right-click \"Talvenor - Show Enrollment Code\" "
                "and choose \"Run as administrator\".");
  }

  const std::string base = hooks.dashboard_base_url(o.base_url);
  View view = build_view(*ks, state, base);
  if (o.new_code) {
    // The renewal returns a fresh view that replaces the first one. If there is still no code,
    // show reports that view's status like any other. The note goes to standard error to keep the
    // JSON on standard output whole.
    auto [renewed, note] = hooks.renew(*ks, view, base, o.wait);
    view = std::move(renewed);
    if (!note.empty()) write_err(note + "\n");
  }
  return show(ks.get(), view, base, o, gui, hooks);
}

int _run(const std::optional<std::vector<std::string>>& argv) { return _run(argv, default_hooks()); }

int main(const std::optional<std::vector<std::string>>& argv, const Hooks& hooks) {
  // Declared outside the try block for the handler's use. If reading the arguments itself throws,
  // both stay false and the failure is reported as text.
  bool gui = false;
  bool json = false;
  try {
    const std::vector<std::string> raw = raw_args(argv, hooks);
    json = asks_for_json(raw);
    gui = !has_text_flag(raw) && !hooks.is_inherited_console();
    return _run(argv, hooks);
  } catch (const std::exception&) {
    lg::Record r;
    lg::describe_current_exception(r);
    // The trace goes out before the report, because the report or the JSON write can throw as
    // well, for instance when standard output was the cause.
    platform::print_stderr(r.exc_text);
    const std::string headline = "Talvenor could not show the enrollment code.";
    const std::string detail = r.exc_type + ": " + r.exc_message;
    try {
      hooks.report(two_paragraphs(headline, detail), gui, "error");
      if (json) write_out(view_json_text(failure_json(headline, detail, hooks.machine_name())));
    } catch (const std::exception&) {  // the trace is out already
    }
    // Kept apart from 0, 1 and 2, so a script can tell an unexpected failure from an enrollment
    // status.
    return 3;
  }
}

int main(const std::optional<std::vector<std::string>>& argv) {
  // Before the window's first certificate, locale or display: OpenSSL reads its
  // configuration, and loads what it names, at its first use.
  drop_callers_environment();
  return main(argv, default_hooks());
}

}  // namespace talvenor::ui::enrollment_cli
