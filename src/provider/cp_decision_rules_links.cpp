// What a click on the tile's command link does, and the link's label while a
// sign-in runs.
#include "provider/cp_decision_rules.h"

namespace talvenor::provider {

LinkAction CommandLinkAction(const CommandLinkInputs& in) noexcept {
  // A pending release comes first whatever the tile offers: connecting now
  // would race the release's answer.
  if (in.release_pending) return LinkAction::AwaitRelease;
  if (in.action_is_fido && in.roster_entry_known && (!in.badge_on_served_slot || in.released_since_roster)) {
    return LinkAction::ConnectFirst;
  }
  return LinkAction::Proceed;
}

SignInPhaseClass PhaseClass(std::int32_t phase) noexcept {
  switch (phase) {
    case 1:  // session_open
    case 2:  // assertion_requested
    case 6:  // session_busy
      return SignInPhaseClass::Cancel;
    case 3:  // uv_prompt
    case 4:  // user_verified
    case 5:  // credential_ready
      return SignInPhaseClass::Retry;
    default:
      return SignInPhaseClass::None;
  }
}

std::optional<std::uint32_t> CommandLinkLabelText(SignInPhaseClass cls) noexcept {
  switch (cls) {
    case SignInPhaseClass::Cancel:
      return kLinkTextCancel;
    case SignInPhaseClass::Retry:
      return kLinkTextTryAgain;
    case SignInPhaseClass::None:
      break;
  }
  return std::nullopt;
}

}  // namespace talvenor::provider
