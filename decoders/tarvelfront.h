// TarvelFront: the byte sink the programs feed, in front of the decoder. The bytes
// choose the decoder: it holds the stream's first bytes (at most
// TARVEL_KIND_SIGNATURE_MAX) until they carry a format's signature, or until no
// signature can match any more, then creates the decoder of that format (of the
// name's kind when none matched) and hands it the held bytes and everything after.
// A stream that ends before that goes to the name's decoder, held bytes first.
// When the name and the bytes disagree, one warning says what the data are.
#pragma once

#include "tarvelbytesink.h"
#include "tarvelimage.h"
#include "tarvelkind.h"

G_BEGIN_DECLS

#define TARVEL_TYPE_FRONT (tarvel_front_get_type())
#define TARVEL_FRONT(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), TARVEL_TYPE_FRONT, TarvelFront))
#define TARVEL_IS_FRONT(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), TARVEL_TYPE_FRONT))

typedef struct _TarvelFront TarvelFront;
typedef TarvelByteSinkClass TarvelFrontClass;  // no slots of its own

// Makes the decoder of a kind writing into image; null when there is none.
typedef TarvelByteSink* (*TarvelDecoderMaker)(TarvelImageKind kind, TarvelImage* image);

struct _TarvelFront {
  TarvelByteSink sink;
  TarvelImage* image;         // handed to the decoder; not owned
  TarvelImageKind name_kind;  // the kind the name says
  TarvelDecoderMaker make;    // tarvel_decoder_new, or a test's own
  gboolean decided;           // the kind is chosen and the decoder made
  TarvelImageKind kind;       // the chosen kind, once decided
  TarvelByteSink* decoder;    // owned; null until decided, or when the kind has none
  // The decoder's "write" handler, called at its class slot (see pass_on).
  void (*decoder_write)(TarvelByteSink* sink, const guchar* bytes, gint length, gpointer data);
  gint held_length;  // bytes held while undecided
  guchar held[TARVEL_KIND_SIGNATURE_MAX];
};

GType tarvel_front_get_type(void);

// A new front for a stream named as name_kind, its decoder writing into image (not
// owned), as a byte sink.
TarvelByteSink* tarvel_front_new(TarvelImageKind name_kind, TarvelImage* image);
// The same with another maker of decoders (for tests).
TarvelByteSink* tarvel_front_new_with_maker(TarvelImageKind name_kind, TarvelImage* image,
                                            TarvelDecoderMaker make);

// The decoder the stream went to; null before the decision, and when the kind chosen
// has no decoder in this build.
TarvelByteSink* tarvel_front_decoder(TarvelByteSink* front);
// The kind chosen; TARVEL_KIND_NONE before the decision.
TarvelImageKind tarvel_front_kind(TarvelByteSink* front);

// The "write" handler: holds, decides, or passes on; the bytes are valid only during
// the call.
void tarvel_front_write(TarvelByteSink* sink, const guchar* bytes, gint length,
                        gpointer data) noexcept;
// The "close" handler: decides if it has not (the name's kind), then closes the decoder.
void tarvel_front_close(TarvelByteSink* sink, gpointer data) noexcept;
// The finalize handler; releases the decoder. Given a null or other object it only warns.
void tarvel_front_destroy(GObject* object) noexcept;

G_END_DECLS
