/*
 * Turns the bytes of one web UI connection into controller calls and carries the answers back.
 * HandleInput feeds the framer and handles each event it yields: messages go to the controller,
 * while policy requests and oversized input are answered on the spot. The first policy request or
 * message fixes the connection's kind, which decides whether a finished send closes it and is
 * passed on when the close is reported. Either side may close first, and both paths meet in
 * ReportClosed.
 */
#include "controller/ControlConnectionHandler.h"

#include <exception>
#include <utility>

#include "controller/IController.h"
#include "controller/UiRedact.h"
#include "log/Log.h"
#include "net/IConnection.h"
#include "utilities/CByteStorage.h"
#include "utilities/PrintableText.h"

using norv::log::DEBUG;
using norv::log::GENERAL;
using norv::log::TRACE1;

const char ControlConnectionHandler::kInvalidMessage[] =
    "<norv><res><type>ERR_NORMAL</type><id>INVALID_MSG</id><action></action></res></norv>\n";

ControlConnectionHandler::ControlConnectionHandler(std::weak_ptr<IController> controller, int connectionId,
                                                   bool endWithLastConnection,
                                                   std::shared_ptr<const std::string> policyAnswer)
    : m_controller(std::move(controller)),
      m_connectionId(connectionId),
      m_endWithLastConnection(endWithLastConnection),
      m_policyAnswer(std::move(policyAnswer)) {}

ControlConnectionHandler::~ControlConnectionHandler() = default;

void ControlConnectionHandler::Open(const std::shared_ptr<IConnection>& connection) {
  // Until a connection is stored here, Send drops its bytes and Close does nothing.
  std::lock_guard<std::mutex> lock(m_connectionMutex);
  m_connection = connection;
}

void ControlConnectionHandler::ConnectionClosed() {
  {
    // Breaks the cycle connection -> handler -> connection.
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    m_connection.reset();
  }
  ReportClosed();
}

void ControlConnectionHandler::ReportClosed() {
  // The exchange returns the old value, so when Close and ConnectionClosed both arrive, on
  // whatever threads, just one gets past.
  if (m_closeReported.exchange(true)) return;
  // Read once, so the log and the controller see the same kind even if another thread changes it.
  const int kind = m_kind.load();
  LogInfo("ControlConnectionHandler::ConnectionClosed connection id = %d, status = %d", m_connectionId, kind);
  if (std::shared_ptr<IController> controller = m_controller.lock()) controller->OnConnClosed(m_connectionId, kind);
}

void ControlConnectionHandler::HandleInput(const char* data, unsigned length) {
  m_framer.Append(data, length);
  if (IsLogEnabled(TRACE1, GENERAL)) {
    // Sizes only: a read may end anywhere in a secret or its tag, where no
    // mask can see it. Each whole message is logged, masked, below.
    LogAtLevel(TRACE1, "Message From Flash, total len (%d), current len (%d)", static_cast<int>(m_framer.Pending()),
               static_cast<int>(length));
  }
  // One read may complete several messages or none, so events are drawn until the framer has no
  // more.
  for (;;) {
    UiMessageFramer::Event event = m_framer.Next();
    switch (event.kind) {
      case UiMessageFramer::NONE:
        return;
      case UiMessageFramer::FOREIGN:
        // Another protocol (a browser's HTTP request, a WebSocket handshake)
        // or a broken stream: nothing of it may reach the dispatch.
        LogWarning("Closing connection id = %d: not the web UI protocol: \"%s\"", m_connectionId,
                   RedactUiText(PrintableText(event.text)).c_str());
        Close();
        return;
      case UiMessageFramer::POLICY_REQUEST: {
        int unknown = KIND_UNKNOWN;
        // Takes effect only while the kind is unknown, so a connection that already carried a
        // message keeps its kind and is not closed after this answer. It must come before
        // SendText, because the completion reads the kind.
        m_kind.compare_exchange_strong(unknown, KIND_POLICY);
        LogDebug("Request from NORV Web %s ", UiMessageFramer::kPolicyRequest);
        SendText(*m_policyAnswer);
        LogDebug("Reponse  %s ", m_policyAnswer->c_str());
        break;
      }
      case UiMessageFramer::OVERSIZED:
        if (IsLogEnabled(DEBUG, GENERAL)) {
          LogDebug("Buffer overflow  %s ", RedactUiText(event.text.c_str()).c_str());
        }
        // The kind is left as it was and the loop goes on, so the connection stays usable after
        // this answer.
        SendText(kInvalidMessage);
        LogDebug("Reponse  %s ", kInvalidMessage);
        break;
      case UiMessageFramer::MESSAGE: {
        int unknown = KIND_UNKNOWN;
        // Set before the controller sees the message, so a CloseFromUi that follows has the last
        // word on the kind.
        m_kind.compare_exchange_strong(unknown,
                                       m_endWithLastConnection ? KIND_ENDS_APPLICATION : KIND_KEEPS_APPLICATION);
        if (IsLogEnabled(TRACE1, GENERAL)) {
          LogAtLevel(TRACE1, "I have a message: \"%s\"", RedactUiText(event.text).c_str());
        }
        if (std::shared_ptr<IController> controller = m_controller.lock()) {
          controller->OnMessage(event.text, m_connectionId);
        }
        break;
      }
    }
  }
}

void ControlConnectionHandler::SendText(const std::string& text) {
  auto bytes = std::make_shared<CByteStorage>(text.data(), text.size());
  const char nul = '\0';
  // The size passed above leaves out the terminator, which Send expects to be in the bytes
  // already.
  bytes->Append(&nul, 1);
  Send(bytes);
}

void ControlConnectionHandler::Send(const SendPayload& bytes) {
  std::shared_ptr<IConnection> connection;
  {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    // Only the pointer is copied under the lock. The mutex is not recursive, so a completion that
    // ran at once and called Close would deadlock if it were still held.
    connection = m_connection;
  }
  if (!connection) return;
  // The completion keeps the handler alive until the bytes are written.
  std::shared_ptr<ControlConnectionHandler> self = shared_from_this();
  connection->AsyncSend(bytes, [self](SendResult result) { self->OnSent(result); });
}

// The result is ignored: a policy connection is closed whether or not its answer got through.
void ControlConnectionHandler::OnSent(SendResult /*result*/) {
  // A policy connection has had its only answer.
  if (m_kind.load() == KIND_POLICY) Close();
}

void ControlConnectionHandler::Close() {
  std::shared_ptr<IConnection> connection;
  {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    // Taking the pointer out under the lock makes one caller the closer; later calls to Close and
    // Send find null and return.
    connection = std::move(m_connection);
    m_connection.reset();
  }
  if (!connection) return;
  LogDebug("connection id = %d,  ControlConnectionHandler::Close(), m_status = %d", m_connectionId, m_kind.load());
  connection->Close();
  ReportClosed();
}

void ControlConnectionHandler::CloseFromUi() {
  // Stores unconditionally, unlike HandleInput, so even a connection marked KIND_ENDS_APPLICATION
  // is afterwards reported as one that keeps the application running.
  m_kind.store(KIND_KEEPS_APPLICATION);
  if (std::shared_ptr<IController> controller = m_controller.lock()) {
    controller->ResetControllingConnection(m_connectionId);
  }
}
