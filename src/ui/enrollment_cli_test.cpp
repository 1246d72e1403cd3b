/*
 * Checks the command that shows a machine's enrollment code, from argument parsing to exit status.
 * The parser and the QR drawing are called directly; the other tests go through a fixture that
 * saves a state into a real key store in a scratch folder, sets a few switches and calls `_run` or
 * `main` with hooks that record what they are asked to do. Assertions then compare the status, the
 * captured standard streams and the recorded calls, often against a view built from the same
 * store. Streams and records pile up within one test, so tests with several runs clear a record or
 * note the stream's length beforehand.
 */
#include "ui/enrollment_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <system_error>
#include <tuple>

#include "core/atomic_file.h"
#include "core/pytext.h"
#include "platform/dpapi_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "tests/fixtures/std_capture.h"
#include "ui/console_helpers.h"

namespace talvenor::ui::enrollment_cli {
namespace {

namespace fs = std::filesystem;
using cloud::EnrollmentState;
using J = nlohmann::ordered_json;

// The hooks fall back to this base when no --base-url is given, and stored_view() builds its links
// from it, so both sides of a comparison agree.
const std::string BASE = "https://qdm.corp";
constexpr std::int64_t FAR = 4102444800;  // 2100-01-01, always ahead

// Parsing has two outcomes: options are present, or they are absent and status and err say why.
// The table covers the defaults and the refusals; the code after it covers accepted spellings.
TEST(EnrollmentCliParse, OptionsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: options come back
    std::string err_part;
  } cases[] = {
      {{}, -1, ""},
      {{"--bogus"}, 2, "--bogus"},
      {{"stray"}, 2, "stray"},
      {{"--wait", "soon"}, 2, "argument --wait: invalid float value: 'soon'"},
      {{"--wait"}, 2, "--wait"},
      {{"--json=yes"}, 2, "--json"},
      {{"--no"}, 2, "--no"},  // whole names only
  };
  for (const auto& c : cases) {
    const Parsed p = parse_options(c.args, "/def");
    // The row without arguments must leave the loop body here, because the failure message below
    // calls c.args.front(), which is undefined on an empty vector.
    if (c.status < 0) {
      ASSERT_TRUE(p.options);
      EXPECT_EQ(p.options->key_dir, "/def");
      EXPECT_EQ(p.options->wait, 30.0);
      EXPECT_FALSE(p.options->base_url);
      continue;
    }
    EXPECT_FALSE(p.options) << c.args.front();
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.out, "");
    // rfind with position 0 can match only at the very start, so this reads as "begins with". The
    // same idiom is used throughout for prefixes.
    EXPECT_EQ(p.err.rfind("usage: TalvenorDurerService --show-enrollment", 0), 0u) << p.err;
    EXPECT_NE(p.err.find(c.err_part), std::string::npos) << p.err;
  }

  // A repeated option is no error and the last value wins: /a is replaced by /b. The -5 after
  // --wait is taken as its value although it starts with a dash, and both the "--name value" and
  // "--name=value" forms are mixed here.
  const Parsed p = parse_options({"--key-dir=/a", "--key-dir", "/b", "--wait", "-5", "--base-url", "https://b/",
                                  "--already-elevated", "--already-elevated", "--json", "--no-qr", "--new-code",
                                  "--terminal-only"},
                                 "/def");
  ASSERT_TRUE(p.options) << p.err;
  EXPECT_EQ(p.options->key_dir, "/b");
  EXPECT_EQ(p.options->wait, -5.0);
  EXPECT_EQ(p.options->base_url, "https://b/");
  EXPECT_TRUE(p.options->already_elevated && p.options->json && p.options->no_qr && p.options->new_code &&
              p.options->terminal_only);
  // The number syntax is wider than plain decimals: surrounding blanks and an underscore between
  // digits are accepted, so " 1_0 " gives 10. Negative infinity also passes, and -1.0 / 0.0 is the
  // same value in IEEE arithmetic.
  for (const auto& [text, value] : std::vector<std::pair<std::string, double>>{
           {"--wait=2.5", 2.5}, {"--wait= 1_0 ", 10.0}, {"--wait=1e1", 10.0}, {"--wait=-inf", -1.0 / 0.0}}) {
    const Parsed w = parse_options({text}, "/def");
    ASSERT_TRUE(w.options) << text << w.err;
    EXPECT_EQ(w.options->wait, value) << text;
  }
}

TEST(EnrollmentCliParse, HelpListsEveryOptionButTheElevationMarker) {
  const Parsed p = parse_options({"-h"}, "/def");
  // Help has status 0 but still no options, so a caller has to test the options and not the status
  // before going on.
  EXPECT_FALSE(p.options);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
  EXPECT_NE(p.out.find(DESCRIPTION), std::string::npos);
  for (const char* word : {"--key-dir", "--base-url", "--terminal-only", "--no-qr", "--json", "--new-code", "--wait",
                           "--qdm-address",
                           "Directory containing enrollment state.", "Text only; no QR (accessibility).",
                           "Seconds --new-code waits for the code (default 30)."})
    EXPECT_NE(p.out.find(word), std::string::npos) << word;
  // The marker is accepted by the parser, as the test above shows, but it is passed between copies
  // of the program and so stays out of the help.
  EXPECT_EQ(p.out.find("--already-elevated"), std::string::npos);
  EXPECT_EQ(parse_options({"--help"}, "/def").out, p.out);
}

