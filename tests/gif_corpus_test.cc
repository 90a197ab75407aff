// Every public GIF test file at every chunking: never a crash or a hang, the same
// picture whatever the chunking, and for every file giflib decodes, the picture
// giflib's first frame gives when composed by our rules.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gif_support.h"
#include "tarvelmemoryimage.h"

using namespace gif_test;
namespace fs = std::filesystem;

namespace {

// The viewer background, 0xD6 in each channel; the giflib reference also paints transparent pixels
// with it.
constexpr int kBackground = 0xD6D6D6;

// Defaulted equality means two decodes agree only when every flag, the size and every pixel byte
// match.
struct Picture {
  bool announced = false;
  bool too_large = false;
  bool closed = false;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  bool operator==(const Picture&) const = default;
};

// The test uses chunk 0 as the whole-file baseline that each nonzero chunking must match.
Picture decode_ours(const std::vector<uint8_t>& bytes, int chunk) {
  TarvelMemoryImage* m = tarvel_memory_image_new(0, 0, kBackground);
  {
    GifRef gif(&m->image);
    feed(gif.sink, bytes, chunk);
  }
  Picture p;
  p.announced = m->announced;
  p.too_large = m->too_large;
  p.closed = m->closed;
  p.width = m->image.display_width;
  p.height = m->image.display_height;
  // Pixels are read after flattening; rgb stays empty when no pixel buffer exists.
  tarvel_memory_image_flatten(m);
  if (m->pixels) p.rgb.assign(m->pixels, m->pixels + size_t(p.width) * size_t(p.height) * 3);
  tarvel_memory_image_free(m);
  return p;
}

// The calls on the image display, condensed: the same digest means the same calls
// with the same arguments and rows in the same order. Cheap enough for the corpus's
// screens of hundreds of megapixels, where keeping every row would not be.
struct Digest {
  // Starts from the 64-bit FNV offset basis; mix multiplies by the FNV prime and then folds the
  // high bits down.
  uint64_t hash = 1469598103934665603ull;
  int calls = 0;
  bool operator==(const Digest&) const = default;
};

struct DigestImage {
  TarvelImage image;  // first: the record is a TarvelImage
  Digest digest;
  int width = 0;
  // Set by close or destroy; any later callback fails the test through self.
  bool released = false;

