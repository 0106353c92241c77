#include "bosh/common/logger.h"

namespace bosh {

logger& logger::instance() {
  // Function-local static: concurrent first calls get the one object.
  static logger the_logger;
  return the_logger;
}

void logger::install(sink_function sink, int threshold, severity_filter filter) {
  auto shared = std::make_shared<const sink_function>(std::move(sink));
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(shared);
  threshold_.store(threshold, std::memory_order_relaxed);
  filter_.store(filter, std::memory_order_relaxed);
}

}  // namespace bosh