// Reads single cells of a drawing whose size is known in advance, so a shift by one row or column,
// or swapped light and dark, shows up at the finder pattern.
TEST(EnrollmentCliQr, DrawsHalfBlocksWithTheQuietZone) {
  const std::string block = qr_text_block("https://qdm.corp/enroll?code=ABCD");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Cuts the block at its newlines. After the loop, start stands just behind the last newline, so
  // its equality with the block's size proves that the drawing ends with one.
  for (std::size_t i; (i = block.find('\n', start)) != std::string::npos; start = i + 1)
    lines.push_back(block.substr(start, i - start));
  ASSERT_EQ(start, block.size());
  // Version 3 at level M for 33 bytes: 29 modules, 31 with the quiet zone.
  ASSERT_EQ(lines.size(), 16u);
  // One character paints two modules, one above the other, and ink stands for light: the full
  // block is light over light, the upper half is light over dark, the lower half dark over light,
  // and the no-break space dark over dark. That is how 31 rows fit into 16 lines.
  const std::string full = "\u2588", upper = "\u2580", lower = "\u2584", none = "\u00a0";
  // Columns are not byte offsets, since the blocks take three bytes in UTF-8 and the no-break
  // space takes two. The lambda therefore walks from the line's start, adding each cell's width,
  // and returns the bytes of one whole character.
  const auto cell = [&](std::size_t line, std::size_t col) {
    std::size_t pos = 0;
    for (std::size_t c = 0; c < col; ++c) pos += lines[line].compare(pos, 2, none) == 0 ? 2 : 3;
    return lines[line].substr(pos, lines[line].compare(pos, 2, none) == 0 ? 2 : 3);
  };
  // Top line: quiet zone over the finder's dark top edge.
  EXPECT_EQ(cell(0, 0), full);
  // Column 0 is the quiet zone, so the finder's seven dark modules fill columns 1 to 7. Each has
  // the light quiet row above it, which makes an upper half block.
  EXPECT_EQ(cell(0, 1), upper);
  EXPECT_EQ(cell(0, 30), full);
  EXPECT_EQ(cell(0, 7), upper);
  EXPECT_EQ(cell(0, 8), full);  // separator column
  // Last line: the quiet zone's bottom row over the outside, counted dark.
  for (std::size_t col : {0u, 13u, 30u}) EXPECT_EQ(cell(15, col), upper);
  EXPECT_EQ(cell(1, 0), full);

  // A QR code holds at most 2953 bytes in byte mode, so 3000 cannot fit at any version.
  EXPECT_THROW(qr_text_block(std::string(3000, 'x')), std::runtime_error);
  // The explicit length 3 keeps the zero byte inside the string; without it the constructor would
  // stop after "a" and the input would be valid.
  EXPECT_THROW(qr_text_block(std::string("a\0b", 3)), std::invalid_argument);
}

// zbar reads the link back from the drawing turned into an image.
TEST(EnrollmentCliQr, ZbarDecodesTheDrawing) {
  // Needs two outside programs, so a machine without them skips the test instead of failing it.
  if (!fs::exists("/usr/bin/zbarimg") || !testing::python3_available()) GTEST_SKIP() << "zbarimg or python3 missing";
  testing::TempDir dir("enrollment-qr");
  const std::string link = "https://qdm.corp/enroll?code=K7QF-2MZX&machine=m-1";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it. A named stream could still hold unwritten bytes.
  std::ofstream(dir.path() / "qr.txt", std::ios::binary) << qr_text_block(link);
  // Turns each character back into two pixel rows. An odd size leaves one row too many: a drawing
  // 31 wide has 16 lines and so 32 rows, and the slice to size drops the last. The image gets a
  // light margin of 4 modules and 4 pixels per module; in plain PBM a 1 is black, so light cells
  // are written as 0.
  const std::string script = R"(
import sys
light = {'\u2588': (1, 1), '\u2580': (1, 0), '\u2584': (0, 1), '\u00a0': (0, 0)}
lines = open(sys.argv[1], encoding='utf-8').read().split('\n')[:-1]
rows = []
for line in lines:
    pairs = [light[c] for c in line]
    rows.append([p[0] for p in pairs]); rows.append([p[1] for p in pairs])
size = len(lines[0]); rows = rows[:size]
m, s = 4, 4
n = (size + 2 * m) * s
out = open(sys.argv[2], 'w')
out.write('P1\n%d %d\n' % (n, n))
for y in range(n):
    my = y // s - m
    bits = []
    for x in range(n):
        mx = x // s - m
        lit = not (0 <= my < size and 0 <= mx < size) or rows[my][mx]
        bits.append('0' if lit else '1')
    out.write(' '.join(bits) + '\n')
)";
  std::ofstream(dir.path() / "to_pbm.py") << script;
  testing::shell_output("python3 " + testing::shell_quote((dir.path() / "to_pbm.py").string()) + " " +
                        testing::shell_quote((dir.path() / "qr.txt").string()) + " " +
                        testing::shell_quote((dir.path() / "qr.pbm").string()));
  const std::string decoded =
      testing::shell_output("zbarimg --quiet --raw " + testing::shell_quote((dir.path() / "qr.pbm").string()));
  // With --raw, zbarimg prints the decoded data and a line end, hence the added newline.
  EXPECT_EQ(decoded, link + "\n");
}

