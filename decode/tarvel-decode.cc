// tarvel-decode [--chunk N] [--frame N] [--no-colour] INPUT OUTPUT
//
// Pushes INPUT through the decoder the viewer would choose for it (by its first
// bytes, else by its name), N bytes per write (default 256, the viewer's read size;
// 0 = one write), into an in-memory image display with the viewer's background, and
// writes the picture as PNG when OUTPUT is named so (*.png, *.PNG), else as binary
// PPM. Exit status: 0 picture written (never-written pixels black), 2 no image size
// was announced, 3 the picture was too large to hold, 1 usage or read errors.
//
// With --frame N (from 1) the picture is frame N of an animation as the window shows
// it, composed over the frames before it; pixels no frame has drawn show the
// background. Exit status 2 also when there is no frame N, and 3 when the screen is
// too large to compose frames on.
//
// A picture whose colours its profile (or PNG's gamma and chromaticities) describes is
// converted into sRGB, as the window shows it without a profile of the screen's;
// --no-colour writes the colours as stored, as for an untagged picture.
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

#include "picture_writer.h"
#include "tarvelcolour.h"
#include "tarvelcompositor.h"
#include "tarvelconstants.h"
#include "tarvelfront.h"
#include "tarvelmemoryimage.h"
#include "tarvelorientation.h"
#include "tarvelrefptr.h"
#include "tarvelwarning.h"

namespace {

// Whether the displays convert the picture's colours (--no-colour: not).
bool convert_colours = true;

// A display that shows the colours as stored has no colour slot.
void colours_for(TarvelImage* image) {
  if (!convert_colours) image->set_colour = nullptr;
}

using MemoryImage = tarvel::Owned<TarvelMemoryImage, tarvel_memory_image_free>;
using Compositor = tarvel::Owned<TarvelCompositor, tarvel_compositor_free>;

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

// An image display that writes each row to the file as it arrives: no picture in
// memory, and each row goes out while it is still in the cache. That holds only
// while every row comes once, from the top down, as a JPEG's do here (one pass, at
// the end of input) and a GIF's that is not interlaced. A row that stands for
// several (an interlaced pass, or the background around a frame) may still be
// drawn over, and one above the last may draw over a row already out: the stream
// then gives up, and the caller decodes into a picture instead. So it does at the
// announcement of a picture turned or flipped by its orientation, whose rows come
// bottom up or become columns; a mirrored one it follows, row by row.
struct RowStream {
  TarvelImage image{};  // first, so the record is a TarvelImage; the slots not filled null
  PictureWriter* out = nullptr;
  std::vector<guchar> row;  // one converted row; zeros while padding
  int next_row = 0;         // the next display row the file takes
  bool announced = false;
  bool gave_up = false;
};

static_assert(std::is_standard_layout_v<RowStream>, "the record must start with its image");

RowStream* stream(TarvelImage* image) {
  return reinterpret_cast<RowStream*>(image);
}

void stream_put(RowStream* s, int rows) {
  for (int i = 0; i < rows; ++i)
    if (!s->out->rows(s->row.data(), 1)) return;
}

// Rows never written are black, as in a picture.
void stream_pad(RowStream* s, int to) {
  if (to <= s->next_row) return;
  s->out->black_rows(to - s->next_row);
  s->next_row = to;
}

void stream_write(TarvelImage* image, const guchar* row, int, int y, int count) {
  RowStream* s = stream(image);
  if (s->gave_up || !s->out->opened()) return;
  int first, end;
  tarvel_image_display_rows(image, y, count, &first, &end);
  if (first >= end) return;
  if (count > 1 || first < s->next_row) {
    s->gave_up = true;
    return;
  }
  stream_pad(s, first);
  tarvel_image_convert_row_to(image, row, s->row.data());
  tarvel_image_orient_row(image, s->row.data());
  stream_put(s, end - first);
  s->next_row = end;
}

void stream_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  RowStream* s = stream(image);
  const int old_width = image->display_width, old_height = image->display_height;
  tarvel_image_take_size(image, width, height, type);
  if (!tarvel_orientation_keeps_rows(image->turn)) s->gave_up = true;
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
    // An oversized picture is not decoded further: the decoder stops.
    image->refused = tarvel_picture_too_large(w, h);
    s->gave_up = true;
    return;
  }
  if (!s->out->begin(w, h)) {
    s->gave_up = true;
    return;
  }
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
// end of file. Stops early once `stop` turns true. False when the stream's kind has
// no decoder in this build.
template <typename Flag>
bool feed(TarvelByteSink* decoder, const guchar* data, size_t size, size_t step, const Flag* stop) {
  size_t at = 0;
  do {
    const size_t n = std::min(step, size - at);
    tarvel_bytesink_write(decoder, data + at, gint(n));
    at += n;
  } while (at < size && !(stop && *stop));
  if (!(stop && *stop)) tarvel_bytesink_close(decoder);
  return tarvel_front_decoder(decoder) != nullptr;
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
  RowStream out;
  TarvelImage* image = &out.image;
  image->write = stream_write;
  image->close = stream_ignore;
  image->destroy = stream_ignore;
  image->initialize = stream_initialize;
  image->set_cmap = stream_set_cmap;
  image->set_orientation = tarvel_image_store_orientation;
  image->set_colour = tarvel_image_store_colour;
  colours_for(image);
  tarvel_image_init_fields(image, 0, 0, tarvel::kBackground);
  PictureWriter file(output_path);
  out.out = &file;
  HeldMessages messages;
  tarvel::RefPtr<TarvelByteSink> decoder(tarvel_front_new(kind, image));
  const bool made = feed(decoder.get(), input.data(), input.size(), step, &out.gave_up);
  decoder.reset();
  const bool done = made && !out.gave_up;
  messages.end(done);
  if (done && file.opened()) stream_pad(&out, image->display_height);
  const bool written = !file.opened() || file.finish();
  tarvel_image_free_fields(image);
  if (!done) return -1;
  if (!out.announced) {
    return no_size(input_path);
  }
  if (!written) {
    return cannot_write(output_path);
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: tarvel-decode [--chunk N] [--frame N] [--no-colour] INPUT OUTPUT\n"
               "  writes the picture as PNG when OUTPUT ends in .png or .PNG, else as PPM;\n"
               "  colours that a profile describes in sRGB, or as stored with --no-colour\n");
  return 1;
}

