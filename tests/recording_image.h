// An image display that records every call made on it, for comparing what a
// decoder does across chunkings and against expectations.
#pragma once

#include <string>
#include <vector>

#include "tarvelimage.h"

struct ImageCall {
  enum Kind { kInitialize, kSetCmap, kWrite, kClose, kDestroy, kSetOrientation } kind;
  int a = 0, b = 0, c = 0, d = 0;    // initialize: w, h, type; set_cmap: size, transparent;
                                     // write: x, y, count; set_orientation: orientation
  std::vector<unsigned char> bytes;  // set_cmap: the map; write: the row (width * bpp bytes)

  explicit ImageCall(Kind k, int a_ = 0, int b_ = 0, int c_ = 0) : kind(k), a(a_), b(b_), c(c_) {}

  bool operator==(const ImageCall&) const = default;
};

std::string to_string(const ImageCall& call);

struct RecordingImage {
  TarvelImage image;  // first: the record is a TarvelImage
  std::vector<ImageCall> calls;
  int width = 0;  // from the last initialize, to know how long a row is
  TarvelImageType type = TARVEL_IMAGE_INDEXED;
  bool released = false;  // close or destroy was called; later calls are a fault

  RecordingImage();
  TarvelImage* get() { return &image; }
  // The calls as text, one per line, rows abbreviated by a checksum.
  std::string transcript() const;
};