// `_run` over a real key store and recording collaborators.
class EnrollmentCliRun : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp runs, so TZ already says UTC when the C library
  // rereads it here. Without the call, a zone cached earlier in the process could still be in
  // force for local times.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }

  // Makes an unsaved state. The expiry is filled in only along with a code; the default lies far
  // ahead, while the tests pass 1000, a moment in 1970, to get an expired one.
  EnrollmentState state(bool enrolled, std::optional<std::string> code, std::int64_t expires_at = FAR) {
    EnrollmentState s;
    s.machine_id = "m-1";
    s.org_id = "acme";
    s.enrolled = enrolled;
    s.approval_code = std::move(code);
    if (s.approval_code) s.approval_code_expires_at = expires_at;
    return s;
  }
  // The expected view is read back from the store through the same builder, so texts and links
  // need not be repeated as literals. Call it after save_state(), since it reads what is on disk
  // at that moment.
  View stored_view() { return build_view(ks_, ks_.load_state(), BASE); }

  // Each call returns a fresh set, so a test may replace single members. Most lambdas capture the
  // fixture and read its fields when they run: a switch changed after hooks() still takes effect,
  // and a Hooks object must not outlive the fixture.
  Hooks hooks() {
    Hooks h;
    h.default_key_dir = dir_.path() / "store";
    h.process_args = [this] { return process_args; };
    h.is_inherited_console = [this] { return inherited; };
    h.is_elevated = [this] { return elevated; };
    // The attempt is recorded before relaunch_ok is looked at, so a failed relaunch is counted
    // too. No value means that no elevated copy ran; otherwise the value is that copy's status.
    h.relaunch_elevated = [this](const std::vector<std::string>& raw, bool foreground) -> std::optional<int> {
      relaunches.push_back(raw);
      relaunched_in_foreground.push_back(foreground);
      if (!relaunch_ok) return std::nullopt;
      return relaunch_status;
    };
    // Flattens a report into one string such as "error text: ..." or "error gui: ...". Text
    // reports also go to standard error, while GUI ones are only recorded, which lets tests expect
    // exact standard error contents.
    h.report = [this](const std::string& msg, bool gui, const std::string& kind) {
      reports.push_back(kind + (gui ? " gui: " : " text: ") + msg);
      if (!gui) platform::print_stderr(msg);
    };
    h.route_logs_to_stderr = [this] { calls.push_back("logs"); };
    h.enable_utf8_stdout = [this] { calls.push_back("utf8"); };
    // The call is noted before the injected error is thrown, so an "open" entry means tried, not
    // succeeded. A null store_error gives a real KeyStore.
    h.open_store = [this](const fs::path& d) {
      calls.push_back("open " + d.string());
      if (store_error) std::rethrow_exception(store_error);
      return std::make_unique<cloud::KeyStore>(d);
    };
    h.dashboard_base_url = [](const std::optional<std::string>& o) { return o.value_or(BASE); };
    // Unless a test sets renewed, the view comes back unchanged with no note, as if the wait had
    // brought nothing new. The %g format writes 2.5 as "2.5" and drops trailing zeros.
    h.renew = [this](const cloud::KeyStore&, const View& v, const std::string& base, double wait) {
      calls.push_back(core::pytext::format("renew %s %s %g", v.status, base, wait));
      return renewed ? *renewed : std::make_pair(v, std::string());
    };
    h.show_window = [this](const cloud::KeyStore&, const View& v, const std::string& base) {
      calls.push_back("window " + v.status + " " + base);
      return 0;
    };
    // The name holds a two-byte UTF-8 letter on purpose: JSON must escape it, text must pass it
    // through, and an ASCII locale must replace it.
    h.machine_name = [] { return std::string("pc-\xc3\xbc"); };
    return h;
  }

  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // pipe path and the key store are made from it, and it is removed after they are gone.
  testing::TempDir dir_{"enrollment-cli"};
  testing::ScopedEnv tz_{"TZ", std::string("UTC")};
  testing::ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (dir_.path() / "run").string()};
  platform::dpapi::TempMachineProtection dpapi_;
  // Opens the same folder that hooks() gives as the default, so what a test saves here is what a
  // run without --key-dir finds.
  cloud::KeyStore ks_{dir_.path() / "store"};
  testing::StdCapture streams_;
  std::vector<std::string> process_args;
  // The starting point is a plain user in a shell's console whose relaunch would succeed. Setting
  // inherited to false stands for a start from the desktop.
  bool inherited = true, elevated = false, relaunch_ok = true;
  int relaunch_status = 0;
  std::vector<std::vector<std::string>> relaunches;
  std::vector<bool> relaunched_in_foreground;
  std::vector<std::string> reports, calls;
  std::exception_ptr store_error;
  std::optional<std::pair<View, std::string>> renewed;
};

