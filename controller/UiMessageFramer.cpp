#include "controller/UiMessageFramer.h"

#include <cstring>

const char UiMessageFramer::kPolicyRequest[] = "<policy-file-request/>";

namespace {
const char kOpen[] = "<norv>";
const char kEmpty[] = "<norv/>";
const char kClose[] = "</norv>";
constexpr std::size_t kOpenLength = sizeof kOpen - 1;
constexpr std::size_t kEmptyLength = sizeof kEmpty - 1;
constexpr std::size_t kCloseLength = sizeof kClose - 1;
}  // namespace

void UiMessageFramer::Append(const char* data, std::size_t length) { buffer_.append(data, length); }

UiMessageFramer::Event UiMessageFramer::Oversized(std::size_t dropUpTo) {
  Event event;
  event.kind = OVERSIZED;
  event.text = buffer_.substr(0, dropUpTo);
  buffer_.erase(0, dropUpTo);
  return event;
}

UiMessageFramer::Event UiMessageFramer::Next() {
  for (;;) {
    if (skipToNul_) {
      const std::string::size_type nul = buffer_.find('\0');
      if (nul == std::string::npos) {
        buffer_.clear();
        return Event();
      }
      buffer_.erase(0, nul + 1);
      skipToNul_ = false;
    }
    const std::string::size_type nul = buffer_.find('\0');
    const std::size_t frameEnd = nul == std::string::npos ? buffer_.size() : nul;

    if (frameEnd == std::strlen(kPolicyRequest) && buffer_.compare(0, frameEnd, kPolicyRequest) == 0) {
      buffer_.erase(0, nul == std::string::npos ? frameEnd : nul + 1);
      Event event;
      event.kind = POLICY_REQUEST;
      return event;
    }

    const std::string::size_type open = buffer_.find(kOpen);
    const std::string::size_type empty = buffer_.find(kEmpty);
    if (open == std::string::npos && empty == std::string::npos) {
      if (nul != std::string::npos) {
        if (nul + 1 > kMaxMessage) return Oversized(nul + 1);
        buffer_.erase(0, nul + 1);  // a frame without an element
        continue;
      }
      if (buffer_.size() > kMaxMessage) {
        skipToNul_ = true;
        return Oversized(buffer_.size());
      }
      return Event();
    }

    if (empty != std::string::npos && (open == std::string::npos || empty < open)) {
      std::size_t end = empty + kEmptyLength;
      if (end < buffer_.size() && buffer_[end] == '\0') ++end;
      buffer_.erase(0, end);
      Event event;
      event.kind = MESSAGE;
      return event;
    }

    const std::string::size_type close = buffer_.find(kClose, open + kOpenLength);
    const std::string::size_type nulAfter = buffer_.find('\0', open);
    if (nulAfter != std::string::npos && (close == std::string::npos || nulAfter < close)) {
      // An element never spans a separator: this frame is broken.
      if (nulAfter + 1 - open > kMaxMessage) {
        buffer_.erase(0, open);
        return Oversized(nulAfter + 1 - open);
      }
      buffer_.erase(0, nulAfter + 1);
      continue;
    }
    if (close == std::string::npos) {
      if (buffer_.size() - open > kMaxMessage) {
        buffer_.erase(0, open);
        skipToNul_ = true;
        return Oversized(buffer_.size());
      }
      if (open > 0) buffer_.erase(0, open);
      return Event();
    }
    std::size_t end = close + kCloseLength;
    const bool nulFollows = end < buffer_.size() && buffer_[end] == '\0';
    // The separator counts: the limit is on the bytes that one message takes.
    if (end - open + 1 > kMaxMessage) {
      buffer_.erase(0, open);
      return Oversized(end - open + (nulFollows ? 1 : 0));
    }
    Event event;
    event.kind = MESSAGE;
    event.text = buffer_.substr(open + kOpenLength, close - open - kOpenLength);
    buffer_.erase(0, end + (nulFollows ? 1 : 0));
    return event;
  }
}
