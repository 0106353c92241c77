#pragma once
// Target of a read: an asio mutable buffer sequence over memory that either
// the caller keeps alive or the buffer owns. Copies share the owned bytes,
// which live until the last copy is gone. A buffer is handed between
// threads, never used by two at once.

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace norv::transport {

class Buffer {
 public:
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;

  // No bytes at all (what a read closed before any data completes with).
  Buffer() = default;
  // One piece over the caller's memory, which must outlive the operation.
  Buffer(void* data, std::size_t length);
  // Owns length new, uninitialised bytes.
  explicit Buffer(std::size_t length);
  // Pieces kept alive by storage (which may be empty).
  Buffer(std::vector<value_type> pieces, std::shared_ptr<void> storage);

  const_iterator begin() const { return pieces_.data(); }
  const_iterator end() const { return pieces_.data() + pieces_.size(); }
  std::size_t PieceCount() const { return pieces_.size(); }
  // Total bytes of all pieces.
  std::size_t size() const;
  // Start of the first piece (null when there is none).
  char* data() const;

  // The first length bytes (at most size()), sharing this buffer's storage.
  Buffer Prefix(std::size_t length) const;
  // Copies bytes from source in order; returns how many fitted.
  std::size_t CopyFrom(const void* source, std::size_t length) const;

  const std::shared_ptr<void>& storage() const { return storage_; }

 private:
  std::vector<value_type> pieces_;
  std::shared_ptr<void> storage_;
};

}  // namespace norv::transport
