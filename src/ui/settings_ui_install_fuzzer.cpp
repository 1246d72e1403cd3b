// The install-card model on hostile input. The first byte picks a road: (a)
// the rest as release lists with a current version and hardware version
// taken from the input; (b) a fetch whose lister replies from the input; (c)
// the rest as text through the channel words and error reasons; (d) as a job
// record. Only the shape error (std::invalid_argument) may escape.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bridge/bridge_fw_trust.h"
#include "core/json.h"
#include "core/pytext.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_install_status.h"
#include "ui/settings_ui_jobs.h"
#include "ui/settings_ui_releases.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

namespace {

// Swallows std::invalid_argument and nothing else, so another exception type passes through and
// ends the run. The roads wrap calls one by one, so a shape error in one call does not skip the
// calls after it.
template <class Fn>
void shape_errors_only(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument&) {
  }
}

// A value that is no object, an absent key and a member that is no text all give nullopt. An empty
// text stays an empty text, so both forms of "no version" reach the model.
su::Version text_member(const Json& value, const char* key) {
  const Json* found = value.is_object() ? talvenor::core::json::member(value, key) : nullptr;
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void lists_road(const Json& doc) {
  const Json* lists_p = doc.is_object() ? talvenor::core::json::member(doc, "lists") : nullptr;
  // A document without a "lists" member is itself taken as the lists, so {"STABLE": []} works
  // without a wrapper.
  const Json& lists = lists_p != nullptr ? *lists_p : doc;
  const su::Version current = text_member(doc, "current");
  const Json* hw_p = doc.is_object() ? talvenor::core::json::member(doc, "hw") : nullptr;
  const Json hw = hw_p != nullptr ? *hw_p : Json();
  for (const char* kind : {"durer", "bridge"}) {
    shape_errors_only([&] { (void)su::recommend_update(kind, current, lists, hw); });
    shape_errors_only([&] { (void)su::_released(lists, current, std::string(kind)); });
    shape_errors_only([&] { (void)su::_policy_in(std::string(kind), lists); });
    shape_errors_only([&] {
      (void)su::update_status(kind, current, lists, text_member(doc, "error"), hw, text_member(doc, "source").value_or(""));
    });
  }
  // Keys become channel names and values become rows with no check on either, so rows may be a
  // number, a text or null here.
  if (lists.is_object()) {
    for (auto it = lists.begin(); it != lists.end(); ++it) {
      const std::string channel = it.key();
      const Json& rows = it.value();
      shape_errors_only([&] { (void)su::version_choices(rows, current); });
      shape_errors_only([&] { (void)su::bridge_version_choices(rows, current); });
      shape_errors_only([&] { (void)su::newest_newer_bridge_build(rows, current); });
      shape_errors_only([&] { (void)su::newer_elsewhere_hint(channel, current, lists); });
    }
  }
}

void fetch_road(const Json& doc) {
  // Replies by channel; a text reply is thrown as the failure's text.
  const su::Lister lister = [&doc](std::string_view, std::string_view channel, const Json&) -> Json {
    const Json* reply = doc.is_object() ? talvenor::core::json::member(doc, channel) : nullptr;
    if (reply == nullptr) return Json();
    // std::runtime_error is not a std::invalid_argument, so the guard below does not catch it. The
    // fetch has to turn a failing lister into its result, or the run ends here.
    if (reply->is_string()) throw std::runtime_error(reply->get<std::string>());
    return *reply;
  };
  for (const char* kind : {"durer", "bridge"}) {
    shape_errors_only([&] {
      // The fetch result goes straight into the status, so lists and error texts are tried in the
      // combinations the fetch really produces.
      const auto result = su::fetch_update_lists(kind, Json(), lister, text_member(doc, "current"), text_member(doc, "policy"));
      (void)su::update_status(kind, text_member(doc, "current"), result.lists, result.error);
    });
  }
}

// No guard on this road: even a shape error ends the run. The same text goes in both as a JSON
// value and as plain text.
void text_road(const std::string& text) {
  const Json value(text);
  (void)su::channel_label(value, text, true);
  (void)su::channel_label(value, std::nullopt, false);
  (void)su::channel_words(value, text);
  (void)su::_channel_host(value);
  (void)su::nothing_at_text(text, std::nullopt, "installer_database.json");
  (void)su::update_error_reason(text);
  (void)su::nothing_published(value);
  (void)su::channel_refusal("durer", value);
  (void)su::channel_refusal("bridge", value);
}

// Also unguarded, so the job texts must cope with a record of whatever JSON shape the parser
// accepts.
void job_road(const Json& job) {
  (void)su::job_line(job);
  (void)su::job_done_text(job);
  (void)su::job_what(job);
}

}  // namespace

// libFuzzer calls this once before the first input, so the source checks are in place for every
// run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talvenor::bridge::install_firmware_source_checks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no byte to pick a road, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder maps every byte to a road: 5 gives 1, the fetch, and 123 gives 3, the job
  // record.
  switch (data[0] % 4) {
    case 0:
      if (auto value = talvenor::core::json::try_parse(rest)) lists_road(*value);
      break;
    case 1:
      if (auto value = talvenor::core::json::try_parse(rest)) fetch_road(*value);
      break;
    case 2:
      // This road skips the JSON parser, so broken UTF-8 is replaced first; nlohmann's default
      // dump throws on it.
      text_road(talvenor::core::pytext::replace_invalid_utf8(rest));
      break;
    default:
      if (auto value = talvenor::core::json::try_parse(rest)) job_road(*value);
      break;
  }
  return 0;
}
