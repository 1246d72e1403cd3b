// The settings window as a person meets it on an X desktop: the agent's own control pipe
// server in process over a temporary hive, Tk's own dialogs answered by real keys and
// clicks (xdotool on Xvfb), the clipboard read by xclip, the saved files read by xmllint
// and iconv, the machine document read back from the hive by the sqlite3 command line, and
// a screenshot of each page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/logging_fake.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "platform/desktop_metrics_fake.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "settings/settings_export.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "tests/fixtures/x_desktop.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/desktop_driver_fake.h"
#include "ui/desktop_metrics_x11.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_window.h"
#include "ui/taskbar_desktop_fake.h"

namespace talvenor::ui {
namespace {

namespace fs = std::filesystem;
namespace xd = talvenor::testing::x_desktop;
using namespace std::chrono_literals;
using talvenor::testing::shell_quote;

// The machine document as the sqlite3 command line reads it from the hive (null when none).
LinkJson machine_document_in(const fs::path& db) {
  const xd::ToolRun r =
      xd::run("sqlite3 -readonly " + shell_quote(db.string()) +
              " \"SELECT CAST(v.data AS TEXT) FROM reg_values v JOIN reg_keys k ON k.id = v.key_id "
              "WHERE v.name_fold = 'EFFECTIVESETTINGS' AND k.path_fold = 'SOFTWARE\\TALVENOR\\DURER'\"");
  if (r.status != 0 || r.out.empty()) return nullptr;
  return LinkJson::parse(r.out, nullptr, false);
}

class DesktopWindow : public ::testing::Test, public DesktopDriver {
 protected:
  void SetUp() override {
    if (!xd::installed({"xdotool", "xclip", "import", "convert", "sqlite3", "xmllint", "iconv"}))
      GTEST_SKIP() << "the X desktop tools are not installed";
    if (!display().ok()) GTEST_SKIP() << "Xvfb did not start";
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::setenv("TALVENOR_PIPE_DIR", dir_.path().c_str(), 1);
    local::control_pipe::Options o;
    o.pipe_name = (dir_.path() / "TalvenorDurerControl").string();
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
    o.durer_version = "1.0.5";
    o.topology = [] { return LinkJson{{"bridges", {{{"device_id", "B1"}, {"present", true}}}}}; };
    o.system_info = [this] {
      return LinkJson{{"legacy_cp", {{"present", old_provider_.load()}, {"summary", "CP2 provider"}}}};
    };
    o.jobs = std::make_shared<local::local_jobs::JobRunner>();
    o.job_factories["remove_legacy_cp"] = [this](const LinkJson&, const std::string&) {
      return local::control_pipe::JobSpec{"Remove the old credential provider", [this](local::local_jobs::JobContext&) {
                                            old_provider_ = false;
                                            return LinkJson{{"reboot_needed", true}};
                                          }};
    };
    o.release_lister = [](const LinkJson&, const LinkJson&, const LinkJson&, const std::optional<std::string>&) {
      return LinkJson{{"releases", {{{"version", "1.0.5"}}}}};
    };
    pipe_ = o.pipe_name;
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
    for (int i = 0; i < 500 && !fs::exists(pipe_); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(pipe_));

    link_ = std::make_shared<PipeControlLink>(local::control_client::ControlClient(pipe_));
    window_ = std::make_unique<SettingsWindow>(link_, link_->get_state());
    auto dialogs = std::make_unique<SeenDialogs>(window_->interp());
    dialogs_ = dialogs.get();
    window_->set_dialogs(std::move(dialogs));
    if (real_metrics()) {
      X11DesktopMetrics metrics(window_->interp());
      window_->_start(metrics);
    } else {
      auto metrics = platform::FakeDesktopMetrics::full_hd();
      window_->_start(metrics);
    }
    drive(window_->interp());
    tk().call({"wm", "geometry", ".", "+0+0"});
    // The tests poll the topology themselves.
    if (window_->timers().count("topology")) tk().after_cancel(window_->timers().at("topology"));
    settle();
  }
  void TearDown() override {
    if (window_) end_driving();
    window_.reset();
    (void)xd::move_to(0, 0);
    if (server_) server_->stop();
    server_.reset();
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }

