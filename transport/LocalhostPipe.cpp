/*
 * Relays bytes both ways between one accepted local TCP socket and a remote channel. Control
 * starts with a 16-byte id raced against a timer; the proxy turns that id into a destination, the
 * client transport opens the channel, and two independent loops then run, one per direction. Each
 * loop alternates a read with a write of the same bytes, so a direction never has more than one
 * block under way. The loops share the closed flag and the remote connection, and every failure
 * ends in the same close step. State is touched on the io_context only, which is why remote
 * callbacks hop onto it first.
 */
#include "transport/LocalhostPipe.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <exception>
#include <sstream>

#include "log/Log.h"
#include "transport/Connection.h"
#include "transport/detail/PipelineLoop.h"

namespace norv::transport::client::impl {

namespace {

#define PIPE_LOG(level) NORV_LOG(norv::log::level, norv::log::GENERAL)

std::string ErrorText(const boost::system::error_code& error) {
  std::ostringstream text;
  text << error.category().name() << ":" << error.value() << " " << error.message();
  return text.str();
}

// Used for log text only: an IPv6 address gets no brackets, so ::1 with port 8080 reads
// "::1:8080".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Accepts null, and lets no exception out because the destructor calls it too, where an escaping
// exception would terminate the process.
void CloseQuietly(const std::shared_ptr<NorvTransport::Connection>& connection) {
  if (!connection) return;
  try {
    connection->Close();
  } catch (const std::exception& e) {
    PIPE_LOG(WARN) << "Localhost pipe: failure closing remote connection: " << e.what();
  } catch (...) {
    PIPE_LOG(WARN) << "Localhost pipe: unknown failure closing remote connection";
  }
}

}  // namespace

LocalhostPipe::LocalhostPipe(std::weak_ptr<Proxy> proxy, boost::asio::io_context& io,
                             std::chrono::milliseconds idTimeout)
    : proxy_(std::move(proxy)),
      io_(io),
      socket_(io),
      idTimer_(io),
      idTimeout_(idTimeout),
      localBuffer_(kBufferSize),
      remoteBuffer_(kBufferSize) {}

// Close() can not serve here: shared_from_this() throws once the last reference is gone. After an
// earlier Close() remote_ is already empty, so the channel is not closed a second time.
LocalhostPipe::~LocalhostPipe() {
  CloseQuietly(remote_);
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::string LocalhostPipe::IdText() const {
  boost::uuids::uuid uuid;
  std::copy(id_.begin(), id_.end(), uuid.begin());
  return boost::uuids::to_string(uuid);
}

void LocalhostPipe::Start() {
  boost::system::error_code error;
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), error);
  // The endpoint texts are taken while the socket is open, since a closed socket can no longer
  // report them to the later log lines. A failed query just leaves the text empty.
  auto local = socket_.local_endpoint(error);
  if (!error) localEndpoint_ = EndpointText(local);
  auto remote = socket_.remote_endpoint(error);
  if (!error) remoteEndpoint_ = EndpointText(remote);
  PIPE_LOG(INFO) << "Localhost pipe local end connected " << remoteEndpoint_;

  std::weak_ptr<LocalhostPipe> weak = shared_from_this();
  idTimer_.expires_after(idTimeout_);
  idTimer_.async_wait([weak](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->OnIdTimeout(error);
  });
  // Completes only with all 16 bytes or an error: an id that arrives as 10 and then 6 bytes still
  // gives a single call of OnPipeId.
  boost::asio::async_read(socket_, boost::asio::buffer(received_),
                          [weak](const boost::system::error_code& error, std::size_t count) {
                            if (auto self = weak.lock()) self->OnPipeId(error, count);
                          });
}

