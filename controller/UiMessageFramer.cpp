#include "controller/UiMessageFramer.h"

#include <algorithm>
#include <cstring>

const char UiMessageFramer::kPolicyRequest[] = "<policy-file-request/>";

namespace {
const char kOpen[] = "<norv>";
const char kEmpty[] = "<norv/>";
const char kClose[] = "</norv>";
constexpr std::size_t kOpenLength = sizeof kOpen - 1;
constexpr std::size_t kEmptyLength = sizeof kEmpty - 1;
constexpr std::size_t kCloseLength = sizeof kClose - 1;
constexpr std::size_t kPolicyLength = sizeof UiMessageFramer::kPolicyRequest - 1;

// What may stand between an element and its NUL: the client's own canned
// texts end with a line feed, and a web UI may frame its messages alike.
bool IsBlank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// True when the n bytes at data are a prefix of word, or word a prefix of them.
bool Agrees(const char* data, std::size_t n, const char* word, std::size_t wordLength) {
  return std::memcmp(data, word, std::min(n, wordLength)) == 0;
}
}  // namespace

void UiMessageFramer::Append(const char* data, std::size_t length) {
  if (broken_) return;
  if (skipToNul_ && start_ == buffer_.size()) {
    // Inside an oversized frame nothing is kept but what follows its NUL.
    const void* nul = std::memchr(data, '\0', length);
    work_ += nul == nullptr ? length : static_cast<const char*>(nul) - data + 1;
    buffer_.clear();
    start_ = 0;
    if (nul == nullptr) return;
    const std::size_t skipped = static_cast<const char*>(nul) - data + 1;
    skipToNul_ = false;
    data += skipped;
    length -= skipped;
  }
  if (start_ > 0) {
    work_ += buffer_.size() - start_;
    buffer_.erase(0, start_);
    start_ = 0;
  }
  work_ += length;
  buffer_.append(data, length);
}

UiMessageFramer::FrameKind UiMessageFramer::Classify() const {
  const char* frame = buffer_.data() + start_;
  const std::size_t n = buffer_.size() - start_;
  if (n >= kOpenLength && std::memcmp(frame, kOpen, kOpenLength) == 0) return ELEMENT;
  if (n >= kEmptyLength && std::memcmp(frame, kEmpty, kEmptyLength) == 0) return EMPTY_ELEMENT;
  if (n >= kPolicyLength && std::memcmp(frame, kPolicyRequest, kPolicyLength) == 0) return POLICY;
  const bool mayBecomeOne = (n < kOpenLength && Agrees(frame, n, kOpen, kOpenLength)) ||
                            (n < kEmptyLength && Agrees(frame, n, kEmpty, kEmptyLength)) ||
                            (n < kPolicyLength && Agrees(frame, n, kPolicyRequest, kPolicyLength));
  return mayBecomeOne ? UNDECIDED : NOT_A_FRAME;
}

bool UiMessageFramer::CheckFrame(FrameKind kind, std::size_t end) {
  const char* frame = buffer_.data() + start_;
  std::size_t from = checked_;
  switch (kind) {
    case POLICY:
      return end <= kPolicyLength;
    case EMPTY_ELEMENT:
      from = std::max(from, kEmptyLength);
      break;
    case ELEMENT:
      if (closeAt_ == std::string::npos) {
        // The closing tag may have begun in the bytes checked before.
        const std::size_t searchFrom = std::max(kOpenLength, from >= kCloseLength ? from - kCloseLength + 1 : 0);
        if (end >= searchFrom + kCloseLength) {
          const char* found = std::search(frame + searchFrom, frame + end, kClose, kClose + kCloseLength);
          work_ += end - searchFrom;
          if (found != frame + end) closeAt_ = static_cast<std::size_t>(found - frame);
        }
        if (closeAt_ == std::string::npos) return true;
      }
      from = std::max(from, closeAt_ + kCloseLength);
      break;
    default:
      return true;
  }
  for (std::size_t i = from; i < end; ++i) {
    if (!IsBlank(frame[i])) return false;
  }
  work_ += end > from ? end - from : 0;
  return true;
}

void UiMessageFramer::Consume(std::size_t length) {
  start_ += length + 1;
  checked_ = 0;
  closeAt_ = std::string::npos;
}

UiMessageFramer::Event UiMessageFramer::Foreign() {
  Event event;
  event.kind = FOREIGN;
  const std::size_t shown = std::min(kForeignShown, buffer_.size() - start_);
  const void* nul = std::memchr(buffer_.data() + start_, '\0', shown);
  event.text.assign(buffer_, start_,
                    nul == nullptr ? shown : static_cast<const char*>(nul) - (buffer_.data() + start_));
  broken_ = true;
  std::string().swap(buffer_);
  start_ = 0;
  checked_ = 0;
  return event;
}

UiMessageFramer::Event UiMessageFramer::Oversized(std::size_t length) {
  Event event;
  event.kind = OVERSIZED;
  event.text.assign(buffer_, start_, length);
  work_ += length;
  return event;
}

UiMessageFramer::Event UiMessageFramer::Next() {
  for (;;) {
    if (broken_) return Event();
    const std::size_t available = buffer_.size() - start_;
    if (skipToNul_) {
      const void* nul = std::memchr(buffer_.data() + start_, '\0', available);
      if (nul == nullptr) {
        work_ += available;
        start_ = buffer_.size();
        return Event();
      }
      const std::size_t length = static_cast<const char*>(nul) - (buffer_.data() + start_);
      work_ += length + 1;
      Consume(length);
      skipToNul_ = false;
      continue;
    }
    if (available == 0) return Event();

    // The first bytes decide: nothing but the protocol gets any further.
    const FrameKind kind = Classify();
    if (kind == NOT_A_FRAME) return Foreign();

    const char* frame = buffer_.data() + start_;
    const void* nul = std::memchr(frame + checked_, '\0', available - checked_);
    const std::size_t end = nul == nullptr ? available : static_cast<std::size_t>(static_cast<const char*>(nul) - frame);
    work_ += end - checked_;
    if (!CheckFrame(kind, end)) return Foreign();
    checked_ = end;

    if (nul == nullptr) {
      // Blanks may follow <norv/> as well as </norv>: either frame is bound
      // by the limit, or a peer could make it grow without end.
      if ((kind == ELEMENT || kind == EMPTY_ELEMENT) && available > kMaxMessage) {
        Event event = Oversized(available);
        start_ = buffer_.size();
        checked_ = 0;
        closeAt_ = std::string::npos;
        skipToNul_ = true;
        return event;
      }
      return Event();
    }

    Event event;
    switch (kind) {
      case UNDECIDED:
        return Foreign();
      case POLICY:
        if (end != kPolicyLength) return Foreign();
        event.kind = POLICY_REQUEST;
        break;
      case EMPTY_ELEMENT:
      case ELEMENT:
        // The separator counts: the limit is on the bytes one message takes.
        if (end + 1 > kMaxMessage) {
          event = Oversized(end + 1);
          break;
        }
        if (kind == EMPTY_ELEMENT) {
          event.kind = MESSAGE;
          break;
        }
        // An element never spans a separator.
        if (closeAt_ == std::string::npos) return Foreign();
        event.kind = MESSAGE;
        event.text.assign(buffer_, start_ + kOpenLength, closeAt_ - kOpenLength);
        work_ += event.text.size();
        break;
      default:
        return Foreign();
    }
    Consume(end);
    return event;
  }
}
