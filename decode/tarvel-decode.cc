// tarvel-decode [--chunk N] INPUT OUTPUT.ppm
//
// Pushes INPUT through the decoder the viewer would choose by INPUT's name, N bytes
// per write (default 256, the viewer's read size; 0 = one write), into an in-memory
// image display with the viewer's background, and writes the picture as binary PPM.
// Exit status: 0 picture written (never-written pixels black), 2 no image size was
// announced, 3 the picture was too large to hold, 1 usage or read errors.
//
// When OUTPUT is (or will be) a regular file other than INPUT, the rows go to it as
// they arrive, without a picture in memory, for as long as the decoder brings each
// row once from the top down; otherwise, or once it does not, the input is decoded
// into an in-memory picture, which is written at the end. Both give the same file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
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

// An image display that writes each row to the PPM as it arrives: no picture in
// memory, and each row goes out while it is still in the cache. That holds only
// while every row comes once, from the top down, as a JPEG's do here (one pass, at
// the end of input) and a GIF's that is not interlaced. A row that stands for
// several (an interlaced pass, or the background around a frame) may still be
// drawn over, and one above the last may draw over a row already out: the stream
// then gives up, and the caller decodes into a picture instead.
struct PpmStream {
  TarvelImage image;  // first, so the record is a TarvelImage
  const char* path = nullptr;
  std::FILE* out = nullptr;
  std::vector<guchar> row;  // one converted row; zeros while padding
  int next_row = 0;         // the next display row the file takes
  bool announced = false;
  bool gave_up = false;
  bool failed = false;  // the file could not be written
};

static_assert(std::is_standard_layout_v<PpmStream>, "the record must start with its image");

PpmStream* stream(TarvelImage* image) {
  return reinterpret_cast<PpmStream*>(image);
}

void stream_put(PpmStream* s, int rows) {
  for (int i = 0; i < rows && !s->failed; ++i)
    s->failed = std::fwrite(s->row.data(), 1, s->row.size(), s->out) != s->row.size();
}

// Rows never written are black, as in a picture.
void stream_pad(PpmStream* s, int to) {
  if (to <= s->next_row) return;
  std::fill(s->row.begin(), s->row.end(), guchar(0));
  stream_put(s, to - s->next_row);
  s->next_row = to;
}

void stream_write(TarvelImage* image, const guchar* row, int, int y, int count) {
  PpmStream* s = stream(image);
  if (s->gave_up || s->out == nullptr) return;
  int first, end;
  tarvel_image_display_rows(image, y, count, &first, &end);
  if (first >= end) return;
  if (count > 1 || first < s->next_row) {
    s->gave_up = true;
    return;
  }
  stream_pad(s, first);
  tarvel_image_convert_row_to(image, row, s->row.data());
  stream_put(s, end - first);
  s->next_row = end;
}

void stream_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  PpmStream* s = stream(image);
  const int old_width = image->display_width, old_height = image->display_height;
  tarvel_image_take_size(image, width, height, type);
  if (s->announced) {
    // A second announcement keeps the picture unless it changes its size.
    if (image->display_width != old_width || image->display_height != old_height) s->gave_up = true;
    return;
  }
  s->announced = true;
  const int w = image->display_width, h = image->display_height;
  // An empty or oversized picture, and a file that cannot be opened, are the
  // picture's to report.
  if (w <= 0 || h <= 0 || tarvel_picture_too_large(w, h)) {
    s->gave_up = true;
    return;
  }
  s->out = std::fopen(s->path, "wb");
  if (s->out == nullptr) {
    s->gave_up = true;
    return;
  }
  // Rows gather into writes of this size: a write per row costs more than its copy.
  std::setvbuf(s->out, nullptr, _IOFBF, size_t(256) << 10);
  std::fprintf(s->out, "P6\n%d %d\n255\n", w, h);
  s->row.assign(size_t(w) * 3, 0);
}

void stream_set_cmap(TarvelImage* image, const guchar* map, int size, int transparent_index) {
  tarvel_image_store_cmap(image, map, size, transparent_index);
}

void stream_ignore(TarvelImage*) {}

// Whether the rows can go to `output` as they arrive: a regular file, or none yet,
// and not the input, which is still being read from its mapping.
bool streamable(const char* input, const char* output) {
  struct stat in, out;
  if (stat(output, &out) != 0) return errno == ENOENT;
  if (!S_ISREG(out.st_mode)) return false;
  return stat(input, &in) != 0 || in.st_dev != out.st_dev || in.st_ino != out.st_ino;
}

// Feeds the whole input, `step` bytes per write, then ends it as the viewer does at
// end of file. Stops early once `stop` turns true.
template <typename Flag>
void feed(TarvelByteSink* decoder, const guchar* data, size_t size, size_t step, const Flag* stop) {
  size_t at = 0;
  do {
    const size_t n = std::min(step, size - at);
    tarvel_bytesink_write(decoder, data + at, gint(n));
    at += n;
  } while (at < size && !(stop && *stop));
  if (!(stop && *stop)) tarvel_bytesink_close(decoder);
}