// Ties the exit status to the state: 0 with a usable code, 1 when already enrolled, 2 when there
// is no state or the code has expired.
TEST_F(EnrollmentCliRun, JsonStatusesAndDocument) {
  struct Case {
    std::optional<EnrollmentState> state;
    int status;
    bool code;
  } cases[] = {
      {state(false, "abcdefgh"), 0, true},
      {state(true, "abcdefgh"), 1, false},
      {std::nullopt, 2, false},
      {state(false, "abcdefgh", 1000), 2, false},
  };
  for (const auto& c : cases) {
    // Clears the file left by the previous row, so the row without a state really runs against a
    // missing file. Removing a file that is not there is no error.
    fs::remove(ks_.state_path);
    if (c.state) ks_.save_state(*c.state);
    const View v = stored_view();
    // The capture keeps growing over the four runs, so only the part behind this offset belongs to
    // the current one; parsing the whole text would fail from the second row on.
    const std::size_t before = streams_.out().size();
    EXPECT_EQ(_run(std::vector<std::string>{"--json"}, hooks()), c.status) << v.status;
    const std::string text = streams_.out().substr(before);
    const J doc = J::parse(text);
    EXPECT_EQ(text, view_json_text(view_json(ks_, v, BASE, "pc-\xc3\xbc")));
    EXPECT_EQ(doc["status"], v.status);
    // The enrolled and the expired row both have a code in the stored state, yet the document must
    // give null for code and url alike.
    EXPECT_EQ(doc["code"].is_null(), !c.code);
    EXPECT_EQ(doc["url"].is_null(), !c.code);
    if (c.code) {
      EXPECT_EQ(doc["url"], v.url);
    }
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(streams_.err(), "");
}

// Uses hand-made views, so each member's rule can be checked without a stored state.
TEST_F(EnrollmentCliRun, DocumentMembersNullsAndFingerprintFallback) {
  View v;
  v.status = "ready";
  v.headline = "Enroll \xe2\x80\x94 now";
  v.detail = "d";
  v.pretty = "ABCD-EFGH";
  v.url = "https://x/enroll";
  v.fingerprint = "ab:cd";
  v.expires_at = 1800000000;
  const std::string want_ready = R"({
  "status": "ready",
  "message": "Enroll \u2014 now",
  "detail": "d",
  "code": "ABCD-EFGH",
  "url": "https://x/enroll",
  "machine": "pc-\u00fc",
  "machine_id": null,
  "fingerprint": "ab:cd",
  "expires_at": 1800000000,
  "org_id": null,
  "device_manager": "https://b"
}
)";
  EXPECT_EQ(view_json_text(view_json(ks_, v, "https://b", "pc-\xc3\xbc")), want_ready);

  // The status decides what is shown, not the fields: pretty is still set, but an expired view
  // gives a null code. Its missing fingerprint is filled in from the key store, whereas the
  // rotation_pending view below gets null.
  v.status = "expired";
  v.fingerprint.clear();
  v.machine_id = "m-\xc3\xa9";
  v.org_id = "acme";
  const J expired = view_json(ks_, v, "https://b", "pc");
  EXPECT_EQ(expired["fingerprint"], _safe_fingerprint(ks_));
  EXPECT_EQ(expired["code"], nullptr);
  EXPECT_EQ(expired["machine_id"], "m-\xc3\xa9");
  v.status = "rotation_pending";
  EXPECT_EQ(view_json(ks_, v, "https://b", "pc")["fingerprint"], nullptr);

  // Where Python is present, its own json.dumps with an indent of 2 serves as a second opinion on
  // layout and escaping. It adds no line end, hence the extra newline.
  if (testing::python3_available()) {
    const fs::path file = dir_.path() / "doc.json";
    const std::string mine = view_json_text(expired);
    std::ofstream(file, std::ios::binary) << mine;
    EXPECT_EQ(testing::python_json_dumps_indent2(file) + "\n", mine);
  }
}

