// The tunnel end to end through the connection framework: a tunnelled
// listener and a tunnelled connector of one Transport, our own client and
// server ends between them, carrying ten megabytes each way intact.
#include <gtest/gtest.h>

#include <ace/INET_Addr.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "bosh/common/logger.h"
#include "bosh/framework/BOSHConnector.h"
#include "bosh/framework/BOSHListener.h"
#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnectionHandler.h"
#include "net/IConnector.h"
#include "net/Transport.h"
#include "support/HangLimit.h"
#include "utilities/CByteStorage.h"

namespace {

// One end of the tunnel: collects what arrives, keeps the connection.
class End : public IConnectionAcceptor,
            public IConnectResultHandler,
            public IConnectionHandler,
            public std::enable_shared_from_this<End> {
 public:
  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>&) override {
    return shared_from_this();
  }
  std::shared_ptr<IConnectionHandler> ConnectComplete(const std::shared_ptr<IConnection>&) override {
    return shared_from_this();
  }
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override {
    handler->Open(connection);
    connection->ResumeReceive();
  }
  void ConnectFailed() override { Note(false); }
  void ProxyAuthenticationRequired() override { Note(false); }
  void Open(const std::shared_ptr<IConnection>& connection) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection_ = connection;
    }
    Note(true);
  }
  void ConnectionClosed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void HandleInput(const char* data, unsigned length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.append(data, length);
    changed_.notify_all();
  }

  // True once open; false when the connect failed or nothing happened.
  bool WaitOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, testsupport::kHangLimit, [&] { return outcome_ != 0; });
    return outcome_ == 1;
  }
  std::string WaitInput(std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, testsupport::kHangLimit, [&] { return input_.size() >= size || closed_; });
    return input_;
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return closed_; });
  }
  std::shared_ptr<IConnection> connection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
  }

 private:
  void Note(bool opened) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcome_ == 0) outcome_ = opened ? 1 : -1;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int outcome_ = 0;
  bool closed_ = false;
  std::string input_;
  std::shared_ptr<IConnection> connection_;
};

// Bytes whose every offset tells where it belongs, so a lost, repeated or
// reordered piece shows.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xFF);
  return bytes;
}

// Sends in pieces of the size a screen update might have, each after the
// previous one completed, as the framework's users do.
void SendAll(IConnection& connection, const std::string& bytes) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    SendResult result = SEND_OK;
    connection.AsyncSend(std::make_shared<CByteStorage>(bytes.data() + at, static_cast<unsigned>(n)),
                         [&](SendResult r) {
                           std::lock_guard<std::mutex> lock(mutex);
                           result = r;
                           finished = true;
                           done.notify_all();
                         });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, testsupport::kHangLimit, [&] { return finished; })) << "piece at " << at;
    ASSERT_EQ(result, SEND_OK) << "piece at " << at;
  }
}

class TunnelEndToEndTest : public ::testing::Test {
 protected:
  TunnelEndToEndTest() : transport_(0) {
    transport::InstallBoshConnectors();
    transport::InstallBoshListeners();
    transport_.StartServiceThreads(false);
  }
  ~TunnelEndToEndTest() override {
    if (listener_) listener_->Close();
    transport_.StopService();
    transport_.JoinServiceThreads();
    transport::Transport::SetBoshListenerFactory(nullptr);
    transport::Transport::SetBoshConnectorFactory(nullptr);
    // The Transport routed the tunnel's log into the application's.
    bosh::logger::instance().install(nullptr, 0);
  }

  transport::Transport transport_;
  std::shared_ptr<End> server_ = std::make_shared<End>();
  std::shared_ptr<End> client_ = std::make_shared<End>();
  std::shared_ptr<IListener> listener_;
};

TEST_F(TunnelEndToEndTest, CarriesMegabytesBothWaysIntactAndCloses) {
  listener_ = transport_.CreateListener(2);
  ASSERT_TRUE(listener_);
  ASSERT_TRUE(listener_->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), server_.get()));
  std::shared_ptr<IConnector> connector = transport_.CreateBoshConnector(2, nullptr, nullptr);
  ASSERT_TRUE(connector);
  connector->Connect(client_, "127.0.0.1:" + std::to_string(listener_->GetPort()), "");
  ASSERT_TRUE(client_->WaitOpen());
  ASSERT_TRUE(server_->WaitOpen());

  // More than the session's flow-control thresholds, so both ends block and
  // allow their peers on the way.
  const std::string up = Pattern(10 * 1024 * 1024 + 17, 1);
  const std::string down = Pattern(10 * 1024 * 1024 + 5, 2);
  SendAll(*client_->connection(), up);
  SendAll(*server_->connection(), down);
  const std::string atServer = server_->WaitInput(up.size());
  const std::string atClient = client_->WaitInput(down.size());
  ASSERT_EQ(atServer.size(), up.size());
  EXPECT_TRUE(atServer == up) << "the server's bytes differ";
  ASSERT_EQ(atClient.size(), down.size());
  EXPECT_TRUE(atClient == down) << "the client's bytes differ";

  // Closing one end ends the other.
  client_->connection()->Close();
  EXPECT_TRUE(server_->WaitClosed());
}

}  // namespace
