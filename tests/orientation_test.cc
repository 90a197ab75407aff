// The picture shown as the Exif orientation says, headless: through the in-memory
// display directly (rows one by one, and rows standing for several), and through
// the JPEG decoder fed in pieces, against the turned picture worked out from what
// each tag value means.
#include <gtest/gtest.h>

#include <string>

#include "jpeg_support.h"
#include "orientation_support.h"
#include "tarvelmemoryimage.h"
#include "tarvelorientation.h"
#include "tarvelrefptr.h"

namespace {

using MemoryImage = tarvel::Owned<TarvelMemoryImage, tarvel_memory_image_free>;

Turned picture_of(const TarvelMemoryImage* m) {
  Turned p;
  p.width = m->image.display_width;
  p.height = m->image.display_height;
  std::vector<guchar> scratch(size_t(p.width) * 3);
  for (int y = 0; y < p.height; ++y) {
    const guchar* row = tarvel_memory_image_row(m, y, scratch.data());
    if (row == nullptr) return Turned{};
    p.rgb.insert(p.rgb.end(), row, row + size_t(p.width) * 3);
  }
  return p;
}

// Where two pictures first differ, for a readable failure.
std::string difference(const Turned& got, const Turned& want) {
  if (got.width != want.width || got.height != want.height)
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", want " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  for (size_t i = 0; i < got.rgb.size(); ++i)
    if (got.rgb[i] != want.rgb[i]) {
      const size_t pixel = i / 3;
      return "pixel (" + std::to_string(pixel % size_t(want.width)) + ", " +
             std::to_string(pixel / size_t(want.width)) + ") differs";
    }
  return "";
}

// Each orientation, with rows written one by one and in passes whose rows stand for
// 2, 3 (the last clipped at the bottom) or all of the rows, each pass then drawn
// over row by row: the picture after either is the one the tag describes.
TEST(OrientationDisplay, EveryOrientationAtEveryGrouping) {
  constexpr int kW = 5, kH = 4;  // not square, so that a quarter turn shows in the size
  const Bytes stored = asymmetric_picture(kW, kH);
  static int hook_w, hook_h;
  tarvel_image_set_size_hook([](int w, int h) {
    hook_w = w;
    hook_h = h;
  });
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (int group : {1, 2, 3, kH}) {
      SCOPED_TRACE(testing::Message() << "orientation " << orientation << ", group " << group);
      MemoryImage m(tarvel_memory_image_new(0, 0, 0xD6D6D6));
      tarvel_image_set_orientation(&m->image, orientation);
      tarvel_image_initialize(&m->image, kW, kH, TARVEL_IMAGE_RGB);
      const Turned want = turned(stored, kW, kH, orientation);
      EXPECT_EQ(hook_w, want.width);
      EXPECT_EQ(hook_h, want.height);
      const Bytes pass = write_pass(&m->image, stored, kW, kH, group);
      EXPECT_EQ(difference(picture_of(m.get()), turned(pass, kW, kH, orientation)), "");
      write_pass(&m->image, stored, kW, kH, 1);
      EXPECT_EQ(difference(picture_of(m.get()), want), "");
    }
  }
  tarvel_image_set_size_hook(nullptr);
}

// A row of one colour standing for several, then rows of their own over it: kept
// as one colour where rows stay rows, written down the columns where they turn.
TEST(OrientationDisplay, RowsOfOneColourStandingForSeveral) {
  constexpr int kW = 3, kH = 6;
  Bytes stored(size_t(kW) * kH * 3, 0x40);
  const Bytes other = asymmetric_picture(kW, kH);
  for (int orientation : {1, 3, 6, 8}) {
    SCOPED_TRACE(orientation);
    MemoryImage m(tarvel_memory_image_new(0, 0, 0xD6D6D6));
    tarvel_image_set_orientation(&m->image, orientation);
    tarvel_image_initialize(&m->image, kW, kH, TARVEL_IMAGE_RGB);
    write_pass(&m->image, stored, kW, kH, kH);  // one colour over the whole picture
    // Then the middle rows with their own pixels.
    Bytes want = stored;
    for (int y = 2; y < 4; ++y) {
      const size_t at = size_t(y) * kW * 3;
      tarvel_image_write(&m->image, &other[at], 0, y, 1);
      std::copy(other.begin() + long(at), other.begin() + long(at + kW * 3),
                want.begin() + long(at));
    }
    EXPECT_EQ(difference(picture_of(m.get()), turned(want, kW, kH, orientation)), "");
  }
}