// Compares the two text forms: bare lines with --no-qr, and the drawing followed by indented lines
// without it.
TEST_F(EnrollmentCliRun, TerminalOutputs) {
  ks_.save_state(state(false, "abcdefgh"));
  const View v = stored_view();
  ASSERT_EQ(v.status, "ready");
  EXPECT_EQ(_run(std::vector<std::string>{"--no-qr"}, hooks()), 0);
  const std::string lines = "Code:         " + v.pretty + "\nURL:          " + v.url +
                            "\nMachine:      pc-\xc3\xbc\nMachine ID:   m-1\nFingerprint:  " + v.fingerprint +
                            "\nExpires at:   " + v.expires_str + "\n";
  EXPECT_EQ(streams_.out(), lines);
  // The full list matters here: no "utf8" entry, because that mode is not asked for without a
  // drawing, and no "window" entry.
  EXPECT_EQ(calls, (std::vector<std::string>{"logs", "open " + (dir_.path() / "store").string()}));

  calls.clear();
  EXPECT_EQ(_run(std::vector<std::string>{}, hooks()), 0);  // a shell's console: text, no window
  // The drawing already ends with a newline, so the added one makes a blank line between it and
  // the text, which is indented by two.
  const std::string qr_form = qr_text_block(v.url) + "\n" + text_lines(v, "pc-\xc3\xbc", 2);
  EXPECT_EQ(streams_.out(), lines + qr_form);
  // Sixteen characters are the two spaces of indent plus the 14-wide label column, which shows
  // that the indent comes before the label and does not eat into its padding.
  EXPECT_EQ(text_lines(v, "pc", 2).substr(0, 16), "  Code:         ");
  EXPECT_EQ(calls.back(), "utf8");

  View empty;
  // A view without values keeps all six labels, so the line count does not depend on the state.
  EXPECT_EQ(text_lines(empty, "", 0),
            "Code:         \nURL:          \nMachine:      \nMachine ID:   \nFingerprint:  \nExpires at:   \n");
  EXPECT_TRUE(reports.empty());
}

// When there is no code to show, the message travels through the report hook, as info for an
// enrolled machine and as an error for the other two, and standard output stays empty for scripts
// that read it.
TEST_F(EnrollmentCliRun, StatusesWithoutACodeGoToStandardError) {
  struct Case {
    std::optional<EnrollmentState> state;
    int status;
    const char* kind;
  } cases[] = {{state(true, std::nullopt), 1, "info"}, {std::nullopt, 2, "error"}, {state(false, "x", 1000), 2, "error"}};
  for (const auto& c : cases) {
    fs::remove(ks_.state_path);
    if (c.state) ks_.save_state(*c.state);
    const View v = stored_view();
    reports.clear();
    EXPECT_EQ(_run(std::vector<std::string>{"--terminal-only"}, hooks()), c.status);
    EXPECT_EQ(reports, std::vector<std::string>{std::string(c.kind) + " text: " + v.headline + "\n\n" + v.detail});
  }
  EXPECT_EQ(streams_.out(), "");
}

// Opening the window takes two conditions: the console was not inherited from a shell, and no text
// flag was given.
TEST_F(EnrollmentCliRun, WindowOnlyWithoutTextFlagsFromTheDesktop) {
  ks_.save_state(state(false, "abcdefgh"));
  inherited = false;
  EXPECT_EQ(_run(std::vector<std::string>{"--base-url", "https://b"}, hooks()), 0);
  EXPECT_EQ(calls.back(), "window ready https://b");
  // Routing logs to standard error belongs to the text path, so its absence confirms that the
  // window path was taken.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "logs"), 0);
  // Each flag is tried alone, so a flag added to _TEXT_FLAGS is covered here without further work.
  // Logs must be routed first, before anything else can write.
  for (const auto flag : _TEXT_FLAGS) {
    calls.clear();
    (void)_run(std::vector<std::string>{std::string(flag)}, hooks());
    EXPECT_EQ(calls.front(), "logs") << flag;
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("window", 0) == 0; }),
              0)
        << flag;
  }

  // Without the window in the build: the view reported in a box, a notice, 0.
  Hooks h = hooks();
  // An empty hook is how a build says it has no window.
  h.show_window = nullptr;
  reports.clear();
  const std::size_t err_before = streams_.err().size();
  EXPECT_EQ(_run(std::vector<std::string>{}, h), 0);
  const View v = stored_view();
  // The box is of kind "error" even though a code exists and the status is 0. The recorder does
  // not echo GUI reports, so the notice checked below is all that reached standard error.
  EXPECT_EQ(reports, std::vector<std::string>{"error gui: " + v.headline + "\n\n" + v.detail});
  EXPECT_EQ(streams_.err().substr(err_before), "GUI unavailable (the enrollment window is not part of this build)\n");
}

// The stored code is expired and the renewed view is ready, so status 0 and the new code prove
// that the output comes from the renewal's answer and not from the store.
TEST_F(EnrollmentCliRun, NewCodeNoteGoesToStandardError) {
  ks_.save_state(state(false, "abcdefgh", 1000));
  View ready = build_view(ks_, state(false, "zzzzzzzz"), BASE);
  renewed = std::make_pair(ready, std::string("a note"));
  EXPECT_EQ(_run(std::vector<std::string>{"--json", "--new-code", "--wait", "2.5"}, hooks()), 0);
  EXPECT_EQ(streams_.err(), "a note\n");
  EXPECT_EQ(J::parse(streams_.out())["code"], ready.pretty);
  // The recorded call names the view before renewal, "expired", and carries the parsed 2.5, so
  // --wait reaches the renewal as a number.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "renew expired https://qdm.corp 2.5"), calls.end());

  // A --wait without --new-code is accepted but starts no renewal.
  calls.clear();
  (void)_run(std::vector<std::string>{"--json", "--wait", "9"}, hooks());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("renew", 0) == 0; }),
            0);
}

