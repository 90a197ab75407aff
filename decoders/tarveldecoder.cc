#include "tarveldecoder.h"

#include <fnmatch.h>

#include "tarvelgif.h"
#include "tarveljpeg.h"

TarvelImageKind tarvel_kind_for_name(const char* name) {
  if (name == nullptr) return TARVEL_KIND_NONE;
  if (fnmatch("*.jpg", name, 0) == 0 || fnmatch("*.JPG", name, 0) == 0) return TARVEL_KIND_JPEG;
  if (fnmatch("*.gif", name, 0) == 0 || fnmatch("*.GIF", name, 0) == 0) return TARVEL_KIND_GIF;
  return TARVEL_KIND_NONE;
}

TarvelByteSink* tarvel_decoder_new(TarvelImageKind kind, TarvelImage* image) {
  switch (kind) {
    case TARVEL_KIND_JPEG:
      return tarvel_jpeg_new(image);
    case TARVEL_KIND_GIF:
      return tarvel_gif_new(image);
    case TARVEL_KIND_NONE:
      break;
  }
  return nullptr;
}