// A display size fixed at construction keeps its picture when a second
// announcement brings an orientation that turns it: rows kept as one colour get
// their pixels before rows become columns, so the columns show over them.
TEST(OrientationDisplay, ColumnsOverRowsKeptAsOneColour) {
  constexpr int kS = 4;
  MemoryImage m(tarvel_memory_image_new(kS, kS, 0xD6D6D6));
  tarvel_image_initialize(&m->image, kS, kS, TARVEL_IMAGE_RGB);
  Bytes stored(size_t(kS) * kS * 3, 0x40);
  write_pass(&m->image, stored, kS, kS, kS);
  ASSERT_NE(m->fill[2], 0u);  // kept as the colour alone
  tarvel_image_set_orientation(&m->image, 6);
  tarvel_image_initialize(&m->image, kS, kS, TARVEL_IMAGE_RGB);
  const Bytes other = asymmetric_picture(kS, kS);
  const size_t stride = size_t(kS) * 3;
  tarvel_image_write(&m->image, &other[stride], 0, 1, 1);
  std::copy(other.begin() + long(stride), other.begin() + long(2 * stride),
            stored.begin() + long(stride));
  EXPECT_EQ(difference(picture_of(m.get()), turned(stored, kS, kS, 6)), "");
}

// A display size fixed at construction is the size shown; rows are scaled at the
// size before turning, then turned. Integer factors keep the expectation simple:
// each stored pixel becomes a block.
TEST(OrientationDisplay, FixedDisplaySizeIsTheTurnedSize) {
  constexpr int kW = 4, kH = 3;
  const Bytes stored = asymmetric_picture(kW, kH);
  for (int orientation : {1, 2, 6, 7}) {
    SCOPED_TRACE(orientation);
    const Turned small = turned(stored, kW, kH, orientation);
    Turned want;
    want.width = small.width * 2;
    want.height = small.height * 3;
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x) {
        const guchar* p = &small.rgb[(size_t(y / 3) * size_t(small.width) + size_t(x / 2)) * 3];
        want.rgb.insert(want.rgb.end(), p, p + 3);
      }
    MemoryImage m(tarvel_memory_image_new(want.width, want.height, 0xD6D6D6));
    tarvel_image_set_orientation(&m->image, orientation);
    tarvel_image_initialize(&m->image, kW, kH, TARVEL_IMAGE_RGB);
    write_pass(&m->image, stored, kW, kH, 1);
    EXPECT_EQ(difference(picture_of(m.get()), want), "");
  }
}

// Values that are no orientation show the picture as stored; an orientation told
// after the announcement waits for the next one, so the rows of this one keep
// their places.
TEST(OrientationDisplay, OtherValuesAndLateCallsChangeNothing) {
  constexpr int kW = 3, kH = 2;
  const Bytes stored = asymmetric_picture(kW, kH);
  const Turned as_stored = turned(stored, kW, kH, 1);
  for (int value : {0, -1, 9, 255}) {
    SCOPED_TRACE(value);
    MemoryImage m(tarvel_memory_image_new(0, 0, 0xD6D6D6));
    tarvel_image_set_orientation(&m->image, value);
    tarvel_image_initialize(&m->image, kW, kH, TARVEL_IMAGE_RGB);
    write_pass(&m->image, stored, kW, kH, 1);
    EXPECT_EQ(difference(picture_of(m.get()), as_stored), "");
  }
  MemoryImage m(tarvel_memory_image_new(0, 0, 0xD6D6D6));
  tarvel_image_initialize(&m->image, kW, kH, TARVEL_IMAGE_RGB);
  tarvel_image_set_orientation(&m->image, 6);
  write_pass(&m->image, stored, kW, kH, 1);
  EXPECT_EQ(difference(picture_of(m.get()), as_stored), "");
}

