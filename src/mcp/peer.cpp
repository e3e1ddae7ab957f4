/*
 * Finds which user id owns the client end of a TCP connection by asking the kernel twice in
 * different ways. A netlink query for the exact address and port pair goes first; if it fails for
 * whatever reason, the text tables under /proc are searched row by row for the same pair. Both
 * routes describe the socket from the client's side, so client is the local end and server the
 * remote one. No state outlives a call.
 */
#include "mcp/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"

namespace sorvalen::mcp::peer {
namespace {

// Closes a descriptor when it leaves scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole text must be hexadecimal: empty input, trailing characters and values over 32 bits all
// give nothing.
std::optional<std::uint32_t> hex32(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0100007F:A1B2" (tcp) or 32 hex digits and a port (tcp6, IPv4-mapped only):
// the kernel prints each 32-bit word of the address as the machine reads it,
// which is how an in_addr_t holds it too.
bool same_endpoint(std::string_view text, Endpoint e) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto port = hex32(text.substr(colon + 1));
  // Ports are printed as plain numbers, so A1B2 is 41394 and compares with the host-order port
  // without swapping.
  if (!port || *port != e.port) return false;
  std::string_view addr = text.substr(0, colon);
  if (addr.size() == 8) {
    auto a = hex32(addr);
    return a && *a == e.address;
  }
  if (addr.size() != 32) return false;
  std::uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    auto w = hex32(addr.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!w) return false;
    words[i] = *w;
  }
  const unsigned char mapped_bytes[4] = {0, 0, 0xff, 0xff};
  // Copying the bytes gives the word in this machine's own order, as the kernel prints it:
  // FFFF0000 on a little-endian machine.
  std::uint32_t mapped = 0;
  std::memcpy(&mapped, mapped_bytes, sizeof mapped);
  return words[0] == 0 && words[1] == 0 && words[2] == mapped && words[3] == e.address;
}

Result<uid_t> ask_sock_diag(Endpoint client, Endpoint server) {
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return tl::unexpected(Error(std::string("sock_diag: ") + std::strerror(errno)));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag this asks for one exact socket, so a single recv is enough.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The client's socket: its local end is the client, its remote end us.
  message.request.id.idiag_sport = htons(client.port);
  // Ports go out in network byte order; the addresses are already stored that way.
  message.request.id.idiag_dport = htons(server.port);
  message.request.id.idiag_src[0] = client.address;
  message.request.id.idiag_dst[0] = server.address;
  // No cookie is known for this socket, so this value switches off the kernel's cookie comparison.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return tl::unexpected(Error(std::string("sock_diag: ") + std::strerror(errno)));
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
  if (n < 0) return tl::unexpected(Error(std::string("sock_diag: ") + std::strerror(errno)));
  auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
  // The header may be read only after this check that it and its stated length fit in the n bytes
  // received.
  if (!NLMSG_OK(reply, static_cast<unsigned>(n))) return tl::unexpected(Error("sock_diag: resposta curta"));
  if (reply->nlmsg_type == NLMSG_ERROR) {
    auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(reply));
    // Netlink carries a negated errno: -2 becomes 2, ENOENT.
    return tl::unexpected(Error(std::string("sock_diag: ") + std::strerror(-err->error)));
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return tl::unexpected(Error("sock_diag: resposta inesperada"));
  return static_cast<uid_t>(static_cast<inet_diag_msg*>(NLMSG_DATA(reply))->idiag_uid);
}

}  // namespace

std::optional<uid_t> find_in_proc_table(std::string_view table, Endpoint client, Endpoint server) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; f.size() < 8 && fields >> word;) f.push_back(word);
    // Words 1 and 2 are the local and remote ends, word 7 the uid; shorter rows are skipped.
    if (f.size() < 8 || !same_endpoint(f[1], client) || !same_endpoint(f[2], server)) continue;
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec == std::errc() && end == f[7].data() + f[7].size()) return uid;
  }
  return std::nullopt;
}

Result<uid_t> owner_uid(Endpoint client, Endpoint server) {
  auto asked = ask_sock_diag(client, server);
  if (asked) return asked;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // An unreadable table counts as empty and the search moves on.
    if (auto uid = find_in_proc_table(paths::read_file(path).value_or(""), client, server)) return *uid;
  }
  // The error returned is the one from sock_diag, since a failed table search yields none.
  return tl::unexpected(asked.error().context("dono da conexão não encontrado"));
}

}  // namespace sorvalen::mcp::peer
