/*
 * Limits a connect attempt in time. The stored callback serves as the guard flag and is not called
 * here: while it is set, an expiring timer closes the connection, and the pending connect then
 * reports the failure itself. Each attempt gets its own timer object, whose address tells the
 * handler whether its wait is still the current one.
 */
#include "transport/ConnectTimeoutConnectionImpl.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>

#include "log/Log.h"

namespace norv::transport::impl {

namespace {
constexpr char kClass[] = "norv::transport::impl::ConnectTimeoutConnectionImpl::";
}

struct ConnectTimeoutConnectionImpl::Timer {
  explicit Timer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

// Sharing the io_context keeps it alive while this object's timer refers to it. The pointer must
// not be null once ConnectWithTimeout runs.
ConnectTimeoutConnectionImpl::ConnectTimeoutConnectionImpl(std::shared_ptr<boost::asio::io_context> io)
    : io_service_(std::move(io)) {}

ConnectTimeoutConnectionImpl::~ConnectTimeoutConnectionImpl() {
  timeout_on_connected_cb_ = nullptr;
  if (connect_timer_) {
    boost::system::error_code ignored;
    connect_timer_->timer.cancel(ignored);
    connect_timer_.reset();
  }
}

void ConnectTimeoutConnectionImpl::ConnectWithTimeout(const std::string& host, unsigned short port,
                                                      const ConnectCallback& callback, unsigned int timeout) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << "ConnectWithTimeout: Connecting to " << host << ":"
                                                 << port << " with " << timeout << " milliseconds time-out";
  if (connect_timer_) {
    // The old wait must end cancelled even if its expiry is already queued.
    boost::system::error_code ignored;
    connect_timer_->timer.cancel(ignored);
  }
  connect_timer_ = std::make_shared<Timer>(*io_service_);
  connect_timer_->timer.expires_after(std::chrono::milliseconds(timeout));
  // Set before Connect so that a completion arriving during that call can already clear it. An
  // empty callback leaves the guard off, and expiry then closes nothing.
  timeout_on_connected_cb_ = callback;
  Connect(host, port, callback);
  std::weak_ptr<ConnectTimeoutConnectionImpl> weak = WeakSelf();
  const Timer* timer = connect_timer_.get();
  connect_timer_->timer.async_wait([weak, timer](const boost::system::error_code& error) {
    // The lock also keeps the object alive until the handler returns, even if closing drops the
    // last other reference.
    if (const auto self = weak.lock()) {
      self->_OnConnectionTimer(timer, error == boost::asio::error::operation_aborted,
                               std::string(error.category().name()) + ":" + std::to_string(error.value()));
    }
  });
}

void ConnectTimeoutConnectionImpl::_OnConnectionTimer(const Timer* timer, bool cancelled, const std::string& code) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << "_OnConnectionTimer: Called with code " << code;
  // A replaced timer whose expiry was already queued counts as cancelled.
  if (cancelled || timer != connect_timer_.get()) return;
  if (timeout_on_connected_cb_) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kClass << "_OnConnectionTimer: Connection " << *this << " timed out.";
    try {
      AbortConnect();
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << kClass << "_OnConnectionTimer: Caught exception from AbortConnect(): " << e.what();
    }
  }
  // Reached with the guard off too: if a 5000 ms attempt connects after 200 ms, the expiry at 5000
  // ms only releases the timer.
  connect_timer_.reset();
}

void ConnectTimeoutConnectionImpl::_DoCancelConnectTimeout() {
  if (!timeout_on_connected_cb_) return;
  NORV_LOG(norv::log::TRACE2, norv::log::GENERAL)
      << kClass << "_DoCancelConnectTimeout: Canceling connect timeout on " << *this;
  timeout_on_connected_cb_ = nullptr;
}

void ConnectTimeoutConnectionImpl::AbortConnect() {
  // Once the guard has ended, a late call must not close an established connection.
  if (!timeout_on_connected_cb_) return;
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << "AbortConnect: Aborting connection on " << *this;
  try {
    Close();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "AbortConnect: Caught exception from timeout_on_connected_cb_(): " << e.what();
  }
  // Cleared even when Close throws a std::exception, so a second abort does nothing.
  timeout_on_connected_cb_ = nullptr;
}

}  // namespace norv::transport::impl