// ---- Through the JPEG decoder ----

// The stored picture of a JPEG as libjpeg decodes it.
Bytes reference_picture(const Bytes& jpeg, int* w, int* h) {
  const Reference ref = reference_decode(jpeg, true);
  *w = ref.width;
  *h = ref.height;
  Bytes rgb;
  for (const Bytes& row : ref.rows) rgb.insert(rgb.end(), row.begin(), row.end());
  return rgb;
}

// The decoder reports the tag of its Exif segment before the size, once, whatever
// the chunking, and the picture is the stored one turned as the tag says. Both
// byte orders, a baseline and a progressive stream (whose passes write every row
// again).
TEST(OrientationJpeg, TheTagTurnsThePictureAtEveryChunking) {
  JpegSpec spec;
  spec.width = 24;  // not square, and not a whole number of blocks down
  spec.height = 13;
  spec.quality = 95;
  JpegSpec progressive = spec;
  progressive.progressive = true;
  for (const JpegSpec& s : {spec, progressive}) {
    const Bytes plain = make_jpeg(s);
    int w, h;
    const Bytes stored = reference_picture(plain, &w, &h);
    ASSERT_EQ(w, s.width);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      const Bytes jpeg = with_app1(plain, exif_block(orientation, orientation % 2 == 0));
      const Turned want = turned(stored, w, h, orientation);
      for (size_t chunk : {size_t(1), size_t(7), size_t(256), size_t(0)}) {
        SCOPED_TRACE(testing::Message() << (s.progressive ? "progressive" : "baseline")
                                        << ", orientation " << orientation << ", chunk " << chunk);
        MemoryImage m(tarvel_memory_image_new(0, 0, 0xD6D6D6));
        tarvel::RefPtr<TarvelByteSink> decoder(tarvel_jpeg_new(&m->image));
        feed_and_close(decoder.get(), jpeg, chunk);
        EXPECT_EQ(difference(picture_of(m.get()), want), "");

        const std::vector<ImageCall> calls = decode_calls(jpeg, chunk);
        ASSERT_FALSE(calls.empty());
        if (orientation == 1) {
          EXPECT_EQ(calls[0].kind, ImageCall::kInitialize);  // nothing to tell
        } else {
          EXPECT_EQ(calls[0], ImageCall(ImageCall::kSetOrientation, orientation));
          ASSERT_GT(calls.size(), 1u);
          // The decoder announces the stored size; the display turns it.
          EXPECT_EQ(calls[1], ImageCall(ImageCall::kInitialize, w, h, int(TARVEL_IMAGE_RGB)));
        }
        int told = 0;
        for (const ImageCall& c : calls) told += c.kind == ImageCall::kSetOrientation;
        EXPECT_LE(told, 1);
      }
    }
  }
}

// Only an APP1 segment with the Exif header counts, and only the first: another
// application's APP1 before it is passed over, a second Exif block after it is not
// read, and a damaged block leaves the picture as stored.
TEST(OrientationJpeg, OnlyTheFirstExifSegmentCounts) {
  JpegSpec spec;
  spec.width = 16;
  spec.height = 8;
  const Bytes plain = make_jpeg(spec);
  const Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0, 'M', 'M', 0, 42};
  Bytes damaged = exif_block(6, false);
  damaged.resize(damaged.size() - 30);  // cut inside its IFD
  struct Case {
    const char* name;
    Bytes jpeg;
    int told;  // 0: nothing told
  } cases[] = {
      {"another APP1 first", with_app1(with_app1(plain, exif_block(8, true)), xmp), 8},
      {"second Exif block", with_app1(with_app1(plain, exif_block(3, true)), exif_block(6, false)),
       6},
      {"a TIFF structure without the Exif header", with_app1(plain, exif_block(6, false, false)),
       0},
      {"damaged block", with_app1(plain, damaged), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ImageCall> calls = decode_calls(c.jpeg, 5);
    ASSERT_FALSE(calls.empty());
    if (c.told == 0) {
      EXPECT_EQ(calls[0].kind, ImageCall::kInitialize);
    } else {
      EXPECT_EQ(calls[0], ImageCall(ImageCall::kSetOrientation, c.told));
    }
  }
}

