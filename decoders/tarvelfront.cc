#include "tarvelfront.h"

#include "tarveldecoder.h"
#include "tarvelwarning.h"

G_DEFINE_TYPE(TarvelFront, tarvel_front, TARVEL_TYPE_BYTESINK)

static void tarvel_front_class_init(TarvelFrontClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tarvel_front_destroy;
  klass->write = tarvel_front_write;
  klass->close = tarvel_front_close;
}

static void tarvel_front_init(TarvelFront*) {}

namespace {

// Chooses the kind: the bytes' when they carry a signature, else the name's (a
// damaged or unknown stream goes where it always went), and makes its decoder.
void decide(TarvelFront* self, TarvelImageKind by_bytes) {
  self->decided = TRUE;
  self->kind = by_bytes != TARVEL_KIND_NONE ? by_bytes : self->name_kind;
  if (by_bytes != TARVEL_KIND_NONE && self->name_kind != TARVEL_KIND_NONE &&
      by_bytes != self->name_kind)
    g_warning("the data are %s, not %s as the name says", tarvel_kind_name(by_bytes),
              tarvel_kind_name(self->name_kind));
  self->decoder = self->make(self->kind, self->image);
  if (self->decoder != nullptr)
    self->decoder_write = TARVEL_BYTESINK_GET_CLASS(self->decoder)->write;
}

// The bytes go to the decoder's class handler straight, as an emission on it would
// take them (nothing connects to the decoder: the programs hold only the front):
// a second emission for every write would cost 3 % of a GIF's whole decode.
void pass_on(TarvelFront* self, const guchar* bytes, gint length) {
  if (self->decoder_write != nullptr) self->decoder_write(self->decoder, bytes, length, nullptr);
}

}  // namespace

TarvelByteSink* tarvel_front_new_with_maker(TarvelImageKind name_kind, TarvelImage* image,
                                            TarvelDecoderMaker make) {
  auto* self = static_cast<TarvelFront*>(g_object_new(TARVEL_TYPE_FRONT, nullptr));
  self->sink.reserved = nullptr;
  self->image = image;
  self->name_kind = name_kind;
  self->make = make;
  return TARVEL_BYTESINK(self);
}

TarvelByteSink* tarvel_front_new(TarvelImageKind name_kind, TarvelImage* image) {
  return tarvel_front_new_with_maker(name_kind, image, tarvel_decoder_new);
}

TarvelByteSink* tarvel_front_decoder(TarvelByteSink* front) {
  g_return_val_if_fail(TARVEL_IS_FRONT(front), nullptr);
  return TARVEL_FRONT(front)->decoder;
}

TarvelImageKind tarvel_front_kind(TarvelByteSink* front) {
  g_return_val_if_fail(TARVEL_IS_FRONT(front), TARVEL_KIND_NONE);
  return TARVEL_FRONT(front)->kind;
}

void tarvel_front_write(TarvelByteSink* sink, const guchar* bytes, gint length, gpointer) noexcept {
  // Reached through the front's class slot only: the type is known, and checking it
  // again on every write would cost half of what the front adds to a decode.
  auto* self = reinterpret_cast<TarvelFront*>(sink);
  if (self->decided) {
    pass_on(self, bytes, length);
    return;
  }
  if (bytes == nullptr || length <= 0) return;
  // Byte by byte, so that the decision comes at the first byte that settles it.
  const gint held_before = self->held_length;
  gint used = 0;
  while (used < length && !self->decided) {
    self->held[self->held_length++] = bytes[used++];
    const gsize n = gsize(self->held_length);
    const TarvelImageKind kind = tarvel_kind_for_bytes(self->held, n);
    if (kind != TARVEL_KIND_NONE || !tarvel_kind_may_match(self->held, n)) decide(self, kind);
  }
  if (!self->decided) return;
  // Decided within the first write: the decoder gets that write as it came, so the
  // usual stream is fed exactly as it would be without us.
  const gint held = self->held_length;
  self->held_length = 0;
  if (held_before == 0) {
    pass_on(self, bytes, length);
    return;
  }
  pass_on(self, self->held, held);
  if (used < length) pass_on(self, bytes + used, length - used);
}

void tarvel_front_close(TarvelByteSink* sink, gpointer) noexcept {
  TarvelFront* self = TARVEL_FRONT(sink);
  if (!self->decided) {
    // Too short to tell: the name decides, and its decoder gets what came.
    decide(self, TARVEL_KIND_NONE);
    const gint held = self->held_length;
    self->held_length = 0;
    if (held > 0) pass_on(self, self->held, held);
  }
  if (self->decoder != nullptr) tarvel_bytesink_close(self->decoder);
}

void tarvel_front_destroy(GObject* object) noexcept {
  // clang-format off
  TARVEL_RETURN_IF_FAIL(object != NULL);
  TARVEL_RETURN_IF_FAIL(TARVEL_IS_FRONT (object));
  // clang-format on
  TarvelFront* self = TARVEL_FRONT(object);
  if (self->decoder != nullptr) g_object_unref(self->decoder);
  self->decoder = nullptr;
  G_OBJECT_CLASS(tarvel_front_parent_class)->finalize(object);
}
