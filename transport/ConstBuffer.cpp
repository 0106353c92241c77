/*
 * Builds asio buffer sequences over borrowed or owned bytes; owned storage travels with the
 * pieces. size() and ToString() cover the whole sequence, while data() points at the first piece
 * alone.
 */
#include "transport/ConstBuffer.h"

#include <cstring>

namespace norv::transport {

ConstBuffer::ConstBuffer(const void* data, std::size_t length) : pieces_{value_type(data, length)} {}

ConstBuffer::ConstBuffer(const std::string& text, bool copy) {
  if (!copy) {
    pieces_.emplace_back(text.data(), text.size());
    return;
  }
  // An array needs this deleter: the default one of shared_ptr<char> would call delete instead of
  // delete[].
  std::shared_ptr<char> bytes(new char[text.size()], std::default_delete<char[]>());
  std::memcpy(bytes.get(), text.data(), text.size());
  pieces_.emplace_back(bytes.get(), text.size());
  storage_ = std::move(bytes);
}

ConstBuffer::ConstBuffer(std::vector<value_type> pieces, std::shared_ptr<const void> storage)
    : pieces_(std::move(pieces)), storage_(std::move(storage)) {}

std::size_t ConstBuffer::size() const { return boost::asio::buffer_size(*this); }

const char* ConstBuffer::data() const {
  return pieces_.empty() ? nullptr : static_cast<const char*>(pieces_.front().data());
}

std::string ConstBuffer::ToString() const {
  std::string bytes(size(), '\0');
  boost::asio::buffer_copy(boost::asio::buffer(bytes), *this);
  return bytes;
}

}  // namespace norv::transport
