// Choosing the decoder: the image kind follows from the file name alone.
#pragma once

#include "tarvelbytesink.h"
#include "tarvelimage.h"

G_BEGIN_DECLS

typedef enum {
  TARVEL_KIND_NONE = 0,  // the name matches none of the patterns
  TARVEL_KIND_JPEG,
  TARVEL_KIND_GIF,
} TarvelImageKind;

// "*.jpg", "*.JPG" give JPEG, then "*.gif", "*.GIF" give GIF, matched with fnmatch
// and flags 0 (so '*' also matches slashes and leading dots).
TarvelImageKind tarvel_kind_for_name(const char* name);

// A new decoder of the kind, writing into image, as a byte sink.
TarvelByteSink* tarvel_decoder_new(TarvelImageKind kind, TarvelImage* image);

G_END_DECLS
