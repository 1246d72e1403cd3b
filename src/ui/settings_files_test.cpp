/*
 * Runs the settings command line's export and import against a scratch folder and checks exit
 * status, printed text and the bytes left on disk. Each fixture test makes its scratch folder the
 * working directory, so relative paths given to the actions land there. The actions get their
 * layer, agent link, note and hive writer through dependency structs whose callbacks read the
 * fixture's members at call time, so a test changes a member and then acts. The import fixture
 * extends the export one and records what would have gone to the hive. Separate tests without a
 * fixture cover the note's text and the UTF-16 decoder.
 */
#include "ui/settings_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "core/atomic_file.h"
#include "platform/std_streams.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/std_capture.h"
#include "settings/settings_export.h"
#include "ui/control_link_fake.h"
#include "ui/silent_agent_fake.h"

namespace talvenor::ui::settings_files {
namespace {

namespace fs = std::filesystem;
namespace exp = settings::settings_export;
using platform::StdStreamName;

using Captured = talvenor::testing::StdCapture;

// A file that cannot be opened reads as an empty string, so a missing export shows up as a failed
// comparison, not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SettingsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("settings_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier run may carry this very name; it goes
    // first, because some tests check the folder's whole content.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the scratch folder before deleting it, so the process does not go on with a working
    // directory that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // The callbacks capture the fixture, not its values: a test may set `layer` or replace `link`
  // after calling this and the export still sees the change.
  ExportDeps deps() {
    ExportDeps d;
    d.machine_layer = [this] {
      ++layer_reads;
      // Hands out a copy, so a later change to `layer` reaches only the next read. The counter
      // above lets a test prove how often the layer was read.
      return std::make_shared<const settings::registry_settings::Layer>(layer);
    };
    d.make_link = [this] { return link; };
    // The two fixed texts stand in for host, time and version, which would differ on each run, and
    // show whether the export passed the agent's state along.
    d.note = [](const LinkJson* state) { return std::string(state ? "note with state" : "note without state"); };
    return d;
  }

