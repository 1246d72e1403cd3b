// A fake `powercfg` for tests: a shell script in a scratch folder put first
// on PATH while the object lives (the previous PATH comes back after).
//
// It keeps the AC and DC selective-suspend values in files, answers
// "/query" with the two index lines as hexadecimal, and writes them for
// "/setacvalueindex" and "/setdcvalueindex". Each verb ("query", "setac",
// "setdc", "setactive") can be scripted: text printed on standard output or
// error, an exit status, a pause before exiting. Every call is recorded.
//
//   usb_power::testing::FakePowercfg fake;
//   fake.set_values(1, 1);
//   Json report = usb_power::disable_usb_selective_suspend();
//   EXPECT_EQ(fake.calls().size(), 5u);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::machine::usb_power::testing {

class FakePowercfg {
 public:
  FakePowercfg();
  ~FakePowercfg();
  FakePowercfg(const FakePowercfg&) = delete;
  FakePowercfg& operator=(const FakePowercfg&) = delete;

  // The values "/query" reports; none leaves its line out.
  void set_values(std::optional<int> ac, std::optional<int> dc);
  // Replaces what "/query" prints on standard output.
  void set_query_output(std::string_view text);
  void set_stdout(const std::string& verb, std::string_view text);
  void set_stderr(const std::string& verb, std::string_view text);
  void set_exit(const std::string& verb, int status);
  void set_sleep(const std::string& verb, double seconds);
  // "/setactive" writes nothing and "/set?cvalueindex" keeps the old value.
  void ignore_writes();

  // The arguments of each call, in order.
  std::vector<std::vector<std::string>> calls() const;
  // The folder the script lives in (first on PATH).
  const std::filesystem::path& bin_dir() const { return bin_; }

 private:
  void write(const std::string& name, std::string_view bytes) const;
  std::filesystem::path dir_;
  std::filesystem::path bin_;
  std::optional<std::string> saved_path_;
};

}  // namespace talvenor::machine::usb_power::testing
