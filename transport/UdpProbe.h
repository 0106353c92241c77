#pragma once
// Asks whether UDP datagrams to a host and port are answered: numbered
// requests go out at a fixed interval and well-formed responses are counted
// until enough have come or the time-out passes. The requester's callback
// runs once, with true or false, on the io_context the probe was given (the
// pipeline's). Constructed on any thread; everything after Start runs on that
// io_context. Always held by a std::shared_ptr: pending handlers keep it
// alive, nobody else needs to.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/NorvTransport.h"
#include "transport/ProbeParameters.h"

namespace boost::asio {
class io_context;
}

namespace norv::transport::client::impl {

class UdpProbe : public std::enable_shared_from_this<UdpProbe> {
 public:
  // A request is the 22-byte tag, the 4-byte sequence number and the filler.
  static constexpr std::uint32_t kHeaderSize = 26;
  // The largest UDP payload over IPv4.
  static constexpr std::uint32_t kMaxPacketSize = 65507;

  // Replaces name resolution: the addresses of host as numeric text, in
  // order; none means the name does not resolve. Runs on the io_context.
  using ResolveFunction = std::function<std::vector<std::string>(const std::string& host)>;

  // A probe whose parameters cannot be honoured is settled here: a packet
  // size outside 26..65507 fails, a time-out shorter than the responses
  // need succeeds; either result is posted and Start then does nothing.
  UdpProbe(std::shared_ptr<boost::asio::io_context> io, std::string host, unsigned short port,
           const ProbeParameters& parameters, ConnectCallback callback);
  ~UdpProbe();
  UdpProbe(const UdpProbe&) = delete;
  UdpProbe& operator=(const UdpProbe&) = delete;

  // Before Start.
  void SetResolver(ResolveFunction resolve);
  // Posts the start to the io_context.
  void Start();

 private:
  struct Impl;

  void _Start();
  void _Resolved(const std::vector<std::string>& addresses, int errorValue, const std::string& errorText);
  void _Connect(const std::string& address);
  void _Send();
  void _Receive();
  void _OnReceived(int errorValue, const std::string& errorText, std::size_t count);
  void _Done(bool result);

  std::uint32_t sent_ = 0;
  std::uint32_t received_ = 0;
  std::uint32_t highestSequence_ = 0;
  std::shared_ptr<boost::asio::io_context> io_;
  std::string host_;
  unsigned short port_;
  ProbeParameters parameters_;
  ConnectCallback callback_;
  ResolveFunction resolve_;
  std::vector<char> filler_;
  std::vector<char> receiveBuffer_;
  bool done_ = false;
  std::unique_ptr<Impl> impl_;  // socket, timer, deadline
};

}  // namespace norv::transport::client::impl
