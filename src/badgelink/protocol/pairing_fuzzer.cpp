// Any bytes through Ticket::decode: only WireFormatError or CredentialError
// with the decoder's own texts; an accepted ticket is 62 bytes and re-encodes
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/pairing.h"

using namespace talvenor::badgelink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pairing::ByteView in(data, size);
  try {
    const pairing::Ticket t = pairing::Ticket::decode(in);
    if (size != pairing::TICKET_LEN) std::abort();
    const pairing::Bytes again = t.encode();
    if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
  } catch (const CredentialError& e) {
    const std::string_view text = e.what();
    if (text != "not a ticket this badge issues" && text != "ticket is not canonical") std::abort();
  } catch (const WireFormatError&) {
  }
  return 0;
}
