/*
 * Fills a TarvelImage's function table with recorders that append each call, with its arguments
 * and copied bytes, to the RecordingImage's call list, and turns that list into text.
 * rec_initialize stores width and type, which rec_write then uses to size each copied row, so
 * initialize must come before write. After close or destroy sets released, any further call
 * through self throws. to_string shows row and map bytes only as 32-bit FNV-1a checksums.
 */
#include "recording_image.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// Casts back to the record the image is embedded in, and throws once released so that a test sees
// any call after close or destroy, including a second close.
RecordingImage* self(TarvelImage* image) {
  auto* r = reinterpret_cast<RecordingImage*>(image);
  if (r->released) throw std::logic_error("image display used after close/destroy");
  return r;
}

void rec_write(TarvelImage* image, const guchar* row, int x, int y, int count) {
  RecordingImage* r = self(image);
  ImageCall call(ImageCall::kWrite, x, y, count);
  // Row length is width times bytes per pixel, e.g. width 100 at 3 bytes gives 300; for any other
  // type it falls back to one byte per pixel.
  size_t n = size_t(r->width) * tarvel_image_bytes_per_pixel(r->type);
  if (r->type != TARVEL_IMAGE_INDEXED && r->type != TARVEL_IMAGE_RGB &&
      r->type != TARVEL_IMAGE_GRAY && r->type != TARVEL_IMAGE_RGBA)
    n = size_t(r->width);
  // Copies the whole row from its start, whatever x and count are.
  call.bytes.assign(row, row + n);
  r->calls.push_back(std::move(call));
}

void rec_close(TarvelImage* image) {
  RecordingImage* r = self(image);
  r->calls.emplace_back(ImageCall::kClose);
  r->released = true;
}

void rec_destroy(TarvelImage* image) {
  RecordingImage* r = self(image);
  r->calls.emplace_back(ImageCall::kDestroy);
  r->released = true;
}

void rec_initialize(TarvelImage* image, int w, int h, TarvelImageType type) {
  RecordingImage* r = self(image);
  r->width = w;
  r->type = type;
  r->calls.emplace_back(ImageCall::kInitialize, w, h, int(type));
}

void rec_set_cmap(TarvelImage* image, const guchar* map, int size, int transparent) {
  RecordingImage* r = self(image);
  ImageCall call(ImageCall::kSetCmap, size, transparent);
  // The map holds size entries of 3 bytes each; a size of 0 or less records no bytes and map is
  // not read.
  if (size > 0) call.bytes.assign(map, map + size_t(size) * 3);
  r->calls.push_back(std::move(call));
}

void rec_set_orientation(TarvelImage* image, int orientation) {
  self(image)->calls.emplace_back(ImageCall::kSetOrientation, orientation);
}

uint32_t fnv(const std::vector<unsigned char>& v) {
  uint32_t h = 2166136261u;
  for (unsigned char c : v) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

RecordingImage::RecordingImage() {
  // Zeroing leaves every function pointer not set below null.
  std::memset(&image, 0, sizeof image);
  image.write = rec_write;
  image.close = rec_close;
  image.destroy = rec_destroy;
  image.initialize = rec_initialize;
  image.set_cmap = rec_set_cmap;
  image.set_orientation = rec_set_orientation;
}

std::string to_string(const ImageCall& c) {
  char buf[160];
  switch (c.kind) {
    case ImageCall::kInitialize:
      std::snprintf(buf, sizeof buf, "initialize %d x %d type %d", c.a, c.b, c.c);
      break;
    case ImageCall::kSetCmap:
      std::snprintf(buf, sizeof buf, "set_cmap size %d transparent %d map %08x", c.a, c.b,
                    fnv(c.bytes));
      break;
    case ImageCall::kWrite:
      std::snprintf(buf, sizeof buf, "write x %d y %d count %d row %08x (%zu bytes)", c.a, c.b, c.c,
                    fnv(c.bytes), c.bytes.size());
      break;
    case ImageCall::kSetOrientation:
      std::snprintf(buf, sizeof buf, "set_orientation %d", c.a);
      break;
    case ImageCall::kClose:
      return "close";
    case ImageCall::kDestroy:
      return "destroy";
  }
  return buf;
}

std::string RecordingImage::transcript() const {
  std::string out;
  for (const auto& c : calls) out += to_string(c) + "\n";
  return out;
}