  std::string nav(const std::string& title) {
    for (const auto& item : *window_->held.nav_items)
      if (text_of(item) == title) return item;
    return "";
  }
  void open_page(const std::string& title) {
    const std::string item = nav(title);
    ASSERT_FALSE(item.empty()) << "no sidebar button " << title;
    click(item);
    ASSERT_TRUE(pump_until([&] { return window_->_current_tab() == title; })) << title;
    settle();
  }
  std::string page() { return tk().call({*window_->held.book, "select"}); }
  // The display the window opens on, and whether it is fitted to that display's own
  // screen (else to fake full-HD metrics).
  virtual talvenor::testing::XvfbDisplay& display() { return talvenor::testing::XvfbDisplay::shared(96); }
  virtual bool real_metrics() { return false; }
  // Each page as its sidebar button shows it, with a screenshot of the window under
  // `out` as <prefix><page>.png; `check` then looks at the page on show.
  void for_each_page(const fs::path& out, const std::string& prefix, const std::function<void(const std::string&)>& check) {
    ASSERT_TRUE(window_->held.nav_items && !window_->held.nav_items->empty());
    std::vector<std::string> titles;
    for (const auto& item : *window_->held.nav_items) titles.push_back(text_of(item));
    std::set<std::string> names;
    for (const std::string& title : titles) {
      SCOPED_TRACE(title);
      open_page(title);
      settle();
      std::string name;
      for (char c : title) name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
      EXPECT_TRUE(names.insert(name).second);
      const fs::path png = out / (prefix + name + ".png");
      ASSERT_TRUE(xd::screenshot(tk().call({"winfo", "id", "."}), png)) << png;
      check(png.string());
    }
    EXPECT_GE(titles.size(), 5u);
  }

