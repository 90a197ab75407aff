// tarvel-decode [--chunk N] INPUT OUTPUT.ppm
//
// Pushes INPUT through the decoder the viewer would choose by INPUT's name, N bytes
// per write (default 256, the viewer's read size; 0 = one write), into an in-memory
// image display with the viewer's background, and writes the picture as binary PPM.
// Exit status: 0 picture written (never-written pixels black), 2 no image size was
// announced, 3 the picture was too large to hold, 1 usage or read errors.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tarvelcheck.h"
#include "tarveldecoder.h"
#include "tarvelmemoryimage.h"

namespace {

constexpr int kBackground = 0xD6D6D6;

// Deleters let the unique_ptrs below free the image and unreference the decoder on every return
// path from main.
struct ImageFree {
  void operator()(TarvelMemoryImage* image) const { tarvel_memory_image_free(image); }
};
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

int usage() {
  std::fprintf(stderr, "usage: tarvel-decode [--chunk N] INPUT OUTPUT.ppm\n");
  return 1;
}

// Accepts only a whole decimal string: "12x" fails because end stops at 'x', and negatives,
// overflow (errno set) and values above G_MAXINT are refused, since each write length is passed as
// a gint. On failure *chunk keeps its default.
bool parse_chunk(const char* text, size_t* chunk) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > G_MAXINT) return false;
  *chunk = size_t(value);
  return true;
}

bool write_ppm(const char* path, const TarvelMemoryImage* m) {
  const int w = m->image.display_width, h = m->image.display_height;
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  std::fprintf(out, "P6\n%d %d\n255\n", w, h);
  // Negative sizes count as zero, so a 0 x N picture writes only the header and succeeds even
  // without pixels; a 2 x 3 picture writes 18 bytes.
  const size_t bytes = size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0) * 3;
  bool ok = bytes == 0 || (m->pixels && std::fwrite(m->pixels, 1, bytes, out) == bytes);
  // fclose runs before ok is consulted, so the file is always closed and a failed flush also
  // counts as failure.
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  tarvel_install_warning_handler();
  size_t chunk = 256;
  int arg = 1;
  // --chunk is recognised only as the first argument.
  if (arg < argc && std::strcmp(argv[arg], "--chunk") == 0) {
    if (arg + 1 >= argc || !parse_chunk(argv[arg + 1], &chunk)) return usage();
    arg += 2;
  }
  if (argc - arg != 2) return usage();
  const char* input_path = argv[arg];
  const char* output_path = argv[arg + 1];

  const TarvelImageKind kind = tarvel_kind_for_name(input_path);
  if (kind == TARVEL_KIND_NONE) {
    std::fprintf(stderr, "tarvel-decode: %s: the name must end in .jpg, .JPG, .gif or .GIF\n",
                 input_path);
    return 1;
  }

  std::ifstream in(input_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tarvel-decode: cannot read %s: %s\n", input_path, std::strerror(errno));
    return 1;
  }
  const std::vector<guchar> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "tarvel-decode: cannot read %s\n", input_path);
    return 1;
  }

  // The decoder is given a pointer into this image, so the image is declared first and is
  // destroyed after the decoder.
  std::unique_ptr<TarvelMemoryImage, ImageFree> image(tarvel_memory_image_new(0, 0, kBackground));
  std::unique_ptr<TarvelByteSink, Unref> decoder(tarvel_decoder_new(kind, &image->image));
  if (!decoder) {
    std::fprintf(stderr, "tarvel-decode: no decoder for %s in this build\n", input_path);
    return 1;
  }
  // A 600-byte file with chunk 256 becomes writes of 256, 256 and 88; the do-while makes one
  // zero-length write even for an empty file.
  const size_t step = chunk == 0 ? std::max<size_t>(data.size(), 1) : chunk;
  size_t at = 0;
  do {
    const size_t n = std::min(step, data.size() - at);
    tarvel_bytesink_write(decoder.get(), data.data() + at, gint(n));
    at += n;
  } while (at < data.size());
  // The decoder reference is dropped here, before the image flags are read.
  decoder.reset();

  // The announced check comes first, so a file that never gives a size exits with 2 even if
  // too_large is set.
  if (!image->announced) {
    std::fprintf(stderr, "tarvel-decode: %s: no image size was announced\n", input_path);
    return 2;
  }
  if (image->too_large) {
    std::fprintf(stderr, "tarvel-decode: %s: the picture (%d x %d) is too large to hold\n",
                 input_path, image->image.display_width, image->image.display_height);
    return 3;
  }
  if (!write_ppm(output_path, image.get())) {
    std::fprintf(stderr, "tarvel-decode: cannot write %s: %s\n", output_path, std::strerror(errno));
    return 1;
  }
  return 0;
}