  fs::path dir_, old_cwd_;
  settings::registry_settings::Layer layer{"local", std::string(settings::registry_settings::LOCAL_KEY)};
  std::shared_ptr<FakeControlLink> link = std::make_shared<FakeControlLink>();
  int layer_reads = 0;
  const LinkJson doc = {{"credential_provider", {{"credprov_rssi_min", -55}}}};
};

TEST_F(SettingsExport, MachineLayerToEachFormWithoutTheAgent) {
  layer.overlay = doc;
  layer.complaints = {"read complaint"};
  const LinkJson cleaned = exp::clean(doc);
  // With nothing left after cleaning, the comparisons below would have no settings to compare, so
  // the test stops here.
  ASSERT_FALSE(cleaned.empty());
  struct Case {
    std::string file;
    std::optional<std::string> fmt;
    std::string target;
    std::string form;
  };
  // The first two cases take the form from the extension, and "out.REG" shows that its case does
  // not matter. The third has an extension that names no form and depends on the explicit one.
  for (const Case& c : {Case{"out.json", std::nullopt, "policy", "json"}, Case{"out.REG", std::nullopt, "machine", "reg"},
                        Case{"out.bin", std::string("gpp"), "policy", "gpp"}}) {
    SCOPED_TRACE(c.file);
    Captured cap;
    EXPECT_EQ(_cli_export(c.file, c.fmt, c.target, "machine", deps()), 0);
    const fs::path abs = dir_ / c.file;
    exp::RenderOptions options;
    options.note = "note without state";
    if (c.form != "gpp") {  // a Preferences item carries a fresh time and identifier
      EXPECT_EQ(read(abs), exp::render(c.form, cleaned, c.target, options));
    } else {
      EXPECT_NE(read(abs).find("<?xml"), std::string::npos);
    }
    std::string title;
    for (const auto& f : exp::FORMATS())
      if (f.name == c.form) title = f.title;
    std::string want = "Wrote " + abs.string() + "\n  " + title + "\n  this machine's saved settings: credential_provider\n";
    // Only the forms other than plain JSON name a place where the settings land; the layer's own
    // complaints follow as the last lines.
    if (c.form != "json") want += "  lands in " + exp::target_path(c.target) + "\n";
    want += "  left out: read complaint\n";
    EXPECT_EQ(cap.out(), want);
    EXPECT_EQ(cap.err(), "");
  }
  // The machine source must work while the agent is down, so the link is not asked at all; the
  // three exports each read the layer once, with no copy kept between them.
  EXPECT_EQ(link->count("get_state"), 0u);
  EXPECT_EQ(layer_reads, 3);
}

TEST_F(SettingsExport, RefusalsWriteNothing) {
  {
    // The overlay is empty here as well, so this also fixes the order of the checks: the layer's
    // error is reported before "nothing to export".
    layer.error = "not valid JSON";
    Captured cap;
    EXPECT_EQ(_cli_export("a.json", std::nullopt, "policy", "machine", deps()), 1);
    EXPECT_EQ(cap.err(),
              "This machine's saved settings (HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings) are refused by the "
              "agent itself, so they are not exported: not valid JSON\n");
  }
  // Without this reset the next case would stop at the layer's error again and not reach the check
  // for an empty layer.
  layer.error.reset();
  {
    Captured cap;
    EXPECT_EQ(_cli_export("a.json", std::nullopt, "policy", "machine", deps()), 1);
    EXPECT_EQ(cap.err(),
              "Nothing to export: this machine's saved settings state nothing. Set the machine up first (the settings "
              "window's Setup tab, or --import), or export --from effective.\n");
  }
  {
    link->fail("get_state", ControlError("The Talvenor agent is not running.", 2));
    Captured cap;
    EXPECT_EQ(_cli_export("a.json", std::nullopt, "policy", "effective", deps()), 1);
    EXPECT_EQ(cap.err(), "The Talvenor agent is not running.\n");
  }
  // Looks at the whole folder and not just for a.json, so a leftover temporary would fail the test
  // too.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SettingsExport, EffectiveSourceCarriesTheStateNoteAndComplaintsInOrder) {
  LinkJson effective = doc;
  // A section the schema does not know gives the cleaning step something to complain about,
  // besides the complaint that comes with the agent's state.
  effective["no_such_section"] = {{"x", 1}};
  link->reply("get_state", LinkJson{{"ok", true}, {"effective", effective}, {"qdm_complaints", {"from the QDM"}}});
  Captured cap;
  EXPECT_EQ(_cli_export("e.txt", std::nullopt, "policy", "effective", deps()), 0);
  const std::string out = cap.out();
  EXPECT_NE(out.find("  the settings in force on this machine: credential_provider\n"), std::string::npos) << out;
  const auto qdm = out.find("  left out: from the QDM\n");
  // Searching from just past the first complaint proves the order: the agent's complaints come
  // before those of the cleaning. Had the first search failed, `npos + 1` would wrap to 0 and this
  // one would start at the beginning, so `qdm` is checked on its own as well.
  const auto cleaning = out.find("  left out: ", qdm + 1);
  EXPECT_NE(qdm, std::string::npos);
  EXPECT_NE(cleaning, std::string::npos) << out;
  exp::RenderOptions options;
  options.note = "note with state";
  // No form was given, so this also shows that the extension .txt selects the "line" form.
  EXPECT_EQ(read(dir_ / "e.txt"), exp::render("line", exp::clean(effective), "policy", options));
}

TEST_F(SettingsExport, FolderTargetAndPlantedTemporaryAreLeftAlone) {
  layer.overlay = doc;
  fs::create_directory(dir_ / "folder.json");
  {
    Captured cap;
    EXPECT_EQ(_cli_export("folder.json", std::nullopt, "policy", "machine", deps()), 1);
    const std::string p = (dir_ / "folder.json").string();
    // The path appears twice because the export puts "Could not write <path>: " before an error
    // text that already names the folder.
    EXPECT_EQ(cap.err(), "Could not write " + p + ": " + p + " is a folder; name a file\n");
    EXPECT_FALSE(fs::exists(dir_ / "folder.json.partial"));
  }
  // A name planted where a fixed temporary would go is never followed.
  std::ofstream(dir_ / "victim") << "keep me";
  // The link sits at the name a fixed "<path>.partial" scheme would use. A writer that opened that
  // name would overwrite `victim` through it.
  fs::create_symlink(dir_ / "victim", dir_ / "out.json.partial");
  std::ofstream(dir_ / "out.json") << "old";
  Captured cap;
  EXPECT_EQ(_cli_export("out.json", std::nullopt, "policy", "machine", deps()), 0);
  EXPECT_EQ(read(dir_ / "victim"), "keep me");
  // The planted link must also survive as it was: the export neither writes through it nor removes
  // it to make room.
  EXPECT_TRUE(fs::is_symlink(dir_ / "out.json.partial"));
  EXPECT_NE(read(dir_ / "out.json"), "old");
  EXPECT_FALSE(fs::is_symlink(dir_ / "out.json"));
}

// The command line's export follows a link in the path's folders no more than the
// window's does: neither a new file nor an existing one is written where it points.
TEST_F(SettingsExport, ALinkAmongThePathsFoldersIsRefused) {
  layer.overlay = doc;
  fs::create_directory(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere" / "kept.json") << "kept";
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "via");
  // One name does not exist behind the link and the other does, so both creating a file and
  // replacing one are covered.
  for (const char* name : {"via/new.json", "via/kept.json"}) {
    SCOPED_TRACE(name);
    Captured cap;
    EXPECT_EQ(_cli_export(name, std::nullopt, "policy", "machine", deps()), 1);
    EXPECT_NE(cap.err().find("refusing to write through the link"), std::string::npos) << cap.err();
  }
  EXPECT_EQ(read(dir_ / "elsewhere" / "kept.json"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "new.json"));
}

TEST_F(SettingsExport, OverwritingKeepsTheFilesModeAndOwnerAndNeverWritesThroughALink) {
  layer.overlay = doc;
  std::ofstream(dir_ / "out.json") << "old";
  ASSERT_EQ(::chmod((dir_ / "out.json").c_str(), 0640), 0);
  // Only root can give a file to another account, so the ownership part runs only then; the mode
  // is checked for every user.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ / "out.json").c_str(), 65534, 65534), 0);
  }
  {
    Captured cap;
    EXPECT_EQ(_cli_export("out.json", std::nullopt, "policy", "machine", deps()), 0) << cap.err();
  }
  // `lstat` looks at the name itself, so a link left in the file's place would not pass for the
  // file it points to.
  struct stat st{};
  ASSERT_EQ(::lstat((dir_ / "out.json").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  // 0640 differs from the 0600 of a private temporary and from the usual 0644 of a new file, so a
  // mode that was not carried over shows.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_NE(read(dir_ / "out.json"), "old");

  std::ofstream(dir_ / "victim") << "keep me";
  fs::create_symlink(dir_ / "victim", dir_ / "link.json");
  {
    Captured cap;
    EXPECT_EQ(_cli_export("link.json", std::nullopt, "policy", "machine", deps()), 1);
    EXPECT_NE(cap.err().find("refusing to write through the link"), std::string::npos) << cap.err();
  }
  EXPECT_EQ(read(dir_ / "victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  // No temporary is left behind either way.
  std::vector<std::string> names;
  // Lists the folder after one successful and one refused export. Temporaries have random names,
  // so comparing the full list is the way to notice one; sorting is needed because directory order
  // is unspecified.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.json", "out.json", "victim"}));
}

TEST_F(SettingsExport, TheEffectiveSettingsEndAtTheDeadlineOfASilentAgent) {
  // The agent's socket in a folder of its own, short enough for a socket path whatever TMPDIR is.
  talvenor::testing::TempDir run("sa", talvenor::testing::socket_temp_root());
  ::chmod(run.path().c_str(), 0755);
  // Declared after `run`, so it is destroyed first and its socket's folder is still there at that
  // moment.
  SilentAgent agent((run.path() / "TalvenorDurerControl").string());
  SteppingClock clock;
  ExportDeps d = deps();
  // The lambda holds references to `agent` and `clock`, so both must live until the export
  // returns.
  d.make_link = [&] { return silent_agent_link(agent.path(), &clock); };
  Captured cap;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_cli_export("a.json", std::nullopt, "policy", "effective", d), 1);
  // Measured on the real clock, apart from the one handed to the link, so an export that truly
  // hung for long would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(cap.err(), "The agent did not answer.\n\ntimed out\n");
  EXPECT_FALSE(fs::exists(dir_ / "a.json"));
}

// The time is cut to the minute, not rounded: 07:05:59 is written as 07:05. An empty version, a
// state without the "durer" section and no state at all each drop the ", agent" part instead of
// leaving it blank.
TEST(SettingsExportNote, HostTimeAndAgentVersion) {
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + std::chrono::hours{7} +
                 std::chrono::minutes{5} + std::chrono::seconds{59};
  const LinkJson with = {{"durer", {{"version", "1.0.692"}}}};
  const LinkJson blank = {{"durer", {{"version", ""}}}};
  const LinkJson none = {{"other", 1}};
  EXPECT_EQ(_export_note(&with, "PC-1", t), "exported from PC-1 on 2026-12-19 07:05 UTC, agent 1.0.692");
  EXPECT_EQ(_export_note(&blank, "PC-1", t), "exported from PC-1 on 2026-12-19 07:05 UTC");
  EXPECT_EQ(_export_note(&none, "PC-1", t), "exported from PC-1 on 2026-12-19 07:05 UTC");
  EXPECT_EQ(_export_note(nullptr, "PC-1", t), "exported from PC-1 on 2026-12-19 07:05 UTC");
}

class SettingsImport : public SettingsExport {
 protected:
  ImportDeps import_deps() {
    ImportDeps d;
    d.make_link = [this] { return link; };
    // Records the call before it decides the result, so a refused write is counted in `written`
    // too. `write_ok` and `stored_message` are read at call time and may change between two
    // imports.
    d.write_local = [this](const LinkJson& document, std::string_view who) {
      written.push_back(document);
      writers.emplace_back(who);
      return settings::registry_settings::WriteResult{write_ok, write_ok ? stored_message : "The hive refused the write."};
    };
    return d;
  }
  // The string is written by its length in binary mode, so zero bytes, as in the UTF-16 files,
  // reach the disk unchanged.
  void put(const std::string& name, const std::string& bytes) { std::ofstream(dir_ / name, std::ios::binary) << bytes; }
  std::vector<LinkJson> written;
  std::vector<std::string> writers;
  bool write_ok = true;
  std::string stored_message = "Saved.";
};

// Right for ASCII only, where each character is one code unit with a zero high byte: '{' becomes
// 7B 00 in little-endian order and 00 7B in big-endian order. The byte-order mark goes first
// because the import picks the decoder by it.
std::string utf16(const std::string& ascii, bool big_endian) {
  std::string out = big_endian ? std::string("\xfe\xff") : std::string("\xff\xfe");
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

TEST_F(SettingsImport, EveryEncodingImportsTheSameThroughTheAgent) {
  const std::string text = doc.dump();
  link->reply("set_machine_settings", LinkJson{{"ok", true}, {"message", "Stored."}, {"changed", true}});
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"plain.json", text}, {"bom8.json", "\xef\xbb\xbf" + text}, {"le.json", utf16(text, false)},
           {"be.json", utf16(text, true)}}) {
    SCOPED_TRACE(name);
    put(name, bytes);
    Captured cap;
    EXPECT_EQ(_cli_import(name, import_deps()), 0);
    EXPECT_EQ(cap.out(), "Stored.\n  HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings: credential_provider\n");
    // The link keeps its requests over the whole loop, so the last one belongs to this pass.
    // Comparing parsed documents shows that neither a mark nor stray zero bytes got into the
    // settings.
    EXPECT_EQ(link->requests().back().args["settings"], doc);
  }
  // The agent took the settings each time, so the direct write to the hive must not have happened
  // as well.
  EXPECT_TRUE(written.empty());
}

TEST_F(SettingsImport, AgentAnswersAndTheMissingPipeFallback) {
  put("in.json", doc.dump());
  {
    link->reply("set_machine_settings", LinkJson{{"ok", true}, {"message", "Stored."}, {"changed", false}});
    Captured cap;
    EXPECT_EQ(_cli_import("in.json", import_deps()), 0);
    // Compares the first line only. With "changed" false the import replaces the agent's own
    // "Stored." by a sentence of its own.
    EXPECT_EQ(cap.out().substr(0, cap.out().find('\n')), "Nothing changed: this machine already had exactly these settings.");
  }
  {
    // A fresh link drops the reply set above; `import_deps()` reads the member when the link is
    // made, so the new one is used.
    link = std::make_shared<FakeControlLink>();
    link->fail("set_machine_settings", ControlError("The Talvenor agent is not running.", 2));
    Captured cap;
    EXPECT_EQ(_cli_import("in.json", import_deps()), 0);
    EXPECT_EQ(cap.out().substr(0, cap.out().find('\n')),
              "Saved. The agent is not running; it applies them when it starts.");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], doc);
    // `rfind` with position 0 tests for a prefix. The rest is the name of the user running the
    // test, which varies.
    EXPECT_EQ(writers[0].rfind("--import (", 0), 0u);
    // The agent is still missing, so the import falls back again; now the writer's refusal becomes
    // the error text and the status is 1.
    write_ok = false;
    Captured cap2;
    EXPECT_EQ(_cli_import("in.json", import_deps()), 1);
    EXPECT_EQ(cap2.err(), "The hive refused the write.\n");
  }
  {  // an agent refusal naming "not running" is the agent's word, not a missing pipe
    link = std::make_shared<FakeControlLink>();
    // Built without the 2 that the missing-pipe error carries. The fallback must go by that code,
    // since the words "not running" occur in both messages.
    link->fail("set_machine_settings", ControlError("The update component is not running."));
    // The two fallback imports above each left an entry, which would hide whether this one wrote.
    written.clear();
    Captured cap;
    EXPECT_EQ(_cli_import("in.json", import_deps()), 1);
    EXPECT_EQ(cap.err(), "The update component is not running.\n");
    EXPECT_TRUE(written.empty());
  }
}