// Covers failures to open the store. A permission error leads to one elevated relaunch, unless the
// process is elevated or carries the marker already; that stops an endless chain of relaunches.
// Other errors are reported at once.
TEST_F(EnrollmentCliRun, RefusalsAndTheElevatedRelaunch) {
  const std::string key_dir = (dir_.path() / "locked").string();
  fs::create_directories(key_dir);  // there, but the store refuses it
  const std::string needs = "Talvenor needs administrator rights to read this machine's enrollment state.\n\nRe-run and "
                            "approve the Windows elevation prompt, or right-click \"Talvenor - Show Enrollment Code\" "
                            "and choose \"Run as administrator\".";
  const std::string even = "Talvenor could not read this machine's enrollment state even with administrator "
                           "rights.\n\nCheck the permissions on " +
                           key_dir + "/enrollment.json.";
  // The rows in order: refused and relaunched, with the copy's status 0; refused and the relaunch
  // failed; refused with the marker given; refused while elevated; and an input/output error,
  // which more rights would not cure. The first three kinds of refusal arrive as a
  // filesystem_error, EPERM and EACCES, which must be treated alike.
  struct Case {
    std::exception_ptr error;
    std::vector<std::string> args;
    bool elevated, relaunch_ok;
    int status;
    std::string report;  // empty: none
    bool relaunched;
  } cases[] = {
      {std::make_exception_ptr(fs::filesystem_error("mkdir", std::error_code(EACCES, std::generic_category()))),
       {"--json", "--key-dir", key_dir}, false, true, 0, "", true},
      {std::make_exception_ptr(core::FileError("cannot open", key_dir, EPERM)),
       {"--json", "--key-dir", key_dir}, false, false, 2, needs, true},
      {std::make_exception_ptr(core::FileError("cannot open", key_dir, EACCES)),
       {"--already-elevated", "--json", "--key-dir", key_dir, "--already-elevated"}, false, true, 2, even, false},
      {std::make_exception_ptr(core::FileError("cannot open", key_dir, EACCES)),
       {"--json", "--key-dir", key_dir}, true, true, 2, even, false},
      {std::make_exception_ptr(core::FileError("cannot open", key_dir, EIO)),
       {"--json", "--key-dir", key_dir}, false, true, 2,
       "Talvenor could not read this machine's enrollment state.\n\ntalvenor::core::FileError: cannot open",
       false},
  };
  for (const auto& c : cases) {
    store_error = c.error;
    elevated = c.elevated;
    relaunch_ok = c.relaunch_ok;
    reports.clear();
    relaunches.clear();
    EXPECT_EQ(_run(c.args, hooks()), c.status) << c.report;
    if (c.report.empty()) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      // Compares the beginning only, since the report may go on with more detail about the error.
      EXPECT_EQ(reports[0].rfind("error text: " + c.report, 0), 0u) << reports[0];
    }
    // The hook is handed the user's own arguments in their order. A failed relaunch leaves the
    // same record as a successful one.
    const std::vector<std::vector<std::string>> forwarded{{"--json", "--key-dir", key_dir}};
    EXPECT_EQ(relaunches, c.relaunched ? forwarded : std::vector<std::vector<std::string>>{});
  }

  // The process's own arguments stand in for an absent list.
  store_error = std::make_exception_ptr(core::FileError("cannot open", key_dir, EACCES));
  elevated = false;
  relaunch_ok = true;
  relaunches.clear();
  // An absent list differs from an empty one: it makes the command read the process's arguments,
  // and the marker found among those must block the relaunch just as a passed one does.
  process_args = {"--no-qr", "--already-elevated", "--wait=3"};
  EXPECT_EQ(_run(std::nullopt, hooks()), 2);  // the marker stood among them
  EXPECT_TRUE(relaunches.empty());
  process_args = {"--no-qr", "--wait=3"};
  EXPECT_EQ(_run(std::nullopt, hooks()), 0);
  EXPECT_EQ(relaunches, std::vector<std::vector<std::string>>{process_args});

  // Text and JSON run the elevated copy in the foreground and end with its
  // status; the window's relaunch is detached.
  relaunch_status = 4;
  inherited = false;
  // With inherited off, the last row would open the window and is therefore the one that expects
  // false for foreground. All four end with 4 because the hook returns relaunch_status in both
  // modes.
  for (const auto& [args, foreground, status] : std::vector<std::tuple<std::vector<std::string>, bool, int>>{
           {{"--json"}, true, 4}, {{"--no-qr"}, true, 4}, {{"--terminal-only"}, true, 4}, {{}, false, 4}}) {
    relaunched_in_foreground.clear();
    EXPECT_EQ(_run(args, hooks()), status);
    EXPECT_EQ(relaunched_in_foreground, std::vector<bool>{foreground}) << ::testing::PrintToString(args);
  }
}

// The store opens but its file does not parse, so the error arises on loading the state. It must
// be reported in the same way, with the C++ type of the exception in front of its text.
TEST_F(EnrollmentCliRun, UnreadableStateIsReportedWithItsKind) {
  fs::create_directories(ks_.root);
  std::ofstream(ks_.state_path) << "{ not json";
  EXPECT_EQ(_run(std::vector<std::string>{"--json"}, hooks()), 2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("error text: Talvenor could not read this machine's enrollment state.\n\n"
                             "std::invalid_argument: ",
                             0),
            0u)
      << reports[0];
  // The whole captured output is parsed, so the JSON object has to stand alone there while the
  // readable report goes to standard error.
  const J doc = J::parse(streams_.out());
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["message"], "Talvenor could not read this machine's enrollment state.");
}

