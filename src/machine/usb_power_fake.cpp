#include "machine/usb_power_fake.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace talvenor::machine::usb_power::testing {

namespace fs = std::filesystem;

namespace {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

fs::path fresh_dir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = fs::temp_directory_path() / ("talvenor-powercfg-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
  }
  throw std::runtime_error("cannot make a scratch folder for the fake powercfg");
}

}  // namespace

FakePowercfg::FakePowercfg() : dir_(fresh_dir()), bin_(dir_ / "bin") {
  fs::create_directories(bin_);
  const std::string s = shell_quote(dir_.string());
  std::ostringstream script;
  script << "#!/bin/sh\n"
         << "s=" << s << "\n"
         << "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> \"$s/calls.log\"\n"
         << "echo >> \"$s/calls.log\"\n"
         << "case \"$1\" in\n"
         << "  /query) v=query ;;\n"
         << "  /setacvalueindex) v=setac ;;\n"
         << "  /setdcvalueindex) v=setdc ;;\n"
         << "  /setactive) v=setactive ;;\n"
         << "  *) v=other ;;\n"
         << "esac\n"
         << "if [ ! -f \"$s/ignore_writes\" ]; then\n"
         << "  [ \"$v\" = setac ] && printf '%s' \"$6\" > \"$s/ac\"\n"
         << "  [ \"$v\" = setdc ] && printf '%s' \"$6\" > \"$s/dc\"\n"
         << "fi\n"
         << "if [ -f \"$s/$v.out\" ]; then cat \"$s/$v.out\"\n"
         << "elif [ \"$v\" = query ]; then\n"
         << "  echo \"Power Setting GUID: $5  (USB selective suspend setting)\"\n"
         << "  [ -f \"$s/ac\" ] && printf '    Current AC Power Setting Index: 0x%08x\\r\\n' \"$(cat \"$s/ac\")\"\n"
         << "  [ -f \"$s/dc\" ] && printf '    Current DC Power Setting Index: 0x%08x\\r\\n' \"$(cat \"$s/dc\")\"\n"
         << "fi\n"
         << "[ -f \"$s/$v.err\" ] && cat \"$s/$v.err\" >&2\n"
         << "[ -f \"$s/$v.sleep\" ] && sleep \"$(cat \"$s/$v.sleep\")\"\n"
         << "[ -f \"$s/$v.rc\" ] && exit \"$(cat \"$s/$v.rc\")\"\n"
         << "exit 0\n";
  const fs::path program = bin_ / "powercfg";
  std::ofstream(program) << script.str();
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  if (const char* old = std::getenv("PATH")) saved_path_ = old;
  const std::string path = bin_.string() + (saved_path_ ? ":" + *saved_path_ : std::string(":/usr/bin:/bin"));
  ::setenv("PATH", path.c_str(), 1);
}

FakePowercfg::~FakePowercfg() {
  if (saved_path_) {
    ::setenv("PATH", saved_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakePowercfg::write(const std::string& name, std::string_view bytes) const {
  std::ofstream(dir_ / name, std::ios::binary) << bytes;
}

void FakePowercfg::set_values(std::optional<int> ac, std::optional<int> dc) {
  std::error_code ec;
  if (ac) write("ac", std::to_string(*ac)); else fs::remove(dir_ / "ac", ec);
  if (dc) write("dc", std::to_string(*dc)); else fs::remove(dir_ / "dc", ec);
}

void FakePowercfg::set_query_output(std::string_view text) { write("query.out", text); }
void FakePowercfg::set_stdout(const std::string& verb, std::string_view text) { write(verb + ".out", text); }
void FakePowercfg::set_stderr(const std::string& verb, std::string_view text) { write(verb + ".err", text); }
void FakePowercfg::set_exit(const std::string& verb, int status) { write(verb + ".rc", std::to_string(status)); }
void FakePowercfg::set_sleep(const std::string& verb, double seconds) {
  write(verb + ".sleep", std::to_string(seconds));
}
void FakePowercfg::ignore_writes() { write("ignore_writes", ""); }

std::vector<std::vector<std::string>> FakePowercfg::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(dir_ / "calls.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\037') {
        args.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace talvenor::machine::usb_power::testing
