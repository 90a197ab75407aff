// Feeding GIF decoders in the test suites.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <vector>

#include "recording_image.h"
#include "tarvelbytesink.h"
#include "tarvelgif.h"

namespace gif_test {

// Every chunking the decoder must treat alike; 0 means the whole stream in one write.
inline const std::vector<int> kChunkings = {1, 2, 7, 13, 256, 787, 0};

// Owns a decoder object.
struct GifRef {
  TarvelByteSink* sink;
  explicit GifRef(TarvelImage* image) : sink(tarvel_gif_new(image)) {}
  ~GifRef() { g_object_unref(sink); }
  GifRef(const GifRef&) = delete;
  GifRef& operator=(const GifRef&) = delete;
  TarvelGif* gif() const { return TARVEL_GIF(sink); }
};

// Pushes the bytes through "write" in pieces of chunk bytes (0: all at once).
inline void feed(TarvelByteSink* sink, const std::vector<uint8_t>& bytes, int chunk) {
  if (chunk <= 0 || bytes.empty()) {
    tarvel_bytesink_write(sink, bytes.data(), gint(bytes.size()));
    return;
  }
  for (size_t pos = 0; pos < bytes.size(); pos += size_t(chunk)) {
    const size_t n = std::min(size_t(chunk), bytes.size() - pos);
    tarvel_bytesink_write(sink, bytes.data() + pos, gint(n));
  }
}

struct Decoded {
  std::vector<ImageCall> calls;
  int state = 0;
  int retained = 0;  // bytes kept for the next write
};

// Decodes into a recording image display and reports its calls and the final state.
inline Decoded decode_recorded(const std::vector<uint8_t>& bytes, int chunk) {
  RecordingImage image;
  Decoded out;
  {
    GifRef gif(image.get());
    feed(gif.sink, bytes, chunk);
    out.state = gif.gif()->state;
    out.retained = gif.gif()->input_len;
  }
  out.calls = image.calls;
  return out;
}

}  // namespace gif_test
