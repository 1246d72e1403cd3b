#include "ui/tk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace talvenor::ui::tk {
namespace {

// Runs the body with DISPLAY removed from the environment, restoring it afterwards.
class NoDisplay {
 public:
  NoDisplay() {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    unsetenv("DISPLAY");
  }
  ~NoDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TkInterp, NoDisplayIsUnavailableWithTksOwnText) {
  NoDisplay guard;
  try {
    Interp interp;
    FAIL() << "Tk started without a display";
  } catch (const Unavailable& e) {
    EXPECT_NE(std::string(e.what()).find("display"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace talvenor::ui::tk