bool parse_count(const char* text, size_t* count) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > G_MAXINT) return false;
  *count = size_t(value);
  return true;
}

// Frame n of the input, composed as the window shows it. Returns the exit status.
int decode_frame(TarvelImageKind kind, const Input& input, size_t step, const char* input_path,
                 const char* output_path, int n) {
  Compositor frames(tarvel_compositor_new(tarvel::kBackground, 0));
  TarvelCompositor* c = frames.get();
  // The canvas keeps frame n; the frames after it are only read through.
  tarvel_compositor_pause_after(c, n);
  colours_for(tarvel_compositor_image(c));
  tarvel::RefPtr<TarvelByteSink> decoder(tarvel_front_new(kind, tarvel_compositor_image(c)));
  if (!feed<bool>(decoder.get(), input.data(), input.size(), step, nullptr)) {
    std::fprintf(stderr, "tarvel-decode: no decoder for %s in this build\n", input_path);
    return 1;
  }
  decoder.reset();
  if (!tarvel_compositor_announced(c)) return no_size(input_path);
  if (tarvel_compositor_frames_begun(c) < n) {
    std::fprintf(stderr, "tarvel-decode: %s: there is no frame %d\n", input_path, n);
    return 2;
  }
  const int w = tarvel_compositor_width(c), h = tarvel_compositor_height(c);
  if (tarvel_compositor_too_large(c)) {
    std::fprintf(stderr,
                 "tarvel-decode: %s: the screen (%d x %d) is too large to compose frames on\n",
                 input_path, w, h);
    return 3;
  }
  PictureWriter out(output_path);
  if (!out.begin(w, h)) return cannot_write(output_path);
  std::vector<guchar> row(size_t(std::max(w, 0)) * 3);
  bool ok = true;
  for (int y = 0; y < h && ok; ++y) {
    tarvel_compositor_row_rgb(c, y, row.data());
    ok = out.rows(row.data(), 1);
  }
  ok = out.finish() && ok;
  return ok ? 0 : cannot_write(output_path);
}

