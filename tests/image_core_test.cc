// Announcing, row mapping, scaling and conversion of the image display, through the
// in-memory display that shares this code with the widget one.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tarvelmemoryimage.h"

namespace {

constexpr int kGray = 0xD6D6D6;

struct Memory {
  TarvelMemoryImage* m;
  Memory(int w, int h) : m(tarvel_memory_image_new(w, h, kGray)) {}
  ~Memory() { tarvel_memory_image_free(m); }
  TarvelImage* get() { return &m->image; }
  // RGB of a display pixel as 0xRRGGBB.
  int at(int x, int y) const {
    std::vector<guchar> scratch(size_t(m->image.display_width) * 3);
    const guchar* p = tarvel_memory_image_row(m, y, scratch.data()) + size_t(x) * 3;
    return p[0] << 16 | p[1] << 8 | p[2];
  }
};

std::vector<int> rows_of(const TarvelImage* image, int y) {
  int first, end;
  tarvel_image_display_rows(image, y, 1, &first, &end);
  std::vector<int> rows;
  for (int i = first; i < end; ++i) rows.push_back(i);
  return rows;
}

struct ScaleCase {
  const char* name;
  int display_w, display_h;                  // at construction
  int image_w, image_h;                      // announced
  int want_w, want_h;                        // display size after the announcement
  std::vector<std::vector<int>> rows;        // display rows covered by source rows 0, 1, 2, ...
  std::vector<std::pair<int, int>> columns;  // (display column, source column it shows)
};

TEST(ImageScaling, RowsAndColumnsFollowTheDisplaySize) {
  const std::vector<ScaleCase> cases = {
      {"5x5 from 2x2",
       5,
       5,
       2,
       2,
       5,
       5,
       {{0, 1, 2}, {3, 4}},
       {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}}},
      {"2x2 from 5x5", 2, 2, 5, 5, 2, 2, {{0}, {}, {1}, {}, {}}, {{0, 0}, {1, 2}}},
      {"width 0, height 50 from 100x200",
       0,
       50,
       100,
       200,
       100,
       50,
       {{0}, {}, {}, {}, {1}, {}, {}, {}, {2}},
       {{0, 0}, {1, 1}, {99, 99}}},
      {"fixed 100x50 from 200x100",
       100,
       50,
       200,
       100,
       100,
       50,
       {{0}, {}, {1}},
       {{0, 0}, {1, 2}, {99, 198}}},
      {"0x0 from 120x80", 0, 0, 120, 80, 120, 80, {{0}, {1}, {2}}, {{0, 0}, {1, 1}, {119, 119}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Memory img(c.display_w, c.display_h);
    tarvel_image_initialize(img.get(), c.image_w, c.image_h, TARVEL_IMAGE_GRAY);
    ASSERT_EQ(img.get()->display_width, c.want_w);
    ASSERT_EQ(img.get()->display_height, c.want_h);
    for (size_t y = 0; y < c.rows.size(); ++y)
      EXPECT_EQ(rows_of(img.get(), int(y)), c.rows[y]) << "row " << y;

    // A row whose gray levels are the column numbers shows which column lands where.
    std::vector<guchar> row(size_t(c.image_w));
    for (int x = 0; x < c.image_w; ++x) row[size_t(x)] = guchar(x);
    tarvel_image_write(img.get(), row.data(), 0, 0, 1);
    for (auto [dx, sx] : c.columns)
      EXPECT_EQ(img.at(dx, 0), sx * 0x010101) << "display column " << dx;
  }
}

// A row written with a count stands for that many source rows from y down: it is
// converted once and shown in every display row they cover, clipped at the bottom.
// A row of one colour is kept as that colour alone; its rows' pixels stay untouched.
TEST(ImageRows, ACountStandsForRowsBelow) {
  struct Case {
    const char* name;
    int display_h, image_h;  // width 4 throughout
    int y, count;
    std::vector<guchar> row;  // gray
    std::vector<int> shown;   // display rows that show the row
  } cases[] = {
      {"three of six", 0, 6, 2, 3, {1, 2, 3, 4}, {2, 3, 4}},
      {"clipped at the bottom", 0, 6, 4, 8, {1, 2, 3, 4}, {4, 5}},
      {"one colour", 0, 6, 1, 4, {9, 9, 9, 9}, {1, 2, 3, 4}},
      {"scaled up", 10, 5, 1, 2, {1, 2, 3, 4}, {2, 3, 4, 5}},
      {"scaled down", 2, 6, 0, 3, {1, 2, 3, 4}, {0}},
      {"beyond the picture", 0, 6, 6, 3, {1, 2, 3, 4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memory img(0, c.display_h);
    tarvel_image_initialize(img.get(), 4, c.image_h, TARVEL_IMAGE_GRAY);
    tarvel_image_write(img.get(), c.row.data(), 0, c.y, c.count);
    const int rows = img.get()->display_height;
    for (int y = 0; y < rows; ++y) {
      const bool shown = std::find(c.shown.begin(), c.shown.end(), y) != c.shown.end();
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(img.at(x, y), shown ? c.row[size_t(x)] * 0x010101 : 0) << x << "," << y;
    }
    const bool uniform = c.shown.size() > 1 && c.row[0] == c.row[3];
    for (int y : c.shown) {
      EXPECT_EQ(img.m->fill[y] != 0, uniform) << y;
      // Rows kept as a colour have untouched (zero) pixels, but the first, which the
      // row was converted into.
      if (uniform && y != c.shown[0]) {
        EXPECT_EQ(img.m->pixels[size_t(y) * 12], 0) << y;
      }
    }
    // A later row of its own replaces a colour.
    const guchar other[4] = {5, 6, 7, 8};
    tarvel_image_write(img.get(), other, 0, c.y, 1);
    if (!c.shown.empty() && rows == c.image_h) {
      EXPECT_EQ(img.m->fill[c.shown[0]], 0u);
      EXPECT_EQ(img.at(3, c.shown[0]), 0x080808);
    }
    tarvel_memory_image_flatten(img.m);
    for (int y = 0; y < rows; ++y) EXPECT_EQ(img.m->fill[y], 0u);
  }
}

TEST(ImageScaling, AnnouncementWithFixedSizeKeepsTheRowBuffer) {
  Memory img(100, 50);
  guchar* buffer = img.get()->row_buffer;
  tarvel_image_initialize(img.get(), 7, 9, TARVEL_IMAGE_RGB);
  EXPECT_EQ(img.get()->row_buffer, buffer);
  EXPECT_EQ(img.get()->source_width, 7);
  EXPECT_EQ(img.get()->source_height, 9);
  EXPECT_EQ(img.get()->pixel_type, TARVEL_IMAGE_RGB);
}

TEST(ImageColours, TransparentEntryTakesTheBackground) {
  std::vector<guchar> map(256 * 3);
  for (size_t i = 0; i < map.size(); ++i) map[i] = guchar(i * 7);
  struct {
    int transparent;
    bool replaced;
  } cases[] = {{5, true}, {0, true}, {255, true}, {-1, false}, {256, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.transparent);
    Memory img(0, 0);
    tarvel_image_set_cmap(img.get(), map.data(), 256, c.transparent);
    ASSERT_EQ(img.get()->colormap_size, 256);
    for (int i = 0; i < 256; ++i) {
      const guchar* e = img.get()->colormap + i * 3;
      if (c.replaced && i == c.transparent) {
        EXPECT_EQ(e[0], 0xD6);
        EXPECT_EQ(e[1], 0xD6);
        EXPECT_EQ(e[2], 0xD6);
      } else {
        EXPECT_EQ(e[0], map[size_t(i) * 3]) << i;
        EXPECT_EQ(e[2], map[size_t(i) * 3 + 2]) << i;
      }
    }
  }
  // The caller's map is untouched.
  EXPECT_EQ(map[15], guchar(15 * 7));
}

TEST(ImageColours, EachPixelTypeConverts) {
  const guchar map[] = {0, 0, 0, 1, 2, 3, 0x10, 0x20, 0x30};
  struct {
    TarvelImageType type;
    std::vector<guchar> row;
    std::vector<int> want;
  } cases[] = {
      {TARVEL_IMAGE_INDEXED, {2, 1, 0}, {0x102030, 0x010203, 0}},
      {TARVEL_IMAGE_GRAY, {0x80, 0, 0xFF}, {0x808080, 0, 0xFFFFFF}},
      {TARVEL_IMAGE_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x010203, 0x040506, 0x070809}},
      // Alpha over the background: opaque, transparent, and half-way, rounded
      // ((100·128 + 214·127 + 127) / 255 = 157, and so on).
      {TARVEL_IMAGE_RGBA,
       {255, 0, 0, 255, 0, 255, 0, 0, 100, 50, 200, 128},
       {0xFF0000, kGray, 0x9D84CF}},
      // Indexed values beyond a short map show black rather than reading past it.
      {TARVEL_IMAGE_INDEXED, {200, 2, 3}, {0, 0x102030, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    Memory img(0, 0);
    tarvel_image_initialize(img.get(), 3, 1, c.type);
    tarvel_image_set_cmap(img.get(), map, 3, -1);
    tarvel_image_write(img.get(), c.row.data(), 0, 0, 1);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(img.at(x, 0), c.want[size_t(x)]) << x;
  }
}

// Indexed rows are converted with stores wider than a pixel: at every width, around
// the unrolled rounds, each pixel gets its own colour and no store reaches the row
// below (written first here) or past the picture's end (the last row; ASan sees that).
TEST(ImageColours, IndexedRowsOfEveryWidthStayInTheirRow) {
  std::vector<guchar> map(256 * 3);
  for (size_t i = 0; i < map.size(); ++i) map[i] = guchar(i * 13 + 5);
  auto colour = [&](int index) {
    const guchar* e = map.data() + index * 3;
    return e[0] << 16 | e[1] << 8 | e[2];
  };
  for (int width = 1; width <= 27; ++width) {
    SCOPED_TRACE(width);
    Memory img(0, 0);
    tarvel_image_initialize(img.get(), width, 2, TARVEL_IMAGE_INDEXED);
    tarvel_image_set_cmap(img.get(), map.data(), 256, -1);
    std::vector<guchar> below(size_t(width), 0);
    std::vector<guchar> above(size_t(width), 0);
    for (int x = 0; x < width; ++x) above[size_t(x)] = guchar(255 - 37 * x);
    tarvel_image_write(img.get(), below.data(), 0, 1, 1);
    tarvel_image_write(img.get(), above.data(), 0, 0, 1);
    for (int x = 0; x < width; ++x) {
      EXPECT_EQ(img.at(x, 0), colour(above[size_t(x)])) << x;
      EXPECT_EQ(img.at(x, 1), colour(0)) << x;
    }
  }
}

TEST(ImageRobustness, RowsWithoutAPlaceAreIgnored) {
  const guchar row[4] = {1, 2, 3, 4};
  {
    Memory img(0, 0);  // written before any announcement
    tarvel_image_write(img.get(), row, 0, 0, 1);
    EXPECT_EQ(img.m->pixels, nullptr);
  }
  {
    Memory img(0, 0);  // announced with a height of 0
    tarvel_image_initialize(img.get(), 4, 0, TARVEL_IMAGE_GRAY);
    tarvel_image_write(img.get(), row, 0, 0, 1);
    EXPECT_TRUE(rows_of(img.get(), 0).empty());
  }
  {
    Memory img(0, 0);  // rows at or beyond the height, or negative
    tarvel_image_initialize(img.get(), 4, 2, TARVEL_IMAGE_GRAY);
    EXPECT_TRUE(rows_of(img.get(), 2).empty());
    EXPECT_TRUE(rows_of(img.get(), -1).empty());
    tarvel_image_write(img.get(), row, 0, 5, 1);
    EXPECT_EQ(img.at(3, 1), 0);
  }
}

TEST(ImageRobustness, PictureOverTheCapIsNeverMade) {
  Memory img(0, 0);
  tarvel_image_initialize(img.get(), 65535, 65535, TARVEL_IMAGE_INDEXED);
  EXPECT_TRUE(img.m->too_large);
  EXPECT_EQ(img.m->pixels, nullptr);
  std::vector<guchar> row(65535, 1);
  tarvel_image_write(img.get(), row.data(), 0, 3, 1);  // accepted and dropped
  EXPECT_TRUE(tarvel_picture_too_large(65535, 65535));
  EXPECT_FALSE(tarvel_picture_too_large(32768, 32768));  // exactly 4 GiB
  EXPECT_TRUE(tarvel_picture_too_large(32768, 32769));
}

TEST(ImageTypes, BytesPerPixel) {
  EXPECT_EQ(tarvel_image_bytes_per_pixel(TARVEL_IMAGE_INDEXED), 1);
  EXPECT_EQ(tarvel_image_bytes_per_pixel(TARVEL_IMAGE_RGB), 3);
  EXPECT_EQ(tarvel_image_bytes_per_pixel(TARVEL_IMAGE_GRAY), 1);
  EXPECT_EQ(tarvel_image_bytes_per_pixel(TARVEL_IMAGE_RGBA), 4);
  EXPECT_EQ(tarvel_image_bytes_per_pixel(TarvelImageType(3)), 0);
}

TEST(ImageHook, InitializeCallsTheSizeHookWithTheImageSize) {
  static int got_w, got_h;
  tarvel_image_set_size_hook([](int w, int h) {
    got_w = w;
    got_h = h;
  });
  Memory img(10, 10);
  tarvel_image_initialize(img.get(), 120, 80, TARVEL_IMAGE_RGB);
  tarvel_image_set_size_hook(nullptr);
  EXPECT_EQ(got_w, 120);  // the image's own size, not the display's
  EXPECT_EQ(got_h, 80);
}

}  // namespace
