#include "durer/trust/cert_trust_fake.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/fixtures/openssl_certs.h"

namespace talvenor::durer::testing {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Fields apart by 0x1f, calls ended by 0x1e, so any argument survives.
std::string script(const std::string& name, const fs::path& control, bool runner) {
  const std::string c = "'" + control.string() + "/" + name + "'";
  std::string s = "#!/bin/sh\n";
  s += "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\036'; } >> '" +
       control.string() + "/calls'\n";
  s += "[ -f " + c + ".sleep ] && /bin/sleep \"$(/bin/cat " + c + ".sleep)\"\n";
  s += "[ -f " + c + ".out ] && /bin/cat " + c + ".out\n";
  s += "[ -f " + c + ".err ] && /bin/cat " + c + ".err >&2\n";
  s += "[ -f " + c + ".keep ] && /bin/cat > " + c + ".in\n";
  if (runner) {
    s += "if [ -f " + c + ".keep ]; then exec \"$@\" < " + c + ".in; fi\n";
    s += "exec \"$@\"\n";
    return s;
  }
  s += "code=0\n[ -f " + c + ".code ] && code=$(/bin/cat " + c + ".code)\n";
  s += "if [ -s " + c + ".codes ]; then code=$(/usr/bin/head -n 1 " + c + ".codes); /usr/bin/tail -n +2 " + c +
       ".codes > " + c + ".codes.rest; /bin/mv " + c + ".codes.rest " + c + ".codes; fi\n";
  s += "exit \"$code\"\n";
  return s;
}

}  // namespace

HostileCaller::HostileCaller(const fs::path& root)
    : folder(root / "caller"), victim(root / "passwd"), secret(root / "shadow"), own_ca_file(root / "caller-ca.pem") {
  fs::create_directories(folder);
  write_file(victim, kVictimText);
  write_file(secret, "root:$6$" + std::string(kSecretWord) + "\n");
  ::chmod(secret.c_str(), 0600);
  fs::create_symlink(victim, folder / "qcm2-durer.crt");
  fs::create_symlink(secret, folder / "leak.crt");
  own_ca = talvenor::testing::issue_certificate(
               {.subject = "/CN=localhost",
                .extensions = "basicConstraints=critical,CA:true\nsubjectAltName=DNS:localhost"})
               .pem;
  write_file(own_ca_file, own_ca);
}

bool HostileCaller::untouched() const {
  std::ifstream in(victim, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::error_code ec;
  return text.str() == kVictimText && names == std::vector<std::string>{"leak.crt", "qcm2-durer.crt"} &&
         fs::is_symlink(folder / "qcm2-durer.crt", ec) && fs::read_symlink(folder / "qcm2-durer.crt", ec) == victim;
}

TrustToolbox::TrustToolbox() {
  std::string tmpl = (fs::temp_directory_path() / "talvenor-trust-tools-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
  root_ = tmpl;
  bin_ = root_ / "bin";
  control_ = root_ / "control";
  fs::create_directories(bin_);
  fs::create_directories(control_);
  write_file(control_ / "calls", "");
  if (const char* path = ::getenv("PATH")) saved_path_ = path;
  const std::string path = bin_.string() + (saved_path_ ? ":" + *saved_path_ : std::string());
  ::setenv("PATH", path.c_str(), 1);
}

TrustToolbox::~TrustToolbox() {
  if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
  else ::unsetenv("PATH");
  std::error_code ec;
  fs::remove_all(root_, ec);
}

TrustToolbox& TrustToolbox::add(const std::string& name) {
  write_file(bin_ / name, script(name, control_, false));
  ::chmod((bin_ / name).c_str(), 0755);
  return *this;
}

TrustToolbox& TrustToolbox::add_runner(const std::string& name) {
  write_file(bin_ / name, script(name, control_, true));
  ::chmod((bin_ / name).c_str(), 0755);
  return *this;
}

TrustToolbox& TrustToolbox::link(const std::string& name, const fs::path& target) {
  std::error_code ec;
  fs::remove(bin_ / name, ec);
  fs::create_symlink(target, bin_ / name);
  return *this;
}

void TrustToolbox::write_control(const std::string& name, const std::string& suffix, std::string_view text) {
  write_file(control_ / (name + suffix), text);
}

TrustToolbox& TrustToolbox::exit_code(const std::string& name, int code) {
  write_control(name, ".code", std::to_string(code));
  return *this;
}

TrustToolbox& TrustToolbox::exit_codes(const std::string& name, const std::vector<int>& codes) {
  std::string text;
  for (int c : codes) text += std::to_string(c) + "\n";
  write_control(name, ".codes", text);
  return *this;
}

TrustToolbox& TrustToolbox::stdout_text(const std::string& name, std::string_view text) {
  write_control(name, ".out", text);
  return *this;
}

TrustToolbox& TrustToolbox::stderr_text(const std::string& name, std::string_view text) {
  write_control(name, ".err", text);
  return *this;
}

TrustToolbox& TrustToolbox::sleep_seconds(const std::string& name, double seconds) {
  std::ostringstream s;
  s << seconds;
  write_control(name, ".sleep", s.str());
  return *this;
}

TrustToolbox& TrustToolbox::keep_input(const std::string& name) {
  write_control(name, ".keep", "");
  return *this;
}

std::string TrustToolbox::input(const std::string& name) const {
  std::ifstream in(control_ / (name + ".in"), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::vector<std::string>> TrustToolbox::calls() const {
  std::ifstream in(control_ / "calls", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  std::vector<std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\x1e', start);
    if (end == std::string::npos) break;
    std::vector<std::string> call;
    std::size_t field = start;
    for (;;) {
      const std::size_t sep = text.find('\x1f', field);
      if (sep == std::string::npos || sep > end) {
        call.push_back(text.substr(field, end - field));
        break;
      }
      call.push_back(text.substr(field, sep - field));
      field = sep + 1;
    }
    out.push_back(std::move(call));
    start = end + 1;
  }
  return out;
}

void TrustToolbox::clear_calls() { write_file(control_ / "calls", ""); }

void TrustToolbox::open_to_all() {
  ::chmod(root_.c_str(), 0755);
  ::chmod(bin_.c_str(), 0755);
  ::chmod(control_.c_str(), 0777);
  ::chmod((control_ / "calls").c_str(), 0666);
}

}  // namespace talvenor::durer::testing