  platform::TempRegistry hive_{true};
  talvenor::testing::TempDir dir_{"settings-desktop"};
  std::string pipe_;
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  core::logging::ScopedCapture quiet_{""};
  std::shared_ptr<PipeControlLink> link_;
  std::atomic<bool> old_provider_{false};
  SeenDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
};

// Each sign-in preset, picked and applied with the pointer, its question answered by keys:
// Escape saves nothing, Return (or Yes) saves the preset through the pipe into the hive.
TEST_F(DesktopWindow, EachPresetIsAppliedByKeysThroughThePipeIntoTheHive) {
  for (const auto& [key, preset] : settings_ui::PRESETS()) {
    SCOPED_TRACE(preset.method);
    open_page("Setup");
    const std::string radio = find(page(), "TRadiobutton", preset.label);
    ASSERT_FALSE(radio.empty());
    click(radio);
    ASSERT_TRUE(pump_until([&] { return window_->held.setup_method == preset.method; }));
    settle();
    const std::string caption = "Apply the " + preset.name + " sign-in preset";
    const LinkJson before = machine_document_in(hive_.path());

    // Escape: "no", nothing stored.
    std::string seen_box;
    bool buttons_in_view = false;
    when_dialog(YES_NO, [&](const std::string& w) {
      seen_box = w;
      const int screen = tk().winfo_int("screenheight", w);
      const std::string no = w + ".bar.no";
      buttons_in_view = tk().winfo_int("rooty", no) + tk().winfo_int("height", no) <= screen;
      key_in(w, "Escape");
    });
    std::string apply = find(page(), "TButton", caption);
    ASSERT_FALSE(apply.empty()) << caption;
    click(apply);
    ASSERT_TRUE(pump_until([&] { return !dialogs_->seen.empty() && dialogs_->seen.back().kind == "ask"; }));
    EXPECT_FALSE(dialogs_->seen.back().answer);
    EXPECT_EQ(dialogs_->seen.back().message.rfind("Apply '" + preset.title + "'", 0), 0u)
        << dialogs_->seen.back().message;
    EXPECT_TRUE(buttons_in_view) << seen_box;
    EXPECT_EQ(nlohmann::json(machine_document_in(hive_.path())), nlohmann::json(before));

    // Return takes the default button; where the default is "no", Yes is clicked.
    const std::size_t asked = dialogs_->seen.size();
    when_dialog(YES_NO, [&](const std::string& w) {
      if (tk().call({w + ".bar.yes", "cget", "-default"}) == "active") {
        key_in(w, "Return");
      } else {
        click(w + ".bar.yes");
      }
      return_on_message_box();  // the "Saved on this machine" box
    });
    apply = find(page(), "TButton", caption);
    click(apply);
    ASSERT_TRUE(
        pump_until([&] { return dialogs_->seen.size() >= asked + 2 && dialogs_->seen.back().kind == "info"; }, 10s));
    EXPECT_TRUE(dialogs_->seen[asked].answer);
    EXPECT_EQ(dialogs_->seen.back().message.rfind("Saved on this machine", 0), 0u) << dialogs_->seen.back().message;
    ASSERT_TRUE(pump_until([&] { return no_dialog(); }));

    const LinkJson stored = machine_document_in(hive_.path());
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    for (const auto& [section, values] : preset.values.items())
      for (const auto& [name, value] : values.items())
        EXPECT_EQ(nlohmann::json(stored[section][name]), nlohmann::json(value)) << section << "." << name;
    EXPECT_EQ(nlohmann::json(window_->held.state["registry"]["local"]["overlay"]), nlohmann::json(stored));
  }
}

// "Set up this PC" for each preset, its question and its report answered by keys: the old
// provider removed by the agent's job where there is one, then the preset and the pin
// stored through the pipe in one machine document.
TEST_F(DesktopWindow, SetUpThisPcEndsWithEachPresetAndThePinInTheHive) {
  struct Case {
    std::string method;
    bool old_provider;
  } cases[] = {{"aad_fido", false}, {"smartcard", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const settings_ui::Preset& preset = *settings_ui::find_preset(c.method);
    link_->clear_machine_settings();
    old_provider_ = c.old_provider;
    window_->held.state = link_->get_state();
    window_->_render();
    open_page("Setup");
    click(find(page(), "TRadiobutton", preset.label));
    ASSERT_TRUE(pump_until([&] { return window_->held.setup_method == preset.method; }));
    settle();
    const std::size_t before = dialogs_->seen.size();
    when_dialog(YES_NO, [&](const std::string& w) {
      if (tk().call({w + ".bar.yes", "cget", "-default"}) == "active") {
        key_in(w, "Return");
      } else {
        click(w + ".bar.yes");
      }
      // The report comes inside the same press, or after the removal job's polls.
      when_dialog(
          MESSAGE_BOX, [this](const std::string& box) { key_in(box, "Return"); }, 2000);
    });
    const std::string setup = find(page(), "TButton", "Set up this PC");
    ASSERT_FALSE(setup.empty());
    click(setup);
    ASSERT_TRUE(pump_until([&] { return dialogs_->seen.size() > before; }, 10s));
    ASSERT_EQ(dialogs_->seen[before].kind, "ask");
    EXPECT_TRUE(dialogs_->seen[before].answer);
    // The report, once the removal (when there is one) and the save are done.
    ASSERT_TRUE(
        pump_until([&] { return dialogs_->seen.back().kind == "info" || dialogs_->seen.back().kind == "error"; }, 20s));
    ASSERT_EQ(dialogs_->seen.back().kind, "info") << dialogs_->seen.back().message;
    const std::string report = dialogs_->seen.back().message;
    EXPECT_EQ(report.rfind("This PC is set up:\n", 0), 0u) << report;
    EXPECT_EQ(report.find("Removed the old credential provider.") != std::string::npos, c.old_provider) << report;
    EXPECT_NE(report.find("Pinned the durer to 1.0.5"), std::string::npos) << report;
    ASSERT_TRUE(pump_until([&] { return no_dialog(); }));
    EXPECT_FALSE(old_provider_.load());

    const LinkJson stored = machine_document_in(hive_.path());
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    for (const auto& [section, values] : preset.values.items())
      for (const auto& [name, value] : values.items())
        EXPECT_EQ(nlohmann::json(stored[section][name]), nlohmann::json(value)) << section << "." << name;
    EXPECT_EQ(stored["durer_update_policy"]["mode"], "pinned");
    EXPECT_EQ(stored["durer_update_policy"]["target_version"], "1.0.5");
  }
}

// The ticked settings leave the export dialog as the clipboard's one line, as a Group
// Policy Preferences item that xmllint reads and as a .reg file iconv reads as UTF-16; the
// save dialog takes a typed path and Return, the message boxes Return.
TEST_F(DesktopWindow, ExportsReachTheClipboardAndFilesOtherToolsRead) {
  const settings_ui::Preset& preset = *settings_ui::find_preset("smartcard");
  ASSERT_TRUE(settings::registry_settings::write_local(preset.values, "test").ok);
  window_->held.state = link_->get_state();
  window_->_render();
  settle();
  const LinkJson stored = machine_document_in(hive_.path());
  ASSERT_TRUE(stored.is_object());

  auto wait_export = [&] {
    return window_->export_dialog && tk().winfo("exists", *window_->export_dialog) == "1" &&
           tk().winfo("ismapped", *window_->export_dialog) == "1";
  };
  const std::string exporter = find(".", "TButton", "Export for Group Policy...");
  ASSERT_FALSE(exporter.empty());
  click(exporter);
  ASSERT_TRUE(pump_until(wait_export));
  const std::string dlg = *window_->export_dialog;
  tk().call({"wm", "geometry", dlg, "+20+20"});
  settle();

  // The one line, as another program reads the clipboard.
  return_on_message_box();
  click(dlg + ".f.buttons.copy");
  ASSERT_TRUE(pump_until([&] { return !dialogs_->seen.empty() && dialogs_->seen.back().kind == "info"; }));
  ASSERT_TRUE(pump_until([&] { return no_dialog(); }));
  const xd::ToolRun clip = xd::clipboard_text([this] { tk().update(); });
  ASSERT_EQ(clip.status, 0) << clip.out;
  EXPECT_EQ(clip.out.find('\n'), std::string::npos);
  EXPECT_EQ(nlohmann::json(LinkJson::parse(clip.out, nullptr, false)), nlohmann::json(stored)) << clip.out;

  // Each file typed into Tk's save dialog, then read by the other tools.
  const std::string combo = dlg + ".f.buttons.format";
  auto save_as = [&](const std::string& format_title, const fs::path& path) {
    tk().call({"set", tk().call({combo, "cget", "-textvariable"}), format_title});
    when_dialog(SAVE_DIALOG, [this, path](const std::string& w) {
      const std::string entry = find(w, "TEntry").empty() ? find(w, "Entry") : find(w, "TEntry");
      ASSERT_FALSE(entry.empty());
      tk().call({entry, "delete", "0", "end"});
      int x = 0, y = 0;
      centre_of(entry, x, y);
      EXPECT_EQ(xd::run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " type --delay 2 -- " +
                        shell_quote(path.string()))
                    .status,
                0);
      EXPECT_TRUE(xd::key("Return"));
      return_on_message_box();  // "Saved ..."
    });
    click(dlg + ".f.buttons.save");
    ASSERT_TRUE(pump_until([&] { return fs::exists(path) && no_dialog(); }, 15s)) << path;
    ASSERT_FALSE(dialogs_->seen.empty());
    EXPECT_EQ(dialogs_->seen.back().message, "Saved " + path.string());
  };
  auto titled = [](const std::string& name) {
    for (const auto& f : settings::settings_export::FORMATS())
      if (f.name == name) return std::string(f.title);
    return std::string();
  };

  const fs::path xml = dir_.path() / "item.xml";
  save_as(titled("gpp"), xml);
  EXPECT_EQ(xd::run("xmllint --noout " + shell_quote(xml.string())).status, 0);
  const xd::ToolRun key =
      xd::run("xmllint --xpath 'string(/Collection/Registry/Properties/@key)' " + shell_quote(xml.string()));
  EXPECT_EQ(key.out, std::string(settings::registry_settings::POLICY_KEY) + "\n");  // xmllint ends the string
  const xd::ToolRun value =
      xd::run("xmllint --xpath 'string(/Collection/Registry/Properties/@value)' " + shell_quote(xml.string()));
  EXPECT_EQ(nlohmann::json(LinkJson::parse(value.out, nullptr, false)), nlohmann::json(stored)) << value.out;

  const fs::path reg = dir_.path() / "agent.reg";
  save_as(titled("reg"), reg);
  const xd::ToolRun text = xd::run("iconv -f UTF-16 -t UTF-8 " + shell_quote(reg.string()));
  ASSERT_EQ(text.status, 0);
  EXPECT_EQ(text.out.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\" +
                               std::string(settings::registry_settings::POLICY_KEY) + "]\r\n",
                           0),
            0u)
      << text.out;
  const std::string head = "\"EffectiveSettings\"=\"";
  const auto at = text.out.find(head);
  ASSERT_NE(at, std::string::npos) << text.out;
  std::string data;
  for (std::size_t i = at + head.size(); i < text.out.size() && text.out[i] != '\r'; ++i) {
    if (text.out[i] == '\\' && i + 1 < text.out.size()) {
      data += text.out[++i];
    } else if (text.out[i] == '"') {
      break;
    } else {
      data += text.out[i];
    }
  }
  EXPECT_EQ(nlohmann::json(LinkJson::parse(data, nullptr, false)), nlohmann::json(stored)) << data;

