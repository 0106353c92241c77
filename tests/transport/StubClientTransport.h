#pragma once
// A client transport that does nothing: tests derive from it and give the
// operations they exercise a behaviour of their own.

#include <map>
#include <memory>
#include <string>

#include "transport/ClientTransport.h"
#include "transport/CreateConnectionData.h"
#include "transport/LocalhostPipeDefinition.h"
#include "transport/ProbeParameters.h"

namespace transporttest {

class StubClientTransport : public norv::transport::client::ClientTransport {
 public:
  void Open(const std::shared_ptr<CreateConnectionData>&) override {}
  bool GetLocalhostProxyAddress(char*) override { return false; }
  PipeId DefineLocalhostPipe(const norv::transport::LocalhostPipeDefinition&) override { return {}; }
  void Probe(const std::string&, unsigned short, norv::transport::TransportType,
             const norv::transport::ProbeParameters&, const norv::transport::ConnectCallback&) override {}
  void GetStatus(const std::shared_ptr<Connection>&, const std::map<std::string, std::string>&,
                 const norv::transport::ReplyCallback&) override {}
  void Close() override {}
  std::shared_ptr<Pipeline> CreatePipeline() override { return nullptr; }
};

}  // namespace transporttest
