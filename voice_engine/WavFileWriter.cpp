/*
 * Records mono 16-bit samples to a file descriptor, with or without a WAV header. Open writes a
 * header with a data size of zero, Write appends samples and counts the bytes that reached the
 * file, and Close writes the header again from that count. The first failure is kept in error_,
 * which makes Write refuse more samples while Close still finishes the file.
 */
#include "voice_engine/WavFileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace norv::voice {
namespace {

constexpr size_t kHeaderBytes = 44;

void PutLe(unsigned char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void Header(unsigned char* h, int rate, uint32_t dataBytes) {
  const unsigned char fixed[] = "RIFF....WAVEfmt ....";
  for (int i = 0; i < 20; ++i) h[i] = fixed[i];
  // This size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes plus the samples,
  // so 1920 sample bytes give 1956.
  PutLe(h + 4, 36 + dataBytes, 4);
  PutLe(h + 16, 16, 4);
  PutLe(h + 20, 1, 2);
  PutLe(h + 22, 1, 2);
  PutLe(h + 24, static_cast<uint32_t>(rate), 4);
  PutLe(h + 28, static_cast<uint32_t>(rate) * 2, 4);
  PutLe(h + 32, 2, 2);
  PutLe(h + 34, 16, 2);
  h[36] = 'd'; h[37] = 'a'; h[38] = 't'; h[39] = 'a';
  PutLe(h + 40, dataBytes, 4);
}

// Writes as much as it can; the bytes written, with errno set when short.
size_t WriteSome(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is given here for the callers that report it.
      if (n == 0) errno = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

bool WavFileWriter::Fail(int error) {
  // Keeps the first error only, and returns false so that a caller can return the failure
  // directly.
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  return false;
}

bool WavFileWriter::Open(const std::string& path, int sampleRate, bool headerless) {
  Close();
  error_ = 0;
  headerless_ = headerless;
  rate_ = sampleRate;
  dataBytes_ = 0;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  if (headerless) return true;
  unsigned char header[kHeaderBytes];
  Header(header, sampleRate, 0);
  if (WriteSome(fd_, header, sizeof header) != sizeof header) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    errno = error;
    return false;
  }
  return true;
}

bool WavFileWriter::Write(const int16_t* samples, size_t count) {
  if (fd_ < 0 || error_ != 0) return false;
  unsigned char buffer[2 * 960];
  while (count > 0) {
    const size_t n = count < 960 ? count : 960;
    for (size_t i = 0; i < n; ++i) PutLe(buffer + 2 * i, static_cast<uint16_t>(samples[i]), 2);
    const size_t written = WriteSome(fd_, buffer, 2 * n);
    // Counted before the check for a short write, so Close knows how much of a failed block is in
    // the file.
    dataBytes_ += static_cast<uint32_t>(written);
    if (written != 2 * n) return Fail(errno);
    samples += n;
    count -= n;
  }
  return true;
}

bool WavFileWriter::Close() {
  if (fd_ < 0) return true;
  // With a header, 1921 bytes become 1920 and the file is cut at 44 + 1920 = 1964.
  if (dataBytes_ % 2 != 0) {
    // Half a sample from a cut write: the file ends at the last whole one.
    --dataBytes_;
    const off_t end = static_cast<off_t>((headerless_ ? 0 : kHeaderBytes) + dataBytes_);
    if (::ftruncate(fd_, end) != 0) Fail(errno);
  }
  if (!headerless_) {
    unsigned char header[kHeaderBytes];
    Header(header, rate_, dataBytes_);
    // The header's blocks are already on the disk: this needs no new space.
    size_t done = 0;
    while (done < sizeof header) {
      const ssize_t n = ::pwrite(fd_, header + done, sizeof header - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail(n == 0 ? EIO : errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd_) != 0) Fail(errno);
  fd_ = -1;
  return error_ == 0;
}

}  // namespace norv::voice
