// JPEG decoding cost: our decoder fed 256-byte writes into the in-memory picture,
// against libjpeg decoding the whole buffer (jpeg_mem_src) into RGB rows, on the
// same stream in the same run. Not a test: it prints figures and ratios.
//
//   jpeg_bench [--reps N]             synthesize both streams, time both decoders
//   jpeg_bench --make DIR             write DIR/baseline.jpg and DIR/progressive.jpg
//   jpeg_bench --ours FILE            one decode of FILE by ours (for callgrind)
//   jpeg_bench --library FILE         one decode of FILE by libjpeg (for callgrind)
//
// bench/run_jpeg_bench.sh runs the instruction counts under callgrind, which are
// the stable figure on shared machines, and the wall times.
#include <setjmp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarveljpeg.h"
#include "tarvelmemoryimage.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kWidth = 2400;
constexpr int kHeight = 1600;
constexpr size_t kWrite = 256;  // the viewer's read size

// A photo-like picture: smooth shading, a few soft shapes with edges, fine texture.
std::vector<unsigned char> synthesize() {
  std::vector<unsigned char> rgb(size_t(kWidth) * kHeight * 3);
  uint32_t noise = 12345;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double fx = double(x) / kWidth, fy = double(y) / kHeight;
      double v[3] = {
          120 + 80 * std::sin(fx * 5.1 + fy * 2.3) + 30 * std::cos(fy * 17.0),
          110 + 70 * std::cos(fx * 3.7 - fy * 4.1) + 25 * std::sin(fx * 23.0 * fy),
          100 + 90 * std::sin(fy * 6.2 + 1.0) * std::cos(fx * 2.2),
      };
      const double dx = fx - 0.6, dy = fy - 0.45;
      if (dx * dx + dy * dy < 0.04) {  // a disc with a hard edge
        v[0] = 220 - 60 * fy;
        v[1] = 180 * fx;
        v[2] = 60;
      }
      if ((x / 150 + y / 150) % 7 == 0) v[2] += 50;  // tiles
      noise = noise * 1664525u + 1013904223u;
      const int n = int(noise >> 28) - 8;  // grain
      for (int c = 0; c < 3; ++c)
        rgb[(size_t(y) * kWidth + x) * 3 + c] =
            static_cast<unsigned char>(std::clamp(int(v[c]) + n, 0, 255));
    }
  }
  return rgb;
}

Bytes compress(const std::vector<unsigned char>& rgb, bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = kWidth;
  cinfo.image_height = kHeight;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + size_t(cinfo.next_scanline) * kWidth * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes result(out, out + size);
  free(out);
  return result;
}

}  // namespace

// Named without mangling so that callgrind can be told to count only these.
extern "C" {

// Ours: 256-byte writes through the byte sink, into the in-memory picture.
__attribute__((noinline)) unsigned bench_ours(const unsigned char* data, size_t size) {
  TarvelMemoryImage* image = tarvel_memory_image_new(0, 0, 0xD6D6D6);
  TarvelByteSink* decoder = tarvel_jpeg_new(&image->image);
  for (size_t at = 0; at < size; at += kWrite)
    tarvel_bytesink_write(decoder, data + at, gint(std::min(kWrite, size - at)));
  tarvel_bytesink_close(decoder);  // the end of the input, as the viewer announces it
  g_object_unref(decoder);
  const unsigned check = image->pixels ? image->pixels[size_t(kWidth) * kHeight * 3 / 2] : 0;
  tarvel_memory_image_free(image);
  return check;
}

// libjpeg: the whole buffer at once, one RGB row per call, into a whole picture.
__attribute__((noinline)) unsigned bench_library(const unsigned char* data, size_t size) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  const size_t stride = size_t(cinfo.output_width) * size_t(cinfo.output_components);
  auto* picture = static_cast<unsigned char*>(malloc(stride * cinfo.output_height));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = picture + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_destroy_decompress(&cinfo);
  const unsigned check = picture[stride * cinfo.output_height / 2];
  free(picture);
  return check;
}

}  // extern "C"

namespace {

double best_ms(unsigned (*fn)(const unsigned char*, size_t), const Bytes& data, int reps,
               unsigned* check) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    *check = fn(data.data(), data.size());
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "jpeg_bench: cannot read %s\n", path);
    std::exit(1);
  }
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  if (!out) {
    std::fprintf(stderr, "jpeg_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 15;
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
    const auto rgb = synthesize();
    write_file(std::string(argv[2]) + "/baseline.jpg", compress(rgb, false));
    write_file(std::string(argv[2]) + "/progressive.jpg", compress(rgb, true));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--ours") == 0) {
    const Bytes data = read_file(argv[2]);
    return bench_ours(data.data(), data.size()) == 256 ? 1 : 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--library") == 0) {
    const Bytes data = read_file(argv[2]);
    return bench_library(data.data(), data.size()) == 256 ? 1 : 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--reps") == 0) {
    reps = std::max(1, std::atoi(argv[2]));
  } else if (argc != 1) {
    std::fprintf(stderr,
                 "usage: jpeg_bench [--reps N] | --make DIR | --ours FILE | --library FILE\n");
    return 1;
  }

  const auto rgb = synthesize();
  std::printf("picture %d x %d, quality 90, ours in %zu-byte writes; best of %d\n", kWidth, kHeight,
              kWrite, reps);
  const struct {
    const char* name;
    bool progressive;
    double target;
  } kinds[] = {{"baseline", false, 1.20}, {"progressive", true, 1.03}};
  for (const auto& kind : kinds) {
    const Bytes data = compress(rgb, kind.progressive);
    unsigned a = 0, b = 0;
    // Alternate so that both see the same machine state.
    best_ms(bench_ours, data, 2, &a);
    best_ms(bench_library, data, 2, &b);
    const double library = best_ms(bench_library, data, reps, &b);
    const double ours = best_ms(bench_ours, data, reps, &a);
    std::printf(
        "%-12s %7zu bytes  libjpeg %7.2f ms  ours %7.2f ms  ratio %.3f (target <= %.2f)%s\n",
        kind.name, data.size(), library, ours, ours / library, kind.target,
        a == b ? "" : "  PICTURES DIFFER");
  }
  return 0;
}