  click(dlg + ".f.buttons.close");
  EXPECT_TRUE(pump_until([&] { return tk().winfo("exists", dlg) == "0"; }));
}

// The Status page's copies, as another program reads the clipboard: a layer's registry key
// and the whole diagnostics text.
TEST_F(DesktopWindow, StatusCopiesReachTheClipboard) {
  ASSERT_TRUE(settings::registry_settings::write_local(settings_ui::find_preset("smartcard")->values, "test").ok);
  window_->held.state = link_->get_state();
  window_->_render();
  open_page("Status");
  auto clipboard = [this] {
    const xd::ToolRun clip = xd::clipboard_text([this] { tk().update(); });
    EXPECT_EQ(clip.status, 0);
    return clip.out;
  };

  const std::string key_copy = find(page(), "TButton", "Copy");
  ASSERT_FALSE(key_copy.empty());
  window_->_reveal(key_copy);
  settle();
  const std::string shown = text_of(tk().winfo("parent", key_copy) + ".path");
  click(key_copy);
  ASSERT_TRUE(pump_until([&] { return text_of(key_copy) == "Copied"; }));
  const std::string key = clipboard();
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(shown.rfind(key + "  (value EffectiveSettings)", 0), 0u) << shown << " / " << key;

  const std::string diagnostics = find(page(), "TButton", "Copy diagnostics");
  ASSERT_FALSE(diagnostics.empty());
  window_->_reveal(diagnostics);
  settle();
  click(diagnostics);
  std::string said;
  ASSERT_TRUE(pump_until([&] {
    for (const std::string& c :
         tk().call_list({"winfo", "children", tk().winfo("parent", tk().winfo("parent", diagnostics))}))
      if (tk().winfo("class", c) == "TLabel" && text_of(c).rfind("Copied ", 0) == 0) said = text_of(c);
    return !said.empty();
  })) << "no copy notice";
  const std::string text = clipboard();
  std::size_t lines = text.empty() ? 0 : 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (!text.empty() && text.back() == '\n') --lines;
  EXPECT_EQ(said.rfind("Copied " + std::to_string(lines) + " lines to the clipboard.", 0), 0u) << said;
  // The layer the preset was saved in, as the agent reported it over the pipe.
  EXPECT_NE(text.find("HKLM\\" + std::string(settings::registry_settings::LOCAL_KEY) + "\\EffectiveSettings"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("bridge_settings, credential_provider"), std::string::npos) << text;
}

// The channel dialog: Return on a wrong address keeps it open with its refusal, Escape
// closes it without a change.
TEST_F(DesktopWindow, TheChannelDialogTakesReturnAndEscape) {
  std::optional<std::string> used;
  window_->_ask_channel_url("durer", "", [&](const std::string& key) { used = key; });
  ASSERT_TRUE(window_->held.channel_dialog);
  const std::string top = *window_->held.channel_dialog;
  tk().call({"wm", "geometry", top, "+30+30"});
  ASSERT_TRUE(pump_until([&] { return tk().winfo("ismapped", top) == "1"; }));
  const std::string entry = find(top, "TEntry");
  ASSERT_FALSE(entry.empty());
  tk().call({entry, "delete", "0", "end"});
  int x = 0, y = 0;
  centre_of(entry, x, y);
  ASSERT_EQ(
      xd::run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " type -- 'not an address'").status,
      0);
  ASSERT_TRUE(pump_until([&] { return tk().call({entry, "get"}) == "not an address"; }));
  key_in(entry, "Return");
  ASSERT_TRUE(pump_until([&] {
    for (const std::string& c : tk().call_list({"winfo", "children", tk().winfo("parent", entry)}))
      if (c.find("problem") != std::string::npos && tk().winfo("ismapped", c) == "1") return true;
    return false;
  })) << "no refusal shown";
  EXPECT_EQ(tk().winfo("exists", top), "1");
  EXPECT_FALSE(used);
  key_in(entry, "Escape");
  EXPECT_TRUE(pump_until([&] { return tk().winfo("exists", top) == "0"; }));
  EXPECT_FALSE(used);
  EXPECT_FALSE(window_->held.channel_dialog);
}

// Every page shown by its sidebar button and captured: a page must draw a body (more than
// one colour where the page stands) and no Tk error dialog may come up.
TEST_F(DesktopWindow, EveryPageRendersABodyAndNoErrorDialog) {
  const fs::path out = xd::output_folder("settings-pages", dir_.path());
  for_each_page(out, "", [&](const std::string& png) {
    // The page's own area of the picture, relative to the root window.
    const std::string slot = page();
    const int x = tk().winfo_int("rootx", slot) - tk().winfo_int("rootx", ".");
    const int y = tk().winfo_int("rooty", slot) - tk().winfo_int("rooty", ".");
    const int w = tk().winfo_int("width", slot), h = tk().winfo_int("height", slot);
    EXPECT_GT(w, 10);
    EXPECT_GT(h, 10);
    EXPECT_GT(xd::distinct_colours(png, x, y, w, h), 2u) << png;
    EXPECT_TRUE(xd::visible_windows_named("^(Application Error|Error in Tcl Script)$").empty());
    EXPECT_TRUE(error_dialogs_.empty());
    error_dialogs_.clear();
    EXPECT_TRUE(no_dialog());
  });
}

// The page checks can fail: a page whose body is gone reads as one colour, and Tk's
// error dialog is found by its title.
TEST_F(DesktopWindow, ThePageChecksSeeAnEmptyBodyAndTkErrorDialog) {
  open_page("Cloud");
  const std::string slot = page();
  for (const std::string& c : tk().call_list({"winfo", "children", slot})) tk().destroy({c});
  settle();
  const fs::path png = dir_.path() / "empty.png";
  ASSERT_TRUE(xd::screenshot(tk().call({"winfo", "id", "."}), png));
  const int x = tk().winfo_int("rootx", slot) - tk().winfo_int("rootx", ".");
  const int y = tk().winfo_int("rooty", slot) - tk().winfo_int("rooty", ".");
  EXPECT_LE(xd::distinct_colours(png, x, y, tk().winfo_int("width", slot), tk().winfo_int("height", slot)), 2u);

  // The dialog waits for its OK inside the failing callback: it is looked at from there.
  std::vector<std::string> titles;
  when_dialog(".bgerrorDialog", [&](const std::string& w) {
    titles = xd::visible_windows_named("^(Application Error|Error in Tcl Script)$");
    tk().call({w + ".ok", "invoke"});
  });
  tk().call({"after", "idle", "error {a failing callback}"});
  ASSERT_TRUE(pump_until([&] { return !titles.empty(); }));
  EXPECT_EQ(titles, std::vector<std::string>{"Application Error"});
  EXPECT_TRUE(pump_until([&] { return !tk().call_bool({"winfo", "exists", ".bgerrorDialog"}); }));
}

struct Screen {
  int width, height, dpi;
};

// The window fitted to a small screen of its own (no window manager: the screen is the work
// area), as on a 1024x768 desktop or a 1280x800 one at 120 dpi.
class SmallScreenWindow : public DesktopWindow, public ::testing::WithParamInterface<Screen> {
 protected:
  talvenor::testing::XvfbDisplay& display() override {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<talvenor::testing::XvfbDisplay>> servers;
    const Screen s = GetParam();
    auto& server = servers[{s.width, s.height, s.dpi}];
    if (!server) server = std::make_unique<talvenor::testing::XvfbDisplay>(s.dpi, s.width, s.height);
    if (server->ok()) ::setenv("DISPLAY", server->display().c_str(), 1);
    return *server;
  }
  bool real_metrics() override { return true; }

