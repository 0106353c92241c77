#pragma once
// What a multiplexed destination needs of the client transport that made it.
// Called on the transport's pipeline thread.

#include <memory>

namespace norv::transport::impl {
class NorvTransportImpl;
}

namespace norv::transport::client::impl {

class DestinationMuxImpl;

class DestinationOwner {
 public:
  virtual ~DestinationOwner() = default;
  // Posts the removal of destination from the transport's table. With
  // keepIfActive a destination whose channel table holds more than one
  // channel (the control channel and a data channel) stays.
  virtual void CloseDestination(const std::shared_ptr<DestinationMuxImpl>& destination, bool keepIfActive) = 0;
  // The multiplexing engine the destination's channels write and read
  // through; null once the transport is gone.
  virtual std::shared_ptr<norv::transport::impl::NorvTransportImpl> GetEngine() = 0;
};

}  // namespace norv::transport::client::impl
