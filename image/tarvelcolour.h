// Colour management of the image display, the one place where a picture's colours
// are converted: every display converts rows through tarvel_image_convert_row_to (or,
// for an animation's canvas, tarvel_colour_convert), before alpha is composed over
// the background.
//
// What a decoder tells (tarvel_image_set_colour) is read with lcms2 once: an ICC
// profile, or PNG's chunks (sRGB; a gamma with the chromaticities, or sRGB's
// primaries when they are not given). A description that amounts to sRGB (its
// primaries, white point and curves within a small tolerance, whatever its bytes) is
// dropped, as one that cannot be used is, after one warning: such pictures are shown
// exactly as untagged ones, with no conversion at all. Otherwise the announcement
// makes one conversion for its pixel type, applied to each row as it comes: into sRGB,
// or into the screen's profile where the application set one
// (tarvel_colour_set_target). Relative colorimetric for RGB and gray, perceptual for
// CMYK. Two matrix-shaper profiles (nearly every RGB profile, the screen's included)
// go through tables of our own made from what lcms2 reads of them; the others
// through lcms2's transform.
#pragma once

#include "tarvelimage.h"

G_BEGIN_DECLS

// The shared set_colour handler: keeps what the picture says for the next
// announcement. Returns whether its rows will be converted.
gboolean tarvel_image_store_colour(TarvelImage* image, const TarvelImageColour* colour);

// At each announcement, once the pixel type is known: the conversion of its rows, or
// none (and one warning where the profile does not fit the rows).
void tarvel_colour_prepare(TarvelImage* image);

// The n pixels of `row` (of the announced type) converted into `into` when they come
// out as RGB and it is given (n * 3 bytes), else into the conversion's own buffer;
// *type becomes what they are then (RGB, or RGBA for RGBA rows). Returns where they
// are: row itself, unchanged, when the image has no conversion.
const guchar* tarvel_colour_convert(const TarvelImage* image, const guchar* row, int n,
                                    TarvelImageType* type, guchar* into);

// The one warning of a picture whose colours are not used: "Colour profile not used
// (why): colours shown as stored".
void tarvel_colour_warn(const char* why);

// Releases what set_colour and the announcements made.
void tarvel_colour_free(TarvelImage* image);

// The profile every display converts into from now on (the screen's): null or size 0
// for sRGB, as does a profile that amounts to sRGB. One that cannot be used is
// refused (FALSE, and one warning): sRGB stays.
gboolean tarvel_colour_set_target(const guchar* icc, gsize size);

// Tests: whether the fastest kernels this processor has are used (TRUE, the default)
// or the portable ones, which give the same bytes.
void tarvel_colour_use_fast_kernels(gboolean fast);

G_END_DECLS
