// The baseline of the PNG figures: libpng's own whole-file decode, as small as a
// program can make it. Reads INPUT with the simplified API (png_image: one read of
// the whole picture into memory), as 8-bit RGB over the viewer's background, and
// writes it as binary PPM, as tarvel-decode does.
//
//   png_whole INPUT.png OUTPUT.ppm
#include <png.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: png_whole INPUT.png OUTPUT.ppm\n");
    return 2;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, argv[1])) {
    std::fprintf(stderr, "png_whole: %s\n", image.message);
    return 1;
  }
  image.format = PNG_FORMAT_RGB;
  const size_t size = PNG_IMAGE_SIZE(image);
  std::unique_ptr<png_byte[]> pixels(new png_byte[size]);  // left uninitialised, as libpng fills it
  png_color background{0xD6, 0xD6, 0xD6};
  if (!png_image_finish_read(&image, &background, pixels.get(), 0, nullptr)) {
    std::fprintf(stderr, "png_whole: %s\n", image.message);
    return 1;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  std::fprintf(out, "P6\n%u %u\n255\n", image.width, image.height);
  const bool ok = std::fwrite(pixels.get(), 1, size, out) == size;
  return std::fclose(out) == 0 && ok ? 0 : 1;
}
