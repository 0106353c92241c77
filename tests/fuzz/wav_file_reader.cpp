// The WAV reader on a file's bytes: every input is refused or read into
// samples without reading outside it.
#include <cstddef>
#include <cstdint>

#include "voice_engine/WavFileReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::voice::WavFileReader reader;
  if (reader.Parse(data, size)) {
    volatile int64_t sum = 0;
    for (int16_t sample : reader.samples()) sum = sum + sample;
  }
  return 0;
}
