// TarvelCompositor: an image display that composes the frames of an animation into
// one canvas, as the stream places, blends and disposes them. The player in the
// window and the headless tool both use it; it needs no toolkit.
//
// The canvas starts transparent. The first frame comes as rows of the screen, exactly
// as a display without frames draws it, and is put in place; each later frame's rows
// are placed by its position, clipped to the screen, and composed over what is there
// (pixels at the transparent index, or with alpha 0, leave it as it is). When a frame
// begins, the one before it is disposed of as it asked: left, cleared to transparent,
// or put back as it was before that frame. Transparent parts show the background.
//
// The work follows what the frames change, not the areas they declare: only the rows
// a frame really changes are saved to be put back, only what may hold anything is
// cleared, and only rows that changed are marked. A new round (tarvel_compositor_restart)
// draws its first frame over the canvas the last one left, so that rows that come out
// the same are not marked.
#pragma once

#include "tarvelimage.h"

G_BEGIN_DECLS

typedef struct _TarvelCompositor TarvelCompositor;

// A canvas holds four bytes a pixel, and a frame to be put back as it was may need a
// copy of as much again: a screen of more than this many bytes is not composed.
#define TARVEL_COMPOSITOR_MAX_BYTES (G_GUINT64_CONSTANT(64) << 20)

// max_bytes caps the canvas (0: TARVEL_COMPOSITOR_MAX_BYTES).
TarvelCompositor* tarvel_compositor_new(int background, guint64 max_bytes);
void tarvel_compositor_free(TarvelCompositor* compositor);
// The display to hand to a decoder.
TarvelImage* tarvel_compositor_image(TarvelCompositor* compositor);
// Starts again with an empty canvas of the same size, for a new decoder of the same stream.
void tarvel_compositor_restart(TarvelCompositor* compositor);

// The decoder is asked to stop when frame n has ended, and frames after it are left
// out, so that the canvas keeps frame n however much more the decoder is given, until
// a later n is set (0: every frame, no stop).
void tarvel_compositor_pause_after(TarvelCompositor* compositor, int n);

// The screen size has been announced, and whether its canvas could be made.
gboolean tarvel_compositor_announced(const TarvelCompositor* compositor);
gboolean tarvel_compositor_too_large(const TarvelCompositor* compositor);
int tarvel_compositor_width(const TarvelCompositor* compositor);
int tarvel_compositor_height(const TarvelCompositor* compositor);
// Frames begun and ended so far. A decoder that says nothing of frames draws one, which
// has begun with its first row.
int tarvel_compositor_frames_begun(const TarvelCompositor* compositor);
int tarvel_compositor_frames_ended(const TarvelCompositor* compositor);
// The frame begun last, as its decoder described it.
const TarvelImageFrame* tarvel_compositor_frame(const TarvelCompositor* compositor);
// The decoder has closed the display: no frame follows.
gboolean tarvel_compositor_closed(const TarvelCompositor* compositor);

// Row y of the canvas over the background: width RGB pixels into out.
void tarvel_compositor_row_rgb(const TarvelCompositor* compositor, int y, guchar* out);
// Rows changed since the last call: [*first, *end). FALSE when none. Not every row in
// between need have changed: tarvel_compositor_row_changed says which did.
gboolean tarvel_compositor_take_damage(TarvelCompositor* compositor, int* first, int* end);
// Whether row y is among those the last tarvel_compositor_take_damage handed over.
gboolean tarvel_compositor_row_changed(const TarvelCompositor* compositor, int y);

// The work done so far, in pixels (canvas words) and rows: what a stream made the
// compositor do, to be held against the stream's size.
typedef struct {
  guint64 pixels_composed;   // written or compared by frames' rows
  guint64 pixels_cleared;    // cleared by disposal or by a new round
  guint64 pixels_saved;      // kept to be put back
  guint64 pixels_restored;   // put back
  guint64 rows_marked;       // rows marked as changed
  guint64 saved_bytes_peak;  // the most held at once to be put back
} TarvelCompositorWork;
void tarvel_compositor_work(const TarvelCompositor* compositor, TarvelCompositorWork* work);

G_END_DECLS
