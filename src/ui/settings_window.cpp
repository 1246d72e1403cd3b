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
  join_finished();
  // The rest run on as daemons: they hold only the queue and the link.
  for (auto& call : calls_) call.thread.detach();
}

}  // namespace talvenor::ui
