// Who is on the other end of a control connection.
//
// The control port listens on 127.0.0.1, which every local user can reach. A request there can
// point the daemon at any server and have it copy or remove the owner's files, so the daemon
// serves only connections whose peer socket belongs to its own user. The owner of the peer's
// socket is asked from the kernel by the socket's addresses (a sock_diag query over netlink),
// or, where that gives no answer, read from its TCP socket table (/proc/net/tcp): the row whose
// local address is our peer's and whose remote address is our end of the connection. The table
// lists every TCP socket of the system and costs tens of milliseconds on a busy machine, for
// every control request.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

// The uid owning the socket at the other end of the connected IPv4 socket `fd`; -1 when the
// addresses cannot be read or no row of the table matches (the peer may have gone already).
long PeerSocketUid(int fd);
// The same lookup over a table text in the /proc/net/tcp format; the addresses and ports are
// as the kernel prints them (network-order address bytes read as a host integer, host-order
// port).
long FindSocketUid(const std::string& table, uint32_t local_addr, uint16_t local_port,
                   uint32_t remote_addr, uint16_t remote_port);
// The uid owning the TCP socket whose own address is `local` and whose peer is `remote`, asked
// from the kernel for that one socket; -1 when there is none or the query is not available.
long DiagSocketUid(const sockaddr_in& local, const sockaddr_in& remote);
// True when the peer's socket belongs to the effective uid of this process.
[[nodiscard]] bool PeerIsOwnUser(int fd);
