/*
 * Moves a framework connection's bytes over one session. Start offers the connection to its
 * handler and begins a chain of reads with one outstanding at a time: HandleRead passes the bytes
 * up, then starts the next read unless an error, refused bytes or a suspension ends the chain. A
 * resume picks up a chain that a suspension stopped. Completions and callers meet at readLock_,
 * which guards the two suspension fields.
 */
#include "bosh/framework/BOSHConnection.h"

#include "bosh/common/error.h"
#include "net/detail/NetLog.h"
#include "utilities/CByteStorage.h"

using norv::log::ERROR;
using norv::log::TRACE1;

namespace transport {

namespace {
const char kStrategy[] = "BOSH TCP";

// The category is compared too, because the same number in another category means a different
// error.
bool IsCancellation(const boost::system::error_code& error) {
  return error.category() == bosh::get_error_category() && error.value() == bosh::operation_canceled;
}
}  // namespace

BOSHConnection::BOSHConnection(IConnectionAcceptor* acceptor, const bosh::session& session)
    : Connection(kStrategy, acceptor), session_(session), readBuffer_(kReadSize) {}

BOSHConnection::BOSHConnection(const std::shared_ptr<IConnectResultHandler>& resultHandler,
                               const bosh::session& session)
    : Connection(kStrategy, resultHandler), session_(session), readBuffer_(kReadSize) {}

// Needs a shared pointer to own the object already, or shared_from_this throws. A refused open
// starts no read.
void BOSHConnection::Start() {
  if (!HandleOpened(shared_from_this())) {
    HandleClosed();
    CloseSession();
    return;
  }
  StartRead();
}

void BOSHConnection::StartRead() {
  // The captured pointer keeps the connection, and so readBuffer_, alive until the read completes.
  auto self = shared_from_this();
  session_.async_read_some(boost::asio::buffer(readBuffer_),
                           [self](std::size_t bytes, boost::system::error_code error) {
                             self->HandleRead(bytes, error);
                           });
}

void BOSHConnection::HandleRead(std::size_t bytes, const boost::system::error_code& error) {
  if (error) {
    if (IsCancellation(error)) return;
    NET_LOGF(TRACE1, "BOSHConnection %lx: handle_read, closed: %s:%s", Id(), error.category().name(),
             error.message().c_str());
    HandleClosed();
    return;
  }
  NET_LOGF(TRACE1, "BOSHConnection %lx: received %d bytes", Id(), static_cast<int>(bytes));
  if (!HandleReceived(readBuffer_.data(), static_cast<unsigned>(bytes))) {
    // Nobody took the bytes: the stream would go on with a hole in it.
    CloseSession();
    HandleClosed();
    return;
  }
  {
    // Test and mark share one lock: a resume that came earlier leaves suspended_ at 0 and the
    // chain goes on here; a later one finds readStopped_ and restarts it. Either way one read
    // follows, not two.
    std::lock_guard<std::mutex> lock(readLock_);
    if (suspended_ != 0) {
      readStopped_ = true;
      return;
    }
  }
  StartRead();
}

void BOSHConnection::DoAsyncSend(const SendPayload& payload, const SendCompletion& completion) {
  auto self = shared_from_this();
  // The buffer merely points at the payload's bytes, so the handler holds payload until the write
  // ends.
  session_.async_write(boost::asio::buffer(payload->Data(), payload->Length()),
                       [self, payload, completion](boost::system::error_code error) {
                         self->HandleWrite(payload, completion, error);
                       });
}

void BOSHConnection::HandleWrite(const SendPayload& payload, const SendCompletion& completion,
                                 const boost::system::error_code& error) {
  if (!error) {
    NET_LOGF(TRACE1, "BOSHConnection %lx: sent %d bytes", Id(), static_cast<int>(payload->Length()));
    if (completion) completion(SEND_OK);
    return;
  }
  // A cancelled write ends without calling completion.
  if (IsCancellation(error)) return;
  NET_LOGF(ERROR, "BOSHConnection %lx: async send failed: %s:%s", Id(), error.category().name(),
           error.message().c_str());
  if (completion) completion(SEND_FAILED);
}

bool BOSHConnection::DoSend(const char*, unsigned) { return false; }

// The outstanding read is not cancelled: its bytes still reach HandleReceived, and the chain stops
// after them. Suspensions do not nest: two in a row leave 1, and one resume brings it to 0.
void BOSHConnection::DoSuspendReceive() {
  std::lock_guard<std::mutex> lock(readLock_);
  if (suspended_ == 0) suspended_ = 1;
}

void BOSHConnection::DoResumeReceive() {
  bool restart = false;
  {
    std::lock_guard<std::mutex> lock(readLock_);
    if (suspended_ != 0) --suspended_;
    // If the read from before the suspension is still outstanding, readStopped_ is false and no
    // second read is started into the same buffer.
    if (suspended_ == 0 && readStopped_) {
      readStopped_ = false;
      restart = true;
    }
  }
  if (restart) StartRead();
}

void BOSHConnection::DoClose() { CloseSession(); }

void BOSHConnection::CloseSession() {
  if (session_) session_.close(bosh::Error::SHUTDOWN);
}

}  // namespace transport