// With --json a failure still writes one object, and its status: a cut
// state file, a key folder that is a file, an unknown option, a bad --wait.
TEST_F(EnrollmentCliRun, JsonFailuresWriteOneObject) {
  fs::create_directories(ks_.root);
  // A second folder holds the cut file, which ends in the middle of a member name, so the default
  // store stays usable for the rows about bad arguments.
  const fs::path cut = dir_.path() / "cut";
  fs::create_directories(cut);
  std::ofstream(cut / "enrollment.json") << R"({"machine_id": "m-1", "enro)";
  const fs::path file = dir_.path() / "plain-file";
  std::ofstream(file) << "x";
  const struct {
    std::vector<std::string> args;
    std::string message;
    std::string detail_part;
  } cases[] = {
      {{"--json", "--key-dir", cut.string()}, "Talvenor could not read this machine's enrollment state.", ""},
      {{"--json", "--key-dir", file.string()}, "Talvenor could not read this machine's enrollment state.", ""},
      {{"--json", "--bogus"}, "Invalid arguments.", "--bogus"},
      {{"--json", "--wait", "soon"}, "Invalid arguments.", "argument --wait: invalid float value: 'soon'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::size_t before = streams_.out().size();
    // With no injected error, the first two rows fail inside the real store and loader.
    store_error = nullptr;
    EXPECT_EQ(_run(c.args, hooks()), 2);
    const std::string text = streams_.out().substr(before);
    const J doc = J::parse(text);  // one object and nothing else
    // Parsing keeps the member order, so writing the object again must give the same bytes. That
    // ties failure documents to the same serializer as normal ones.
    EXPECT_EQ(text, view_json_text(doc));
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(doc["message"], c.message);
    EXPECT_NE(doc["detail"].get<std::string>().find(c.detail_part), std::string::npos) << doc["detail"];
    EXPECT_EQ(doc["machine"], "pc-\xc3\xbc");
    EXPECT_EQ(doc["code"], nullptr);
  }
  // Without --json standard output stays empty.
  const std::size_t before = streams_.out().size();
  EXPECT_EQ(_run(std::vector<std::string>{"--no-qr", "--bogus"}, hooks()), 2);
  EXPECT_EQ(streams_.out().size(), before);
}

// A look at a key folder that does not exist creates nothing and says no
// request was made; a renewal, which writes, opens it as before.
TEST_F(EnrollmentCliRun, AMissingKeyFolderIsNotCreatedByALook) {
  // Two levels are missing, and the check below looks at the upper one, so creating even a parent
  // folder is noticed.
  const fs::path missing = dir_.path() / "nowhere" / "keys";
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json", "--key-dir", missing.string()},
                                                                {"--no-qr", "--key-dir", missing.string()}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const std::size_t before = streams_.out().size();
    EXPECT_EQ(_run(args, hooks()), 2);
    if (args[0] == "--json") {
      EXPECT_EQ(J::parse(streams_.out().substr(before))["status"], "never_ran");
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
  }
  // No run may have reached open_store at all; the missing folder has to be noticed before that,
  // because opening creates it.
  EXPECT_TRUE(calls.end() == std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
                return c.rfind("open ", 0) == 0;
              }));
  // The status is still 2 because the renewal hook hands back the view without a code; the point
  // is that both missing levels now exist.
  EXPECT_EQ(_run(std::vector<std::string>{"--new-code", "--key-dir", missing.string()}, hooks()), 2);
  EXPECT_TRUE(fs::is_directory(missing));
}

