// What a picture looks like while it arrives: the decoder fed a prefix of a file in
// 256-byte writes, then told the input has ended (as the viewer is at the end of a
// broken-off download), against the whole file's picture. Not a test: it prints
// figures.
//
//   picture_bench jpeg FILE.jpg      PSNR after the first scan, at 30 % and at half
//   picture_bench gif FILE.gif       rows never drawn and PSNR at a fifth of the bytes
//   picture_bench png FILE.png       the same for an interlaced PNG
//   picture_bench mad A.ppm B.ppm    mean absolute difference of two binary PPMs
#include <glib-object.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarveldecoder.h"
#include "tarvelmemoryimage.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector, which decode
// turns into an empty picture and which the callers report as no picture.
Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One decode's result: rgb holds width * height * 3 bytes after flattening, or nothing when the
// decoder produced no pixels.
struct Shown {
  Bytes rgb;
  std::vector<bool> drawn;  // display rows some write reached
  int width = 0, height = 0;
};

// The memory display's write slot, wrapped to see which rows the writes reach.
struct Watch {
  TarvelMemoryImage* memory;
  void (*write)(TarvelImage*, const guchar*, int, int, int);
  std::vector<bool>* drawn;
};
// The slots receive no user data, so the wrappers reach their state through this global; decode
// points it at its local Watch and clears it afterwards.
Watch* watching = nullptr;

// Marks rows y to y + count - 1 that fall within drawn before forwarding; for example, y = 10 and
// count = 3 marks rows 10, 11 and 12.
void watched_write(TarvelImage* image, const guchar* row, int x, int y, int count) {
  std::vector<bool>& drawn = *watching->drawn;
  for (int i = y; i < y + count && i >= 0 && size_t(i) < drawn.size(); ++i) drawn[size_t(i)] = true;
  watching->write(image, row, x, y, count);
}

// Declared before the saved slot so that decode can install it as the memory display's initialize
// slot.
void watched_initialize(TarvelImage* image, int w, int h, TarvelImageType type);
void (*memory_initialize)(TarvelImage*, int, int, TarvelImageType) = nullptr;
// Each initialize call starts the record afresh with one false entry per display row (none when h
// is not positive), then lets the memory display size itself.
void watched_initialize(TarvelImage* image, int w, int h, TarvelImageType type) {
  watching->drawn->assign(size_t(h > 0 ? h : 0), false);
  memory_initialize(image, w, h, type);
}

// The slots are swapped before the decoder exists, so every initialize and write call passes
// through the wrappers. The first length bytes go in 256-byte writes, with a shorter last one:
// length 600 gives writes of 256, 256 and 88. Close then tells the decoder the input has ended.
Shown decode(TarvelImageKind kind, const Bytes& data, size_t length) {
  Shown shown;
  TarvelMemoryImage* memory = tarvel_memory_image_new(0, 0, 0xD6D6D6);
  Watch watch{memory, memory->image.write, &shown.drawn};
  watching = &watch;
  memory_initialize = memory->image.initialize;
  memory->image.write = watched_write;
  memory->image.initialize = watched_initialize;
  TarvelByteSink* decoder = tarvel_decoder_new(kind, &memory->image);
  for (size_t at = 0; at < length; at += 256)
    tarvel_bytesink_write(decoder, data.data() + at, gint(std::min<size_t>(256, length - at)));
  tarvel_bytesink_close(decoder);
  g_object_unref(decoder);
  watching = nullptr;
  tarvel_memory_image_flatten(memory);
  shown.width = memory->image.display_width;
  shown.height = memory->image.display_height;
  // With no pixels the rgb vector stays empty, and psnr later yields 0 for it.
  if (memory->pixels)
    shown.rgb.assign(memory->pixels,
                     memory->pixels + size_t(shown.width) * size_t(shown.height) * 3);
  tarvel_memory_image_free(memory);
  return shown;
}

// Returns 0 when the sizes differ or both are empty, and infinity for identical pictures; a mean
// squared error of 65.025 gives 10 * log10(65025 / 65.025) = 30 dB.
double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (sum == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// Returns the offset of the second 0xFF 0xDA byte pair, so a cut there keeps everything up to the
// second scan's marker; with fewer than two pairs it returns the whole size.
size_t second_scan(const Bytes& data) {
  bool first = false;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] != 0xFF || data[i + 1] != 0xDA) continue;
    if (first) return i;
    first = true;
  }
  return data.size();
}

