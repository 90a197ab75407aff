// The picture's reduced copies against a reference area average, whatever the order
// and the number of times the rows come, rows of one colour included.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tarvellevels.h"

namespace {

using tarvel::kRowFilled;
using tarvel::PictureLevel;
using tarvel::ReducedCopies;

// A picture held as the widget holds it: words per pixel, a fill word per row.
struct Picture {
  std::vector<guint32> pixels, fill;
  PictureLevel level;
  Picture(int w, int h) : pixels(gsize(w) * gsize(h)), fill(gsize(h)) {
    level = {pixels.data(), fill.data(), w, h};
  }
  guint32 at(int x, int y) const {
    return (fill[gsize(y)] != 0 ? fill[gsize(y)] : pixels[gsize(y) * level.width + x]) & 0xFFFFFF;
  }
};

int channel(guint32 word, int shift) {
  return int(word >> shift) & 0xFF;
}

// One halving by area average in exact arithmetic: each pixel the mean of its 2 x 2
// block, an odd last row or column standing alone.
struct Plane {
  int width, height;
  std::vector<double> v;
  double at(int x, int y) const { return v[gsize(y) * width + x]; }
};

Plane halve(const Plane& p) {
  Plane out{(p.width + 1) / 2, (p.height + 1) / 2, {}};
  out.v.resize(gsize(out.width) * out.height);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const int x1 = std::min(2 * x + 1, p.width - 1), y1 = std::min(2 * y + 1, p.height - 1);
      out.v[gsize(y) * out.width + x] =
          (p.at(2 * x, 2 * y) + p.at(x1, 2 * y) + p.at(2 * x, y1) + p.at(x1, y1)) / 4;
    }
  return out;
}

// Every level within rounding of the exact halvings of the picture.
void expect_levels_match(const ReducedCopies& copies, const Picture& p) {
  for (int shift : {0, 8, 16}) {
    Plane want{p.level.width, p.level.height, {}};
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x) want.v.push_back(channel(p.at(x, y), shift));
    for (int k = 1; k <= copies.count(); ++k) {
      want = halve(want);
      const PictureLevel& level = copies.level(k);
      ASSERT_EQ(level.width, want.width);
      ASSERT_EQ(level.height, want.height);
      double worst = 0;
      for (int y = 0; y < level.height; ++y)
        for (int x = 0; x < level.width; ++x) {
          const guint32 word =
              level.fill[y] != 0 ? level.fill[y] : level.pixels[gsize(y) * level.width + x];
          worst = std::max(worst, std::abs(channel(word, shift) - want.at(x, y)));
        }
      // Each halving rounds once, by at most half a step.
      EXPECT_LE(worst, 0.5 * k) << "level " << k << " of " << copies.count();
    }
  }
}

TEST(ReducedCopies, LevelSizesHalveDownToOnePixel) {
  ReducedCopies copies;
  copies.reset(37, 5);
  const int want[][2] = {{19, 3}, {10, 2}, {5, 1}, {3, 1}, {2, 1}, {1, 1}};
  ASSERT_EQ(copies.count(), 6);
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(copies.level(k).width, want[k - 1][0]);
    EXPECT_EQ(copies.level(k).height, want[k - 1][1]);
  }
  copies.reset(1, 1);
  EXPECT_EQ(copies.count(), 0);
  // At four bytes a pixel, as the picture: a little under a third of its memory.
  copies.reset(4096, 4096);
  EXPECT_LE(copies.bytes(), gsize(4096) * 4096 * 4 / 3);
}

