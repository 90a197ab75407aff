// Orientation of the image display: the picture shown turned or mirrored as the
// image's Exif orientation says. The display converts and maps each row at the size
// before turning, then puts it where the orientation sends it: a row of the picture
// (orientations 1 to 4, read forward or mirrored) or a column of it (5 to 8, where
// width and height swap). Every implementation of the slots places rows through
// this, so the window and the headless picture stay the same picture.
#pragma once

#include "tarvelimage.h"

G_BEGIN_DECLS

// The orientations as the Exif tag numbers them, by what the display does.
enum {
  TARVEL_ORIENTATION_NORMAL = 1,
  TARVEL_ORIENTATION_MIRROR = 2,         // left and right swapped
  TARVEL_ORIENTATION_HALF_TURN = 3,      // turned 180°
  TARVEL_ORIENTATION_FLIP = 4,           // top and bottom swapped
  TARVEL_ORIENTATION_TRANSPOSE = 5,      // mirrored along the top-left diagonal
  TARVEL_ORIENTATION_CLOCKWISE = 6,      // turned 90° clockwise
  TARVEL_ORIENTATION_TRANSVERSE = 7,     // mirrored along the top-right diagonal
  TARVEL_ORIENTATION_ANTICLOCKWISE = 8,  // turned 90° anticlockwise
};

// Whether rows become columns (5 to 8): width and height swap.
gboolean tarvel_orientation_swaps(int orientation);
// Whether rows stay rows in their own order (1 and 2): a display that sends rows
// out as they arrive can follow it.
gboolean tarvel_orientation_keeps_rows(int orientation);

// The shared set_orientation handler: keeps the orientation for the next announcement.
void tarvel_image_store_orientation(TarvelImage* image, int orientation);

// The display size before turning: pixels in a converted row, and rows.
int tarvel_image_row_width(const TarvelImage* image);
int tarvel_image_row_count(const TarvelImage* image);

// Where display rows go in the turned picture.
typedef struct {
  gboolean columns;  // they are columns of the picture, top to bottom; else rows, left to right
  int first, end;    // the picture's rows or columns [first, end) they fill
} TarvelImageLines;

// The lines of the picture that display rows [first, end) (before turning) fill.
void tarvel_image_orient_lines(const TarvelImage* image, int first, int end,
                               TarvelImageLines* lines);
// Puts a converted row (tarvel_image_row_width pixels) in the order its line takes:
// reversed in place where the orientation mirrors it.
void tarvel_image_orient_row(const TarvelImage* image, guchar* rgb);

G_END_DECLS
