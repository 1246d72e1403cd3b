#pragma once

// Which local user opened the far end of an accepted TCP connection: the
// kernel's own record of the peer socket (sock_diag), so a peer cannot claim
// another user. Only a peer whose socket lives on this machine has an owner.

#include <cstdint>
#include <optional>

namespace talvenor::core {

// The uid owning the socket at the other end of `connected_fd`; nullopt when
// the peer is not a socket of this machine (or it is already gone, or the
// kernel does not say).
std::optional<std::uint32_t> peer_socket_owner(int connected_fd);

}  // namespace talvenor::core
