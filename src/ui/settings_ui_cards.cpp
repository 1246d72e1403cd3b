/*
 * Turns JSON (the state document, check answers, the shown job, release lists) into plain values
 * for the update cards, the version drawers and the confirmation questions. For a card, the stored
 * check is looked up by slot and combined with the job and the policy into one paint. For a
 * drawer, a start channel and version are picked, the list answer becomes choices, a status and a
 * cache, and other channels may then be asked for a hint. The questions refuse what must not be
 * installed before they ask, and separate functions build the job's parameters. Nothing is
 * remembered between calls: the caller keeps the caches, and the static values here are constants.
 */
#include "ui/settings_ui_cards.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/json.h"
#include "core/pytext.h"
#include "ui/settings_ui_card_paint.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_install_status.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_update_policy.h"
#include "ui/settings_ui_vocab.h"
#include "ui/ui_theme.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {

namespace {

using core::json::truthy;
namespace rc = update;

// The member's text when it is a text, else "".
std::string text_at(const Json& map, std::string_view key) {
  if (!map.is_object()) return "";
  const Json* v = core::json::member(map, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}
// Returns a reference into `map`, or to a shared null when the member is missing or `map` is no
// object. Calls can therefore be chained without checks, but `map` must outlive the result.
const Json& member_or_null(const Json& map, std::string_view key) {
  static const Json null_value;
  if (!map.is_object()) return null_value;
  const Json* v = core::json::member(map, key);
  return v != nullptr ? *v : null_value;
}
// Fills each "%s" in turn from `values`. Inserted text is not scanned again, so a "%s" inside a
// value stays as it is; a "%s" left over after the last value is copied, and any other "%" is left
// alone.
std::string fmt(std::string pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}
std::string str(std::string_view v) { return std::string(v); }
std::string hw_text(const Json& hw) { return hw.is_null() ? std::string() : plain_text(hw); }
Version version_or_none(const std::string& v) { return v.empty() ? Version() : Version(v); }
// The answer's releases: a list, else an empty list.
Json releases_of(const Json& answer) {
  const Json& rows = member_or_null(answer, "releases");
  return rows.is_array() ? rows : Json::array();
}
// Same choice as releases_of but without the copy: the result lies inside `answer`, which must
// outlive it.
const Json& releases_in(const Json& answer) {
  static const Json empty = Json::array();
  const Json& rows = member_or_null(answer, "releases");
  return rows.is_array() ? rows : empty;
}

}  // namespace

// The slot is the key's JSON text, so a text key keeps its quotes. Look up a stored check with
// this function, not with the bare key.
std::string check_slot(const Json& check_key) { return check_key.dump(); }
// Channel and hardware together name the slot. As JSON, hardware 2 gives ["DEV",2] and hardware
// "2" gives ["DEV","2"], so values of different types do not share a slot.
std::string bridge_cache_slot(std::string_view channel, const Json& hw) {
  return Json::array({std::string(channel), hw}).dump();
}

// A card without a check key has nothing to wait for: its status is worked out at once from an
// empty answer. Otherwise null means no answer is stored yet, which paint_card shows as
// "checking".
Json card_check(const CardFacts& card, const Json& checks) {
  if (card.check_key.is_null())
    return update_status(card.kind, version_or_none(card.current), Json::object(), std::nullopt, card.hw);
  if (!checks.is_object()) return nullptr;
  const Json* found = core::json::member(checks, check_slot(card.check_key));
  return found != nullptr ? *found : Json();
}

// Gives the first check when there are at least two and all failed for the same reason, else null.
// A single check that did not fail, or a second reason, is enough for null.
Json shared_failure(const std::vector<Json>& checks) {
  if (checks.size() < 2) return nullptr;
  std::set<std::string> reasons;
  for (const Json& check : checks) {
    if (text_at(check, "state") != "error") return nullptr;
    const Json& reason = member_or_null(check, "reason");
    // A missing reason counts as a reason of its own. JSON text escapes control characters, so no
    // real reason can give this marker, not even the text "none".
    reasons.insert(reason.is_null() ? std::string("\x01none") : reason.dump());
  }
  return reasons.size() > 1 ? Json() : checks.front();
}

// Finds the card a job belongs to, or none for an unknown kind, an empty job or a bridge that
// cannot be told.
std::optional<std::string> job_card_key(const Json& job, const std::vector<std::string>& card_keys) {
  if (!truthy(job) || !job.is_object()) return std::nullopt;
  const std::string kind = text_at(job, "kind");
  if (kind == "install_durer") return "durer";
  if (kind != "flash_bridge") return std::nullopt;
  const Json& device = member_or_null(member_or_null(job, "params"), "device_id");
  if (truthy(device)) return "bridge:" + plain_text(device);
  // A flash job without a device id goes to the bridge card if there is exactly one. With two or
  // more it would be a guess, so no card gets it.
  std::optional<std::string> only;
  int bridges = 0;
  for (const std::string& key : card_keys) {
    if (key.rfind("bridge:", 0) == 0) {
      ++bridges;
      only = key;
    }
  }
  return bridges == 1 ? only : std::nullopt;
}

// "*" selects the slots whose stored check failed; a card's key selects that card's slot whatever
// its check says. Cards without a check key are passed over, and cards sharing a check key yield
// the same slot more than once.
std::vector<std::string> retry_slots(const std::vector<CardFacts>& cards, const Json& checks,
                                     const std::optional<std::string>& retry) {
  std::vector<std::string> out;
  if (!retry) return out;
  for (const CardFacts& card : cards) {
    if (card.check_key.is_null()) continue;
    const std::string slot = check_slot(card.check_key);
    if (*retry == "*") {
      const Json* found = checks.is_object() ? core::json::member(checks, slot) : nullptr;
      if (found != nullptr && text_at(*found, "state") == "error") out.push_back(slot);
    } else if (card.key == *retry) {
      out.push_back(slot);
    }
  }
  return out;
}

std::string failure_text(const std::exception_ptr& failure) {
  std::string text;
  if (failure) {
    // An exception_ptr can be read only by raising it again. What does not derive from
    // std::exception leaves the text empty and so ends as "no answer".
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();  // an empty text is "no answer", never a type name
    } catch (...) {
    }
  }
  return text.empty() ? std::string("no answer") : text;
}

