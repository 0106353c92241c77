/*
 * Plays the viewer's end of the RFB protocol in process: client messages go straight into the
 * slot, and what the reflector sends back piles up in received_ until Serve takes a completion.
 * ReadMessages then parses those bytes, and the reader applies them to the picture that Check
 * later compares with the framebuffer. Connect has to come first, since it creates both the slot
 * and the reader. Parsing stops at the first fault, which fault_ keeps and Check returns. Check is
 * meant for after Serve, because it counts unread bytes as a fault.
 */
#include "tests/reflector/ModelViewer.h"

#include <algorithm>
#include <cstring>

#include "reflector/FbInfo.h"
#include "reflector/IReflectorSlot.h"
#include "reflector/PixelFormat.h"
#include "reflector/Reflector.h"

namespace testsupport {

namespace {

void Put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

unsigned Get16(const std::uint8_t* p) { return unsigned{p[0]} << 8 | p[1]; }
// Encodings arrive through this and are then cast to signed: FF FF FF 11 becomes -239.
std::uint32_t Get32(const std::uint8_t* p) { return std::uint32_t{Get16(p)} << 16 | Get16(p + 2); }

}  // namespace

// The search reads encodings_, not the parameter, which has been moved from by then. It relies on
// encodings_ being declared before alwaysDesktopSize_ in the class.
ModelViewer::ModelViewer(std::vector<std::int32_t> encodings)
    : encodings_(std::move(encodings)),
      alwaysDesktopSize_(std::find(encodings_.begin(), encodings_.end(), -223) != encodings_.end()) {}

void ModelViewer::Connect(Reflector& reflector) {
  slot_ = reflector.NewClientSlot(shared_from_this());
  // The version line and the byte after it go in one call, without waiting for replies; those are
  // dropped unread below.
  SendBytes({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1});
  {
    // The lock covers only the reading of the size and is released before the messages below go
    // out.
    auto lock = reflector.Enter();
    const FB_INFO& fb = reflector.GetFbInfo();
    reader_ = std::make_unique<EncodedStreamReader>(FrameBufferPixelFormat(), fb.width, fb.height);
  }
  connected_ = true;
  received_.clear();  // the handshake and ServerInit
  SetEncodings(encodings_);
  Request(false);
}

void ModelViewer::SetEncodings(std::vector<std::int32_t> encodings) {
  encodings_ = std::move(encodings);
  // Once -223 has been left out, the flag stays false even if it is listed again: a size change
  // may have been missed in between, so Check can no longer insist on equal sizes.
  if (std::find(encodings_.begin(), encodings_.end(), -223) == encodings_.end()) alwaysDesktopSize_ = false;
  std::vector<std::uint8_t> b{2, 0};
  Put16(b, static_cast<unsigned>(encodings_.size()));
  for (const std::int32_t e : encodings_) {
    // Each encoding goes out as two big-endian halves: -223 is FFFFFF21, sent as FFFF and then
    // FF21.
    Put16(b, static_cast<std::uint32_t>(e) >> 16);
    Put16(b, static_cast<std::uint32_t>(e) & 0xFFFF);
  }
  SendBytes(b);
}

void ModelViewer::SendBytes(const std::vector<std::uint8_t>& bytes) {
  if (slot_) slot_->OnData(bytes.data(), bytes.size());
}

void ModelViewer::Request(bool incremental) {
  // The whole picture as the viewer knows it.
  std::vector<std::uint8_t> b{3, static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0};
  Put16(b, reader_ ? static_cast<unsigned>(reader_->width()) : 0xFFFF);
  Put16(b, reader_ ? static_cast<unsigned>(reader_->height()) : 0xFFFF);
  SendBytes(b);
}

void ModelViewer::SetPixelFormat(const PIXEL_FORMAT& format) {
  std::vector<std::uint8_t> b{0, 0, 0, 0};
  b.resize(20);
  PixelFormatToWire(b.data() + 4, format);
  // The offset is noted before the message is sent, so bytes the slot sends in answer already
  // count as the new format. With 500 bytes unread, the switch holds from offset 500.
  formatSwitches_.emplace_back(received_.size(), format);
  ownFormat_ = false;
  SendBytes(b);
  Request(false);
}

void ModelViewer::Send(const void* bytes, std::size_t length, Completion completion) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // The bytes are copied and the completion is only stored. Running it is left to Serve, so a test
  // decides when the viewer has taken an update.
  received_.insert(received_.end(), p, p + length);
  if (completion) completions_.push_back(std::move(completion));
}

