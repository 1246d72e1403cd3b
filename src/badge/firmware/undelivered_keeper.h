// A live event that did not reach the console is kept for the next upload
// through its owner's keeper: the fleet updater's and the push service's
// results, which the console would otherwise never learn.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/logging.h"

namespace talvenor::badge {

using UndeliveredKeeper = std::function<void(const nlohmann::ordered_json& record)>;

// Stores `record` through `keep`, logging "<tag>: <type> kept for the next
// upload (<why>)". False when there is no keeper or it failed (logged at debug).
bool keep_for_upload(const UndeliveredKeeper& keep, const nlohmann::ordered_json& record, const std::string& event_type,
                     std::string_view why, core::logging::Logger& log, std::string_view tag);

// The callback of a LostDeliveryWatch around the hand-over of `record`: keeps it
// when its connection ends before the broker acknowledged it. Empty without a keeper.
// `log` must outlive the connection (a logger of the registry does).
std::function<void()> keep_when_lost(const UndeliveredKeeper& keep, nlohmann::ordered_json record,
                                     std::string event_type, core::logging::Logger& log, std::string tag);

}  // namespace talvenor::badge
