// Choosing the decoder for an image kind.
#pragma once

#include "tarvelbytesink.h"
#include "tarvelimage.h"
#include "tarvelkind.h"

G_BEGIN_DECLS

// A new decoder of the kind, writing into image, as a byte sink; null for none.
TarvelByteSink* tarvel_decoder_new(TarvelImageKind kind, TarvelImage* image);

G_END_DECLS