void ModelViewer::Serve() {
  while (!completions_.empty() && fault_.empty()) {
    // The first completion ends an update: every byte before it is whole.
    Completion next = std::move(completions_.front());
    // It is taken off the list before it runs, because next() and Request may lead to Send, which
    // appends to the same vector.
    completions_.erase(completions_.begin());
    // This reads all of received_, so when several completions are queued the later ones find it
    // empty, which counts as readable. After a fault the completion is not run.
    if (!ReadMessages()) return;
    next();
    Request(true);
  }
}

void ModelViewer::Close() {
  if (slot_) slot_->Close();
  slot_.reset();
}

bool ModelViewer::Fail(const std::string& why) {
  if (fault_.empty()) fault_ = why;
  return false;
}

bool ModelViewer::ReadMessages() {
  std::size_t at = 0;
  for (;;) {
    // An update open at the switch may only have ended after it (ReadUpdate
    // sees to that).
    while (!formatSwitches_.empty() && formatSwitches_.front().first <= at) {
      // Switches are applied before the end of the data is tested, so one noted exactly at the end
      // takes effect now. Of several at one offset, the last wins.
      reader_->SetFormat(formatSwitches_.front().second);
      formatSwitches_.erase(formatSwitches_.begin());
    }
    if (at >= received_.size()) break;
    if (received_[at] == 1) {
      if (!ReadColourMap(&at)) return false;
      continue;
    }
    if (received_[at] != 0) return Fail("message type " + std::to_string(received_[at]));
    if (!ReadUpdate(&at, formatSwitches_.empty() ? received_.size() : formatSwitches_.front().first)) return false;
  }
  received_.clear();
  // Later switches hold from the start of what comes next.
  for (auto& next : formatSwitches_) next.first -= at;
  return true;
}

bool ModelViewer::ReadColourMap(std::size_t* at) {
  if (received_.size() - *at < 6) return Fail("short SetColourMapEntries header");
  const unsigned first = Get16(&received_[*at + 2]), count = Get16(&received_[*at + 4]);
  *at += 6;
  if (received_.size() - *at < std::size_t{count} * 6) return Fail("short SetColourMapEntries");
  if (first + count > 65536) return Fail("colour map entries beyond 65535");
  // Entries skipped over are white until set: first 10 and count 2 on an empty map give 12
  // entries, 0 to 9 white. The map never shrinks.
  if (colourMap_.size() < first + count) colourMap_.resize(first + count, {0xFFFF, 0xFFFF, 0xFFFF});
  for (unsigned i = 0; i < count; ++i, *at += 6) {
    const std::uint8_t* p = &received_[*at];
    colourMap_[first + i] = {static_cast<std::uint16_t>(Get16(p)), static_cast<std::uint16_t>(Get16(p + 2)),
                             static_cast<std::uint16_t>(Get16(p + 4))};
  }
  return true;
}

bool ModelViewer::ReadUpdate(std::size_t* at, std::size_t formatSwitch) {
  if (received_.size() - *at < 4) return Fail("short update header");
  const unsigned count = Get16(&received_[*at + 2]);
  *at += 4;
  // A count of 0xFFFF means the number is not known beforehand, and then only LastRect ends the
  // update.
  for (unsigned i = 0; count == 0xFFFF || i < count; ++i) {
    if (received_.size() - *at < 12)
      return Fail("short rectangle header in update of " + std::to_string(count));
    const std::uint8_t* h = &received_[*at];
    FB_RECT r{};
    r.x = static_cast<std::uint16_t>(Get16(h));
    r.y = static_cast<std::uint16_t>(Get16(h + 2));
    r.w = static_cast<std::uint16_t>(Get16(h + 4));
    r.h = static_cast<std::uint16_t>(Get16(h + 6));
    r.enc = static_cast<std::int32_t>(Get32(h + 8));
    // The test looks at where the rectangle's header starts. LastRect is let through because it
    // carries no pixels and merely closes the open update.
    if (*at >= formatSwitch && r.enc != -224)
      return Fail("an update begun before SetPixelFormat went on after it with rectangle " + std::to_string(i));
    *at += 12;
    std::size_t skip = 0;
    switch (r.enc) {
      case -224:  // LastRect
        if (count != 0xFFFF) return Fail("LastRect in an update of " + std::to_string(count));
        return true;
      case -223:
        // The new size travels in the header's width and height, with no bytes after it. Later
        // requests use it too, since Request asks the reader for its size.
        reader_->Resize(r.w, r.h);
        continue;
      case -232:
        continue;
      case -239:
        // Cursor pixels in the current format, then a one-bit mask whose rows are padded to whole
        // bytes: 10x3 at 32 bpp is 120 + 2 * 3 = 126 bytes.
        skip = std::size_t{r.w} * r.h * (reader_->format().bpp / 8) + std::size_t((r.w + 7) / 8) * r.h;
        break;
      case -128:
        // Width and height together hold a 32-bit length, width being the high half: 1 and 4 mean
        // 65540 bytes.
        skip = std::size_t{r.w} << 16 | r.h;
        break;
      default:
        if (!reader_->ReadOne(received_, at, r))
          return Fail("rectangle " + std::to_string(i) + ": " + reader_->error());
        continue;
    }
    if (received_.size() - *at < skip) return Fail("short pseudo-rectangle");
    *at += skip;
  }
  return true;
}

