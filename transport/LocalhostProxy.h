#pragma once
// The localhost proxy: code that can only open plain TCP connections defines
// a pipe (target, protocol, QoS class, transport server) and gets a 16-byte
// id, connects to the proxy's address on 127.0.0.1 and sends the id as its
// first 16 bytes; the proxy then opens a channel to the target through the
// client transport and relays bytes both ways (LocalhostPipe).
//
// Threads: GetAddress and DefinePipe run on the caller's thread; accepting
// and every pipe run on the io_context given at construction (the
// pipeline's). OpenPipe, RemovePipe and AddPipe are the pipes' and the
// acceptor's, called on that io_context. The proxy is owned by the client
// transport; its destructor may run on any thread: it stops the pipes from
// opening anything more and returns once they have been released on the
// io_context (at once when the io_context no longer runs; after 5 s of a
// blocked io_context it leaves the release to it).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/ClientTransport.h"
#include "transport/LocalhostPipeDefinition.h"

namespace boost::asio {
class io_context;
}

namespace norv::transport::client::impl {

class LocalhostPipe;

class LocalhostProxy {
 public:
  struct Settings {
    // A connected client that has not sent its id by then is closed.
    std::chrono::milliseconds idTimeout{10000};
    // Pause before accepting again after a failed accept, doubled for every
    // further failure in a row up to the maximum, so that an error that
    // persists (no descriptors left) does not spin the pipeline.
    std::chrono::milliseconds firstAcceptPause{100};
    std::chrono::milliseconds maxAcceptPause{1000};
    // Test seams, called on the io_context. acceptFault runs before each
    // accept; a non-zero errno fails that accept with it instead.
    // onAcceptPause sees every pause chosen.
    std::function<int()> acceptFault;
    std::function<void(std::chrono::milliseconds)> onAcceptPause;
  };

  // Listens at once (port "" picks a free port); throws
  // boost::system::system_error when it cannot resolve, bind or listen.
  // owner is used only through Open and must outlive the proxy.
  LocalhostProxy(ClientTransport* owner, boost::asio::io_context& io, const std::string& host,
                 const std::string& port);
  LocalhostProxy(ClientTransport* owner, boost::asio::io_context& io, const std::string& host,
                 const std::string& port, Settings settings);
  ~LocalhostProxy();
  LocalhostProxy(const LocalhostProxy&) = delete;
  LocalhostProxy& operator=(const LocalhostProxy&) = delete;

  // Host at out[0] and decimal port at out[64], both NUL-terminated; out has
  // 128 bytes. False (nothing written) when a text would not fit. The same
  // answer on every call.
  bool GetAddress(char* out);
  // A new random id for definition; all zero when none could be defined.
  ClientTransport::PipeId DefinePipe(const LocalhostPipeDefinition& definition);

  // For the pipes. OpenPipe takes an accepted pipe with its received id
  // into its definition's slot and answers the definition, or nothing when
  // the id is not defined or its slot is taken. RemovePipe forgets the pipe
  // and, when the pipe holds its definition's slot, the definition too.
  // AddPipe enters a just accepted pipe.
  std::optional<LocalhostPipeDefinition> OpenPipe(const std::shared_ptr<LocalhostPipe>& pipe);
  void RemovePipe(const std::shared_ptr<LocalhostPipe>& pipe);
  void AddPipe(const std::shared_ptr<LocalhostPipe>& pipe);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace norv::transport::client::impl
