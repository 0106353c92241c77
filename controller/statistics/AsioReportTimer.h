#pragma once
// The report wait on a steady timer of the collector's event loop. Its
// handlers run on the thread that runs that loop; Wait and Cancel must be
// called there too (asio timers are not thread-safe).

#include <memory>

#include "controller/statistics/ReportTimer.h"

namespace boost::asio {
class io_context;
}

namespace statistics {

class AsioReportTimer : public ReportTimer {
 public:
  explicit AsioReportTimer(boost::asio::io_context& io);
  ~AsioReportTimer() override;

  void Wait(std::chrono::milliseconds delay, Handler handler) override;
  void Cancel() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace statistics
