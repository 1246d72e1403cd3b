// Commands printed for people to paste into a shell.
#pragma once

#include <string>

namespace talvenor::core {

// One word of a command line as a shell reads it back: as it is when a shell
// would take nothing in it apart, else in single quotes.
inline std::string quote_shell_word(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                              "-_./=:,+@%") == std::string::npos) {
    return word;
  }
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace talvenor::core