TEST_F(SettingsImport, TheImportEndsAtTheDeadlineOfASilentAgent) {
  talvenor::testing::TempDir run("sa", talvenor::testing::socket_temp_root());
  ::chmod(run.path().c_str(), 0755);
  SilentAgent agent((run.path() / "TalvenorDurerControl").string());
  SteppingClock clock;
  put("in.json", doc.dump());
  ImportDeps d = import_deps();
  // The socket exists but no answer comes. Falling back to the hive here could race with an agent
  // that is merely slow, so the import has to end with the timeout error.
  d.make_link = [&] { return silent_agent_link(agent.path(), &clock); };
  Captured cap;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_cli_import("in.json", d), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(cap.err(), "The agent did not answer.\n\ntimed out\n");
  EXPECT_TRUE(written.empty());  // a silent agent is no missing one
}

TEST_F(SettingsImport, TheStoredMessagesComplaintsEndBeforeTheAppendedSentence) {
  put("in.json", doc.dump());
  link->fail("set_machine_settings", ControlError("The Talvenor agent is not running.", 2));
  // The first stored message ends without a full stop, so one is added before the appended
  // sentence; the second already has one and gets only a space.
  for (const auto& [stored, shown] : std::vector<std::pair<std::string, std::string>>{
           {"Saved. Some of it was not stored: credential_provider.x: unknown - ignoring it",
            "Saved. Some of it was not stored: credential_provider.x: unknown - ignoring it. The agent is not "
            "running; it applies them when it starts."},
           {"Saved.", "Saved. The agent is not running; it applies them when it starts."}}) {
    stored_message = stored;
    Captured cap;
    EXPECT_EQ(_cli_import("in.json", import_deps()), 0);
    EXPECT_EQ(cap.out().substr(0, cap.out().find('\n')), shown);
  }
}

