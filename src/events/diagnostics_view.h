// The diagnostics report's view of the event processor.
#pragma once

#include "diagnostics/diagnostics.h"

namespace talvenor::events {

class EventProcessor;

// The hub's members as the report reads them. The view refers to `hub`,
// which must outlive every report built over it (the report runs on the
// hub's own command thread).
diagnostics::HubView diagnostics_view(EventProcessor& hub);

}  // namespace talvenor::events
