// A picture's reduced copies: each level halves the one above it by area average
// (2 x 2 blocks, the partial ones at an odd edge), down to one pixel, so that a
// scaled view is drawn from the nearest level instead of the whole picture.
//
// They follow the rows as they are written, in any order and as often as they come:
// a write only marks its rows, and a level is brought up to date for the marked rows
// alone, when a scaled view asks for it. Like the picture, every level is mapped
// lazily and keeps rows of one colour as that colour alone, so that a huge declared
// picture costs nothing until rows with pixels arrive. Needs no toolkit.
#pragma once

#include <glib.h>

#include <vector>

namespace tarvel {

// A row's fill word: 0 when its pixels are in the level, else kRowFilled | 0xRRGGBB
// when the row is that colour throughout and its pages are left untouched.
inline constexpr guint32 kRowFilled = 0x01000000;

// Rows of width words 0x??RRGGBB (cairo's RGB24; the top byte is not used).
struct PictureLevel {
  guint32* pixels = nullptr;  // width * height words
  guint32* fill = nullptr;    // height fill words
  int width = 0;
  int height = 0;

  const guint32* row(int y) const { return pixels + gsize(y) * gsize(width); }
  guint32* row(int y) { return pixels + gsize(y) * gsize(width); }
};

class ReducedCopies {
 public:
  ReducedCopies() = default;
  ~ReducedCopies();
  ReducedCopies(const ReducedCopies&) = delete;
  ReducedCopies& operator=(const ReducedCopies&) = delete;

  // For a picture of width x height; drops what there was. Only a mark per row is
  // allocated here; the levels' pixels come with the first update.
  void reset(int width, int height);
  // Picture rows first .. end - 1 have changed, in columns x_first .. x_end - 1 (a
  // column written down a turned picture changes every row, but only there).
  void touch(int first, int end, int x_first = 0, int x_end = G_MAXINT);
  // Brings levels 1 .. level (at most count()) up to date from the picture, for the
  // rows marked since. False when their memory could not be had (nothing changes).
  bool update(const PictureLevel& picture, int level);

  // Levels below the picture: level k is ceil(width / 2^k) x ceil(height / 2^k).
  int count() const { return int(levels_.size()); }
  // Level k, 1 <= k <= count(); its pixels are current after update(picture, k).
  const PictureLevel& level(int k) const { return levels_[gsize(k) - 1].level; }
  // The levels' pixel memory, mapped (pages are touched only where rows are computed).
  gsize bytes() const { return mapped_size_; }

 private:
  struct Level {
    PictureLevel level;
    std::vector<guint32> fill;
    std::vector<guint8> dirty;  // rows to compute again from the level above
    int dirty_first = 0;        // bounds of the marked rows; empty when equal
    int dirty_end = 0;
    int columns_first = 0;  // the columns that changed in them
    int columns_end = 0;
  };

  bool map_pixels();
  void mark(Level& level, int first, int end, int x_first, int x_end);
  void compute_row(const PictureLevel& above, PictureLevel& out, int y, int x_first, int x_end);
  const guint32* source_row(const PictureLevel& above, int y, std::vector<guint32>& scratch);

  std::vector<Level> levels_;
  void* mapped_ = nullptr;
  gsize mapped_size_ = 0;
  bool by_columns_ = false;  // columns were touched: the levels are in small pages
  std::vector<guint32> scratch_a_, scratch_b_;  // rows of one colour, spelt out
};

}  // namespace tarvel
