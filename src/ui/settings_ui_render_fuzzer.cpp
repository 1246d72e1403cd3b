// The window's render models on hostile input. The first byte picks a road: (a) the rest
// as a state document through the banner, the precedence line, the page list, the job
// pick-up and settling, the device tree's refill, and as a job_status answer through the
// poll steps, the job bar and the operation log;
// (b) the rest as raw text through the badge message body, its counter and the Send
// checks, which must agree on the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "ui/settings_ui_render.h"

namespace su = talvenor::ui::settings_ui;
using Json = nlohmann::ordered_json;

namespace {

void state_road(const Json& state) {
  const auto lines = su::banner_lines(state);
  if (lines.empty() || lines.back().kind != su::BannerLine::Kind::precedence) std::abort();
  (void)su::banner_tone(lines);
  (void)su::precedence_line(state);
  for (const std::optional<std::string>& watched : {std::optional<std::string>(), std::optional<std::string>("j1")}) {
    (void)su::job_pickup(state, watched);
  }
  // Any list of texts as group names.
  std::vector<std::string> names;
  if (state.is_array()) {
    for (const Json& item : state)
      if (item.is_string()) names.push_back(item.get<std::string>());
  }
  if (su::page_list(names).size() < 6) std::abort();
  (void)su::reconcile_job(state, state);
  const talvenor::ui::settings_ui::Json* jobs = talvenor::core::json::member(state, "jobs");
  if (jobs != nullptr) (void)su::reconcile_job(state, *jobs);
  // As a job_status answer: the poll step and the job bar.
  for (bool ok : {true, false}) {
    const su::PollStep step = su::poll_step(ok, state);
    (void)su::job_bar(step.job);
  }
  (void)su::job_bar(state);
  const su::DownloadStep download = su::download_step(true, state);
  (void)su::job_log(download.job);
  (void)su::job_log(state);
  // The device tree: every inserted id is new and its parent inserted before it.
  const Json* topology = talvenor::core::json::member(state, "topology");
  const Json* pairings = talvenor::core::json::member(state, "pairings");
  const auto rows = su::topology_rows(topology ? *topology : state, pairings ? *pairings : Json());
  std::set<std::string> closed;
  for (std::size_t i = 0; i < rows.size(); i += 2) closed.insert(rows[i].id);
  std::set<std::string> seen;
  for (const su::TreeItem& item : su::tree_refill(rows, closed)) {
    if (!seen.insert(item.id).second) std::abort();
    if (!item.parent.empty() && !seen.count(item.parent)) std::abort();
  }
  (void)su::lost_job(state, "j1", state.is_string() ? state.get<std::string>() : std::string());
}

void text_road(const std::string& text) {
  const std::string body = su::message_body(text);
  if (body.size() > text.size()) std::abort();
  const su::MessageCount count = su::message_count(body);
  const auto refusal = su::message_refusal(body);
  const bool size_refused = refusal && refusal->starts_with("The message is ");
  if (count.over != size_refused) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto value = talvenor::core::json::try_parse(rest)) state_road(*value);
  } else {
    text_road(rest);
  }
  return 0;
}
