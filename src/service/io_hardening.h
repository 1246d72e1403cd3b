// Process-wide hardening steps that start-up runs before any component exists:
// standard streams that never fail on content, and one shared default HTTPS
// context whose trust anchors are loaded once for the whole process.
#pragma once

#include "platform/tls_context.h"

namespace talvenor::service {

// Switches standard output and standard error (in that order) to UTF-8 with
// "backslashreplace"; an absent stream or one without reconfiguration is
// skipped, and a failing stream is left as it was. Never throws for ordinary
// failures.
void harden_stdio_utf8();

// Creates the shared client context for server authentication once and makes
// the default HTTPS context factory return it to every caller, whatever
// arguments they pass. Safe to call more than once; never throws for ordinary
// failures (a failed creation is tried again by a later call).
void harden_default_https_context();

// The shared context, or nullptr before it has been made.
platform::tls::TlsContextPtr shared_https_context();

namespace detail {
// Empties the shared-context slot; the factory is left as it is. For tests
// only: in the process the slot is filled once and never cleared.
void reset_shared_https_context_for_tests();
}  // namespace detail

}  // namespace talvenor::service
