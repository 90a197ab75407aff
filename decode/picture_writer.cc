#include "picture_writer.h"

#include <png.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarvelkind.h"

// libpng's writer and the step it is in. libpng reports errors (a write that
// fails, mostly) by longjmp, which lands in png_guarded below.
struct PngOut {
  png_structp png = nullptr;
  png_infop info = nullptr;
  jmp_buf escape;
  std::FILE* file = nullptr;
  int width = 0, height = 0;
  const guchar* rows = nullptr;
  int count = 0;
  size_t stride = 0;
};

namespace {

[[noreturn]] void escape_on_error(png_structp png, png_const_charp) noexcept {
  longjmp(static_cast<PngOut*>(png_get_error_ptr(png))->escape, 1);
}

// The writer's warnings concern choices made here, never the picture: not shown.
void ignore_warning(png_structp, png_const_charp) noexcept {}

using PngStep = void (*)(PngOut*);

// The only frames an error unwinds are this one, the step's and libpng's; none of
// them holds a C++ object with a destructor.
bool png_guarded(PngOut* out, PngStep step) noexcept {
  if (setjmp(out->escape) != 0) return false;
  step(out);
  return true;
}

void png_start(PngOut* out) {
  png_init_io(out->png, out->file);
  png_set_IHDR(out->png, out->info, png_uint_32(out->width), png_uint_32(out->height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(out->png, out->info);
}

void png_put_rows(PngOut* out) {
  for (int i = 0; i < out->count; ++i) png_write_row(out->png, out->rows + size_t(i) * out->stride);
}

void png_end(PngOut* out) {
  png_write_end(out->png, out->info);
}

}  // namespace

bool PictureWriter::wants_png(const char* path) {
  return tarvel_kind_for_name(path) == TARVEL_KIND_PNG;
}

PictureWriter::PictureWriter(const char* path) : path_(path) {}

PictureWriter::~PictureWriter() {
  if (png_ && png_->png != nullptr) png_destroy_write_struct(&png_->png, &png_->info);
  if (file_ != nullptr) std::fclose(file_);
}

bool PictureWriter::begin(int width, int height) {
  file_ = std::fopen(path_, "wb");
  if (file_ == nullptr) return false;
  // Rows gather into writes of this size: a write per row costs more than its copy.
  std::setvbuf(file_, nullptr, _IOFBF, size_t(256) << 10);
  stride_ = size_t(width) * 3;
  if (!wants_png(path_)) {
    const int header = std::fprintf(file_, "P6\n%d %d\n255\n", width, height);
    failed_ = header < 0;
    struct stat st;
    seekable_ = fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode);
    end_ = header < 0 ? 0 : off_t(header);
    return true;
  }
  png_ = std::make_unique<PngOut>();
  png_->png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, png_.get(), escape_on_error, ignore_warning);
  if (png_->png != nullptr) png_->info = png_create_info_struct(png_->png);
  png_->file = file_;
  png_->width = width;
  png_->height = height;
  png_->stride = stride_;
  failed_ = png_->info == nullptr || !png_guarded(png_.get(), png_start);
  return true;
}

bool PictureWriter::rows(const guchar* rgb, int count) {
  if (failed_ || file_ == nullptr || count <= 0) return !failed_;
  if (!png_) {
    const size_t bytes = stride_ * size_t(count);
    failed_ = std::fwrite(rgb, 1, bytes, file_) != bytes;
    end_ += off_t(bytes);
    return !failed_;
  }
  png_->rows = rgb;
  png_->count = count;
  failed_ = !png_guarded(png_.get(), png_put_rows);
  return !failed_;
}

bool PictureWriter::black_rows(int count) {
  if (failed_ || file_ == nullptr || count <= 0) return !failed_;
  if (!png_ && seekable_) {
    end_ += off_t(stride_ * size_t(count));
    failed_ = fseeko(file_, end_, SEEK_SET) != 0;
    return !failed_;
  }
  if (black_.size() != stride_) black_.assign(stride_, 0);
  for (int i = 0; i < count && !failed_; ++i) rows(black_.data(), 1);
  return !failed_;
}

bool PictureWriter::finish() {
  if (file_ == nullptr) return false;
  // A file ending in black rows skipped over is made as long as they say.
  if (!png_ && seekable_ && !failed_)
    failed_ = std::fflush(file_) != 0 || ftruncate(fileno(file_), end_) != 0;
  if (png_ && !failed_) failed_ = !png_guarded(png_.get(), png_end);
  if (png_ && png_->png != nullptr) png_destroy_write_struct(&png_->png, &png_->info);
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return closed && !failed_;
}
