#include "provider/cp_log_fake.h"

#include <fstream>
#include <sstream>

#include "provider/cp_log.h"

namespace talvenor::provider {

std::string ReadCpLog(const std::filesystem::path& program_data) {
  std::ifstream in(program_data / "TalvenorDurer" / CP_LOG_FILE_NAME);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int CountIn(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace talvenor::provider
