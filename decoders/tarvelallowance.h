// TarvelAllowance: how many pixels a stream may have drawn for the bytes it has
// delivered. A few bytes of losslessly compressed data can declare a picture of a
// gigapixel and describe all of it as one colour, or describe a sliver of it and
// ask for that sliver to be repeated over the rest (the coarse passes of an
// interlaced picture). Drawing is what costs: the decoder's work, the display's
// pages, time. A stream therefore draws at most TARVEL_ALLOWANCE_FREE pixels plus
// TARVEL_ALLOWANCE_PER_BYTE for every byte of image data received. Real pictures
// come nowhere near: photographs hold about a pixel per byte, flat graphics hundreds;
// a flat picture of up to 8 Mpx (2896 x 2896) needs no data at all. A kilobyte thus
// pays for at most about 9 Mpx, 36 MB of display at four bytes a pixel.
//
// One allowance per stream: the frames of an animation share it, so that many small
// frames declaring a large area add up to what their bytes can pay for, not to the
// free pixels over again.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define TARVEL_ALLOWANCE_FREE (G_GUINT64_CONSTANT(1) << 23)
#define TARVEL_ALLOWANCE_PER_BYTE G_GUINT64_CONSTANT(1024)

typedef struct {
  guint64 received;  // bytes of image data received
  guint64 spent;     // pixels drawn (or decoded) so far
} TarvelAllowance;

// More image data have arrived.
void tarvel_allowance_receive(TarvelAllowance* allowance, guint64 bytes);
// Whether `pixels` more would stay within what the bytes received pay for.
gboolean tarvel_allowance_covers(const TarvelAllowance* allowance, guint64 pixels);
// Spends `pixels` when the allowance covers them; returns whether it did.
gboolean tarvel_allowance_take(TarvelAllowance* allowance, guint64 pixels);
// Spends `pixels` whatever is left: pixels the data themselves describe, which
// are drawn in any case.
void tarvel_allowance_spend(TarvelAllowance* allowance, guint64 pixels);

G_END_DECLS
