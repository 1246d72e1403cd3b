// A card paint with what a repaint of every card reads once: the shown job and the policy
// of a kind, both read where they lie. Pure.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ui/settings_ui_cards.h"
#include "ui/settings_ui_install_status.h"

namespace talvenor::ui::settings_ui {

// What a card paint reads of the state document for a kind: the same for every card of
// that kind.
struct CardPolicy {
  std::optional<std::string> channel;                          // policy_channel
  std::optional<std::pair<std::string, std::string>> refused;  // policy_channel_refusal
  std::string refused_source;                                  // policy_channel_source, when refused
  std::optional<PolicyNoteFacts> note;                         // none: the reading failed
  std::exception_ptr note_failure;                             // why, raised when a note is needed
};
CardPolicy card_policy(const Json& state, std::string_view kind);

// paint_card(in) with `shown` in place of in.shown and `policy` the card_policy of
// in.state_doc() for the card's kind.
CardPaint paint_card(const CardPaintIn& in, const Json& shown, const CardPolicy& policy);

}  // namespace talvenor::ui::settings_ui
