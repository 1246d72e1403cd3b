// The update cards of the Install updates page as plain values: which check a
// card reads, when one failure stands for all cards, what a card paints, how a
// version drawer takes a release-list answer, the channel box's entries, the
// channel address dialog's decision and the flash and install questions.
// Pure: widgets and requests stay with the settings window.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/settings_ui_releases.h"

namespace talvenor::ui::settings_ui {

// What the views read of a card record.
struct CardFacts {
  std::string key;
  std::string kind;     // "bridge" or "durer"
  std::string current;  // installed version, "" when unknown
  Json hw;              // hardware version number, or null
  Json check_key;       // null: the card has no release-list check
};

// The entry of `update_checks` that holds a check key's record.
std::string check_slot(const Json& check_key);
// The entry of `bridge_release_cache` for a channel and a hardware number.
std::string bridge_cache_slot(std::string_view channel, const Json& hw);
// The card's check record: a fresh update_status without check key, else
// the stored record, or null while none is stored.
Json card_check(const CardFacts& card, const Json& checks);
// The checks of the live cards that have a check key, in card order (null:
// none stored): the first one when all failed for one reason, else null.
Json shared_failure(const std::vector<Json>& checks);
// The card that shows a job, from the page's card keys in order.
std::optional<std::string> job_card_key(const Json& job, const std::vector<std::string>& card_keys);
// The slots a retry forgets: "*" every failed one, a card key its card's.
std::vector<std::string> retry_slots(const std::vector<CardFacts>& cards, const Json& checks,
                                     const std::optional<std::string>& retry);
// The text a failed check is recorded with: never empty.
std::string failure_text(const std::exception_ptr& failure);

// What a card paints, region by region.
struct CardPaintIn {
  CardFacts card;
  Json check;          // card_check's record, or null
  Json shown;          // the job the window shows, or null
  bool own_job = false;  // job_card_key of `shown` is this card
  bool notice_shown = false;
  bool error_open = false;
  Json state;          // the agent state document
  // When set, the state document read in place of `state` (the window's own, not copied
  // once per card).
  const Json* state_at = nullptr;
  const Json& state_doc() const { return state_at ? *state_at : state; }
};
struct CardPaint {
  enum class Job { hidden, running, finished };
  Job job = Job::hidden;
  std::string job_text, job_colour;  // unchanged when hidden
  std::string job_step;
  double job_bar = 0;
  bool job_details = false;
  std::optional<std::pair<std::string, std::string>> status;  // (text, colour)
  std::optional<std::string> note;
  enum class Actions { none, primary, retry };
  Actions actions = Actions::none;
  std::string primary_text, primary_style;
  bool primary_disabled = false;
  std::string error_text;             // the error toggle's text
  std::optional<std::string> detail;  // the error detail when open
  bool drawer_disabled = false;
  bool operator==(const CardPaint&) const = default;
};
CardPaint paint_card(const CardPaintIn& in);

// What opening a drawer does: the channel to select (none: keep) and the
// version to prefer in the list.
struct DrawerPick {
  std::optional<std::string> select;
  Version fill;
  bool operator==(const DrawerPick&) const = default;
};
DrawerPick open_drawer(const Json& check);

// ---------------------------------------------------------------- version drawers

// The values one list request fixes when it starts.
struct ListRequest {
  std::string channel;
  std::optional<std::string> policy;
  std::string shown_as;
  Json hw;  // bridge: hardware number; agent: null
  Version current;
  Version prefer;
};
// What a drawer does with an answer.
struct ListOutcome {
  std::string status, colour;
  bool clear_values = false;                                        // the list's values emptied
  std::optional<std::vector<std::pair<std::string, std::string>>> choices;  // new (label, version)s
  std::optional<std::string> selected;                              // new shown text
  std::optional<Json> cache;                                        // list to store for the channel
  bool ask_others = false;  // bridge: ask HINT_CHANNELS, then `hint` with `status`
  bool operator==(const ListOutcome&) const = default;
};
// `ok` false: `error` is the failure's text and `answer` is ignored.
ListOutcome bridge_answer(const ListRequest& request, bool ok, const Json& answer, std::string_view error);
ListOutcome durer_answer(const ListRequest& request, bool ok, const Json& answer, std::string_view error);
// The label -> version map of a list (a label met twice keeps the later one).
std::map<std::string, std::string> label_map(const std::vector<std::pair<std::string, std::string>>& choices);

// The other channels asked for a newer bridge build: name -> rows, or null
// for a failed request. `cached` holds the HINT_CHANNELS lists already known
// for the hardware; those are not asked. `list` answers a channel's reply.
Json ask_others(std::string_view channel, const Json& cached, const std::function<Json(const std::string&)>& list);
struct HintOutcome {
  std::vector<std::pair<std::string, Json>> cache;  // channel -> rows
  std::string status;
  bool operator==(const HintOutcome&) const = default;
};
HintOutcome hint(const ListRequest& request, std::string_view text, bool ok, const Json& outcome);

// ---------------------------------------------------------------- channel box and dialog

struct ChannelFill {
  std::vector<std::pair<std::string, std::string>> entries;  // (label, key), "Custom..." not included
  int width = 9;
  bool operator==(const ChannelFill&) const = default;
};
ChannelFill channel_fill(const std::optional<std::string>& policy, const std::vector<std::string>& customs);
// The dialog's decision on a typed address: a refusal, or the channel key.
struct ChannelUse {
  std::optional<std::string> refusal;
  std::string key;
  bool operator==(const ChannelUse&) const = default;
};
ChannelUse channel_use(std::string_view kind, std::string_view typed);

// ---------------------------------------------------------------- flash and install questions

struct Confirm {
  enum class Box { error, info, ask };
  Box box = Box::ask;
  std::string text;
  bool operator==(const Confirm&) const = default;
};
Confirm flash_confirm(const Json& state, const Json& bridge, std::string_view channel, std::string_view version,
                      bool allow_older);
Confirm install_confirm(const Json& state, std::string_view channel, std::string_view version);
// The start_job parameters of the two jobs, in their order.
Json flash_params(const Json& bridge, std::string_view channel, std::string_view version, bool allow_older);
Json install_params(std::string_view channel, std::string_view version, long long wait_pid);

}  // namespace talvenor::ui::settings_ui
