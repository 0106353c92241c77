/*
 * Implements the report wait with a Boost.Asio steady timer, kept in a private struct so that
 * users of the header don't need Asio's own headers.
 */
#include "controller/statistics/AsioReportTimer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace statistics {

struct AsioReportTimer::Impl {
  explicit Impl(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

AsioReportTimer::AsioReportTimer(boost::asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

AsioReportTimer::~AsioReportTimer() = default;

void AsioReportTimer::Wait(std::chrono::milliseconds delay, Handler handler) {
  // Setting the expiry aborts a pending wait, as the interface promises.
  impl_->timer.expires_after(delay);
  impl_->timer.async_wait([handler = std::move(handler)](const boost::system::error_code& error) {
    // Every error counts as aborted, not just a cancelled wait, so only a clean expiry passes
    // false.
    handler(static_cast<bool>(error));
  });
}

void AsioReportTimer::Cancel() { impl_->timer.cancel(); }

}  // namespace statistics