CardPolicy card_policy(const Json& state, std::string_view kind) {
  CardPolicy out;
  out.channel = policy_channel(state, kind);
  out.refused = policy_channel_refusal(state, kind);
  if (out.refused) out.refused_source = policy_channel_source(state, kind);
  // A failure here is kept rather than raised, because a card without a recommended version needs
  // no note and must still be painted. paint_card raises it once a note is needed.
  try {
    out.note = policy_note_facts(state, kind);
  } catch (...) {
    out.note_failure = std::current_exception();
  }
  return out;
}

// Reads the policy anew on each call; a repaint of many cards should read it once for each kind
// and use the overload below.
CardPaint paint_card(const CardPaintIn& in) { return paint_card(in, in.shown, card_policy(in.state_doc(), in.card.kind)); }

// Works out a few flags first and derives the job area, status line, note and buttons from them,
// so that the areas agree with each other. Changing a flag changes several areas at once.
CardPaint paint_card(const CardPaintIn& in, const Json& shown, const CardPolicy& pol) {
  using ui_theme::DANGER;
  using ui_theme::TEXT;
  using ui_theme::TEXT_2;
  CardPaint out;
  const std::string& kind = in.card.kind;
  // A missing or malformed check is painted as one still under way, not as an error.
  const Json check = truthy(in.check) && in.check.is_object() ? in.check : Json{{"state", "checking"}};
  std::string state = text_at(check, "state");
  if (state.empty()) state = "checking";
  const Json& rec_value = member_or_null(check, "rec");
  const bool has_rec = truthy(rec_value) && rec_value.is_object();
  const Json rec = has_rec ? rec_value : Json();
  // `busy` means the shown job is running, whichever card it belongs to, and locks the buttons;
  // `running` further down means it is this card's own job, and shows the progress.
  const bool busy = truthy(shown) && text_at(shown, "state") == "running";
  const Json job = in.own_job && truthy(shown) ? shown : Json();
  const bool running = busy && !job.is_null();
  const Json& params_value = member_or_null(job, "params");
  const Json params = truthy(params_value) && params_value.is_object() ? params_value : Json::object();
  const bool failed = truthy(job) && text_at(job, "state") == "failed";
  // The failed job was for the version recommended now. The button then reads "Try ... again", and
  // the status line is left out because the job area already tells the result.
  const bool retrying = failed && has_rec && text_at(params, "version") == text_at(rec, "version");
  // With the common notice on display the card does not repeat the failure: it keeps a short
  // status line and offers no error button.
  const bool shared = in.notice_shown && state == "error";

  // The job area.
  if (running) {
    out.job = CardPaint::Job::running;
    // Starts with a space because it is appended straight after the full stop of the sentence.
    const std::string warn = kind == "bridge" ? " Do not unplug the bridge until it is done." : "";
    const std::string url = text_at(params, "channel_url");
    const std::string version = text_at(params, "version");
    // The address wins over the channel name when the job has both; with no version either, the
    // job's own title is shown.
    if (!url.empty()) {
      out.job_text = fmt("Installing %s from %s.%s",
                         {version, channel_words(Json(url), pol.channel), warn});
    } else if (!version.empty()) {
      std::string channel = text_at(params, "channel");
      out.job_text = fmt("Installing %s (%s channel).%s", {version, channel.empty() ? "?" : channel, warn});
    } else {
      const std::string title = text_at(job, "title");
      out.job_text = title.empty() ? "Installing" : title;
    }
    out.job_colour = str(TEXT);
    const Json& pct = member_or_null(job, "percent");
    std::string step = text_at(job, "step");
    if (step.empty()) step = "Working";
    if (pct.is_number() && std::isfinite(pct.get<double>())) {
      const double p = pct.get<double>();
      // The text is cut, not rounded, while the bar keeps the fraction: 99.9 shows "99%" with the
      // bar at 99.9, so "100%" does not appear early.
      const double whole = std::trunc(p);
      const std::string digits =
          std::abs(whole) < 1e18 ? std::to_string(static_cast<long long>(whole)) : plain_text(Json(whole));
      out.job_step = step + " (" + digits + "%)";
      out.job_bar = p;
    } else {
      out.job_step = step;
      out.job_bar = 0;
    }
  } else if (truthy(job)) {
    // Any job of this card that is not running counts as finished; only the state "failed" gives
    // it the danger colour and the details.
    out.job = CardPaint::Job::finished;
    out.job_text = job_done_text(job);
    out.job_colour = str(failed ? DANGER : ui_theme::OK);
    out.job_details = failed;
  }

  // The status line.
  if (!(running || retrying)) {
    if (state == "checking") {
      out.status = {{"Checking for updates...", str(TEXT_2)}};
    } else if (shared) {
      out.status = {{"Could not check for updates.", str(TEXT_2)}};
    } else {
      std::string colour = str(TEXT_2);
      if (state == "available") colour = str(TEXT);
      // A caveat takes away the OK colour, since the note below then qualifies the "current"
      // status.
      if (state == "current") colour = text_at(check, "caveat").empty() ? str(ui_theme::OK) : str(TEXT);
      out.status = {{text_at(check, "text"), colour}};
    }
  }

  // The note.
  if (has_rec && !pol.note) std::rethrow_exception(pol.note_failure);
  // With a recommendation, pol.note is known to be set here, as the line above has raised the
  // stored failure otherwise. Keep that order: reading an empty optional is undefined.
  const std::optional<std::string> policy =
      has_rec ? update_policy_note(*pol.note, kind, text_at(rec, "version")) : std::nullopt;
  const std::optional<Refusal>& refused = pol.refused;
  std::vector<std::string> lines;
  // While another job runs, the waiting line takes the place of the policy note. A refused policy
  // channel and the caveat follow in that order, once the check has an answer.
  if (busy && !running && has_rec) {
    lines.push_back(fmt("Waiting for %s to finish.", {job_what(shown)}));
  } else if (has_rec && !running) {
    lines.push_back(policy.value_or(""));
  }
  if (!running && state != "checking") {
    if (refused) lines.push_back(refused_policy_text(kind, *refused, pol.refused_source));
    lines.push_back(text_at(check, "caveat"));
  }
  std::string note;
  for (const std::string& line : lines) {
    // Empty lines are dropped before joining, so the note has no blank rows and stays unset when
    // nothing is left to say.
    if (line.empty()) continue;
    if (!note.empty()) note += "\n";
    note += line;
  }
  if (!note.empty()) out.note = note;

  // The actions.
  const std::string rec_channel = text_at(rec, "channel");
  // The install button is highlighted only when nothing speaks against it: no policy note, no
  // refused policy channel, no caveat, and a recommendation from the first update channel or from
  // an address.
  const bool plain_rec = has_rec && !policy && !refused && text_at(check, "caveat").empty() &&
                         (rec_channel == UPDATE_CHANNELS.front() || is_channel_url(Json(rec_channel)));
  const std::string style = plain_rec ? str(ui_theme::PRIMARY_BUTTON) : std::string("TButton");
  // The order decides: this card's running job comes first, then a recommendation, and only then
  // the error button. A failed check that still carries a recommendation therefore offers the
  // install.
  if (running) {
    out.actions = CardPaint::Actions::primary;
    out.primary_text = "Installing...";
    out.primary_style = style;
    out.primary_disabled = true;
  } else if (has_rec) {
    out.actions = CardPaint::Actions::primary;
    out.primary_text = fmt(retrying ? "Try %s again" : "Install %s", {text_at(rec, "version")});
    out.primary_style = style;
    out.primary_disabled = busy;
  } else if (state == "error" && !shared) {
    out.actions = CardPaint::Actions::retry;
    out.error_text = in.error_open ? "Hide the error" : "Show the error";
    if (in.error_open) out.detail = text_at(check, "detail");
  }
  out.drawer_disabled = busy;
  return out;
}