void LocalhostPipe::OnIdTimeout(const boost::system::error_code& error) {
  // Cancelling the timer normally reports an error here. A wait that had already expired when it
  // was cancelled still arrives without one, and identified_ keeps it from closing a pipe that got
  // its id in time.
  if (error || closed_ || identified_) return;
  PIPE_LOG(ERROR) << "Localhost pipe id not received within " << idTimeout_.count() << " ms from "
                  << remoteEndpoint_;
  Close();
}

void LocalhostPipe::OnPipeId(const boost::system::error_code& error, std::size_t count) {
  if (closed_) return;
  idTimer_.cancel();
  if (error) {
    PIPE_LOG(ERROR) << "Failure to receive localhost pipe id " << ErrorText(error);
    Close();
    return;
  }
  if (count != received_.size()) {
    PIPE_LOG(ERROR) << "Bad localhost pipe id size " << count;
    Close();
    return;
  }
  // The id is copied only when complete, so id() never shows a partial one. This must precede
  // OpenPipe, which looks the definition up by id().
  id_ = received_;
  identified_ = true;

  auto proxy = proxy_.lock();
  if (!proxy) {
    Close();
    return;
  }
  // Claims the definition for this pipe. The result is empty for an unknown id and for one another
  // pipe already holds; closing then leaves that other pipe's definition in place.
  definition_ = proxy->OpenPipe(shared_from_this());
  if (!definition_) {
    Close();
    return;
  }
  const LocalhostPipeDefinition& definition = *definition_;
  PIPE_LOG(INFO) << "Localhost pipe " << IdText() << " from " << remoteEndpoint_ << " to " << definition.host << ":"
                 << definition.port << " proto " << static_cast<int>(definition.protocol) << " QoS "
                 << definition.qos << " via " << definition.serverConfig.serverHost << ":"
                 << definition.serverConfig.serverPort;

  auto request = std::make_shared<ClientTransport::CreateConnectionData>();
  request->serverConfig = definition.serverConfig;
  request->host = definition.host;
  request->port = definition.port;
  request->protocol = definition.protocol;
  request->qos = definition.qos;
  request->direct = false;
  std::weak_ptr<LocalhostPipe> weak = shared_from_this();
  // Captured apart from the pipe, so the callback can reach the io_context without touching a pipe
  // that may be gone.
  boost::asio::io_context* io = &io_;
  request->callback = [weak, io](const std::shared_ptr<NorvTransport::Connection>& connection,
                                 const std::string& reason) {
    if (weak.expired()) {
      // Nobody will relay over it: release the channel now rather than
      // leaving it to whoever drops the last reference.
      CloseQuietly(connection);
      return;
    }
    // The pipe can vanish between the check above and the moment this runs, so the weak pointer is
    // locked again and an unclaimed connection is closed here as well.
    transport::impl::DispatchTo(*io, [weak, connection, reason] {
      if (auto self = weak.lock()) {
        self->OnRemoteConnected(connection, reason);
      } else {
        CloseQuietly(connection);
      }
    });
  };

  // A refused or throwing Open takes the same path as a failed connect: a null connection with the
  // reason as text.
  std::string failure;
  try {
    if (!proxy->Open(request)) failure = "No transport";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) OnRemoteConnected(nullptr, failure);
}

void LocalhostPipe::OnRemoteConnected(const std::shared_ptr<NorvTransport::Connection>& connection,
                                      const std::string& reason) {
  // A connection that arrives after Close(), or after one is already in place, has no other user
  // here and is closed at once. A late failure brings null, which is ignored.
  if (closed_ || remote_) {
    CloseQuietly(connection);
    return;
  }
  if (!connection) {
    PIPE_LOG(ERROR) << "Localhost pipe " << IdText() << " failed to connect remote - " << reason;
    Close();
    return;
  }
  PIPE_LOG(INFO) << "Localhost pipe " << IdText() << " remote connected";
  remote_ = connection;
  // Relaying tries each read and write at once and waits only when the
  // socket cannot go on.
  boost::system::error_code error;
  socket_.non_blocking(true, error);
  // If the mode can not be set, the relay still works through asynchronous operations alone; an
  // immediate try could otherwise block the io_context.
  tryAtOnce_ = !error;
  StartLocalRead();
  // The first local read is taken at once and may already have met the
  // local end and closed the pipe.
  if (!closed_) StartRemoteRead();
}

