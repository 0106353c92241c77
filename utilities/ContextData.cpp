#include "utilities/ContextData.h"

#include <memory>

namespace {
thread_local std::unique_ptr<ContextData> t_current;
}  // namespace

ContextData& ContextData::Current() {
  if (!t_current) t_current = std::make_unique<ContextData>();
  return *t_current;
}

void ContextData::Install(const ContextData& context) {
  // Copied first: context may be the current one.
  auto copy = std::make_unique<ContextData>(context);
  t_current = std::move(copy);
}