// Picks what a drawer starts with. A recommendation gives channel and version; "unreleased" gives
// the check's channel, or DEV, with the "dev" version; "current" gives the channel alone, so the
// list's own default is selected. Any other state gives neither.
DrawerPick open_drawer(const Json& check) {
  const Json& rec = member_or_null(check, "rec");
  if (truthy(rec) && rec.is_object()) return {text_at(rec, "channel"), version_or_none(text_at(rec, "version"))};
  const std::string state = text_at(check, "state");
  if (state == "unreleased") {
    std::string channel = text_at(check, "channel");
    return {channel.empty() ? std::string("DEV") : channel, version_or_none(text_at(check, "dev"))};
  }
  const std::string channel = text_at(check, "channel");
  if (state == "current" && !channel.empty()) return {channel, std::nullopt};
  return {std::nullopt, std::nullopt};
}

// ---------------------------------------------------------------- version drawers

namespace {

// Steps shared by both drawers before the lists differ: (missing, failed text). The answer is
// read where it lies (a long list is copied once, into the outcome's cache).
struct Read {
  bool missing = false;
  bool failed = false;
  const Json* answer = nullptr;
};
// Sorts an answer into three cases. An error that means nothing is published counts as an empty
// list, any other error as a failure, and a good answer may itself say that nothing is published.
Read read_answer(bool ok, const Json& answer, std::string_view error) {
  // Static, because the result keeps a pointer to them after the return. In the good case the
  // pointer goes to the caller's `answer`, which must live as long as the result is read.
  static const Json nothing = Json{{"releases", Json::array()}};
  static const Json none;
  Read r;
  const bool error_says_nothing = !ok && nothing_published(Json(std::string(error)));
  r.missing = error_says_nothing || (ok && answer.is_object() && truthy(member_or_null(answer, "nothing_published")));
  if (error_says_nothing) {
    r.answer = &nothing;
  } else if (!ok) {
    r.failed = true;
    r.answer = &none;
  } else {
    r.answer = &answer;
  }
  return r;
}

// Swaps the pairs: a Choice is (version, label), while the drawer's list is (label, version), as
// label_map expects.
std::vector<std::pair<std::string, std::string>> as_label_version(const std::vector<Choice>& choices) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [version, label] : choices) out.emplace_back(label, version);
  return out;
}

