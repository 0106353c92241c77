#pragma once
// One connection of the transport: a socket connection to a server or a
// channel of a MUX. The transport calls it on its pipeline thread; users may
// call it from their own threads and implementations hand the work to the
// pipeline. Completions run on the pipeline unless an implementation says
// otherwise.

#include <iosfwd>
#include <string>

#include "transport/NorvTransport.h"
#include "transport/QosClass.h"
#include "transport/TransportType.h"

namespace norv::transport {

class NorvTransport::Connection {
 public:
  virtual ~Connection() = default;

  virtual void Close() = 0;
  // Writes every byte of buffer, then reports it with the outcome. The
  // buffer's memory stays valid until then.
  virtual void Write(const ConstBuffer& buffer, const WriteCallback& callback) = 0;
  // Reads between one byte and buffer.size() bytes.
  virtual void Read(const Buffer& buffer, const ReadCallback& callback) = 0;
  // Address and port as text; "" when not open.
  virtual std::string GetLocalEndpoint() = 0;
  virtual std::string GetRemoteEndpoint() = 0;
  virtual TransportType GetType() = 0;
  virtual std::string GetName() = 0;
  // One line for logs.
  virtual std::string ToString() = 0;
  virtual QosClass GetQos() = 0;
  virtual bool IsOpen() = 0;
  virtual void Connect(const std::string& host, unsigned short port, const ConnectCallback& callback) = 0;
  // One write in flight per server connection: the output scheduler hands a
  // segment over only while this is true, and clears it until that write
  // completes.
  virtual bool IsClearToSend() = 0;
  virtual void SetClearToSend(bool clear) = 0;
};

// "{Connection "<ToString>"}"
std::ostream& operator<<(std::ostream& out, NorvTransport::Connection& connection);

}  // namespace norv::transport