std::string ModelViewer::Check(Reflector& reflector, const FB_RECT* unsettled) {
  if (!fault_.empty()) return fault_;
  if (!received_.empty()) return std::to_string(received_.size()) + " bytes sent after the last update";
  // Held until the return, so that the framebuffer is compared under the reflector's lock.
  auto lock = reflector.Enter();
  const FB_INFO& fb = reflector.GetFbInfo();
  if (!fb.Pixels()) return "";
  const int width = reader_->width(), height = reader_->height();
  // A viewer that could not follow a size change shows what fits.
  if ((width != fb.width || height != fb.height) && alwaysDesktopSize_)
    return "picture of " + std::to_string(width) + "x" + std::to_string(height) + " for a framebuffer of " +
           std::to_string(fb.width) + "x" + std::to_string(fb.height);
  const std::vector<std::uint8_t>& picture = reader_->picture();
  for (int y = 0; y < std::min<int>(height, fb.height); ++y)
    for (int x = 0; x < std::min<int>(width, fb.width); ++x) {
      if (unsettled && x >= unsettled->x && x < unsettled->x + unsettled->w && y >= unsettled->y &&
          y < unsettled->y + unsettled->h)
        continue;
      // Framebuffer rows are allocWidth pixels apart, those of the picture width apart. The top
      // byte carries no colour and is masked off on both sides.
      const std::uint32_t held = fb.Pixels()[std::size_t(y) * fb.allocWidth + x] & 0xFFFFFF;
      if (!ownFormat_) {
        const std::string fault = CheckPixel(x, y, held);
        if (!fault.empty()) return fault;
        continue;
      }
      std::uint32_t shown;
      std::memcpy(&shown, picture.data() + (std::size_t(y) * width + x) * 4, 4);
      if ((shown & 0xFFFFFF) != held)
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + " shows " +
               std::to_string(shown & 0xFFFFFF) + " where the framebuffer holds " + std::to_string(held);
    }
  return "";
}

std::string ModelViewer::CheckPixel(int x, int y, std::uint32_t held) const {
  const PIXEL_FORMAT& f = reader_->format();
  const int bytes = f.bpp / 8;
  const std::uint8_t* p = reader_->picture().data() + (std::size_t(y) * reader_->width() + x) * bytes;
  std::uint32_t value = 0;
  // Bytes 12 34 give 0x1234 in a big-endian format and 0x3412 otherwise.
  for (int i = 0; i < bytes; ++i) value |= std::uint32_t{p[i]} << (8 * (f.bigEndian ? bytes - 1 - i : i));
  const std::uint32_t rgb[3] = {held >> 16 & 0xFF, held >> 8 & 0xFF, held & 0xFF};
  const std::string where = "pixel " + std::to_string(x) + "," + std::to_string(y) + " holding " +
                            std::to_string(held) + " shows " + std::to_string(value);
  if (f.trueColour) {
    const unsigned maxima[3] = {f.redMax, f.greenMax, f.blueMax};
    const unsigned shifts[3] = {f.redShift, f.greenShift, f.blueShift};
    // Adding 127 before dividing rounds to nearest: 128 with maximum 31 gives (3968 + 127) / 255 =
    // 16.
    for (int c = 0; c < 3; ++c)
      if ((value >> shifts[c] & maxima[c]) != (rgb[c] * maxima[c] + 127) / 255) return where;
    return "";
  }
  // Also catches a viewer that was never sent a map, as no index is below zero entries.
  if (value >= colourMap_.size()) return where + ", outside the colour map of " + std::to_string(colourMap_.size());
  // An entry's distance from the colour, in 16 bits per component.
  auto distance = [&](const std::array<std::uint16_t, 3>& entry) {
    long long sum = 0;
    for (int c = 0; c < 3; ++c) {
      // Multiplying by 257 stretches 8 bits to 16, so 0xFF becomes 0xFFFF and 0x80 becomes 0x8080.
      // The sum of three squares can pass 32 bits, hence long long.
      const long long d = static_cast<long long>(entry[c]) - static_cast<long long>(rgb[c] * 257);
      sum += d * d;
    }
    return sum;
  };
  const long long shown = distance(colourMap_[value]);
  for (const auto& entry : colourMap_)
    if (distance(entry) < shown) return where + ", not the colour map's nearest";
  return "";
}

}  // namespace testsupport
