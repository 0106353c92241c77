#pragma once
// Source of a write: an asio constant buffer sequence over memory that either
// the caller keeps alive or the buffer owns. Copies share the owned bytes.
// A buffer is handed between threads, never used by two at once.

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "utilities/ConstBufferRange.h"

namespace norv::transport {

class ConstBuffer {
 public:
  using value_type = boost::asio::const_buffer;
  using const_iterator = const boost::asio::const_buffer*;

  ConstBuffer() = default;
  // One piece over the caller's memory, which must outlive the operation.
  ConstBuffer(const void* data, std::size_t length);
  // With copy the bytes are copied and owned, so the buffer may outlive the
  // string; without, it points into the string, which must outlive the write.
  ConstBuffer(const std::string& text, bool copy);
  // Pieces kept alive by storage (which may be empty). A segment is built
  // this way: its header followed by the payload's pieces.
  ConstBuffer(std::vector<value_type> pieces, std::shared_ptr<const void> storage);

  // The pieces without their owner, for an operation whose handler holds
  // the buffer; its pieces stay where they are when the buffer is moved.
  ConstBufferRange Pieces() const { return ConstBufferRange{begin(), end()}; }

  const_iterator begin() const { return pieces_.data(); }
  const_iterator end() const { return pieces_.data() + pieces_.size(); }
  std::size_t PieceCount() const { return pieces_.size(); }
  std::size_t size() const;
  const char* data() const;
  // All bytes in one string (for logs and tests; copies).
  std::string ToString() const;

  const std::shared_ptr<const void>& storage() const { return storage_; }

 private:
  std::vector<value_type> pieces_;
  std::shared_ptr<const void> storage_;
};

}  // namespace norv::transport