  // What a person cannot see whole: a mapped widget outside a scrolled area (a canvas's
  // content scrolls into view) that reaches past the window's right or bottom edge, and a
  // text or button anywhere given less room than it asks for (its text is cut).
  std::vector<std::string> cut_off() {
    const int right = tk().winfo_int("rootx", ".") + tk().winfo_int("width", ".");
    const int bottom = tk().winfo_int("rooty", ".") + tk().winfo_int("height", ".");
    const std::set<std::string> texts = {"TLabel", "Label", "TButton", "Button", "TCheckbutton", "TRadiobutton"};
    std::vector<std::string> out;
    std::function<void(const std::string&, bool)> walk = [&](const std::string& w, bool scrolled) {
      for (const std::string& c : tk().call_list({"winfo", "children", w})) {
        if (tk().call({"winfo", "toplevel", c}) != ".") continue;
        const std::string cls = tk().call({"winfo", "class", c});
        if (tk().call({"winfo", "ismapped", c}) != "1") {
          // What the packer or the grid keeps in a shown parent but cannot give room to is
          // squeezed out, and every button in it is gone for a person; a page the notebook
          // does not show, a canvas item scrolled away or a widget taken out of its manager
          // is hidden on purpose.
          const std::string manager = tk().call({"winfo", "manager", c});
          if (manager == "pack" || manager == "grid" || manager == "place") {
            std::function<void(const std::string&)> buttons = [&](const std::string& v) {
              const std::string k = tk().call({"winfo", "class", v});
              if ((k == "TButton" || k == "Button") && !tk().call({"winfo", "manager", v}).empty())
                out.push_back(v + " \"" + tk().call({v, "cget", "-text"}).substr(0, 60) + "\" unmapped");
              for (const std::string& g : tk().call_list({"winfo", "children", v})) buttons(g);
            };
            buttons(c);
          }
          continue;
        }
        const int width = tk().winfo_int("width", c), height = tk().winfo_int("height", c);
        const int r = tk().winfo_int("rootx", c) + width;
        const int b = tk().winfo_int("rooty", c) + height;
        const bool past = !scrolled && (r > right || b > bottom);
        const bool squeezed = texts.count(cls) && (width + 1 < tk().winfo_int("reqwidth", c) ||
                                                   (!scrolled && height + 1 < tk().winfo_int("reqheight", c)));
        if (past || squeezed) {
          std::string text;
          if (texts.count(cls)) text = tk().call({c, "cget", "-text"});
          out.push_back(c + " \"" + text.substr(0, 60) + "\" " + std::to_string(width) + "x" +
                        std::to_string(height) + " of " + tk().call({"winfo", "reqwidth", c}) + "x" +
                        tk().call({"winfo", "reqheight", c}) + " to " + std::to_string(r) + "," + std::to_string(b));
        }
        walk(c, scrolled || cls == "Canvas");
      }
    };
    walk(".", false);
    return out;
  }
};

TEST_P(SmallScreenWindow, EveryPageFitsTheScreenWithItsFooterInView) {
  const Screen s = GetParam();
  EXPECT_LE(tk().winfo_int("width", "."), s.width);
  EXPECT_LE(tk().winfo_int("height", "."), s.height);
  const std::string prefix = std::to_string(s.width) + "x" + std::to_string(s.height) + "-" + std::to_string(s.dpi) + "dpi-";
  const std::vector<std::string> footer = {tk().call({"winfo", "parent", *window_->held.refresh_button})};
  for_each_page(xd::output_folder("settings-pages", dir_.path()), prefix, [&](const std::string&) {
    const int right = tk().winfo_int("rootx", ".") + tk().winfo_int("width", ".");
    // Refresh and Close on every page; the settings buttons where the page has settings.
    for (const std::string& b : tk().call_list({"winfo", "children", footer.back()})) {
      if (tk().call({"winfo", "class", b}) != "TButton") continue;
      const std::string text = tk().call({b, "cget", "-text"});
      SCOPED_TRACE(text);
      const bool mapped = tk().call({"winfo", "ismapped", b}) == "1";
      if (text == "Refresh" || text == "Close") {
        EXPECT_TRUE(mapped);
      }
      if (mapped) {
        EXPECT_LE(tk().winfo_int("rootx", b) + tk().winfo_int("width", b), right);
      }
    }
    const std::vector<std::string> cut = cut_off();
    EXPECT_TRUE(cut.empty()) << ::testing::PrintToString(cut);
  });
}

// The window under a real window manager (openbox, its title bar and borders around the
// window) on a desktop whose 40-px taskbar takes the bottom of the screen: the frame and
// every action of every page stay inside the work area the manager announces.
class TaskbarWindow : public SmallScreenWindow {
 protected:
  void SetUp() override {
    if (!xd::installed({"openbox", "wmctrl", "wish", "xwininfo", "xprop"}))
      GTEST_SKIP() << "openbox and the X tools are not installed";
    const Screen s = GetParam();
    if (!TaskbarDesktop::shared(s.width, s.height, s.dpi).ok())
      GTEST_SKIP() << "openbox did not announce the taskbar's work area";
    SmallScreenWindow::SetUp();
  }
  talvenor::testing::XvfbDisplay& display() override {
    const Screen s = GetParam();
    return TaskbarDesktop::shared(s.width, s.height, s.dpi).server();
  }
  WorkAreaBox area() {
    const Screen s = GetParam();
    return TaskbarDesktop::shared(s.width, s.height, s.dpi).work_area();
  }
  // Where the widget is on the root window, outside the work area or the window.
  std::vector<std::string> outside(const WorkAreaBox& a, const std::string& w) {
    std::vector<std::string> out;
    // A canvas's content scrolls up and down into view, not sideways.
    std::function<void(const std::string&, bool)> walk = [&](const std::string& p, bool scrolled) {
      for (const std::string& c : tk().call_list({"winfo", "children", p})) {
        if (tk().call({"winfo", "ismapped", c}) != "1" || tk().call({"winfo", "toplevel", c}) != ".") continue;
        const std::string cls = tk().call({"winfo", "class", c});
        if (cls == "TButton") {
          const int x = tk().winfo_int("rootx", c), y = tk().winfo_int("rooty", c);
          const int r = x + tk().winfo_int("width", c), b = y + tk().winfo_int("height", c);
          if (x < a.x || r > a.x + a.width || (!scrolled && (y < a.y || b > a.y + a.height)))
            out.push_back(c + " \"" + tk().call({c, "cget", "-text"}) + "\" " + std::to_string(x) + "," +
                          std::to_string(y) + " to " + std::to_string(r) + "," + std::to_string(b));
        }
        walk(c, scrolled || cls == "Canvas");
      }
    };
    walk(w, false);
    return out;
  }
};

TEST_P(TaskbarWindow, EveryPagesActionsStayInsideTheWorkArea) {
  const Screen s = GetParam();
  const WorkAreaBox a = area();
  ASSERT_EQ(a.height, s.height - TaskbarDesktop::TASKBAR);
  ASSERT_TRUE(pump_until([&] { return frame_of(tk().call({"winfo", "id", "."})).has_value(); }));
  const std::string prefix =
      "openbox-" + std::to_string(s.width) + "x" + std::to_string(s.height) + "-" + std::to_string(s.dpi) + "dpi-";
  // Refresh beside Close, the same on pages with and without settings.
  std::set<std::string> refresh_places;
  for_each_page(xd::output_folder("settings-pages", dir_.path()), prefix, [&](const std::string&) {
    const std::string& refresh = *window_->held.refresh_button;
    refresh_places.insert(std::to_string(tk().winfo_int("rootx", ".") + tk().winfo_int("width", ".") -
                                         tk().winfo_int("rootx", refresh)) +
                          "," +
                          std::to_string(tk().winfo_int("rooty", ".") + tk().winfo_int("height", ".") -
                                         tk().winfo_int("rooty", refresh)));
    const std::optional<WorkAreaBox> f = frame_of(tk().call({"winfo", "id", "."}));
    ASSERT_TRUE(f);
    EXPECT_GE(f->x, a.x);
    EXPECT_GE(f->y, a.y);
    EXPECT_LE(f->x + f->width, a.x + a.width);
    EXPECT_LE(f->y + f->height, a.y + a.height) << "the frame ends past the taskbar's edge";
    const std::vector<std::string> out = outside(a, ".");
    EXPECT_TRUE(out.empty()) << ::testing::PrintToString(out);
    std::vector<std::string> unmapped;
    for (const std::string& c : cut_off())
      if (c.ends_with("unmapped")) unmapped.push_back(c);
    EXPECT_TRUE(unmapped.empty()) << ::testing::PrintToString(unmapped);
  });
  EXPECT_EQ(refresh_places.size(), 1u) << ::testing::PrintToString(refresh_places);
}

INSTANTIATE_TEST_SUITE_P(Desktops, TaskbarWindow,
                         // 1024x768 is the smallest screen the window is laid out for.
                         ::testing::Values(Screen{1024, 768, 96}, Screen{1366, 768, 96}, Screen{1280, 800, 120},
                                           Screen{1366, 768, 120}, Screen{1920, 1080, 144}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "at" +
                                  std::to_string(info.param.dpi);
                         });

INSTANTIATE_TEST_SUITE_P(Screens, SmallScreenWindow,
                         ::testing::Values(Screen{1024, 768, 96}, Screen{1280, 800, 120}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "at" +
                                  std::to_string(info.param.dpi);
                         });

}  // namespace
}  // namespace talvenor::ui
