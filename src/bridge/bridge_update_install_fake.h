// The install job's tests record progress with the shared job fake.
#pragma once

#include "core/job_context_fake.h"

namespace talvenor::bridge {

using core::RecordingJob;

}  // namespace talvenor::bridge
