// Who is on the other end of a loopback TCP connection: the user id that owns
// the client's socket, looked up in the kernel's socket table by the
// connection's four addresses, so that clients need to send nothing.
//
// The data folder is 0700: a local account other than ours must not reach the
// meetings through the MCP endpoint either. The listener refuses every
// connection whose peer is not owned by our own user id.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "base/error.h"

namespace sorvalen::mcp::peer {

// One end of a TCP connection over IPv4.
struct Endpoint {
  in_addr_t address = 0;   // network byte order
  std::uint16_t port = 0;  // host byte order
};

// The owner of the socket whose local end is `client` and whose remote end is
// `server` (the accepted connection seen from the client's side). Asks the
// kernel through sock_diag; where that is unavailable, reads /proc/net/tcp and
// /proc/net/tcp6. An error when the socket is in neither.
[[nodiscard]] Result<uid_t> owner_uid(Endpoint client, Endpoint server);

// The owner as /proc/net/tcp (or tcp6, with IPv4-mapped addresses) lists it:
// the row whose local address is `client` and remote address `server`.
std::optional<uid_t> find_in_proc_table(std::string_view table, Endpoint client, Endpoint server);

}  // namespace sorvalen::mcp::peer
