// The orientation tag of an Exif block: how the stored picture is to be turned or
// mirrored for display. Every decoder whose format can carry Exif (a JPEG's APP1
// segment, a PNG's eXIf chunk, a WebP's EXIF chunk) hands the block's bytes here.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// At most this many bytes of a PNG's or WebP's Exif chunk are picked out: all the
// orientation needs. Exif blocks were made for a JPEG segment, which cannot hold more
// than 64 KiB, and writers of every format keep that layout: the first IFD, where the
// orientation is, follows the block's header (at offset 8 as a rule), and what runs
// longer (maker notes, thumbnails, later IFDs) comes after it.
#define TARVEL_EXIF_READ ((gsize)64 << 10)

// The orientation (1 to 8, as the tag numbers them) that the Exif block of `size`
// bytes at `data` gives, or 0 when it gives none: no tag, or a block that is
// malformed, truncated or points outside itself. The block is the TIFF structure
// (byte order mark, 42, offset of the first IFD), optionally preceded by the
// "Exif\0\0" header that JPEG segments carry and some PNG and WebP writers keep.
// Nothing outside [data, data + size) is read.
int tarvel_exif_orientation(const guchar* data, gsize size);

// Whether the bytes start with the "Exif\0\0" header: a JPEG APP1 segment that holds
// an Exif block rather than some other application's data.
gboolean tarvel_exif_has_header(const guchar* data, gsize size);

G_END_DECLS
