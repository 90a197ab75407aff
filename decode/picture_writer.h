// The picture file tarvel-decode writes: binary PPM (P6), or PNG (8-bit RGB, through
// libpng's writer) when the file's name says PNG (*.png, *.PNG). Rows go in from the
// top down, as they come; the file is complete once finish() says so.
#pragma once

#include <glib.h>

#include <sys/types.h>
#include <cstdio>

#include <memory>
#include <vector>

struct PngOut;

class PictureWriter {
 public:
  // Whether a file of this name is written as PNG.
  static bool wants_png(const char* path);

  explicit PictureWriter(const char* path);
  ~PictureWriter();  // closes what is still open, reporting nothing
  PictureWriter(const PictureWriter&) = delete;
  PictureWriter& operator=(const PictureWriter&) = delete;

  // Makes the file and writes its header. False (errno set) when it cannot be made.
  bool begin(int width, int height);
  // count rows of width RGB pixels, packed one after the other.
  bool rows(const guchar* rgb, int count);
  // count black rows. A PPM file that is a regular file gets a hole there (read back
  // as zeros, never written): a tiny stream declaring a huge picture does not cost
  // gigabytes of zeros on the disk. Anywhere else they are written.
  bool black_rows(int count);
  // Ends the file and closes it: true when all of it was written.
  bool finish();

  bool opened() const { return file_ != nullptr; }
  bool failed() const { return failed_; }

 private:
  const char* path_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<PngOut> png_;  // null for PPM
  size_t stride_ = 0;
  bool failed_ = false;
  bool seekable_ = false;      // a regular file: black rows are skipped over
  off_t end_ = 0;              // the file's length so far, holes included (when seekable)
  std::vector<guchar> black_;  // a black row, for targets that cannot skip
};
