#pragma once
// Serves one accepted web UI connection on either listening port: cuts the
// received bytes into <norv> messages for the controller, answers the
// socket-policy request and oversized messages itself, and sends what the
// controller gives it. A connection that speaks anything else, from its
// first bytes or later, is closed with one WARN line; none of its bytes
// reaches the controller.
//
// Threads: SetConnection, HandleInput and ConnectionClosed come on the I/O
// thread; Send, Close, CloseFromUi and GetKind from any thread. The
// controller is reached through a weak pointer, so a handler that outlives it
// (pending sends, a late close) does nothing.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "controller/IFlashConnection.h"
#include "controller/UiMessageFramer.h"
#include "net/IConnectionHandler.h"
#include "net/SendResult.h"

class IController;

class ControlConnectionHandler : public IConnectionHandler,
                                 public IFlashConnection,
                                 public std::enable_shared_from_this<ControlConnectionHandler> {
 public:
  enum Kind : int {
    KIND_UNKNOWN = 0,
    KIND_ENDS_APPLICATION = 1,  // a message connection whose loss can end the session
    KIND_KEEPS_APPLICATION = 2,
    KIND_POLICY = 4,
  };

  static const char kInvalidMessage[];  // the ERR_NORMAL INVALID_MSG answer, with its line feed

  // policyAnswer: the text sent (with a NUL) for a socket-policy request.
  ControlConnectionHandler(std::weak_ptr<IController> controller, int connectionId, bool endWithLastConnection,
                           std::shared_ptr<const std::string> policyAnswer);
  ~ControlConnectionHandler() override;

  void SetConnection(const std::shared_ptr<IConnection>& connection) { Open(connection); }
  void Open(const std::shared_ptr<IConnection>& connection) override;
  void ConnectionClosed() override;
  void HandleInput(const char* data, unsigned length) override;
  void OnData(const char* data, unsigned length) { HandleInput(data, length); }

  // Queues the bytes as they are (the caller includes the NUL); nothing
  // after Close.
  void Send(const SendPayload& bytes);
  // Closes the connection once and reports the close to the controller
  // (the framework does not report a close of our own).
  void Close();
  int GetKind() const { return m_kind.load(); }
  int GetConnectionId() const { return m_connectionId; }

  void CloseFromUi() override;

 private:
  void OnSent(SendResult result);
  // Tells the controller once, whoever saw the close first.
  void ReportClosed();
  void SendText(const std::string& text);

  std::weak_ptr<IController> m_controller;
  const int m_connectionId;
  const bool m_endWithLastConnection;
  std::shared_ptr<const std::string> m_policyAnswer;
  std::atomic<int> m_kind{KIND_UNKNOWN};
  std::atomic<bool> m_closeReported{false};

  std::mutex m_connectionMutex;  // m_connection only; never held while calling out
  std::shared_ptr<IConnection> m_connection;

  UiMessageFramer m_framer;  // I/O thread only
};