// The usage line names the executable that runs the command.
// A PC without a display sets its console as the window's "Change..." does: the same check,
// save and restart, nothing saved on a refusal, and a status that says which it was.
TEST_F(EnrollmentCliRun, TheQdmAddressIsChangedFromTheTerminalAsTheWindowDoes) {
  // Pairs an answer from the address check with an answer from the save, then states the exit
  // status, whether a save is made at all, and which stream gets which message.
  struct Case {
    Validation checked;
    ChangeOutcome saved;
    int status;
    bool saves;
    std::string out, err;
  };
  // The rows give the scale: 2 for a refused address, 0 for a working one, 1 for an address saved
  // though it does not answer, and 2 again when saving fails. The third row is saved although its
  // check allows only "anyway", so the terminal asks no further question.
  const Case cases[] = {
      {{"", "Type the address as https://host/api/."}, {}, 2, false, "", "Type the address as https://host/api/.\n"},
      {{"https://qdm.test/api/", "qdm.test: enrollment is open.", true}, {true, "This PC now uses qdm.test. Restarted."},
       0, true, "qdm.test: enrollment is open.\nThis PC now uses qdm.test. Restarted.\n", ""},
      {{"https://far.test/api/", "far.test is not answering as a QDM right now: timed out.", false, true},
       {false, "Saved, and the agent restarted, but far.test does not answer as a QDM.", true}, 1, true,
       "far.test is not answering as a QDM right now: timed out.\n",
       "Saved, and the agent restarted, but far.test does not answer as a QDM.\n"},
      {{"https://qdm.test/api/", "qdm.test: enrollment is open.", true},
       {false, "Could not save the address: the hive is read-only"}, 2, true, "qdm.test: enrollment is open.\n",
       "Could not save the address: the hive is read-only\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checked.message);
    Hooks h = hooks();
    // The hooks below hold these lists by reference, and both sides are made anew for each row, so
    // nothing carries over.
    std::vector<std::string> checked, saved;
    h.check_qdm_address = [&](const std::string& text) {
      checked.push_back(text);
      return c.checked;
    };
    h.save_qdm_address = [&](const std::string& url) {
      saved.push_back(url);
      return c.saved;
    };
    const std::size_t out_before = streams_.out().size(), err_before = streams_.err().size();
    EXPECT_EQ(_run(std::vector<std::string>{"--qdm-address", "typed"}, h), c.status);
    EXPECT_EQ(checked, std::vector<std::string>{"typed"});
    // The address that is saved is the one the check returned, not the word "typed" from the
    // command line.
    EXPECT_EQ(saved, c.saves ? std::vector<std::string>{c.checked.url} : std::vector<std::string>{});
    EXPECT_EQ(streams_.out().substr(out_before), c.out);
    EXPECT_EQ(streams_.err().substr(err_before), c.err);
  }
  // The real check refuses a malformed address before any request or write.
  Hooks h = hooks();
  // Takes the real check from the default hooks while the save stays a recorder, so a wrongly
  // accepted address would be seen here and not written to the machine.
  h.check_qdm_address = default_hooks().check_qdm_address;
  bool saved = false;
  h.save_qdm_address = [&](const std::string&) {
    saved = true;
    return ChangeOutcome{true};
  };
  EXPECT_EQ(_run(std::vector<std::string>{"--qdm-address", "not a host name"}, h), 2);
  EXPECT_FALSE(saved);
}

TEST_F(EnrollmentCliRun, TheUsageLineNamesTheRunningExecutable) {
  Hooks h = hooks();
  h.program = "TalvenorDurerServiceV2";
  EXPECT_EQ(_run(std::vector<std::string>{"--bogus"}, h), 2);
  EXPECT_EQ(streams_.err().rfind("usage: TalvenorDurerServiceV2 --show-enrollment [-h]", 0), 0u) << streams_.err();
  // Linux keeps a link to the running binary under /proc, so the default name can be compared with
  // the test program's own file name.
  EXPECT_EQ(default_hooks().program, fs::read_symlink("/proc/self/exe").filename().string());
}

// Goes through main, which wraps `_run` and turns an exception from a later step into a report and
// status 3. Failures to read the store were status 2.
TEST_F(EnrollmentCliRun, LaterFailureIsTracedReportedAndThree) {
  ks_.save_state(state(false, "abcdefgh"));
  // The long base makes a link that no QR code can hold, which forces the failure after the state
  // was read successfully.
  const std::vector<std::string> args{"--base-url", "https://q/" + std::string(3000, 'p')};
  EXPECT_EQ(main(args, hooks()), 3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("error text: Talvenor could not show the enrollment code.\n\nstd::runtime_error: the QR "
                             "code could not be made",
                             0),
            0u)
      << reports[0];
  EXPECT_NE(streams_.err().find("std::runtime_error: the QR code could not be made"), std::string::npos);
  // Nothing may be printed before the drawing succeeds, or a reader would be left with half an
  // answer.
  EXPECT_EQ(streams_.out(), "");

  // The parser's own exits pass through.
  EXPECT_EQ(main(std::vector<std::string>{"--wait", "x"}, hooks()), 2);
  EXPECT_EQ(main(std::vector<std::string>{"-h"}, hooks()), 0);
  // Still the one report from the failure above: a bad argument and a help request end with their
  // own status and are not reported as errors.
  EXPECT_EQ(reports.size(), 1u);
}

// Swaps the recording hook for the real stream setup under the C locale, where characters outside
// ASCII must become question marks instead of stopping the output.
TEST_F(EnrollmentCliRun, AsciiLocaleDrawsQuestionMarks) {
  ks_.save_state(state(false, "abcdefgh"));
  testing::ScopedEnv lc("LC_ALL", std::string("C"));
  Hooks h = hooks();
  h.enable_utf8_stdout = console_helpers::_enable_utf8_stdout;
  EXPECT_EQ(_run(std::vector<std::string>{"--terminal-only"}, h), 0);
  const std::string out = streams_.out();
  // The first empty line ends the drawing. Up to there only question marks and newlines are
  // allowed, so the first other character must be the indent two positions on.
  const std::size_t blank = out.find("\n\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(out.find_first_not_of("?\n"), blank + 2);
  // The letter takes two bytes but gives a single question mark, so replacement goes by character
  // and not by byte.
  EXPECT_NE(out.find("  Machine:      pc-?\n"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::ui::enrollment_cli
