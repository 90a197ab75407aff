// GIF decoding cost: our decoder fed 256-byte writes into the in-memory image display
// against giflib (DGifSlurp, then the first frame through its palette to RGB), on the
// same file in the same run. Not a test: it prints figures.
//
//   gif_bench FILE             wall times of both, median of several runs, and the ratio
//   gif_bench --ours FILE      one decode by ours only (for callgrind: bench_ours)
//   gif_bench --giflib FILE    one decode by giflib only (for callgrind: bench_giflib)
#include <gif_lib.h>
#include <glib-object.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarvelbytesink.h"
#include "tarvelgif.h"
#include "tarvelmemoryimage.h"

namespace {

std::vector<unsigned char> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
}

struct Source {
  const std::vector<unsigned char>* bytes;
  size_t pos;
};

int read_memory(GifFileType* file, GifByteType* out, int n) noexcept {
  auto* src = static_cast<Source*>(file->UserData);
  const size_t k = std::min(size_t(n), src->bytes->size() - src->pos);
  std::memcpy(out, src->bytes->data() + src->pos, k);
  src->pos += k;
  return int(k);
}

}  // namespace

// The measured functions have C names so that callgrind can be told to count only them.
extern "C" __attribute__((noinline)) unsigned long bench_ours(
    const std::vector<unsigned char>* file) {
  TarvelMemoryImage* image = tarvel_memory_image_new(0, 0, 0xD6D6D6);
  TarvelByteSink* sink = tarvel_gif_new(&image->image);
  for (size_t pos = 0; pos < file->size(); pos += 256)
    tarvel_bytesink_write(sink, file->data() + pos,
                          gint(std::min<size_t>(256, file->size() - pos)));
  g_object_unref(sink);
  unsigned long check = image->closed && image->pixels ? image->pixels[0] + 1 : 0;
  tarvel_memory_image_free(image);
  return check;
}

extern "C" __attribute__((noinline)) unsigned long bench_giflib(
    const std::vector<unsigned char>* file) {
  Source src{file, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, read_memory, &err);
  if (gif == nullptr) return 0;
  unsigned long check = 0;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
    const SavedImage& frame = gif->SavedImages[0];
    const ColorMapObject* map =
        frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
    const size_t n = size_t(frame.ImageDesc.Width) * size_t(frame.ImageDesc.Height);
    auto* rgb = static_cast<unsigned char*>(g_malloc0(n * 3));
    for (size_t i = 0; i < n; ++i) {
      const GifColorType& c = map->Colors[frame.RasterBits[i] % map->ColorCount];
      rgb[3 * i] = c.Red;
      rgb[3 * i + 1] = c.Green;
      rgb[3 * i + 2] = c.Blue;
    }
    check = rgb[0] + 1;
    g_free(rgb);
  }
  DGifCloseFile(gif, &err);
  return check;
}

int main(int argc, char** argv) {
  if (argc == 3 && (std::strcmp(argv[1], "--ours") == 0 || std::strcmp(argv[1], "--giflib") == 0)) {
    const auto file = read_file(argv[2]);
    const unsigned long r = argv[1][2] == 'o' ? bench_ours(&file) : bench_giflib(&file);
    if (r == 0) {
      std::fprintf(stderr, "%s did not decode %s\n", argv[1] + 2, argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [--ours|--giflib] FILE\n", argv[0]);
    return 2;
  }
  const auto file = read_file(argv[1]);
  auto median_ms = [&](unsigned long (*fn)(const std::vector<unsigned char>*)) {
    std::vector<double> t;
    for (int i = 0; i < 7; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (fn(&file) == 0) return -1.0;
      t.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  // Interleaved warm-up so that neither side pays for first touches alone.
  bench_ours(&file);
  bench_giflib(&file);
  const double ours = median_ms(bench_ours), lib = median_ms(bench_giflib);
  if (ours < 0 || lib < 0) {
    std::fprintf(stderr, "a decoder failed on %s\n", argv[1]);
    return 1;
  }
  std::printf("wall time (median of 7): ours %.2f ms  giflib %.2f ms  ratio %.3f\n", ours, lib,
              ours / lib);
  return 0;
}
