// tarvel-decode [--chunk N] INPUT OUTPUT.ppm
//
// Pushes INPUT through the decoder the viewer would choose by INPUT's name, N bytes
// per write (default 256, the viewer's read size; 0 = one write), into an in-memory
// image display with the viewer's background, and writes the picture as binary PPM.
// Exit status: 0 picture written (never-written pixels black), 2 no image size was
// announced, 3 the picture was too large to hold, 1 usage or read errors.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarvelconstants.h"
#include "tarveldecoder.h"
#include "tarvelmemoryimage.h"
#include "tarvelrefptr.h"
#include "tarvelwarning.h"

namespace {

using MemoryImage = tarvel::Owned<TarvelMemoryImage, tarvel_memory_image_free>;

// The input's bytes: mapped when it is a regular file, else read to its end. One
// mapping costs next to nothing, where copying through a stream would cost more
// than a third of a GIF's decode.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    if (mapped_ != nullptr) munmap(mapped_, size_);
  }

  bool open(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode) && st.st_size > 0) {
      // Populated at once: one call instead of a page fault every 4 KiB.
      void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p != MAP_FAILED) {
        mapped_ = static_cast<guchar*>(p);
        size_ = size_t(st.st_size);
        close(fd);
        return true;
      }
    }
    // A pipe, a device, or a file that cannot be mapped: read it to its end.
    guchar chunk[65536];
    while (ok) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      read_.insert(read_.end(), chunk, chunk + n);
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    size_ = read_.size();
    return ok;
  }

  const guchar* data() const { return mapped_ != nullptr ? mapped_ : read_.data(); }
  size_t size() const { return size_; }

 private:
  guchar* mapped_ = nullptr;
  std::vector<guchar> read_;
  size_t size_ = 0;
};

int usage() {
  std::fprintf(stderr, "usage: tarvel-decode [--chunk N] INPUT OUTPUT.ppm\n");
  return 1;
}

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
  bool ok = true;
  if (w > 0 && h > 0 && m->pixels != nullptr) {
    // Row by row: rows kept as one colour are made in scratch (once for a run of
    // them), not in the picture.
    std::vector<guchar> scratch(size_t(w) * 3);
    guint32 in_scratch = 0;
    for (int y = 0; y < h && ok; ++y) {
      const guchar* row = m->pixels + size_t(y) * scratch.size();
      if (m->fill[y] != 0) {
        if (m->fill[y] != in_scratch) tarvel_memory_image_row(m, y, scratch.data());
        in_scratch = m->fill[y];
        row = scratch.data();
      }
      ok = std::fwrite(row, 1, scratch.size(), out) == scratch.size();
    }
  }
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  tarvel_install_warning_handler();
  size_t chunk = tarvel::kReadSize;
  int arg = 1;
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

  Input input;
  if (!input.open(input_path)) {
    std::fprintf(stderr, "tarvel-decode: cannot read %s: %s\n", input_path, std::strerror(errno));
    return 1;
  }

  MemoryImage image(tarvel_memory_image_new(0, 0, tarvel::kBackground));
  tarvel::RefPtr<TarvelByteSink> decoder(tarvel_decoder_new(kind, &image->image));
  if (!decoder) {
    std::fprintf(stderr, "tarvel-decode: no decoder for %s in this build\n", input_path);
    return 1;
  }
  // One write is at most what a write's length can say.
  constexpr size_t kLargestWrite = size_t(1) << 30;
  const size_t step = chunk == 0 ? kLargestWrite : std::min(chunk, kLargestWrite);
  const guchar* data = input.data();
  const size_t size = input.size();
  size_t at = 0;
  do {
    const size_t n = std::min(step, size - at);
    tarvel_bytesink_write(decoder.get(), data + at, gint(n));
    at += n;
  } while (at < size);
  // The end of the input, as the viewer announces it at end of file.
  tarvel_bytesink_close(decoder.get());
  decoder.reset();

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