// A long Exif block (a thumbnail's worth after its IFD) arriving a few bytes per
// write is gathered by the library in pieces: its orientation is read, and what
// the decoder holds for the library stays small.
TEST(OrientationJpeg, ALongExifSegmentArrivingInPiecesIsRead) {
  JpegSpec spec;
  spec.width = 16;
  spec.height = 8;
  Bytes block = exif_block(6, true);
  block.resize(60000, 0x5A);
  const Bytes jpeg = with_app1(make_jpeg(spec), block);
  for (size_t chunk : {size_t(7), size_t(1000)}) {
    SCOPED_TRACE(chunk);
    RecordingImage image;
    tarvel::RefPtr<TarvelByteSink> decoder(tarvel_jpeg_new(image.get()));
    feed_and_close(decoder.get(), jpeg, chunk);
    ASSERT_GE(image.calls.size(), 2u);
    EXPECT_EQ(image.calls[0], ImageCall(ImageCall::kSetOrientation, 6));
    EXPECT_LE(TARVEL_JPEG(decoder.get())->capacity, 16384);
    EXPECT_EQ(TARVEL_JPEG(decoder.get())->state, TARVEL_JPEG_DONE);
  }
}

// However many APP1 segments the header holds, few are kept: up to the first Exif
// block, or eight at most when none comes among them (an Exif block after those is
// not read then). Thousands of tiny segments in one write cost no more.
TEST(OrientationJpeg, FewSegmentsAreKeptWhateverTheHeaderHolds) {
  JpegSpec spec;
  spec.width = 16;
  spec.height = 64;
  const Bytes plain = make_jpeg(spec);
  Bytes tiny_segments;
  for (int i = 0; i < 20000; ++i)
    tiny_segments.insert(tiny_segments.end(), {0xFF, 0xE1, 0, 3, 'x'});
  auto stream = [&](const Bytes& before, const Bytes& after) {
    Bytes out(plain.begin(), plain.begin() + 2);
    out.insert(out.end(), before.begin(), before.end());
    out.insert(out.end(), after.begin(), after.end());
    out.insert(out.end(), plain.begin() + 2, plain.end());
    return out;
  };
  const Bytes exif = with_app1(Bytes{0xFF, 0xD8}, exif_block(6, false));
  const Bytes exif_segment(exif.begin() + 2, exif.end());
  struct Case {
    const char* name;
    Bytes jpeg;
    int told;
    int most_kept;
  } cases[] = {
      {"Exif block first", stream(exif_segment, tiny_segments), 6, 1},
      {"Exif block after thousands", stream(tiny_segments, exif_segment), 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingImage image;
    tarvel::RefPtr<TarvelByteSink> decoder(tarvel_jpeg_new(image.get()));
    // All but the end: the decompressor, and what it kept, are still there.
    feed_range(decoder.get(), c.jpeg.data(), c.jpeg.size() - 200, 0);
    ASSERT_EQ(TARVEL_JPEG(decoder.get())->state, TARVEL_JPEG_ROWS);
    int kept = 0;
    for (jpeg_saved_marker_ptr m = TARVEL_JPEG(decoder.get())->decompressor.marker_list;
         m != nullptr; m = m->next)
      ++kept;
    EXPECT_LE(kept, c.most_kept);
    ASSERT_FALSE(image.calls.empty());
    if (c.told != 0)
      EXPECT_EQ(image.calls[0], ImageCall(ImageCall::kSetOrientation, c.told));
    else
      EXPECT_EQ(image.calls[0].kind, ImageCall::kInitialize);
  }
}

}  // namespace