// What the decoders print to standard error (their own warnings and the JPEG
// library's messages) during an attempt that may be given up is held back, so that
// decoding the input a second time does not repeat it.
class HeldMessages {
 public:
  HeldMessages() {
    held_ = std::tmpfile();
    if (held_ == nullptr) return;
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    if (saved_ >= 0 && dup2(fileno(held_), STDERR_FILENO) < 0) {
      close(saved_);
      saved_ = -1;
    }
  }
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;
  ~HeldMessages() {
    end(false);
    if (held_ != nullptr) std::fclose(held_);
  }

  // Standard error is itself again; with `pass`, what was held goes to it.
  void end(bool pass) {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    if (!pass) return;
    std::rewind(held_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, held_)) > 0)
      if (write(STDERR_FILENO, buffer, n) < 0) break;
  }

 private:
  std::FILE* held_ = nullptr;
  int saved_ = -1;  // the real standard error while messages are held
};

// The two endings both ways of decoding share; each returns the exit status.
int no_size(const char* input_path) {
  std::fprintf(stderr, "tarvel-decode: %s: no image size was announced\n", input_path);
  return 2;
}

int cannot_write(const char* output_path) {
  std::fprintf(stderr, "tarvel-decode: cannot write %s: %s\n", output_path, std::strerror(errno));
  return 1;
}

// Decodes with the rows going to the file as they arrive. Returns the exit status,
// or -1 when the stream gave up and the input is to be decoded into a picture.
int decode_streaming(TarvelImageKind kind, const Input& input, size_t step, const char* input_path,
                     const char* output_path) {
  PpmStream out;
  TarvelImage* image = &out.image;
  image->write = stream_write;
  image->close = stream_ignore;
  image->destroy = stream_ignore;
  image->initialize = stream_initialize;
  image->set_cmap = stream_set_cmap;
  tarvel_image_init_fields(image, 0, 0, tarvel::kBackground);
  out.path = output_path;
  HeldMessages messages;
  tarvel::RefPtr<TarvelByteSink> decoder(tarvel_decoder_new(kind, image));
  const bool made = decoder != nullptr;
  if (made) feed(decoder.get(), input.data(), input.size(), step, &out.gave_up);
  decoder.reset();
  const bool done = made && !out.gave_up;
  messages.end(done);
  if (done && out.out != nullptr) stream_pad(&out, image->display_height);
  const bool closed = out.out == nullptr || std::fclose(out.out) == 0;
  tarvel_image_free_fields(image);
  if (!done) return -1;
  if (!out.announced) {
    return no_size(input_path);
  }
  if (out.failed || !closed) {
    return cannot_write(output_path);
  }
  return 0;
}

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
    // Rows kept as one colour are made in scratch (once for a run of them), not in
    // the picture. The others go out straight from the picture, as many at a time
    // as lie together: a write per row costs more than the copying.
    const size_t stride = size_t(w) * 3;
    constexpr size_t kMostPerWrite = size_t(64) << 20;
    const int rows_per_write = int(MAX(size_t(1), kMostPerWrite / stride));
    std::vector<guchar> scratch(stride);
    guint32 in_scratch = 0;
    for (int y = 0; y < h && ok;) {
      if (m->fill[y] != 0) {
        if (m->fill[y] != in_scratch) tarvel_memory_image_row(m, y, scratch.data());
        in_scratch = m->fill[y];
        ok = std::fwrite(scratch.data(), 1, stride, out) == stride;
        ++y;
        continue;
      }
      int end = y + 1;
      while (end < h && end - y < rows_per_write && m->fill[end] == 0) ++end;
      const size_t bytes = size_t(end - y) * stride;
      ok = std::fwrite(m->pixels + size_t(y) * stride, 1, bytes, out) == bytes;
      y = end;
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
    std::fprintf(stderr, "tarvel-decode: %s: the name must match one of %s\n", input_path,
                 tarvel_kind_patterns());
    return 1;
  }

  Input input;
  if (!input.open(input_path)) {
    std::fprintf(stderr, "tarvel-decode: cannot read %s: %s\n", input_path, std::strerror(errno));
    return 1;
  }

  // One write is at most what a write's length can say.
  constexpr size_t kLargestWrite = size_t(1) << 30;
  const size_t step = chunk == 0 ? kLargestWrite : std::min(chunk, kLargestWrite);

  if (streamable(input_path, output_path)) {
    const int status = decode_streaming(kind, input, step, input_path, output_path);
    if (status >= 0) return status;
    // Given up: the picture below writes the file anew.
  }

  MemoryImage image(tarvel_memory_image_new(0, 0, tarvel::kBackground));
  tarvel::RefPtr<TarvelByteSink> decoder(tarvel_decoder_new(kind, &image->image));
  if (!decoder) {
    std::fprintf(stderr, "tarvel-decode: no decoder for %s in this build\n", input_path);
    return 1;
  }
  // A picture too large to hold ends the decoding at once: nothing would be written.
  feed(decoder.get(), input.data(), input.size(), step, &image->too_large);
  decoder.reset();

  if (!image->announced) {
    return no_size(input_path);
  }
  if (image->too_large) {
    std::fprintf(stderr, "tarvel-decode: %s: the picture (%d x %d) is too large to hold\n",
                 input_path, image->image.display_width, image->image.display_height);
    return 3;
  }
  if (!write_ppm(output_path, image.get())) {
    return cannot_write(output_path);
  }
  return 0;
}