// A preferred version that is not in the list is ignored, and the fallback label is selected.
std::string selected_for(const std::vector<Choice>& choices, const Version& prefer, const std::string& fallback) {
  if (prefer) {
    for (const auto& [version, label] : choices)
      if (version == *prefer) return label;
  }
  return fallback;
}

}  // namespace

// If two choices had the same label, the later version would replace the earlier one.
std::map<std::string, std::string> label_map(const std::vector<std::pair<std::string, std::string>>& choices) {
  std::map<std::string, std::string> out;
  for (const auto& [label, version] : choices) out[label] = version;
  return out;
}

// Takes the outcomes in order: a failure, nothing at an address, then a list that may be empty. A
// named channel with nothing published goes on to the last case and reads "No builds on ...".
ListOutcome bridge_answer(const ListRequest& request, bool ok, const Json& answer, std::string_view error) {
  ListOutcome out;
  const Read read = read_answer(ok, answer, error);
  if (read.failed) {
    out.status = std::string(error);
    out.colour = str(ui_theme::DANGER);
    // On a failure neither `choices` nor `cache` is set, so no failed answer is passed on as an
    // empty list.
    out.clear_values = true;
    return out;
  }
  const Json& releases = releases_in(*read.answer);
  out.cache = releases;
  const bool address = is_channel_url(Json(request.channel));
  if (read.missing && address) {
    out.clear_values = true;
    // Sets an empty list, which is not the same as leaving `choices` unset as the failure above
    // does.
    out.choices.emplace();
    out.selected = "";
    out.status = nothing_at_text(request.channel, request.policy, "firmware_database.json");
    out.colour = str(ui_theme::TEXT);
    return out;
  }
  const BridgeChoices made = bridge_version_choices(releases, request.current);
  out.choices = as_label_version(made.choices);
  out.selected = selected_for(made.choices, request.prefer, made.select);
  const std::string hw = hw_text(request.hw);
  const std::string count = std::to_string(made.choices.size());
  if (address) {
    out.status = made.choices.empty() ? fmt("No builds for bridge hardware %s at %s.", {hw, request.channel})
                                      : fmt("%s version(s) for bridge hardware %s at %s.", {count, hw, request.channel});
  } else {
    out.status = made.choices.empty() ? fmt("No builds on %s for bridge hardware %s.", {request.shown_as, hw})
                                      : fmt("%s: %s version(s) for bridge hardware %s.", {request.shown_as, count, hw});
  }
  // Added to an empty list's status too: with every build on another line, the count explains why
  // none is shown.
  if (made.hidden > 0)
    out.status += " " + std::to_string(made.hidden) +
                  " build(s) of another firmware line are not shown: a bridge never changes line.";
  out.colour = str(ui_theme::TEXT);
  const bool has_line = request.current && rc::firmware_line(*request.current).has_value();
  // Other channels are worth asking when this one has no newer build, and only if the bridge's
  // version is known and has a firmware line to match.
  out.ask_others = !newest_newer_bridge_build(releases, request.current) && has_line;
  return out;
}

