// A JPEG's ICC profile: the format cuts it into APP2 segments of at most 64 KiB, each
// "ICC_PROFILE\0", its number (from 1), how many there are, then its part of the
// profile; the parts in number order make the profile, wherever the segments stand.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Whether an APP2 segment's content (after its length) is a part of an ICC profile.
gboolean tarvel_jpeg_icc_is_part(const guchar* data, gsize size);

typedef enum {
  TARVEL_JPEG_ICC_NONE = 0,     // no part: the picture is untagged
  TARVEL_JPEG_ICC_PROFILE = 1,  // the parts make a profile
  TARVEL_JPEG_ICC_DAMAGED = 2,  // parts missing, repeated or numbered inconsistently
} TarvelJpegIcc;

// Joins the parts among `count` APP2 segment contents (others are passed over) into
// *profile (g_malloc'd, *size bytes) when they make a whole profile.
TarvelJpegIcc tarvel_jpeg_icc_join(const guchar* const* segments, const gsize* sizes, int count,
                                   guchar** profile, gsize* size);

G_END_DECLS
