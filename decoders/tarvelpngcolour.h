// A PNG's colour chunks (iCCP, sRGB, gAMA, cHRM), gathered as they pass the decoder's
// chunk gate before the image data, and what they say taken in the format's order of
// precedence: an embedded profile, else sRGB, else the gamma with the chromaticities
// (a gamma alone: with sRGB's primaries). Each chunk is checked against its CRC and
// its fixed length; only the first of each kind counts. A profile is inflated here,
// within bounds: a chunk costs the bytes that arrived, whatever length it declares.
#pragma once

#include <glib.h>

#include "tarvelimage.h"

G_BEGIN_DECLS

// The most bytes of a compressed profile gathered, and of the profile inflated.
#define TARVEL_PNG_ICC_MAX (gsize(4) << 20)

typedef struct {
  // The chunk being gathered: its type, its declared length, what has arrived (data
  // and CRC).
  guint32 type;
  guint32 length;
  GByteArray* gathered;  // null when the chunk is not gathered
  // What the chunks said.
  GByteArray* iccp;  // the first iCCP's data (name, method, compressed profile)
  gboolean srgb;
  guint32 gamma;  // gAMA times 100000; 0 when none
  gboolean chromaticities;
  guint32 chrm[8];  // white x, y, red x, y, green x, y, blue x, y, times 100000
  guchar* profile;  // inflated by tarvel_png_colour_resolve
  gsize profile_size;
} TarvelPngColour;

void tarvel_png_colour_init(TarvelPngColour* colour);
void tarvel_png_colour_clear(TarvelPngColour* colour);

// A chunk before the image data begins: whether it is one of ours (its data and CRC are
// then to be handed to gather as they pass).
gboolean tarvel_png_colour_begin(TarvelPngColour* colour, guint32 type, guint32 length);
// Bytes of the chunk begun (data, then CRC); once all have come, the chunk is judged.
void tarvel_png_colour_gather(TarvelPngColour* colour, const guchar* bytes, gsize length);

typedef enum {
  TARVEL_PNG_COLOUR_NONE = 0,     // nothing said: as sRGB, without conversion
  TARVEL_PNG_COLOUR_SAID = 1,     // *out says it (pointing into colour's memory)
  TARVEL_PNG_COLOUR_DAMAGED = 2,  // the profile cannot be inflated, or is too large
} TarvelPngColourResult;

// What the chunks gathered say, by precedence, into *out.
TarvelPngColourResult tarvel_png_colour_resolve(TarvelPngColour* colour, TarvelImageColour* out);

G_END_DECLS