// Follows the same steps as bridge_answer but without hardware or firmware lines, and leaves
// `ask_others` alone.
ListOutcome durer_answer(const ListRequest& request, bool ok, const Json& answer, std::string_view error) {
  ListOutcome out;
  const Read read = read_answer(ok, answer, error);
  if (read.failed) {
    out.status = std::string(error);
    out.colour = str(ui_theme::DANGER);
    out.clear_values = true;
    return out;
  }
  const bool address = is_channel_url(Json(request.channel));
  if (read.missing && address) {
    out.clear_values = true;
    out.choices.emplace();
    out.selected = "";
    out.status = nothing_at_text(request.channel, request.policy, "installer_database.json");
    out.colour = str(ui_theme::TEXT);
    return out;
  }
  const Json& releases = releases_in(*read.answer);
  out.cache = releases;
  const std::vector<Choice> choices = version_choices(releases, request.current);
  out.choices = as_label_version(choices);
  // Without a usable preference the first choice is selected; an empty list selects "".
  out.selected = selected_for(choices, request.prefer, choices.empty() ? std::string() : choices.front().second);
  const std::string count = std::to_string(choices.size());
  if (address) {
    out.status = choices.empty() ? fmt("No agent builds at %s.", {request.channel})
                                 : fmt("%s agent build(s) at %s.", {count, request.channel});
  } else {
    out.status = choices.empty() ? fmt("No builds on %s.", {request.shown_as})
                                 : fmt("%s: %s agent build(s).", {request.shown_as, count});
  }
  out.colour = str(ui_theme::TEXT);
  return out;
}

