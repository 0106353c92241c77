#pragma once
// An engine's hold on one of the session's handlers. Calling it keeps the
// handler alive until it returns, even when the engine drops or replaces
// it meanwhile (a handler may end the session it serves); unlike a copy of
// the function taken for that, this costs no allocation per call.
#include <cstddef>
#include <memory>
#include <utility>

namespace bosh {

template <class Function>
class kept_handler {
 public:
  kept_handler& operator=(Function f) {
    if (f) {
      function_ = std::make_shared<const Function>(std::move(f));
    } else {
      function_.reset();
    }
    return *this;
  }
  kept_handler& operator=(std::nullptr_t) {
    function_.reset();
    return *this;
  }
  explicit operator bool() const { return static_cast<bool>(function_); }

  template <class... Args>
  void operator()(Args&&... args) const {
    const std::shared_ptr<const Function> running = function_;
    (*running)(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<const Function> function_;
};

}  // namespace bosh
