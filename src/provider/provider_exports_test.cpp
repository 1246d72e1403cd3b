#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

// The shared object hands LogonUI exactly the four COM entry points; any other
// defined dynamic symbol would be a leak of internals into the host process.
TEST(ProviderExports, OnlyTheFourEntryPointsAreExported) {
  const std::string so = std::string(TALVENOR_BINARY_DIR) + "/src/provider/libTalvenorCredentialProvider2.so";
  const std::string cmd = "nm -D --defined-only '" + so + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto space = text.find_last_of(' ');
    const std::string kind = text.size() > 2 && space != std::string::npos ? text.substr(space - 1, 1) : "";
    // Version nodes ("A") are not symbols the host can call.
    if (kind == "A") continue;
    names.insert(space == std::string::npos ? text : text.substr(space + 1));
  }
  ASSERT_EQ(::pclose(pipe), 0) << "nm failed on " << so;
  const std::set<std::string> expected{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                       "DllUnregisterServer"};
  EXPECT_EQ(names, expected);
}

}  // namespace
