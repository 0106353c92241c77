/*
 * Turns frames into length-prefixed bytes for a socket and cuts them back out of whatever pieces
 * arrive. Both directions apply the same size and field limits. A reader's Append only adds bytes;
 * Next checks and returns one frame at a time, so after each Append it is called until it stops
 * giving kFrame.
 */
#include "controller/PeerFrame.h"

namespace norv::webui {

namespace {

void PutU32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Read through unsigned char, since a plain char of 0x80 or more may be negative and would spoil
// the higher bits.
std::uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

bool KnownType(char c) {
  for (const char k : std::string_view("LNCFGWSPTZVAERHUIJD"))
    if (c == k) return true;
  return false;
}

}  // namespace

const std::string& Frame::Field(std::size_t i) const {
  static const std::string empty;
  return i < fields.size() ? fields[i] : empty;
}

std::string EncodeFrame(const Frame& frame) {
  if (frame.fields.size() > kMaxFrameFields) return {};
  // Nine bytes for type, id and count. One field of two characters gives 9 + 4 + 2 = 15, so 19
  // bytes go out with the length in front.
  std::size_t body = 9;
  for (const std::string& f : frame.fields) body += 4 + f.size();
  if (body > kMaxFrameBytes) return {};
  std::string out;
  out.reserve(4 + body);
  PutU32(out, static_cast<std::uint32_t>(body));
  out += static_cast<char>(frame.type);
  PutU32(out, frame.id);
  PutU32(out, static_cast<std::uint32_t>(frame.fields.size()));
  for (const std::string& f : frame.fields) {
    PutU32(out, static_cast<std::uint32_t>(f.size()));
    out += f;
  }
  return out;
}

FrameReader::Result FrameReader::Next(Frame& frame) {
  if (broken_) return Result::kMalformed;
  const std::size_t available = buffer_.size() - offset_;
  if (available < 4) return Result::kNeedMore;
  const char* p = buffer_.data() + offset_;
  const std::uint32_t body = GetU32(p);
  if (body < 9 || body > kMaxFrameBytes) {
    broken_ = true;
    return Result::kMalformed;
  }
  // Nothing has been consumed yet, so the next call starts again at the length.
  if (available - 4 < body) return Result::kNeedMore;
  const char* q = p + 4;
  const char* end = q + body;
  if (!KnownType(q[0])) {
    broken_ = true;
    return Result::kMalformed;
  }
  Frame out;
  out.type = static_cast<FrameType>(q[0]);
  out.id = GetU32(q + 1);
  const std::uint32_t count = GetU32(q + 5);
  q += 9;
  if (count > kMaxFrameFields) {
    broken_ = true;
    return Result::kMalformed;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (end - q < 4) {
      broken_ = true;
      return Result::kMalformed;
    }
    const std::uint32_t size = GetU32(q);
    q += 4;
    // Compared with what is left of this frame, not of the buffer, so a field can't run into the
    // next frame.
    if (static_cast<std::size_t>(end - q) < size) {
      broken_ = true;
      return Result::kMalformed;
    }
    out.fields.emplace_back(q, size);
    q += size;
  }
  // Bytes left after the last field mean that the lengths disagree.
  if (q != end) {
    broken_ = true;
    return Result::kMalformed;
  }
  offset_ += 4 + body;
  // Drop what was consumed once it is most of the buffer, so the buffer
  // does not grow with the stream.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 64 * 1024 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  frame = std::move(out);
  return Result::kFrame;
}

}  // namespace norv::webui