TEST_F(SettingsImport, ADeviceOrAPipeIsReadOnlyUpToTheLimit) {
  {
    Captured cap;
    // /dev/zero has no end and reports no useful size, so only counting the bytes read can stop
    // this. The limit in the message is 16 * 1024 * 1024 = 16777216.
    EXPECT_EQ(_cli_import("/dev/zero", import_deps()), 1);
    EXPECT_EQ(cap.err(), "Could not read /dev/zero: larger than 16777216 bytes\n");
  }
  EXPECT_THROW(_read_import_bytes("/dev/zero", 1000), FileReadError);
  // A pipe still open for writing: the reader stops one byte past the limit.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Twice the limit used below, yet small enough for a pipe's default buffer on Linux, so the
  // single write finishes although nobody is reading yet.
  const std::string chunk(20000, '{');
  ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), 20000);
  const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  try {
    // Called in a try block because the message is checked as well as the type. The write end
    // stays open, so waiting for end of file would not return.
    _read_import_bytes(path, 10000);
    ADD_FAILURE() << "an endless pipe was read whole";
  } catch (const FileReadError& e) {
    EXPECT_EQ(std::string(e.what()), "larger than 10000 bytes");
  }
  ::close(fds[0]);
  ::close(fds[1]);
  put("small.json", "{}");
  // The limit is inclusive: two bytes with a limit of 2 are accepted, and only a third would be
  // refused.
  EXPECT_EQ(_read_import_bytes(dir_ / "small.json", 2), "{}");
}

