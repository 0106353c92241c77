#pragma once
// A destination that gives its one requester a whole server connection
// instead of a MUX channel. It races the same server connection kinds as a
// multiplexed destination, in the same order and with the same targets and
// time-outs, but opens no control channel, sends nothing and pings nothing:
// the first connection that comes up is wrapped in a DirectConnectionImpl
// and handed to the requester as channel 0, "control", of the table.
//
// The handed-out direct connection keeps the destination alive; closing or
// dropping it releases the destination, which then closes the server
// connection. A direct destination is never entered in the transport's
// table of destinations.
//
// Threads: as DestinationMuxImpl, everything on the pipeline. Connect
// completions and posted work reach it through weak references.

#include <memory>
#include <string>

#include "transport/DestinationMuxImpl.h"

namespace norv::transport::client::impl {

class DestinationDirectImpl : public DestinationMuxImpl {
 public:
  // Starts nothing.
  DestinationDirectImpl(std::string name, std::weak_ptr<DestinationOwner> owner, const TransportServerConfig& config,
                        std::shared_ptr<NorvTransport::Pipeline> pipeline, Factories factories);
  ~DestinationDirectImpl() override;

  void TryToMakeConnection() override;

  // The direct connection that channel (as handed out by a direct
  // destination) carries, taken over by the caller; null for any other
  // channel or when it was taken already. On the pipeline.
  static std::shared_ptr<NorvTransport::StreamConnection> TakeDirectConnection(const ChannelPtr& channel);

  // Direct destinations alive in the process.
  static int LiveCount();

 protected:
  void _OnConnected(Connections kind, bool ok) override;
};

}  // namespace norv::transport::client::impl
