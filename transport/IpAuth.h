#pragma once
// Lets a socket connection ask, before each connect, whether an address may
// be connected.

#include <functional>
#include <string>

namespace norv::transport::impl {

class IpAuth {
 public:
  // Arguments: true for TCP (false for UDP), the IP address, the port.
  // Returns true to allow the connect.
  using Callback = std::function<bool(bool, const std::string&, unsigned short)>;

  virtual ~IpAuth() = default;
  virtual void RegisterIpAuthCallback(const Callback& callback) = 0;
};

}  // namespace norv::transport::impl
