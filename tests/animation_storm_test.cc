// Animations whose frames declare far more than their data draw, composed as the
// window's player and tarvel-decode --frame compose them: the compositor's work, the
// rows it marks (which the player converts and draws) and what it holds follow the
// bytes of the stream, not the areas its frames declare. Each shape at several
// chunkings; counters, not time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "animation_shapes.h"
#include "compositor_feed.h"
#include "tarvelbytesink.h"
#include "tarvelcompositor.h"
#include "tarvelfront.h"
#include "tarvelrefptr.h"

namespace {

using animation_shapes::Bytes;
using animation_shapes::Shape;
using Compositor = tarvel::Owned<TarvelCompositor, tarvel_compositor_free>;
using Sink = tarvel::RefPtr<TarvelByteSink>;

// A byte of GIF image data makes at most some 2700 pixels (a 12-bit code stands for
// up to 4096): a frame may compose, save or put back that much per byte it brings.
constexpr guint64 kPixelsPerByte = 4096;

guint64 total(const TarvelCompositorWork& w) {
  return w.pixels_composed + w.pixels_cleared + w.pixels_saved + w.pixels_restored;
}

TarvelCompositorWork since(const TarvelCompositorWork& now, const TarvelCompositorWork& before) {
  return {
      now.pixels_composed - before.pixels_composed, now.pixels_cleared - before.pixels_cleared,
      now.pixels_saved - before.pixels_saved,       now.pixels_restored - before.pixels_restored,
      now.rows_marked - before.rows_marked,         now.saved_bytes_peak};
}

TarvelByteSink* decoder_for(const Shape& s, TarvelCompositor* c) {
  const TarvelImageKind kind = s.bytes[0] == 'G' ? TARVEL_KIND_GIF : TARVEL_KIND_WEBP;
  return tarvel_front_new(kind, tarvel_compositor_image(c));
}

// One round as the player plays it: every frame in turn, the rows each changed taken
// after it. Returns the rows marked in the round.
guint64 play_round(const Shape& s, TarvelCompositor* c, size_t chunk) {
  Sink sink(decoder_for(s, c));
  size_t at = 0;
  guint64 rows = 0;
  for (int n = 1; n <= s.frames; ++n) {
    tarvel_compositor_pause_after(c, n);
    feed_until(sink.get(), c, s.bytes, &at, chunk, n);
    EXPECT_EQ(tarvel_compositor_frames_ended(c), n);
    int first, end;
    tarvel_compositor_take_damage(c, &first, &end);
    for (int y = first; y < end; ++y) rows += tarvel_compositor_row_changed(c, y) ? 1 : 0;
  }
  return rows;
}

struct Case {
  Shape shape;
  // What a round may do beyond what its bytes pay for: screens of pixels, and rows
  // marked, in the first round and in later ones. The first frame comes as rows of
  // the whole screen (one screen, marking every row); a whole-screen frame cleared to
  // the background clears what the first one drew (another, once a round).
  guint64 screens, rows, later_screens, later_rows;
  bool pixels_follow_bytes;  // the decoder, not the compositor, bounds WebP's pixels
};

std::vector<Case> cases() {
  using namespace animation_shapes;
  constexpr guint64 gif = 4096, webp = 2896;
  return {
      {gif_storm(true), 1, gif, 0, 1, true},
      {gif_storm(false), 2, 2 * gif, 2, 2 * gif, true},
      {gif_pair(), 1, gif + 1, 0, 2, true},
      // The inside of what the first frame drew cleared once, then nothing to clear.
      {gif_inner_clears(), 2, 2 * 1024, 2, 2 * 1024, true},
      // 20000 frames of 2896 x 2896 are 168 gigapixels for the decoder whatever the
      // compositor does; a few frames show what the compositor makes of them. The same
      // colour again changes nothing; half transparent over itself, it settles within
      // eight frames (the difference halves at each), and a new round starts again
      // from the colour alone.
      {webp_flat(false, 4), 1, webp, 0, 0, false},
      {webp_flat(true, 10), 10, 9 * webp, 10, 9 * webp, false},
  };
}

// The frame asked for by number, as tarvel-decode --frame composes it: the frames
// before it read through, the canvas then the one picture.
TEST(AnimationStorm, FrameByNumberCostsWhatTheDataChange) {
  for (const Case& k : cases()) {
    const Shape& s = k.shape;
    SCOPED_TRACE(s.name);
    for (size_t chunk : {size_t(1), size_t(256), size_t(0)}) {
      // A byte a write over 400 KB of GIF is 400000 writes; the WebP frames each cost
      // the decoder a whole canvas, so their byte-at-a-time run is the same work.
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      Compositor c(tarvel_compositor_new(0xD6D6D6, 0));
      tarvel_compositor_pause_after(c.get(), s.frames);
      Sink sink(decoder_for(s, c.get()));
      size_t at = 0;
      feed_until(sink.get(), c.get(), s.bytes, &at, chunk, s.frames);
      ASSERT_EQ(tarvel_compositor_frames_ended(c.get()), s.frames);
      TarvelCompositorWork w;
      tarvel_compositor_work(c.get(), &w);
      const guint64 screen = guint64(s.width) * guint64(s.height);
      // The first frame comes as rows of the whole screen: one screen, once.
      if (k.pixels_follow_bytes) {
        EXPECT_LE(total(w), k.screens * screen + kPixelsPerByte * s.bytes.size());
      }
      EXPECT_LE(w.rows_marked, k.rows);
      EXPECT_LE(w.saved_bytes_peak, 4 * kPixelsPerByte * s.bytes.size());
    }
  }
}

// Rounds after the first, as the player loops: the first frame drawn again over the
// last one, then the others. A round marks only the rows its frames change, and its
// work follows its bytes, not the screen.
TEST(AnimationStorm, LaterRoundsCostWhatTheFramesChange) {
  for (const Case& k : cases()) {
    const Shape& s = k.shape;
    SCOPED_TRACE(s.name);
    for (size_t chunk : {size_t(256), size_t(0)}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      Compositor c(tarvel_compositor_new(0xD6D6D6, 0));
      const guint64 screen = guint64(s.width) * guint64(s.height);
      EXPECT_LE(play_round(s, c.get(), chunk), k.rows);
      for (int round = 2; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TarvelCompositorWork before, after;
        tarvel_compositor_work(c.get(), &before);
        tarvel_compositor_restart(c.get());
        const guint64 rows = play_round(s, c.get(), chunk);
        tarvel_compositor_work(c.get(), &after);
        const TarvelCompositorWork w = since(after, before);
        EXPECT_LE(rows, k.later_rows);
        EXPECT_EQ(rows, w.rows_marked);
        // The first frame over what it drew last round: its uniform rows cost nothing.
        if (k.pixels_follow_bytes) {
          EXPECT_LE(total(w), k.later_screens * screen + kPixelsPerByte * s.bytes.size());
        }
      }
    }
  }
}

}  // namespace
