/*
 * Maps an image kind to a new byte-sink decoder writing into the given image; TARVEL_KIND_NONE
 * leaves the switch and yields null.
 */
#include "tarveldecoder.h"

#include "tarvelgif.h"
#include "tarveljpeg.h"
#include "tarvelwebp.h"
#include "tarvelpng.h"

TarvelByteSink* tarvel_decoder_new(TarvelImageKind kind, TarvelImage* image) {
  switch (kind) {
    case TARVEL_KIND_JPEG:
      return tarvel_jpeg_new(image);
    case TARVEL_KIND_GIF:
      return tarvel_gif_new(image);
    case TARVEL_KIND_WEBP:
      return tarvel_webp_new(image);
    case TARVEL_KIND_PNG:
      return tarvel_png_new(image);
    case TARVEL_KIND_NONE:
      break;
  }
  return nullptr;
}
