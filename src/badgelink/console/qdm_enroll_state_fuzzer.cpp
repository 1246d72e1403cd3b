// Any bytes to EnrollmentSession::from_state and BadgeIdentity::decode: a
// session or identity, or the badge link errors of their layouts (and the
// invalid-phase error). Every restored state that saves saves to bytes that
// restore and save to the same bytes; every decoded identity encodes to a
// record that decodes equal.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/console/qdm_enroll.h"

using namespace talvenor::badgelink;
using qdm_enroll::BadgeIdentity;
using qdm_enroll::EnrollmentSession;

namespace {

const qdm_ca::OrgCA& ca() {
  static const auto org =
      std::make_unique<qdm_ca::OrgCA>(qdm_ca::OrgCA::create("acme", std::make_shared<InMemoryKeyStore>()));
  return *org;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const crypto::ByteView in(data, size);
  try {
    const EnrollmentSession s = EnrollmentSession::from_state(ca(), in, [] { return std::int64_t{1}; });
    if (s.identity) std::abort();
    crypto::Bytes saved;
    try {
      saved = s.to_state();
    } catch (const StateError&) {
      // A restored INIT has nothing to save.
      if (s.phase() != qdm_enroll::_Phase::INIT) std::abort();
      return 0;
    }
    const crypto::Bytes again = EnrollmentSession::from_state(ca(), saved).to_state();
    if (again != saved) std::abort();
  } catch (const WireFormatError&) {
  } catch (const StateError& e) {
    if (std::string_view(e.what()) != "enrollment state from an incompatible version") std::abort();
  } catch (const std::invalid_argument& e) {
    if (!std::string_view(e.what()).ends_with(" is not a valid _Phase")) std::abort();
  }
  try {
    const BadgeIdentity id = BadgeIdentity::decode(in);
    if (BadgeIdentity::decode(id.encode()) != id) std::abort();
    if (id.owner_kid().size() != 8) std::abort();
  } catch (const WireFormatError&) {
  }
  return 0;
}