  void mix(uint64_t v) {
    digest.hash = (digest.hash ^ v) * 1099511628211ull;
    digest.hash ^= digest.hash >> 29;
  }
  // The cast relies on image being the first member, so the TarvelImage pointer is the record's
  // address.
  static DigestImage* self(TarvelImage* image) {
    auto* d = reinterpret_cast<DigestImage*>(image);
    EXPECT_FALSE(d->released) << "image display used after close";
    // Every callback is counted, close and destroy included.
    d->digest.calls++;
    return d;
  }
  DigestImage() {
    std::memset(&image, 0, sizeof image);
    image.write = [](TarvelImage* i, const guchar* row, int x, int y, int count) {
      DigestImage* d = self(i);
      // Each callback mixes its own tag first, so different calls with equal arguments still give
      // different digests.
      d->mix(1);
      d->mix(uint64_t(x) << 40 ^ uint64_t(uint32_t(y)) << 8 ^ uint64_t(count));
      int k = 0;
      // Hashes the first width bytes of the row, width being taken from the last initialize: eight
      // at a time, then the tail byte by byte.
      for (; k + 8 <= d->width; k += 8) {
        uint64_t v;
        std::memcpy(&v, row + k, 8);
        d->mix(v);
      }
      for (; k < d->width; ++k) d->mix(row[k]);
    };
    image.close = [](TarvelImage* i) {
      DigestImage* d = self(i);
      d->mix(2);
      d->released = true;
    };
    image.destroy = [](TarvelImage* i) {
      DigestImage* d = self(i);
      d->mix(3);
      d->released = true;
    };
    image.initialize = [](TarvelImage* i, int w, int h, TarvelImageType type) {
      DigestImage* d = self(i);
      d->width = w;
      d->mix(4);
      d->mix(uint64_t(uint32_t(w)) << 32 ^ uint64_t(uint32_t(h)) << 2 ^ uint64_t(type));
    };
    image.set_cmap = [](TarvelImage* i, const guchar* map, int size, int transparent) {
      DigestImage* d = self(i);
      d->mix(5);
      d->mix(uint64_t(uint32_t(size)) << 32 ^ uint64_t(uint32_t(transparent)));
      // Three bytes per colour map entry.
      for (int k = 0; k < 3 * size; ++k) d->mix(map[k]);
    };
  }
};

// Equal digests across chunkings mean the same display calls, in the same order, however the input
// was split.
Digest digest_ours(const std::vector<uint8_t>& bytes, int chunk) {
  DigestImage image;
  {
    GifRef gif(&image.image);
    feed(gif.sink, bytes, chunk);
  }
  return image.digest;
}

struct Source {
  const std::vector<uint8_t>* bytes;
  size_t pos;
};

// giflib read callback: copies at most n of the remaining bytes and returns how many, which is 0
// at the end.
int read_memory(GifFileType* file, GifByteType* out, int n) noexcept {
  auto* src = static_cast<Source*>(file->UserData);
  const size_t k = std::min(size_t(n), src->bytes->size() - src->pos);
  std::copy_n(src->bytes->data() + src->pos, k, out);
  src->pos += k;
  return int(k);
}

std::string error_text(int code) {
  const char* text = GifErrorString(code);
  // Falls back to the bare number when giflib has no text for the code.
  return text ? text : "error " + std::to_string(code);
}

// giflib's first frame composed as our decoder shows a GIF: the frame at its place on
// a screen of the background index (a zero screen dimension taken from the frame), its
// local colour table if it has one, the transparent index painted in the viewer's
// background colour. Returns false when giflib does not decode the file.
bool decode_giflib(const std::vector<uint8_t>& bytes, Picture* out, std::string* why) {
  Source src{&bytes, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, read_memory, &err);
  if (gif == nullptr) {
    *why = error_text(err);
    return false;
  }
  // Reads every frame; a file without any frame counts as rejected.
  const bool ok = DGifSlurp(gif) == GIF_OK && gif->ImageCount >= 1;
  if (!ok) {
    *why = error_text(gif->Error);
    DGifCloseFile(gif, &err);
    return false;
  }
  const SavedImage& frame = gif->SavedImages[0];
  const GifImageDesc& d = frame.ImageDesc;
  const int fw = d.Width ? d.Width : 0, fh = d.Width ? d.Height : 0;
  // A zero screen dimension falls back to the frame's far edge.
  int w = gif->SWidth ? gif->SWidth : d.Left + fw;
  int h = gif->SHeight ? gif->SHeight : d.Top + fh;
  uint8_t map[768] = {};
  // A local colour table takes precedence over the global one.
  const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (cmap)
    for (int i = 0; i < std::min(cmap->ColorCount, 256); ++i) {
      map[3 * i] = cmap->Colors[i].Red;
      map[3 * i + 1] = cmap->Colors[i].Green;
      map[3 * i + 2] = cmap->Colors[i].Blue;
    }
  GraphicsControlBlock gcb;
  // Frame 0's graphic control block; its transparent index shows the background colour.
  if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK && gcb.TransparentColor >= 0) {
    const int t = gcb.TransparentColor;
    map[3 * t] = (kBackground >> 16) & 0xFF;
    map[3 * t + 1] = (kBackground >> 8) & 0xFF;
    map[3 * t + 2] = kBackground & 0xFF;
  }
  out->announced = w > 0 && h > 0;
  out->width = w;
  out->height = h;
  // Uses the same size predicate as our decoder, so too_large must agree.
  out->too_large = tarvel_picture_too_large(w, h);
  // No pixels are built when nothing is announced or the size is refused.
  if (!out->announced || out->too_large) {
    DGifCloseFile(gif, &err);
    return true;
  }
  // The screen starts as the background index; frame pixels outside the screen are clipped.
  std::vector<uint8_t> index(size_t(w) * size_t(h), uint8_t(gif->SBackGroundColor));
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < fw; ++x) {
      const long sx = long(d.Left) + x, sy = long(d.Top) + y;
      if (sx < w && sy < h)
        index[size_t(sy) * size_t(w) + size_t(sx)] =
            frame.RasterBits[size_t(y) * size_t(fw) + size_t(x)];
    }
  out->rgb.resize(index.size() * 3);
  // Expands each index to its three colour bytes.
  for (size_t i = 0; i < index.size(); ++i)
    std::copy_n(map + 3 * index[i], 3, out->rgb.begin() + long(3 * i));
  DGifCloseFile(gif, &err);
  return true;
}

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(TARVEL_CORPUS_DIR "/gif"))
    if (e.is_regular_file()) files.push_back(e.path());
  // Sorted so files are checked, and failures reported, in a stable order.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(GifCorpus, EveryFileAtEveryChunkingAgainstGiflib) {
  if (!fs::is_directory(TARVEL_CORPUS_DIR "/gif"))
    GTEST_SKIP() << "public corpus not present at " TARVEL_CORPUS_DIR "/gif";
  int compared = 0, rejected = 0;
  for (const fs::path& path : corpus_files()) {
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // The whole-file digest is the baseline that every chunking must reproduce.
    const Digest whole_calls = digest_ours(bytes, 0);
    for (int chunk : kChunkings) {
      if (chunk == 0) continue;
      EXPECT_TRUE(digest_ours(bytes, chunk) == whole_calls) << "chunk " << chunk;
    }
    Picture reference;
    std::string why;
    // Files giflib rejects skip only the picture comparison; the chunking check above has already
    // run.
    if (!decode_giflib(bytes, &reference, &why)) {
      ++rejected;
      continue;
    }
    ++compared;
    const Picture whole = decode_ours(bytes, 0);
    EXPECT_EQ(whole.announced, reference.announced);
    EXPECT_EQ(whole.width, reference.width);
    EXPECT_EQ(whole.height, reference.height);
    EXPECT_EQ(whole.too_large, reference.too_large);
    // Nothing more to compare when no picture was announced or its size was refused.
    if (whole.too_large || !reference.announced) continue;
    EXPECT_TRUE(whole.closed);
    EXPECT_TRUE(whole.rgb == reference.rgb);
  }
  std::printf("compared with giflib: %d files; giflib rejects: %d\n", compared, rejected);
  // Requires at least one comparison, so a corpus that is empty or entirely rejected fails.
  EXPECT_GT(compared, 0);
}

}  // namespace
