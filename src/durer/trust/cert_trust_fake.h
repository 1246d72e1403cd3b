#pragma once

// Stand-ins for the trust branches' programs (certutil, powershell,
// security, sudo, ...) in a scratch folder that goes first on PATH while the
// toolbox lives. Each stand-in records its argument vector and then, as the
// test set it up: sleeps, writes standard output and error, and exits with a
// status (a queue of statuses first, then a fixed one), or runs its
// arguments as a command (`sudo`).
//
//   TrustToolbox tools;
//   tools.add("certutil").exit_code("certutil", 1).stderr_text("certutil", "denied");
//   ... run the manager ...
//   tools.calls()  // {{"certutil", "-enterprise", ...}}

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::durer::testing {

// What a hostile caller of the privileged step plants in a folder of its
// own, `<root>/caller`: our file name as a link to a root-owned file (the
// victim), a *.crt link to a root-only one (the secret) and its own CA
// certificate, as text and as a file beside the folder.
struct HostileCaller {
  explicit HostileCaller(const std::filesystem::path& root);
  static constexpr std::string_view kVictimText = "root:x:0:0:root:/root:/bin/sh\n";
  // In the secret's text only.
  static constexpr std::string_view kSecretWord = "not-for-the-caller";
  // True while the victim holds its text and the folder only the two links.
  bool untouched() const;

  std::filesystem::path folder, victim, secret, own_ca_file;
  std::string own_ca;
};

class TrustToolbox {
 public:
  TrustToolbox();
  ~TrustToolbox();
  TrustToolbox(const TrustToolbox&) = delete;
  TrustToolbox& operator=(const TrustToolbox&) = delete;

  const std::filesystem::path& bin() const { return bin_; }

  // A stand-in named `name` (exit status 0, no output).
  TrustToolbox& add(const std::string& name);
  // A stand-in that records and then runs its arguments (sudo).
  TrustToolbox& add_runner(const std::string& name);
  // `target` on PATH under `name` (a symbolic link).
  TrustToolbox& link(const std::string& name, const std::filesystem::path& target);
  TrustToolbox& exit_code(const std::string& name, int code);
  // Statuses used one per call before the fixed one.
  TrustToolbox& exit_codes(const std::string& name, const std::vector<int>& codes);
  TrustToolbox& stdout_text(const std::string& name, std::string_view text);
  TrustToolbox& stderr_text(const std::string& name, std::string_view text);
  TrustToolbox& sleep_seconds(const std::string& name, double seconds);
  // The stand-in keeps what it reads on standard input (a runner hands it on
  // to what it runs); input() is the last call's.
  TrustToolbox& keep_input(const std::string& name);
  std::string input(const std::string& name) const;

  // Argument vectors (argv[0] as the bare name) of every call, in order.
  std::vector<std::vector<std::string>> calls() const;
  void clear_calls();
  // Lets other accounts run the stand-ins and record their calls (tests that
  // drop root).
  void open_to_all();

 private:
  void write_control(const std::string& name, const std::string& suffix, std::string_view text);

  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::filesystem::path control_;
  std::optional<std::string> saved_path_;
};

}  // namespace talvenor::durer::testing
