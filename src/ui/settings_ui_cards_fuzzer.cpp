// The update-card views on hostile input. The first byte picks a road: (a) the rest as
// a document of check records, a shown job and a state through the card's check, the
// shared failure, the paint model, the job's card and the drawer's preselection; (b) as
// list answers through both drawers and the other-channels hint; (c) as a typed channel
// address through the dialog's decision and a channel list fill that holds it; (d) as
// a bridge, a state and a version through the flash and install questions. Only the
// shape error (std::invalid_argument) may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "bridge/bridge_fw_trust.h"
#include "core/json.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_ui_channels.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

namespace {

template <class Fn>
void shape_errors_only(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument&) {
  }
}

const Json& at(const Json& doc, const char* key) {
  static const Json null_value;
  const Json* found = doc.is_object() ? talvenor::core::json::member(doc, key) : nullptr;
  return found != nullptr ? *found : null_value;
}
std::string text_at(const Json& doc, const char* key) {
  const Json& v = at(doc, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
su::Version version_at(const Json& doc, const char* key) {
  const Json& v = at(doc, key);
  return v.is_string() ? su::Version(v.get<std::string>()) : su::Version();
}

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void cards_road(const Json& doc) {
  const su::CardFacts card{text_at(doc, "key"), text_at(doc, "kind"), text_at(doc, "current"), at(doc, "hw"),
                           at(doc, "check_key")};
  shape_errors_only([&] {
    const Json check = su::card_check(card, at(doc, "checks"));
    su::CardPaintIn in{card, check, at(doc, "shown"), at(doc, "own").is_boolean() && at(doc, "own").get<bool>(),
                       true, true, at(doc, "state")};
    (void)su::paint_card(in);
    in.check = at(doc, "check");
    in.notice_shown = false;
    (void)su::paint_card(in);
    (void)su::open_drawer(in.check);
  });
  std::vector<Json> checks;
  std::vector<std::string> keys;
  if (at(doc, "list").is_array())
    for (const Json& item : at(doc, "list")) {
      checks.push_back(item);
      keys.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    }
  (void)su::shared_failure(checks);
  (void)su::job_card_key(at(doc, "shown"), keys);
  (void)su::retry_slots({card}, at(doc, "checks"), keys.empty() ? std::optional<std::string>() : keys.front());
}

void answers_road(const Json& doc) {
  su::ListRequest request{text_at(doc, "channel"), std::nullopt, text_at(doc, "shown_as"), at(doc, "hw"),
                          version_at(doc, "current"), version_at(doc, "prefer")};
  if (at(doc, "policy").is_string()) request.policy = text_at(doc, "policy");
  const bool ok = !at(doc, "failed").is_boolean() || !at(doc, "failed").get<bool>();
  shape_errors_only([&] { (void)su::bridge_answer(request, ok, at(doc, "answer"), text_at(doc, "error")); });
  shape_errors_only([&] { (void)su::durer_answer(request, ok, at(doc, "answer"), text_at(doc, "error")); });
  shape_errors_only([&] {
    const Json outcome = su::ask_others(request.channel, at(doc, "cached"), [&](const std::string& name) -> Json {
      const Json& reply = at(at(doc, "replies"), name.c_str());
      if (reply.is_string()) throw std::runtime_error(reply.get<std::string>());
      return reply;
    });
    (void)su::hint(request, text_at(doc, "text"), ok, outcome);
  });
  shape_errors_only([&] { (void)su::hint(request, text_at(doc, "text"), ok, at(doc, "outcome")); });
}

void address_road(const std::string& text) {
  for (const char* kind : {"bridge", "durer"}) (void)su::channel_use(kind, text);
  const su::ChannelFill fill = su::channel_fill(text, {text, text + "/x/", "https://a.invalid/" + text + "/"});
  std::set<std::string> labels;
  for (const auto& [label, key] : fill.entries) {
    if (!labels.insert(label).second) std::abort();  // labels stay unique
    if (!su::is_channel_url(Json(key))) continue;     // a name is its own label
    // An address's label is cut at 40 code points before any " #n".
    std::string base = label;
    const std::size_t cut = base.rfind(" #");
    if (cut != std::string::npos && cut + 2 < base.size() &&
        base.find_first_not_of("0123456789", cut + 2) == std::string::npos)
      base.erase(cut);
    if (code_points(base) > 40) std::abort();
  }
}

void questions_road(const Json& doc) {
  const std::string version = text_at(doc, "version");
  const std::string channel = text_at(doc, "channel");
  shape_errors_only([&] {
    (void)su::flash_confirm(at(doc, "state"), at(doc, "bridge"), channel, version, at(doc, "older").is_boolean());
  });
  shape_errors_only([&] { (void)su::install_confirm(at(doc, "state"), channel, version); });
  (void)su::flash_params(at(doc, "bridge"), channel, version, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool checks = (talvenor::bridge::install_firmware_source_checks(), true);
  (void)checks;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int road = data[0] % 4;
  if (road == 2) {
    address_road(rest);
    return 0;
  }
  const auto doc = talvenor::core::json::try_parse(rest);
  if (!doc) return 0;
  if (road == 0) cards_road(*doc);
  if (road == 1) answers_road(*doc);
  if (road == 3) questions_road(*doc);
  return 0;
}