// Collects the releases of each hint channel but the one on display, taking cached rows before
// calling `list`. An empty array means the channel is known to hold nothing, null that it could
// not be read; keep the two apart, since hint caches the first and not the second.
Json ask_others(std::string_view channel, const Json& cached, const std::function<Json(const std::string&)>& list) {
  Json outcome = Json::object();
  for (std::string_view name_view : HINT_CHANNELS) {
    const std::string name(name_view);
    if (name == channel) continue;
    if (cached.is_object()) {
      if (const Json* rows = core::json::member(cached, name); rows != nullptr) {
        outcome[name] = *rows;
        continue;
      }
    }
    try {
      outcome[name] = releases_of(list(name));
    } catch (const std::exception& e) {
      outcome[name] = nothing_published(Json(std::string(e.what()))) ? Json::array() : Json();
    }
  }
  return outcome;
}

HintOutcome hint(const ListRequest& request, std::string_view text, bool ok, const Json& outcome) {
  HintOutcome out;
  const Json answers = ok && outcome.is_object() ? outcome : Json::object();
  // Null rows are not cached, so one failed read is not remembered as an answer. The hint text
  // still gets them and can tell that channel from an empty one.
  for (const auto& [channel, rows] : answers.items())
    if (!rows.is_null()) out.cache.emplace_back(channel, rows);
  // The list's status stays as the first line. If asking failed as a whole, the hint is worded
  // from an empty set of answers.
  out.status = std::string(text) + "\n" + newer_elsewhere_hint(request.shown_as, request.current, answers);
  return out;
}

// ---------------------------------------------------------------- channel box and dialog

ChannelFill channel_fill(const std::optional<std::string>& policy, const std::vector<std::string>& customs) {
  // The fixed channels come first, then the policy's, then the custom ones. A custom entry equal
  // to the policy's is left out; other repeats stay and are told apart by their labels.
  std::vector<std::string> keys(rc::CHANNELS.begin(), rc::CHANNELS.end());
  if (policy) keys.push_back(*policy);
  for (const std::string& custom : customs)
    if (!policy || custom != *policy) keys.push_back(custom);
  // labels[i] belongs to keys[i], so nothing may be added to `keys` or reordered after this call.
  std::vector<ListedLabel> labels = channel_labels(keys, policy);
  ChannelFill out;
  std::set<std::string> taken;
  bool any_address = false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string label = std::move(labels[i].label);
    // Makes each label unique, so that a picked label leads to one key. Three equal labels "x"
    // become "x", "x #2" and "x #3": for the third, "x #2" is already taken and the count moves
    // on.
    if (taken.count(label) != 0) {
      for (int n = 2;; ++n) {
        std::string next = label + " #" + std::to_string(n);
        if (taken.count(next) == 0) {
          label = std::move(next);
          break;
        }
      }
    }
    taken.insert(label);
    out.entries.emplace_back(label, keys[i]);
    any_address = any_address || labels[i].address;
  }
  out.width = any_address ? CHANNEL_LABEL_MAX : 9;
  return out;
}

// Returns a refusal text or a key, with the other one empty. Surrounding white space is removed
// first, so the checks and the key see the same text.
ChannelUse channel_use(std::string_view kind, std::string_view typed) {
  const std::string text(core::pytext::strip(typed));
  // An empty field names no address: the catalog would read it as an unnamed channel.
  if (text.empty()) return {rc::channel_url_refusal(kind, text).value_or("Enter the channel's address."), ""};
  if (std::optional<std::string> refusal = channel_refusal(kind, Json(text))) return {std::move(refusal), ""};
  return {std::nullopt, channel_key(kind, Json(text)).value_or(text)};
}

// ---------------------------------------------------------------- flash and install questions

namespace {

const std::string BOOTLOADER_WARNING =
    "The bridge restarts into its bootloader and is gone for about a minute: no badge sign-in, no tiles, and its "
    "readers disappear. Do not unplug it until this window says it is done.";
const std::string INSTALLER_WARNING =
    "The agent downloads and verifies it, then this window closes, the agent stops, and the installer runs - "
    "about a minute. Badge sign-in is unavailable meanwhile. Open this window again afterwards to see the new "
    "version.";

std::string durer_version_of(const Json& state) { return text_at(member_or_null(state, "durer"), "version"); }

}  // namespace

