#pragma once
// Socket error helpers shared by both strategies.

#include <cerrno>
#include <cstring>
#include <string>

namespace transport::detail {

inline bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
inline int LastSocketError() { return errno; }
inline std::string SocketErrorText(int error) { return std::strerror(error); }

}  // namespace transport::detail
