#pragma once
// One accepted connection of the localhost proxy: it reads the 16-byte pipe
// id, has the proxy look the id up, opens the defined channel through the
// client transport and relays bytes both ways, at most 4096 bytes per read
// and one read or write outstanding per direction, until either side ends
// or fails. There is no half-close.
//
// Threads: everything runs on the io_context given at construction (the
// pipeline's); completions of the remote connection are brought onto it.
// Always held by a std::shared_ptr, owned by the proxy's tables; handlers
// hold it weakly and do nothing once it is gone. The destructor closes the
// remote connection and the local socket.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "transport/Buffer.h"
#include "transport/ClientTransport.h"
#include "transport/CreateConnectionData.h"
#include "transport/LocalhostPipeDefinition.h"

namespace norv::transport::client::impl {

class LocalhostPipe : public std::enable_shared_from_this<LocalhostPipe> {
 public:
  // What a pipe needs of its proxy; called on the io_context.
  class Proxy {
   public:
    virtual ~Proxy() = default;
    virtual std::optional<LocalhostPipeDefinition> OpenPipe(const std::shared_ptr<LocalhostPipe>& pipe) = 0;
    virtual void RemovePipe(const std::shared_ptr<LocalhostPipe>& pipe) = 0;
    // The owner's Open; false when the owner is gone.
    virtual bool Open(const std::shared_ptr<ClientTransport::CreateConnectionData>& request) = 0;
  };

  static constexpr std::size_t kBufferSize = 4096;

  LocalhostPipe(std::weak_ptr<Proxy> proxy, boost::asio::io_context& io, std::chrono::milliseconds idTimeout);
  ~LocalhostPipe();
  LocalhostPipe(const LocalhostPipe&) = delete;
  LocalhostPipe& operator=(const LocalhostPipe&) = delete;

  // The socket the proxy accepts into.
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The id once all 16 bytes have been received (zero before).
  const ClientTransport::PipeId& id() const { return id_; }

  // After the accept: reads the id.
  void Start();
  // Ends the pipe (once) and has the proxy forget it.
  void Close();

 private:
  void OnPipeId(const boost::system::error_code& error, std::size_t count);
  void OnIdTimeout(const boost::system::error_code& error);
  void OnRemoteConnected(const std::shared_ptr<NorvTransport::Connection>& connection, const std::string& reason);
  void StartLocalRead();
  void OnLocalRead(const boost::system::error_code& error, std::size_t count);
  void WriteRemote(std::size_t count);
  void OnRemoteWritten(IoStatus status);
  void StartRemoteRead();
  void OnRemoteRead(unsigned int count, IoStatus status);
  void WriteLocal(std::size_t count);
  void OnLocalWritten(const boost::system::error_code& error);
  std::string IdText() const;

  std::weak_ptr<Proxy> proxy_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer idTimer_;
  std::chrono::milliseconds idTimeout_;
  // Owned storage: a write still queued in the transport keeps it alive
  // after the pipe has gone.
  Buffer localBuffer_;
  Buffer remoteBuffer_;
  ClientTransport::PipeId received_{};
  ClientTransport::PipeId id_{};
  bool identified_ = false;
  std::optional<LocalhostPipeDefinition> definition_;
  std::shared_ptr<NorvTransport::Connection> remote_;
  std::string localEndpoint_;
  std::string remoteEndpoint_;
  bool closed_ = false;
  // The local socket is non-blocking: reads and writes are tried at once.
  bool tryAtOnce_ = false;
  // The last local read filled the buffer: more is likely waiting.
  bool localFull_ = true;
};

}  // namespace norv::transport::client::impl
