#include "ui/settings_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/atomic_file.h"
#include "platform/std_streams.h"
#include "settings/settings_export.h"
#include "ui/control_link_fake.h"

namespace talvenor::ui::settings_files {
namespace {

namespace fs = std::filesystem;
namespace exp = settings::settings_export;
using platform::StdStreamName;

class Captured {
 public:
  Captured()
      : saved_out_(platform::std_stream(StdStreamName::Stdout)), saved_err_(platform::std_stream(StdStreamName::Stderr)) {
    platform::set_std_stream(StdStreamName::Stdout, out_);
    platform::set_std_stream(StdStreamName::Stderr, err_);
  }
  ~Captured() {
    platform::set_std_stream(StdStreamName::Stdout, saved_out_);
    platform::set_std_stream(StdStreamName::Stderr, saved_err_);
  }
  std::string out() const { return out_->contents(); }
  std::string err() const { return err_->contents(); }

 private:
  std::shared_ptr<platform::TextStream> saved_out_, saved_err_;
  std::shared_ptr<platform::MemoryTextStream> out_ = std::make_shared<platform::MemoryTextStream>();
  std::shared_ptr<platform::MemoryTextStream> err_ = std::make_shared<platform::MemoryTextStream>();
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SettingsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("settings_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  ExportDeps deps() {
    ExportDeps d;
    d.machine_layer = [this] {
      ++layer_reads;
      return std::make_shared<const settings::registry_settings::Layer>(layer);
    };
    d.make_link = [this] { return link; };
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
  ASSERT_FALSE(cleaned.empty());
  struct Case {
    std::string file;
    std::optional<std::string> fmt;
    std::string target;
    std::string form;
  };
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
    if (c.form != "json") want += "  lands in " + exp::target_path(c.target) + "\n";
    want += "  left out: read complaint\n";
    EXPECT_EQ(cap.out(), want);
    EXPECT_EQ(cap.err(), "");
  }
  EXPECT_EQ(link->count("get_state"), 0u);
  EXPECT_EQ(layer_reads, 3);
}

TEST_F(SettingsExport, RefusalsWriteNothing) {
  {
    layer.error = "not valid JSON";
    Captured cap;
    EXPECT_EQ(_cli_export("a.json", std::nullopt, "policy", "machine", deps()), 1);
    EXPECT_EQ(cap.err(),
              "This machine's saved settings (HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings) are refused by the "
              "agent itself, so they are not exported: not valid JSON\n");
  }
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
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SettingsExport, EffectiveSourceCarriesTheStateNoteAndComplaintsInOrder) {
  LinkJson effective = doc;
  effective["no_such_section"] = {{"x", 1}};
  link->reply("get_state", LinkJson{{"ok", true}, {"effective", effective}, {"qdm_complaints", {"from the QDM"}}});
  Captured cap;
  EXPECT_EQ(_cli_export("e.txt", std::nullopt, "policy", "effective", deps()), 0);
  const std::string out = cap.out();
  EXPECT_NE(out.find("  the settings in force on this machine: credential_provider\n"), std::string::npos) << out;
  const auto qdm = out.find("  left out: from the QDM\n");
  const auto cleaning = out.find("  left out: ", qdm + 1);
  EXPECT_NE(qdm, std::string::npos);
  EXPECT_NE(cleaning, std::string::npos) << out;
  exp::RenderOptions options;
  options.note = "note with state";
  EXPECT_EQ(read(dir_ / "e.txt"), exp::render("line", exp::clean(effective), "policy", options));
}

TEST_F(SettingsExport, FolderTargetAndPlantedTemporaryAreLeftAlone) {
  layer.overlay = doc;
  fs::create_directory(dir_ / "folder.json");
  {
    Captured cap;
    EXPECT_EQ(_cli_export("folder.json", std::nullopt, "policy", "machine", deps()), 1);
    const std::string p = (dir_ / "folder.json").string();
    EXPECT_EQ(cap.err(), "Could not write " + p + ": " + p + " is a folder; name a file\n");
    EXPECT_FALSE(fs::exists(dir_ / "folder.json.partial"));
  }
  // A name planted where a fixed temporary would go is never followed.
  std::ofstream(dir_ / "victim") << "keep me";
  fs::create_symlink(dir_ / "victim", dir_ / "out.json.partial");
  std::ofstream(dir_ / "out.json") << "old";
  Captured cap;
  EXPECT_EQ(_cli_export("out.json", std::nullopt, "policy", "machine", deps()), 0);
  EXPECT_EQ(read(dir_ / "victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir_ / "out.json.partial"));
  EXPECT_NE(read(dir_ / "out.json"), "old");
  EXPECT_FALSE(fs::is_symlink(dir_ / "out.json"));
}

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

}  // namespace
}  // namespace talvenor::ui::settings_files
