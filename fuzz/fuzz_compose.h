// The compositor's oracles for the animation fuzz targets: frame k of a stream
// composed as tarvel-decode --frame k composes it, then once more after a restart over
// that canvas, as the window's player begins its next round. Both rounds must make
// the same canvas, and their work must follow what the decoder handed over: nothing
// is saved, put back or cleared that a frame did not draw, and what is held to be put
// back is at most a canvas.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarvelbytesink.h"
#include "tarvelcompositor.h"

namespace tarvel_fuzz {

struct RoundWork {
  TarvelCompositorWork work;
  guint64 screen;  // pixels of the canvas, 0 when there is none
};

[[noreturn]] inline void compose_fail(const char* what) {
  std::fprintf(stderr, "compose oracle: %s\n", what);
  std::abort();
}

// Feeds the stream whole to a decoder made by new_decoder for the compositor; the
// canvas rows over the background into *rgb.
template <typename NewDecoder>
void compose_round(TarvelCompositor* c, const uint8_t* data, size_t size, NewDecoder new_decoder,
                   std::vector<guchar>* rgb) {
  TarvelByteSink* sink = new_decoder(tarvel_compositor_image(c));
  tarvel_bytesink_write(sink, data, gint(size));
  tarvel_bytesink_close(sink);
  g_object_unref(sink);
  rgb->clear();
  if (!tarvel_compositor_announced(c) || tarvel_compositor_too_large(c)) return;
  const int w = tarvel_compositor_width(c), h = tarvel_compositor_height(c);
  rgb->assign(size_t(w) * size_t(h) * 3, 0);
  for (int y = 0; y < h; ++y) tarvel_compositor_row_rgb(c, y, rgb->data() + size_t(y) * w * 3);
}

inline void check_work(const TarvelCompositorWork& w, guint64 screen) {
  if (w.pixels_saved > w.pixels_composed) compose_fail("saved more than the frames drew");
  if (w.pixels_restored > w.pixels_saved) compose_fail("put back more than was saved");
  if (w.pixels_cleared > w.pixels_composed) compose_fail("cleared more than was ever drawn");
  if (w.saved_bytes_peak > 4 * screen) compose_fail("held more than a canvas to put back");
}

// Frame k composed twice; returns the work of each round (the second's alone) for
// the caller's bounds against the input's size.
template <typename NewDecoder>
void compose_frame_twice(const uint8_t* data, size_t size, int k, guint64 max_bytes,
                         NewDecoder new_decoder, RoundWork* first, RoundWork* second) {
  TarvelCompositor* c = tarvel_compositor_new(0xD6D6D6, max_bytes);
  tarvel_compositor_pause_after(c, k);
  std::vector<guchar> one, two;
  compose_round(c, data, size, new_decoder, &one);
  tarvel_compositor_work(c, &first->work);
  const bool made = tarvel_compositor_announced(c) && !tarvel_compositor_too_large(c);
  first->screen =
      made ? guint64(tarvel_compositor_width(c)) * guint64(tarvel_compositor_height(c)) : 0;
  const int ended = tarvel_compositor_frames_ended(c);
  tarvel_compositor_restart(c);
  compose_round(c, data, size, new_decoder, &two);
  TarvelCompositorWork total;
  tarvel_compositor_work(c, &total);
  check_work(first->work, first->screen);
  check_work(total, first->screen);
  second->screen = first->screen;
  second->work = total;
  second->work.pixels_composed -= first->work.pixels_composed;
  second->work.pixels_cleared -= first->work.pixels_cleared;
  second->work.pixels_saved -= first->work.pixels_saved;
  second->work.pixels_restored -= first->work.pixels_restored;
  second->work.rows_marked -= first->work.rows_marked;
  if (tarvel_compositor_frames_ended(c) != ended) compose_fail("a round ended other frames");
  if (made && one != two) compose_fail("the next round made another canvas");
  tarvel_compositor_free(c);
}

}  // namespace tarvel_fuzz
