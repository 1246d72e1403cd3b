#pragma once

// The console's organisation package in one header: its CA, the enrollment
// session and service, the badge identity, and the enrollment state stores.

#include "badgelink/console/qdm_ca.h"
#include "badgelink/console/qdm_enroll.h"
#include "badgelink/console/qdm_store.h"

namespace talvenor::badgelink::qdm {

using qdm_ca::OrgCA;
using qdm_enroll::EnrollmentSession;
using qdm_enroll::EnrollmentService;
using qdm_enroll::BadgeIdentity;
using qdm_store::EnrollmentStore;
using qdm_store::MemoryEnrollmentStore;
using qdm_store::SqliteEnrollmentStore;
using qdm_store::StoreConflict;

}  // namespace talvenor::badgelink::qdm
