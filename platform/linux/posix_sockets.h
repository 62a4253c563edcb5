// POSIX sockets backend of the sockets family (the class lives in posix_sockets.cpp and is made
// by MakePosixSockets, platform/select.h). Exposed here only for its tests: the errno to WSA
// code table.
#pragma once

namespace qv {

// The Windows Sockets code that a caller expects for a failed POSIX call's errno.
// An errno with no Winsock counterpart gives WSASYSCALLFAILURE (10107).
int WsaErrorFromErrno(int errnoValue);

}  // namespace qv
