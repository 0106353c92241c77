#pragma once
// Receives a RateMeasurer's rate when one of its windows closes, on the
// thread that made the closing addition.

#include <memory>

class IRateMeasureCallback {
 public:
  virtual ~IRateMeasureCallback() = default;
  virtual void OnRate(int rate) = 0;
};

// For an owner that keeps its own measurer: the rate reaches the owner only
// while it lives, and the measurer does not keep it alive.
template <typename Owner>
class WeakRateCallback : public IRateMeasureCallback {
 public:
  explicit WeakRateCallback(std::weak_ptr<Owner> owner) : owner_(std::move(owner)) {}
  void OnRate(int rate) override {
    if (std::shared_ptr<Owner> owner = owner_.lock()) owner->OnRate(rate);
  }

 private:
  std::weak_ptr<Owner> owner_;
};
