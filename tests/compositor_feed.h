// Feeding an animation's decoder up to a frame, for the tests that compose frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tarvelbytesink.h"
#include "tarvelcompositor.h"

// Feeds `chunk` bytes a write (0: the rest at once) from *at until frame n has ended or
// the bytes run out. A write that ends a frame the compositor pauses after keeps the
// rest of its bytes; a write of none first goes on from there.
inline void feed_until(TarvelByteSink* sink, const TarvelCompositor* c,
                       const std::vector<uint8_t>& bytes, size_t* at, size_t chunk, int n) {
  tarvel_bytesink_write(sink, bytes.data(), 0);
  while (tarvel_compositor_frames_ended(c) < n && *at < bytes.size()) {
    const size_t piece = chunk > 0 ? std::min(chunk, bytes.size() - *at) : bytes.size() - *at;
    tarvel_bytesink_write(sink, bytes.data() + *at, int(piece));
    *at += piece;
  }
}
