/*
 * Builds asio buffer sequences over borrowed or owned memory, and cuts or fills them piece by
 * piece.
 */
#include "transport/Buffer.h"

#include <cstring>

namespace norv::transport {

Buffer::Buffer(void* data, std::size_t length) : pieces_{value_type(data, length)} {}

Buffer::Buffer(std::size_t length) {
  std::shared_ptr<char> bytes(new char[length], std::default_delete<char[]>());
  pieces_.emplace_back(bytes.get(), length);
  // The array deleter stays with the pointer when its type becomes void.
  storage_ = std::move(bytes);
}

Buffer::Buffer(std::vector<value_type> pieces, std::shared_ptr<void> storage)
    : pieces_(std::move(pieces)), storage_(std::move(storage)) {}

std::size_t Buffer::size() const { return boost::asio::buffer_size(*this); }

char* Buffer::data() const {
  return pieces_.empty() ? nullptr : static_cast<char*>(pieces_.front().data());
}

// Pieces of 4 and 6 bytes cut to 7 give 4 and 3; no bytes are copied, and a length beyond the
// total gives all pieces.
Buffer Buffer::Prefix(std::size_t length) const {
  std::vector<value_type> pieces;
  for (const value_type& piece : pieces_) {
    if (length == 0) break;
    const std::size_t take = piece.size() < length ? piece.size() : length;
    pieces.emplace_back(piece.data(), take);
    length -= take;
  }
  return Buffer(std::move(pieces), storage_);
}

std::size_t Buffer::CopyFrom(const void* source, std::size_t length) const {
  return boost::asio::buffer_copy(*this, boost::asio::const_buffer(source, length));
}

}  // namespace norv::transport