// A named pipe nobody writes to, and one whose writer stays silent: each ends
// with the read's refusal and status 1 once the wait for data runs out, never
// blocking in the open; nothing is stored.
TEST_F(SettingsImport, APipeWithoutDataEndsAfterTheWaitWithItsRefusal) {
  const fs::path fifo = dir_ / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ImportDeps deps = import_deps();
  // Replaces the 10 seconds of production so that the two passes stay short.
  deps.read_wait = std::chrono::milliseconds(200);
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "a silent writer" : "no writer");
    // Opened for reading and writing, the pipe has a writer that never writes.
    const int held = writer ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
    if (writer) {
      ASSERT_GE(held, 0);
    }
    Captured cap;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_cli_import(fifo.string(), deps), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    if (held >= 0) ::close(held);
    // A pipe without a writer reads as end of file at once, so the lower bound shows that the
    // import waited for data instead of taking that as an empty file. It lies a little under 200
    // ms to leave room for timer differences.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(cap.err(), "Could not read " + fifo.string() + ": nothing to read after 200 ms\n");
  }
  // The refusal comes while reading, before anything is sent, so neither the agent nor the hive
  // has seen a document.
  EXPECT_EQ(link->requests().size(), 0u);
  EXPECT_TRUE(written.empty());
}

// What a shell hands over still imports: a regular file, standard input from a
// pipe, and a process substitution's /dev/fd path (a pipe whose writer has
// written and gone).
TEST_F(SettingsImport, AFileStandardInputAndAProcessSubstitutionImport) {
  const std::string text = doc.dump();
  put("in.json", text);
  // The text fits into the pipe's buffer, so it can be written before anyone reads. Closing the
  // write end afterwards gives the reader its end of file.
  auto filled_pipe = [&text](int fds[2]) {
    if (::pipe(fds) != 0) return false;
    const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fds[1]);
    return ok;
  };
  int sub[2];
  ASSERT_TRUE(filled_pipe(sub));
  int in[2];
  ASSERT_TRUE(filled_pipe(in));
  // Descriptor 0 is about to be replaced by the pipe. The duplicate keeps the real standard input
  // so it can be put back after the loop.
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(in[0], 0), 0);
  ::close(in[0]);
  // A pipe can be drained only once, so each of the two pipes serves a single pass of the loop.
  for (const std::string& path : {(dir_ / "in.json").string(), std::string("/dev/stdin"),
                                  "/dev/fd/" + std::to_string(sub[0])}) {
    SCOPED_TRACE(path);
    link->reply("set_machine_settings", LinkJson{{"ok", true}, {"message", "Stored."}, {"changed", true}});
    Captured cap;
    EXPECT_EQ(_cli_import(path, import_deps()), 0) << cap.err();
    ASSERT_FALSE(link->requests().empty());
    EXPECT_EQ(link->requests().back().args["settings"], doc);
  }
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(sub[0]);
}