bool write_picture(const char* path, const TarvelMemoryImage* m) {
  const int w = m->image.display_width, h = m->image.display_height;
  PictureWriter out(path);
  if (!out.begin(w, h)) return false;
  bool ok = true;
  if (w > 0 && h > 0 && m->pixels != nullptr) {
    // Rows kept as one colour or never written are made in scratch (once for a run
    // of them), not read from the picture, whose pages they would make resident;
    // black ones are skipped over where the file allows. The
    // others go out straight from the picture, as many at a time as lie together: a
    // write per row costs more than the copying.
    const size_t stride = size_t(w) * 3;
    constexpr size_t kMostPerWrite = size_t(64) << 20;
    const int rows_per_write = int(MAX(size_t(1), kMostPerWrite / stride));
    if (m->transposed) {
      // Gathered a band of rows at a time: a column is then read in runs.
      constexpr int kBand = 16;
      std::vector<guchar> band(stride * kBand);
      for (int y = 0; y < h && ok; y += kBand) {
        const int n = MIN(kBand, h - y);
        tarvel_memory_image_transposed_rows(m, y, n, band.data());
        ok = out.rows(band.data(), n);
      }
      return out.finish() && ok;
    }
    std::vector<guchar> scratch(stride);
    guint32 in_scratch = 0;
    for (int y = 0; y < h && ok;) {
      if (tarvel_memory_image_row_black(m, y)) {
        int end = y + 1;
        while (end < h && tarvel_memory_image_row_black(m, end)) ++end;
        ok = out.black_rows(end - y);
        y = end;
        continue;
      }
      if (m->fill[y] != 0) {
        if (m->fill[y] != in_scratch) tarvel_memory_image_row(m, y, scratch.data());
        in_scratch = m->fill[y];
        ok = out.rows(scratch.data(), 1);
        ++y;
        continue;
      }
      int end = y + 1;
      while (end < h && end - y < rows_per_write && m->fill[end] == 0) ++end;
      ok = out.rows(m->pixels + size_t(y) * stride, end - y);
      y = end;
    }
  }
  return out.finish() && ok;
}

}  // namespace

int main(int argc, char** argv) {
  tarvel_install_warning_handler();
  size_t chunk = tarvel::kReadSize;
  size_t frame = 0;  // none asked for
  int arg = 1;
  for (;;) {
    if (arg < argc && std::strcmp(argv[arg], "--no-colour") == 0) {
      convert_colours = false;
      ++arg;
      continue;
    }
    size_t* value = arg >= argc                              ? nullptr
                    : std::strcmp(argv[arg], "--chunk") == 0 ? &chunk
                    : std::strcmp(argv[arg], "--frame") == 0 ? &frame
                                                             : nullptr;
    if (value == nullptr) break;
    if (arg + 1 >= argc || !parse_count(argv[arg + 1], value)) return usage();
    if (value == &frame && frame == 0) return usage();  // frames count from 1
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

  if (frame > 0) return decode_frame(kind, input, step, input_path, output_path, int(frame));

  if (streamable(input_path, output_path)) {
    const int status = decode_streaming(kind, input, step, input_path, output_path);
    if (status >= 0) return status;
    // Given up: the picture below writes the file anew.
  }

  MemoryImage image(tarvel_memory_image_new(0, 0, tarvel::kBackground));
  colours_for(&image->image);
  tarvel::RefPtr<TarvelByteSink> decoder(tarvel_front_new(kind, &image->image));
  // A picture too large to hold ends the decoding at once: nothing would be written.
  if (!feed(decoder.get(), input.data(), input.size(), step, &image->too_large)) {
    std::fprintf(stderr, "tarvel-decode: %s: no decoder for %s in this build\n", input_path,
                 tarvel_kind_name(tarvel_front_kind(decoder.get())));
    return 1;
  }
  decoder.reset();

  if (!image->announced) {
    return no_size(input_path);
  }
  if (image->too_large) {
    std::fprintf(stderr, "tarvel-decode: %s: the picture (%d x %d) is too large to hold\n",
                 input_path, image->image.display_width, image->image.display_height);
    return 3;
  }
  if (!write_picture(output_path, image.get())) {
    return cannot_write(output_path);
  }
  return 0;
}
