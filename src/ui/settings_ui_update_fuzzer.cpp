// The update-policy model on hostile input. The first byte picks a road:
// (a) the rest as a state document through the decision, sources, card,
// form, preview, save warnings and pins of both sections; (b) pins located
// through a lister whose replies and errors the input scripts; (c) the rest
// as a channel address or version text. Only the documented shape errors
// (std::invalid_argument) and the catalog's refusal of a channel name may
// escape.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "settings/update_rules.h"
#include "ui/settings_ui_document.h"
#include "ui/settings_ui_pins.h"
#include "ui/settings_ui_update_card.h"
#include "update/release_catalog.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

namespace {

const std::string kSections[] = {"durer_update_policy", "fw_policy"};

template <typename F>
void guarded(F&& call) {
  try {
    call();
  } catch (const std::invalid_argument&) {
  } catch (const talvenor::update::CatalogError&) {
  }
}

void state_road(const Json& state) {
  for (const auto& section : kSections) {
    guarded([&] {
      const auto decision = su::update_decision(state, section);
      (void)su::update_key_sources(state, section);
      (void)su::update_source_words(su::update_key_sources(state, section),
                                    su::_relevant_update_keys(decision.mode, decision.why));
      (void)su::update_policy_source(state, section);
      (void)su::plain_hold_reason(decision.why, true);
      (void)su::describe_update_policy(decision.policy, "latest", "STABLE", {"durer", true, "1.0.0"});
    });
    guarded([&] { (void)su::update_card_summary(state, section); });
    guarded([&] { (void)su::update_refused_channel_note(state, section); });
    guarded([&] {
      const Json form = su::update_form(state, section, "1.0.5");
      (void)su::update_form_notes(section, form);
      (void)su::update_card_problem(section, form, {"channel_url"});
      (void)su::update_version_note(section, form, std::vector<std::string>{"1.0.5"});
      (void)su::update_policy_from_form(section, form);
    });
    guarded([&] {
      const Json& part = state.is_object() && state.contains(section) ? state[section] : state;
      (void)su::update_form_notes(section, part);
      (void)su::update_policy_from_form(section, part);
      (void)su::update_listed_versions(section, part, "1.4.81");
    });
    guarded([&] { (void)su::update_preview(state, section, state.is_object() ? state.value(section, Json()) : state); });
  }
  guarded([&] { (void)su::firmware_policy_undoes(state, "1.0.0", "2.0.0"); });
  for (const auto target : {"session", "machine"}) {
    guarded([&] { (void)su::warnings_for(state, state, target); });
  }
  guarded([&] {
    (void)su::pin_targets(state);
    const Json pins = su::pin_updates(state, state.is_object() ? state.value("located", Json()) : Json());
    (void)su::pin_lines(pins, state.is_object() ? state.value("located", Json()) : Json());
    (void)su::pin_lines(state, state);
    (void)su::pin_document(state, pins);
  });
}

// Each reply is taken in turn from the "replies" list; a text entry is
// thrown as an error with that text.
void lister_road(const Json& script) {
  const Json& replies = script.is_object() && script.contains("replies") ? script["replies"] : Json::array();
  std::size_t next = 0;
  const su::Lister lister = [&](std::string_view, std::string_view, const Json&) -> Json {
    if (!replies.is_array() || next >= replies.size()) return Json();
    const Json& reply = replies[next++];
    if (reply.is_string()) throw std::runtime_error(reply.get<std::string>());
    return reply;
  };
  guarded([&] {
    const Json located = su::locate_pins(script, lister);
    const Json pins = su::pin_updates(script, located);
    (void)su::pin_lines(pins, located);
  });
}

void text_road(const std::string& text) {
  const Json url(text);
  for (const auto& section : kSections) {
    guarded([&] {
      (void)su::update_channel_choice(section, url);
      (void)su::update_channel_name(section, url);
      (void)su::custom_channel_address(section, url);
      (void)su::update_channel_problem(section, url);
      (void)su::_refused_channel(section, url);
      (void)su::update_policy_headline(section, "latest", Json{{"channel_url", text}, {"target_version", text}});
    });
  }
  (void)su::_looks_like_release(url);
  (void)su::_channel_of(url);
  (void)su::plain_hold_reason(text);
  (void)su::plain_hold_reason(text, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (const auto doc = talvenor::core::json::try_parse(rest)) state_road(*doc);
      break;
    case 1:
      if (const auto doc = talvenor::core::json::try_parse(rest)) lister_road(*doc);
      break;
    default:
      text_road(rest);
      break;
  }
  return 0;
}
