#pragma once

#include <cstddef>
#include <optional>

// The engine names address families, socket options and receive errors with the
// numbers of the system it was first written for; Linux numbers them differently.
// Callers pass the engine's numbers everywhere, and this is the one place where they
// become Linux's own at the system-call boundary. Error codes go the other way
// untouched: what callers see is Linux's errno.
namespace quorvel::sockopt {

// Address families of the engine's API.
constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 23;
// A socket over a peer-to-peer link; no system family, so it is stored as it is.
constexpr int kFamilyPointToPoint = 255;

// Option levels and names callers pass to setSockOpt and getSockOpt.
constexpr int kLevelSocket = 0xFFFF;
constexpr int kLevelIp = 0;
constexpr int kLevelTcp = 6;
constexpr int kReuseAddress = 4;
constexpr int kReceiveBuffer = 0x1002;
constexpr int kSocketType = 0x1008;
constexpr int kTcpNoDelay = 1;
constexpr int kAddMembership = 12;
constexpr int kDropMembership = 13;
// A value of 0 lets the system fragment datagrams larger than the path allows;
// non-zero sets the don't-fragment bit. Linux says this with IP_MTU_DISCOVER.
constexpr int kDontFragment = 14;

// What a socket over a peer-to-peer link reports once its link has gone down. A
// code of the engine's own, not an errno (Linux's 116 is ESTALE), so callers can
// tell a lost link from any failure of the system.
constexpr unsigned kErrorLinkLost = 116;

}  // namespace quorvel::sockopt

namespace quorvel::netplatform {

// The Linux family for an engine family: 2 and 23 become AF_INET and AF_INET6;
// every other value is kept.
int toNativeFamily(int engineFamily);
// The engine family for a Linux one: AF_INET and AF_INET6 become 2 and 23; every
// other value is kept.
int fromNativeFamily(int nativeFamily);

// The Linux option level for an engine level, for option calls handed on as they
// stand (to usrsctp): the socket level becomes SOL_SOCKET; every other value, such
// as IPPROTO_SCTP's 132, is kept.
int toNativeLevel(int engineLevel);

struct NativeOption {
    int level;
    int name;
};

// The (level, name) for an option call handed on to usrsctp, which takes Linux's
// socket-level numbers: at the socket level, the Linux option for an engine option
// this table knows, else the name as it stands; every other level (IPPROTO_SCTP's
// 132) and its names are kept.
NativeOption toLibraryOption(int level, int name);

// The Linux (level, name) for an engine option; nothing for an option the engine
// does not know, so an unknown number never lands on an unrelated Linux option.
// The address-reuse option becomes Linux's SO_REUSEADDR: it lets a listener bind
// while connections of an earlier one linger in TIME_WAIT, and never lets two live
// listeners share a port (that would be SO_REUSEPORT).
std::optional<NativeOption> toNativeOption(int level, int name);

// setsockopt and getsockopt with engine numbers; -1 for an unknown option, as for
// a failed call. getOption updates `length` to the bytes the option filled.
int setOption(int descriptor, int level, int name, const void* value, size_t length);
int getOption(int descriptor, int level, int name, void* value, size_t& length);

// True for the receive errors after which a datagram socket is still worth reading:
// network or host unreachable, network or connection reset, connection refused,
// host down (ENETUNREACH, ENETRESET, ECONNRESET, ECONNREFUSED, EHOSTDOWN,
// EHOSTUNREACH).
bool isRecoverableReceiveError(int error);

// Marks a descriptor close-on-exec, so that processes the engine starts do not
// inherit its sockets. Returns false when the system refuses.
bool setCloseOnExec(int descriptor);

}  // namespace quorvel::netplatform