// Checks run from the firmest to the mildest: a refused firmware line, the version already
// running, an older version without permission. Only then is a question built, so allow_older
// cannot get round a line refusal.
Confirm flash_confirm(const Json& state, const Json& bridge, std::string_view channel, std::string_view version,
                      bool allow_older) {
  const std::string fw = text_at(bridge, "fw_version");
  const std::string device = plain_text(member_or_null(bridge, "device_id"));
  if (auto refusal = rc::firmware_line_refusal(version, fw.empty() ? std::optional<std::string_view>() : fw);
      refusal && !refusal->empty())
    return {Confirm::Box::error, *refusal};
  const std::string current = fw.empty() ? std::string("?") : fw;
  // Negative when the chosen version is older than the bridge's, zero when equal, positive when
  // newer. An unknown bridge version goes in as "?", the text the question also shows.
  const int way = rc::compare_versions(version, current);
  const std::string v(version);
  if (way == 0) return {Confirm::Box::info, fmt("The bridge already runs %s.", {v})};
  if (way < 0 && !allow_older)
    return {Confirm::Box::error,
            fmt("%s is older than the %s on the bridge. Tick 'Allow an older version' to install it anyway - the "
                "bridge's bootloader may still refuse.",
                {v, current})};
  std::string text;
  if (is_channel_url(Json(std::string(channel)))) {
    text = fmt("Update bridge %s from %s to %s?\n\n%s\n\n%s",
               {device, current, v, channel_origin(channel, policy_channel(state, "bridge")), BOOTLOADER_WARNING});
  } else {
    text = fmt("Flash bridge %s from %s to %s (%s channel)?\n\n%s", {device, current, v, channel, BOOTLOADER_WARNING});
  }
  if (way < 0) text += fmt("\n\nThis is a DOWNGRADE. If the bootloader refuses it, the bridge keeps %s.", {current});
  if (_not_recommended(Json(v)))
    text += fmt(
        "\n\n%s is NOT RECOMMENDED: until a badge connects it shows Windows a placeholder where the FIDO interface "
        "goes.",
        {v});
  // One policy remark at most: a warning that policy will undo this flash comes first, and the
  // general policy note is added only for a newer version.
  const Text undo = firmware_policy_undoes(state, version, current);
  if (undo && !undo->empty()) {
    text += "\n\n" + *undo;
  } else if (way > 0) {
    const auto note = update_policy_note(state, "bridge", version);
    if (note && !note->empty()) text += "\n\n" + *note;
  }
  return {Confirm::Box::ask, text};
}

Confirm install_confirm(const Json& state, std::string_view channel, std::string_view version) {
  const std::string running = durer_version_of(state);
  const std::string v(version);
  // Zero is refused too, so installing the same version again is not offered, and unlike the flash
  // question there is no permission for older ones. With the running version unknown, the
  // comparison is skipped and the question is asked.
  if (!running.empty() && rc::compare_versions(version, running) <= 0)
    return {Confirm::Box::error,
            fmt("%s is not newer than the running %s. The installer refuses downgrades.", {v, running})};
  const auto note = update_policy_note(state, "durer", version);
  std::string text;
  if (is_channel_url(Json(std::string(channel)))) {
    text = fmt("Install agent %s?\n\n%s\n\n%s",
               {v, channel_origin(channel, policy_channel(state, "durer")), INSTALLER_WARNING});
  } else {
    text = fmt("Install agent %s from the %s channel?\n\n%s", {v, channel, INSTALLER_WARNING});
  }
  if (note && !note->empty()) text += "\n\n" + *note;
  return {Confirm::Box::ask, text};
}

// A bridge without a device id puts null here, and job_card_key then falls back on the only bridge
// card.
Json flash_params(const Json& bridge, std::string_view channel, std::string_view version, bool allow_older) {
  Json params = Json::object();
  params["device_id"] = member_or_null(bridge, "device_id");
  params["version"] = std::string(version);
  params["allow_downgrade"] = allow_older;
  // update() overwrites members of the same name, so the channel's members win over those set
  // above.
  params.update(channel_params(Json(std::string(channel))));
  return params;
}

// Carries no downgrade permission, in line with install_confirm, which refuses older versions.
Json install_params(std::string_view channel, std::string_view version, long long wait_pid) {
  Json params = Json::object();
  params["version"] = std::string(version);
  params["wait_pid"] = wait_pid;
  params.update(channel_params(Json(std::string(channel))));
  return params;
}

}  // namespace talvenor::ui::settings_ui
