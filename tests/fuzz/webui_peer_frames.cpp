// What the web page host sends the client over their socket pair: frames
// cut from a stream in pieces the first byte chooses, and the <invoke>
// documents and results a page hands over in their fields. A frame read
// must encode to the very bytes it came from; a malformed stream stays
// malformed; a renamed document must read back with the new name and the
// same arguments; a field's text converts to UTF-16 without losing any of
// its valid characters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/InvokeXml.h"
#include "controller/PeerFrame.h"
#include "platform/Text.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;

using namespace norv::webui;

// The fields reach the page bridge as UTF-16: the conversion keeps valid
// text as it is, replaces only what is not UTF-8, and its result converts
// back and forth unchanged.
void ConvertText(const std::string& field) {
  const std::u16string wide = plat::text::Utf8ToUtf16(field);
  Check(wide.size() <= field.size());
  const std::string back = plat::text::Utf16ToUtf8(wide);
  Check(plat::text::Utf8ToUtf16(back) == wide);
  const std::string replacement = "\xEF\xBF\xBD";
  if (back.find(replacement) == std::string::npos) Check(back == field);
}

void ReadDocument(const std::string& xml) {
  const std::optional<InvokeCall> call = ParseInvoke(xml);
  const std::string renamed = RenameInvoke(xml, "renamed");
  Check(renamed.empty() == !call.has_value());
  if (call) {
    const FlashMessage message = FlashMessageOf(*call);
    Check(message.request.empty() || message.request.size() <= xml.size());
    const std::optional<InvokeCall> again = ParseInvoke(renamed);
    Check(again && again->name == "renamed");
    Check(again->arguments.size() == call->arguments.size());
    for (std::size_t i = 0; i < call->arguments.size(); ++i) {
      Check(again->arguments[i].type == call->arguments[i].type);
      Check(again->arguments[i].value == call->arguments[i].value);
    }
  }
  const std::optional<std::string> result = ParseResult(xml);
  if (result && *result != xml) {
    // A returned <string> reads back unchanged once written again.
    const std::optional<std::string> again = ParseResult(BuildStringResult(*result));
    Check(again && *again == *result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const std::size_t step = 1 + data[0] % 32;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  FrameReader reader;
  std::size_t consumed = 0;
  bool malformed = false;
  for (std::size_t at = 0; at < length && !malformed; at += step) {
    const std::vector<char> piece = fuzzsupport::Exact(text + at, std::min(step, length - at));
    reader.Append(piece.data(), piece.size());
    Frame frame;
    for (;;) {
      const FrameReader::Result result = reader.Next(frame);
      if (result == FrameReader::Result::kNeedMore) break;
      if (result == FrameReader::Result::kMalformed) {
        malformed = true;
        Check(reader.Next(frame) == FrameReader::Result::kMalformed);
        break;
      }
      const std::string encoded = EncodeFrame(frame);
      Check(!encoded.empty() && consumed + encoded.size() <= length);
      Check(encoded == std::string(text + consumed, encoded.size()));
      consumed += encoded.size();
      for (const std::string& field : frame.fields) {
        ConvertText(field);
        ReadDocument(field);
      }
    }
  }
  return 0;
}
