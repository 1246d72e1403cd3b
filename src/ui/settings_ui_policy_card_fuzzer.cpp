// The update-policy card and the one-button set-up on hostile input. The first byte picks
// a road: (a) the rest as {"state", "events", "versions"}: the card facts of both sections,
// then each event (a form, "unlock", "reset") with a paint and the doubt after it; (b) the
// rest as a version-list reply; (c) the rest as {"state", "located", "job"}: the set-up's
// plan, question, removal end, machine document and report. Only the shape errors of the
// state (std::invalid_argument) and an unknown channel name (CatalogError) may escape.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "ui/settings_ui_policy_card.h"
#include "ui/settings_ui_setup_run.h"
#include "update/release_catalog.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

namespace {

template <class Fn>
void shape_errors_only(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument&) {
  } catch (const talvenor::update::CatalogError&) {
  }
}

const Json& member(const Json& doc, const char* key) {
  static const Json none;
  const Json* found = doc.is_object() ? talvenor::core::json::member(doc, key) : nullptr;
  return found != nullptr ? *found : none;
}

std::string text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? "" : value.dump();
}

// The controls hold texts only.
Json form_of(const Json& event) {
  Json form = Json::object();
  for (const char* key : {"mode", "version", "channel", "custom_url"}) form[key] = text(member(event, key));
  return form;
}

su::VersionCache versions_of(const Json& doc) {
  su::VersionCache cache;
  const Json& versions = member(doc, "versions");
  if (!versions.is_object()) return cache;
  for (const auto& [channel, list] : versions.items()) {
    for (const char* section : {"fw_policy", "durer_update_policy"}) {
      if (!list.is_array()) {
        cache[{section, channel}] = std::nullopt;
        continue;
      }
      std::vector<std::string> texts;
      for (const Json& v : list) texts.push_back(text(v));
      cache[{section, channel}] = texts;
    }
  }
  return cache;
}

void card_road(const Json& doc) {
  const Json& state = member(doc, "state");
  const su::VersionCache versions = versions_of(doc);
  const Json& events = member(doc, "events");
  for (const char* section : {"fw_policy", "durer_update_policy"}) {
    shape_errors_only([&] {
      su::PolicyRows rows = {{"mode", {false, ""}}, {"target_version", {false, ""}}, {"channel_url", {false, ""}}};
      su::CardState card = su::make_card(state, section, std::nullopt, rows);
      if (!events.is_array()) return;
      for (const Json& event : events) {
        shape_errors_only([&] {
          if (event == "unlock") {
            (void)su::unlock_card(card, card.form);
          } else if (event == "reset") {
            (void)su::reset_card(card, state);
          } else {
            (void)su::card_changed(card, form_of(event));
          }
          (void)su::paint_card(card, state, versions);
          (void)su::card_doubt(card);
        });
      }
    });
  }
}

void reply_road(const Json& reply) {
  for (const char* section : {"fw_policy", "durer_update_policy"}) {
    shape_errors_only([&] { (void)su::listed_from_reply(section, true, reply, std::string("1.4.92")); });
    shape_errors_only([&] { (void)su::fetch_hw_version(section, reply); });
  }
}

void setup_road(const Json& doc) {
  const Json& state = member(doc, "state");
  const Json& located = member(doc, "located");
  for (const auto& entry : su::PRESETS()) {
    const su::Preset& preset = entry.second;
    shape_errors_only([&] {
      const su::SetupPress press = su::setup_press(state, preset, false);
      (void)su::setup_confirmation(state, preset, press.plan, located);
      Json run = su::setup_run_record(preset, press.plan, located);
      if (!su::setup_removal_ended(run, member(doc, "job"))) {
        const su::SetupSave save = su::setup_save(run, state);
        if (!save.blocked) (void)su::setup_finished(run, save);
      }
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto value = talvenor::core::json::try_parse(rest);
  if (!value) return 0;
  switch (data[0] % 3) {
    case 0:
      card_road(*value);
      break;
    case 1:
      reply_road(*value);
      break;
    default:
      setup_road(*value);
      break;
  }
  return 0;
}
