// A local job record in words: its one-line progress, the sentence a card
// shows once it ended, what a running job does, and whether a release-list
// error says that a channel has published nothing. Pure.
#pragma once

#include <string>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

// "<title> - <step> (<n>%)", "<title> - done. <step>" or "<title> - FAILED: <error>".
std::string job_line(const Json& job);
std::string job_done_text(const Json& job);
// "the bridge update", "the agent install", "the old provider's removal" or
// "the running operation".
std::string job_what(const Json& job);
bool nothing_published(const Json& error);

}  // namespace talvenor::ui::settings_ui
