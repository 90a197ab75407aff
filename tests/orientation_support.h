// Helpers for the orientation tests: Exif blocks made here, a JPEG with one in its
// APP1 segment, and the picture as an orientation should show it, worked out from
// what the tag's values mean rather than from the display's own mapping.
#pragma once

#include <cstdint>
#include <vector>

#include "tarvelimage.h"

using Bytes = std::vector<uint8_t>;

// A well-formed Exif block (the TIFF structure, with the "Exif\0\0" header when
// asked) whose first IFD holds a few entries around the orientation.
Bytes exif_block(int orientation, bool big_endian, bool with_header = true);

// The same block (little-endian, without the header) with its first IFD `ifd_at`
// bytes in, zeros before it: whole, it says `orientation`; a reader that stops
// short of the IFD finds none.
Bytes exif_block_with_ifd_at(int orientation, uint32_t ifd_at);

// Blocks of the shapes a container's Exif chunk is tested with, all saying
// `orientation` when read whole: a sound one (little-endian, with the header), the
// same cut inside its IFD, one whose IFD lies 70000 bytes in (past what decoders
// read) and the sound one followed by thumbnails' worth of bytes.
struct ExifShapes {
  Bytes block, cut_in_ifd, far_ifd, long_block;
};
ExifShapes exif_shapes(int orientation);

// The JPEG stream with an APP1 segment holding `payload` right after its SOI marker.
Bytes with_app1(const Bytes& jpeg, const Bytes& payload);

// An RGB picture of w x h pixels, 3 bytes each, shown as the orientation says. The
// tag tells which side of the shown picture the stored first row and first column
// are at: 1 top and left, 2 top and right, 3 bottom and right, 4 bottom and left,
// 5 left and top, 6 right and top, 7 right and bottom, 8 left and bottom.
struct Turned {
  int width = 0, height = 0;
  Bytes rgb;
};
Turned turned(const Bytes& rgb, int w, int h, int orientation);

// A small picture that no turn or mirror maps onto itself: every pixel a colour of
// its own, made from its position.
Bytes asymmetric_picture(int w, int h);

// Writes every `group`-th row of an RGB picture (w x h) into an announced image,
// each with count `group`, as an interlaced pass does; returns the picture that
// shows (rows below each written one copies of it, down to the next).
Bytes write_pass(TarvelImage* image, const Bytes& rgb, int w, int h, int group);