void LocalhostPipe::StartLocalRead() {
  // Bytes the socket already holds are taken at once; only an empty socket
  // costs a wait for readiness and a completion of its own. A read that
  // did not fill the buffer found the socket empty: the wait's own first
  // try (asio's) is then the only one, not a second failing receive.
  if (tryAtOnce_ && localFull_) {
    boost::system::error_code error;
    const std::size_t count = socket_.read_some(boost::asio::buffer(localBuffer_.data(), kBufferSize), error);
    // Everything except "would block" is a final result, end of stream and errors included, and is
    // handled now. Falling through means that nothing was read.
    if (error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
      OnLocalRead(error, count);
      return;
    }
  }
  std::weak_ptr<LocalhostPipe> weak = shared_from_this();
  // The handler's copy keeps the storage alive until the read completes. The bytes are later sent
  // from localBuffer_, so both must refer to the same storage.
  Buffer buffer = localBuffer_;
  socket_.async_read_some(boost::asio::buffer(buffer.data(), kBufferSize),
                          [weak, buffer](const boost::system::error_code& error, std::size_t count) {
                            if (auto self = weak.lock()) self->OnLocalRead(error, count);
                          });
}

void LocalhostPipe::OnLocalRead(const boost::system::error_code& error, std::size_t count) {
  // Closing the socket completes a pending read with an error; this check keeps that from being
  // logged as a failure.
  if (closed_) return;
  if (error == boost::asio::error::eof) {
    PIPE_LOG(INFO) << "Localhost pipe " << IdText() << " local closed (read)";
    Close();
  } else if (error) {
    PIPE_LOG(ERROR) << "Localhost pipe " << IdText() << " failure reading local data " << ErrorText(error);
    Close();
  } else if (count == 0) {
    PIPE_LOG(INFO) << "Localhost pipe " << IdText() << " local closed";
    Close();
  } else {
    // A read of 4096 bytes makes the next one try the socket at once, while a read of 100 bytes
    // sends it straight to the asynchronous wait.
    localFull_ = count == kBufferSize;
    WriteRemote(count);
  }
}

// Sends the first count bytes of localBuffer_. The next local read starts only after this write
// has completed, so the bytes are not overwritten while queued, and a slow channel holds back the
// local sender.
void LocalhostPipe::WriteRemote(std::size_t count) {
  std::weak_ptr<LocalhostPipe> weak = shared_from_this();
  boost::asio::io_context* io = &io_;
  ConstBuffer data({boost::asio::const_buffer(localBuffer_.data(), count)}, localBuffer_.storage());
  remote_->Write(data, [weak, io](const ConstBuffer&, IoStatus status) {
    if (weak.expired()) return;
    transport::impl::DispatchTo(*io, [weak, status] {
      if (auto self = weak.lock()) self->OnRemoteWritten(status);
    });
  });
}

void LocalhostPipe::OnRemoteWritten(IoStatus status) {
  if (closed_) return;
  switch (status) {
    case IO_OK:
      StartLocalRead();
      break;
    case IO_CLOSED:
      PIPE_LOG(INFO) << "Localhost pipe " << IdText() << " remote closed (write)";
      Close();
      break;
    default:
      PIPE_LOG(ERROR) << "Localhost pipe " << IdText() << " failure writting remote data";
      Close();
      break;
  }
}

// Needs remote_ to be set, so it must not be called after Close(), which empties it. The data
// lands in remoteBuffer_, hence the unused buffer argument of the callback.
void LocalhostPipe::StartRemoteRead() {
  std::weak_ptr<LocalhostPipe> weak = shared_from_this();
  boost::asio::io_context* io = &io_;
  remote_->Read(remoteBuffer_, [weak, io](const Buffer&, unsigned int count, IoStatus status) {
    if (weak.expired()) return;
    transport::impl::DispatchTo(*io, [weak, count, status] {
      if (auto self = weak.lock()) self->OnRemoteRead(count, status);
    });
  });
}