// Rows written in pieces, out of order, some several times, some as one colour and
// later with pixels again, then columns down the picture (a turned one) over rows of
// pixels and of one colour, with partial updates between them: at the end every
// level is the block average of the final picture.
TEST(ReducedCopies, FollowRowsWrittenInAnyOrderAndFills) {
  const struct { int w, h; } sizes[] = {{64, 48}, {37, 23}, {1, 9}, {9, 1}, {300, 7}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
    std::mt19937 random(unsigned(s.w * 1000 + s.h));
    Picture picture(s.w, s.h);
    ReducedCopies copies;
    copies.reset(s.w, s.h);
    auto write_row = [&](int y, guint32 seed) {
      for (int x = 0; x < s.w; ++x)
        picture.pixels[gsize(y) * s.w + x] =
            0xFF000000u | ((seed * 2654435761u + guint32(x) * 40503u) & 0xFFFFFF);
      picture.fill[gsize(y)] = 0;
      copies.touch(y, y + 1);
    };
    auto fill_rows = [&](int first, int end, guint32 colour) {
      for (int y = first; y < end; ++y) picture.fill[gsize(y)] = kRowFilled | colour;
      copies.touch(first, end);
    };
    std::vector<int> order(gsize(s.h));
    for (int y = 0; y < s.h; ++y) order[gsize(y)] = y;
    for (int pass = 0; pass < 3; ++pass) {
      std::shuffle(order.begin(), order.end(), random);
      for (size_t i = 0; i < order.size(); ++i) {
        const int y = order[i];
        if (pass == 1 && y % 3 == 0)
          fill_rows(y, std::min(y + 2, s.h), random() & 0xFFFFFF);  // a pass drawn over two rows
        else
          write_row(y, random());
        if (i % 5 == 0) {
          ASSERT_TRUE(copies.update(picture.level, int(random() % 4)));
        }
      }
      ASSERT_TRUE(copies.update(picture.level, copies.count()));
      expect_levels_match(copies, picture);
    }
    // Columns, as a turned picture gets them, over rows of one colour too: such a row
    // gets its pixels first, as the window's picture does.
    auto write_column = [&](int x, guint32 seed) {
      for (int y = 0; y < s.h; ++y) {
        guint32* row = picture.pixels.data() + gsize(y) * s.w;
        if (picture.fill[gsize(y)] != 0) {
          std::fill(row, row + s.w, 0xFF000000u | (picture.fill[gsize(y)] & 0xFFFFFF));
          picture.fill[gsize(y)] = 0;
        }
        row[x] = 0xFF000000u | ((seed * 2654435761u + guint32(y) * 40503u) & 0xFFFFFF);
      }
      copies.touch(0, s.h, x, x + 1);
    };
    fill_rows(0, s.h / 2, 0x102030);
    std::vector<int> columns(gsize(s.w));
    for (int x = 0; x < s.w; ++x) columns[gsize(x)] = x;
    std::shuffle(columns.begin(), columns.end(), random);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i == columns.size() / 2) fill_rows(s.h / 3, s.h / 3 + 1, 0x405060);
      write_column(columns[i], random());
      if (i % 3 == 0) {
        ASSERT_TRUE(copies.update(picture.level, int(random() % 4)));
        if (i % 7 == 0) {
          ASSERT_TRUE(copies.update(picture.level, copies.count()));
          expect_levels_match(copies, picture);
        }
      }
    }
    ASSERT_TRUE(copies.update(picture.level, copies.count()));
    expect_levels_match(copies, picture);
    // The background over everything, then a few rows of pixels over it.
    fill_rows(0, s.h, 0x336699);
    write_row(s.h / 2, 7);
    ASSERT_TRUE(copies.update(picture.level, copies.count()));
    expect_levels_match(copies, picture);
  }
}

// Columns down a wide picture (a turned one): each level remakes only the columns
// they change, and touches a page or two of each of its rows, not the whole of it.
TEST(ReducedCopies, ColumnsTouchOnlyTheirPartOfEachLevel) {
  const int w = 16000, h = 4000;
  const gsize size = gsize(w) * h * 4;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::vector<guint32> fill(h, 0);
  PictureLevel picture{static_cast<guint32*>(mem), fill.data(), w, h};
  ReducedCopies copies;
  copies.reset(w, h);
  for (int x = w - 16; x < w; ++x) {
    for (int y = 0; y < h; ++y) picture.row(y)[x] = 0xFF000000u | guint32(x * 7 + y);
    copies.touch(0, h, x, x + 1);
    if (x % 4 == 0) {
      ASSERT_TRUE(copies.update(picture, copies.count()));
    }
  }
  ASSERT_TRUE(copies.update(picture, copies.count()));
  // One of the pixels made, against its 2 x 2 block.
  const guint32 made = copies.level(1).row(7)[w / 2 - 1];
  for (int shift : {0, 8, 16}) {
    int sum = 2;
    for (int y : {14, 15})
      for (int x : {w - 2, w - 1}) sum += channel(picture.row(y)[x], shift);
    EXPECT_EQ(channel(made, shift), sum / 4) << shift;
  }
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> resident((copies.bytes() + page - 1) / page);
  ASSERT_EQ(mincore(copies.level(1).pixels, copies.bytes(), resident.data()), 0);
  long rows = 0;
  for (int k = 1; k <= copies.count(); ++k) rows += copies.level(k).height;
  EXPECT_LE(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }),
            2 * rows);
  munmap(mem, size);
}

// A huge declared picture of one colour: its reduced copies are rows of one colour,
// and not one page of their pixels is touched.
TEST(ReducedCopies, HugeOneColourPictureTouchesNoPixelPage) {
  const int side = 30000;
  std::vector<guint32> fill(side, kRowFilled | 0x204060);
  PictureLevel picture{nullptr, fill.data(), side, side};
  ReducedCopies copies;
  copies.reset(side, side);
  copies.touch(0, side);
  ASSERT_TRUE(copies.update(picture, copies.count()));
  for (int k = 1; k <= copies.count(); ++k) {
    const PictureLevel& level = copies.level(k);
    for (int y = 0; y < level.height; ++y) ASSERT_EQ(level.fill[y], kRowFilled | 0x204060u);
  }
  // The mapping starts at level 1's pixels and holds every level.
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> resident((copies.bytes() + page - 1) / page);
  ASSERT_EQ(mincore(copies.level(1).pixels, copies.bytes(), resident.data()), 0);
  EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }),
            0);
}

}  // namespace
