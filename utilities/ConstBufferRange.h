#pragma once
// A view of contiguous asio constant buffers, for an operation whose own
// state keeps the pieces where they are until it completes: asio copies the
// buffer sequence it is given, and this is two pointers.

namespace boost::asio {
class const_buffer;
}  // namespace boost::asio

struct ConstBufferRange {
  using value_type = boost::asio::const_buffer;
  using const_iterator = const boost::asio::const_buffer*;
  const_iterator first;
  const_iterator last;
  const_iterator begin() const { return first; }
  const_iterator end() const { return last; }
};
