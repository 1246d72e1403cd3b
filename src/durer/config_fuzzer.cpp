// libFuzzer target: env files, list-rule values, integer and boolean words, and
// certificate / key PEM for the pair judgement give a record, a validation
// error or a problem text; never a crash or a read past an end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "durer/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      try {
        const Settings s = build_settings(SettingsSources{{}, std::string(input)});
        if (s.host.empty()) std::abort();
      } catch (const SettingsError& e) {
        if (e.errors().empty()) std::abort();
      }
      break;
    case 1:
      for (const std::string& item : parse_list_from_env(input)) {
        if (item.empty() && !input.empty() && input.find('[') == std::string_view::npos) std::abort();
      }
      break;
    case 2:
      try {
        (void)build_settings(SettingsSources{{{"DURER_PORT", std::string(input)}, {"DURER_DEBUG", std::string(input)}},
                                             std::nullopt});
      } catch (const SettingsError& e) {
        if (e.errors().empty()) std::abort();
      }
      break;
    case 3: {
      const std::size_t cut = input.size() / 2;
      const auto problem = tls_cert_problem_pem(std::string(input.substr(0, cut)), std::string(input.substr(cut)),
                                                1893456000);
      if (problem && problem->empty()) std::abort();
      break;
    }
    default:
      (void)is_generated_cert_pem(input);
      break;
  }
  return 0;
}
