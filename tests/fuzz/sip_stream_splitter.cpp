// The SIP byte stream as the splitter cuts it before the stack reads it:
// whole and in pieces the first byte chooses. What it passes on is the
// stream itself, in order, nothing left out or added; every message has a
// whole head; until the splitter gives up on reading SIP, both cuts give the
// same messages. The method and
// Call-ID readers take their text from the message's first line and head.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "voip/SipMessageSplitter.h"

namespace {

using fuzzsupport::Check;

using norv::impl::SipMessageSplitter;

struct Pieces {
  std::vector<std::string> messages;  // before passing through, keep-alives left out
  std::string passed;                 // everything, in order
  bool passing = false;
};

Pieces Split(const std::string& stream, std::size_t step) {
  SipMessageSplitter splitter;
  Pieces out;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    splitter.Append(stream.data() + at, std::min(step, stream.size() - at));
    while (std::optional<std::string> piece = splitter.Next()) {
      Check(!piece->empty());
      out.passed += *piece;
      if (out.passing || splitter.PassingThrough()) {
        out.passing = true;
        continue;
      }
      if (piece->find_first_not_of("\r\n") == std::string::npos) continue;
      Check((*piece)[0] != '\r' && (*piece)[0] != '\n');
      Check(piece->find("\r\n\r\n") != std::string::npos);
      out.messages.push_back(*piece);
    }
  }
  Check(stream.compare(0, out.passed.size(), out.passed) == 0);
  if (out.passing) Check(out.passed == stream);
  return out;
}

void ReadMessage(const std::string& message) {
  const std::string method = SipMessageSplitter::Method(message);
  if (!method.empty()) {
    Check(message.compare(0, method.size() + 1, method + " ") == 0);
    for (const char c : method) Check(c >= 'A' && c <= 'Z');
  }
  const std::string callId = SipMessageSplitter::CallId(message);
  if (!callId.empty()) {
    const std::size_t head = message.find("\r\n\r\n");
    const std::size_t at = message.find(callId);
    Check(at != std::string::npos && at <= head);
    Check(callId.find("\r\n") == std::string::npos);
    Check(callId.front() != ' ' && callId.back() != ' ');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 3 * SipMessageSplitter::kMaxHeaderBytes) return 0;
  const std::size_t step = 1 + data[0] % 97;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const Pieces whole = Split(stream, stream.empty() ? 1 : stream.size());
  const Pieces pieces = Split(stream, step);
  if (!whole.passing && !pieces.passing) Check(whole.messages == pieces.messages);
  for (std::size_t i = 0; i < whole.messages.size() && i < pieces.messages.size(); ++i) {
    Check(whole.messages[i] == pieces.messages[i]);
  }
  for (const std::string& message : whole.messages) ReadMessage(message);
  return 0;
}