TEST_F(SettingsImport, RefusedFilesChangeNothing) {
  put("list.json", "[1, 2]");
  put("num.json", "5");
  put("empty.json", "{}");
  put("bad.json", "{\"a\":");
  // The lengths are given because the literals contain zero bytes. After the mark, 7B 00 7D
  // remain: three bytes, which is not a whole number of 16-bit units.
  put("odd.json", std::string("\xff\xfe{\0}", 5));
  // After the mark comes one unit, D800, the first half of a surrogate pair with no second half.
  put("lone.json", std::string("\xff\xfe\x00\xd8", 4));
  // E9 announces a three-byte UTF-8 sequence, but a quotation mark follows, so the bytes are not
  // valid UTF-8.
  put("latin.json", "{\"a\": \"\xe9\"}");
  const auto p = [&](const std::string& n) { return (dir_ / n).string(); };
  struct Case {
    std::string file;
    // Only the start of the message is compared, so details the decoder or parser adds after it
    // may vary.
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {"list.json", p("list.json") + " holds no settings (it must be a JSON object of sections, as --export writes).\n"},
      {"num.json", p("num.json") + " holds no settings"},
      {"empty.json", p("empty.json") + " holds no settings"},
      {"bad.json", p("bad.json") + " is not a JSON settings document: Expecting value"},
      {"odd.json", p("odd.json") + " is not a JSON settings document: "},
      {"lone.json", p("lone.json") + " is not a JSON settings document: "},
      {"latin.json", p("latin.json") + " is not a JSON settings document: "},
      {"missing.json", "Could not read " + p("missing.json") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Captured cap;
    EXPECT_EQ(_cli_import(c.file, import_deps()), 1);
    EXPECT_EQ(cap.err().rfind(c.err_start, 0), 0u) << cap.err();
    EXPECT_EQ(cap.out(), "");
  }
  // Over all the cases the link was not asked once, so a document is checked completely before it
  // is sent.
  EXPECT_EQ(link->count("set_machine_settings"), 0u);
  EXPECT_TRUE(written.empty());
  // Above the bound: refused before anything is read.
  fs::resize_file(dir_ / "num.json", MAX_IMPORT_BYTES + 1);
  Captured cap;
  EXPECT_EQ(_cli_import("num.json", import_deps()), 1);
  EXPECT_EQ(cap.err(), "Could not read " + p("num.json") + ": larger than 16777216 bytes\n");
}

TEST(SettingsImportDecode, Utf16PairsAndFaults) {
  // The units are D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in
  // UTF-8. The next line gives the same pair in the other byte order.
  EXPECT_EQ(utf16_to_utf8(std::string("\x3d\xd8\x00\xde", 4), false), "\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::string("\xd8\x3d\xde\x00", 4), true), "\xf0\x9f\x98\x80");
  // Two units without surrogates: U+00E9 takes two bytes in UTF-8 and U+20AC takes three.
  EXPECT_EQ(utf16_to_utf8(std::string("\xe9\x00\xac\x20", 4), false), "\xc3\xa9\xe2\x82\xac");
  // The faults in turn: a second surrogate half with no first, a first half followed by an
  // ordinary 'A', and an odd number of bytes.
  EXPECT_THROW(utf16_to_utf8(std::string("\x00\xdc", 2), false), FileValueError);
  EXPECT_THROW(utf16_to_utf8(std::string("\x3d\xd8\x41\x00", 4), false), FileValueError);
  EXPECT_THROW(utf16_to_utf8("abc", false), FileValueError);
}

}  // namespace
}  // namespace talvenor::ui::settings_files