void LocalhostPipe::OnRemoteRead(unsigned int count, IoStatus status) {
  if (closed_) return;
  switch (status) {
    case IO_OK:
      // A success without bytes leaves nothing to write, so the loop simply reads again.
      if (count == 0) {
        StartRemoteRead();
      } else {
        // The cap keeps the local write inside remoteBuffer_ whatever count is reported: 5000
        // would become 4096.
        WriteLocal(std::min<std::size_t>(count, kBufferSize));
      }
      break;
    case IO_CLOSED:
      PIPE_LOG(INFO) << "Localhost pipe " << IdText() << " remote closed (read)";
      Close();
      break;
    default:
      PIPE_LOG(ERROR) << "Localhost pipe " << IdText() << " failure reading remote data";
      Close();
      break;
  }
}

void LocalhostPipe::WriteLocal(std::size_t count) {
  // What the socket takes at once needs no completion of its own.
  std::size_t done = 0;
  if (tryAtOnce_) {
    boost::system::error_code error;
    const std::size_t written = socket_.write_some(boost::asio::buffer(remoteBuffer_.data(), count), error);
    const bool wait = error == boost::asio::error::would_block || error == boost::asio::error::try_again;
    // Finishes here on a real error or when everything was taken. If the socket takes 1000 of 4096
    // bytes, done becomes 1000 and the asynchronous write sends the other 3096 from that offset;
    // if it would block, done stays 0 and the whole block is sent that way.
    if (!wait && (error || written == count)) {
      OnLocalWritten(error);
      return;
    }
    if (!wait) done = written;
  }
  std::weak_ptr<LocalhostPipe> weak = shared_from_this();
  Buffer buffer = remoteBuffer_;
  boost::asio::async_write(socket_, boost::asio::buffer(buffer.data() + done, count - done),
                           [weak, buffer](const boost::system::error_code& error, std::size_t) {
                             if (auto self = weak.lock()) self->OnLocalWritten(error);
                           });
}

void LocalhostPipe::OnLocalWritten(const boost::system::error_code& error) {
  if (closed_) return;
  if (!error) {
    // Only a fully delivered block allows the next remote read, which reuses the same buffer. A
    // slow local reader thus slows the reading from the channel.
    StartRemoteRead();
  } else if (error == boost::asio::error::eof) {
    PIPE_LOG(INFO) << "Localhost pipe " << IdText() << " local closed (write)";
    Close();
  } else {
    PIPE_LOG(ERROR) << "Localhost pipe " << IdText() << " failure writting local data " << ErrorText(error);
    Close();
  }
}

void LocalhostPipe::Close() {
  if (closed_) return;
  // Set before anything is released, so that a nested call or a handler run by the steps below
  // returns at once.
  closed_ = true;
  idTimer_.cancel();
  if (identified_) {
    PIPE_LOG(INFO) << "Localhost pipe closed " << IdText();
  } else {
    PIPE_LOG(WARN) << "Localhost pipe premature close " << localEndpoint_ << "/" << remoteEndpoint_;
  }

  // The handlers that still hold this pipe find it closed; the peer and the
  // channel learn of the end now rather than when the last reference goes.
  auto self = shared_from_this();
  // Moved out first, so remote_ is already empty while the connection's Close runs.
  auto remote = std::move(remote_);
  CloseQuietly(remote);
  boost::system::error_code ignored;
  socket_.close(ignored);
  // The proxy may drop its last reference to the pipe here; self keeps the object alive until this
  // method returns.
  if (auto proxy = proxy_.lock()) proxy->RemovePipe(self);
}

}  // namespace norv::transport::client::impl
