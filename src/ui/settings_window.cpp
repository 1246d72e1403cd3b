#include "ui/settings_window.h"

namespace talvenor::ui {

SettingsWindow::SettingsWindow(std::shared_ptr<ControlLink> link_in)
    : interp_(std::make_unique<tk::Interp>()), link(std::move(link_in)) {
  interp_->bind(root_, "<Destroy>", [this](const tk::Event& e) {
    _cancel_timers(e);
    return tk::Flow::proceed;
  });
}

SettingsWindow::~SettingsWindow() {
  if (!root_gone_) {
    try {
      interp_->destroy({root_});
    } catch (...) {
    }
  }
  _cancel_timers();
  // Calls still running end at once where the link can, else at the link's own
  // request time-out; each is joined, so none outlives the window.
  link->cancel();
  for (auto& call : calls_) {
    if (call.thread.joinable()) call.thread.join();
  }
}

}  // namespace talvenor::ui
