#pragma once
// The process-wide client transport as its users see it. Any thread may call
// it; results arrive on the transport's pipeline.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "transport/NorvTransport.h"
#include "transport/TransportType.h"

namespace norv::transport {

struct LocalhostPipeDefinition;
struct ProbeParameters;

namespace client {

class ClientTransport : public virtual NorvTransport {
 public:
  struct CreateConnectionData;  // CreateConnectionData.h

  // Empty base of every destination; scopes the parse error of control
  // documents.
  class Destination {
   public:
    struct xml_parse_error {};
    virtual ~Destination() = default;
  };

  using PipeId = std::array<std::uint8_t, 16>;

  // Starts opening the connection the request describes; its callback
  // reports the result on the pipeline, exactly once while the transport is
  // open.
  virtual void Open(const std::shared_ptr<CreateConnectionData>& request) = 0;
  // Host at out[0], port at out[64], both NUL-terminated; out has 128 bytes.
  virtual bool GetLocalhostProxyAddress(char* out) = 0;
  // All zero when no pipe was defined.
  virtual PipeId DefineLocalhostPipe(const LocalhostPipeDefinition& definition) = 0;
  virtual void Probe(const std::string& host, unsigned short port, TransportType protocol,
                     const ProbeParameters& parameters, const ConnectCallback& callback) = 0;
  virtual void GetStatus(const std::shared_ptr<NorvTransport::Connection>& connection,
                         const std::map<std::string, std::string>& metadata,
                         const ReplyCallback& callback) = 0;
};

}  // namespace client
}  // namespace norv::transport