int jpeg(const char* path) {
  const Bytes data = read_file(path);
  const Shown whole = decode(TARVEL_KIND_JPEG, data, data.size());
  if (whole.rgb.empty()) {
    std::fprintf(stderr, "%s: no picture\n", path);
    return 1;
  }
  struct {
    const char* what;
    size_t cut;
  } cuts[] = {{"after the first scan", second_scan(data)},
              {"at 30 % of the bytes", data.size() * 3 / 10},
              {"at half the bytes", data.size() / 2}};
  for (const auto& c : cuts) {
    const Shown part = decode(TARVEL_KIND_JPEG, data, c.cut);
    size_t drawn = 0;
    // Each true row adds one, so drawn counts the rows that any write reached.
    for (bool d : part.drawn) drawn += d;
    std::printf("  cut %-22s (%7zu of %zu bytes, %4.1f %%): PSNR %6.2f dB, rows drawn %zu of %d\n",
                c.what, c.cut, data.size(), 100.0 * double(c.cut) / double(data.size()),
                psnr(part.rgb, whole.rgb), drawn, part.height);
  }
  return 0;
}

int cut_at_a_fifth(TarvelImageKind kind, const char* path) {
  const Bytes data = read_file(path);
  const Shown whole = decode(kind, data, data.size());
  // The fifth is rounded down: a 1004-byte file is cut at 200 bytes.
  const Shown part = decode(kind, data, data.size() / 5);
  if (whole.rgb.empty()) {
    std::fprintf(stderr, "%s: no picture\n", path);
    return 1;
  }
  size_t undrawn = 0;
  // Each row still false was never reached by any write.
  for (bool d : part.drawn) undrawn += !d;
  std::printf("  cut at a fifth (%zu of %zu bytes): rows never drawn %zu of %d, PSNR %.2f dB\n",
              data.size() / 5, data.size(), undrawn, part.height, psnr(part.rgb, whole.rgb));
  return 0;
}

bool read_ppm(const char* path, int* w, int* h, Bytes* rgb) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  int max = 0;
  // The space in the format matches any run of whitespace; fgetc then consumes the single byte
  // after the maximum value, so fread starts at the pixels. Only a maximum value of 255 is
  // accepted.
  const bool ok =
      std::fscanf(f, "P6 %d %d %d", w, h, &max) == 3 && max == 255 && std::fgetc(f) != EOF;
  if (ok) {
    rgb->resize(size_t(*w) * size_t(*h) * 3);
    const bool read = std::fread(rgb->data(), 1, rgb->size(), f) == rgb->size();
    std::fclose(f);
    return read;
  }
  std::fclose(f);
  return false;
}

int mad(const char* a, const char* b) {
  int wa, ha, wb, hb;
  Bytes pa, pb;
  // Equal dimensions mean that both pixel vectors have the same length, so the loop below can
  // index both with one counter.
  if (!read_ppm(a, &wa, &ha, &pa) || !read_ppm(b, &wb, &hb, &pb) || wa != wb || ha != hb) {
    std::fprintf(stderr, "cannot compare %s and %s\n", a, b);
    return 1;
  }
  double sum = 0;
  for (size_t i = 0; i < pa.size(); ++i) sum += std::abs(int(pa[i]) - int(pb[i]));
  std::printf("  mean absolute difference %.2f per channel\n", sum / double(pa.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each mode requires its exact argument count; anything else prints the usage and returns 2.
  if (argc == 3 && std::strcmp(argv[1], "jpeg") == 0) return jpeg(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "gif") == 0)
    return cut_at_a_fifth(TARVEL_KIND_GIF, argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "png") == 0)
    return cut_at_a_fifth(TARVEL_KIND_PNG, argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "mad") == 0) return mad(argv[2], argv[3]);
  std::fprintf(stderr, "usage: picture_bench jpeg FILE | gif FILE | png FILE | mad A.ppm B.ppm\n");
  return 2;
}
