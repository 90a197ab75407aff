#include "tarvelbytesink.h"

G_DEFINE_TYPE(TarvelByteSink, tarvel_bytesink, G_TYPE_OBJECT)

namespace {

enum {
  WRITE,
  CLOSE,
  RESET,
  REQUEST_URL,
  SET_BASE_URL,
  LINK,
  STATUS,
  REDIRECT,
  TITLE,
  REQUEST_URL_IMG,
  LAST_SIGNAL
};

guint signals[LAST_SIGNAL];

// The marshallers call the handler with the object, the arguments in order and the
// user data. For connected handlers the closure's "swap" flag decides which of its
// data and the instance comes first, as GLib's own marshallers do.

// The handler types are those of the class slots, so that a call through them has
// the handler's own type (clang's -fsanitize=function checks it).
using WriteFn = decltype(TarvelByteSinkClass::write);
using PtrPtrFn = decltype(TarvelByteSinkClass::request_url);
using PtrFn = decltype(TarvelByteSinkClass::set_base_url);
using NoArgFn = decltype(TarvelByteSinkClass::close);

template <typename Fn>
void resolve(GClosure* closure, const GValue* params, gpointer marshal_data, gpointer* first,
             gpointer* last, Fn* fn) {
  if (marshal_data) {
    // A class handler, reached through the class closure: it gets no user data.
    *first = g_value_peek_pointer(params + 0);
    *last = nullptr;
    *fn = reinterpret_cast<Fn>(marshal_data);
    return;
  }
  if (G_CCLOSURE_SWAP_DATA(closure)) {
    *first = closure->data;
    *last = g_value_peek_pointer(params + 0);
  } else {
    *first = g_value_peek_pointer(params + 0);
    *last = closure->data;
  }
  *fn = reinterpret_cast<Fn>(reinterpret_cast<GCClosure*>(closure)->callback);
}

void marshal_pointer_int(GClosure* closure, GValue*, guint n_params, const GValue* params, gpointer,
                         gpointer marshal_data) noexcept {
  g_return_if_fail(n_params == 3);
  gpointer first, last;
  WriteFn fn;
  resolve(closure, params, marshal_data, &first, &last, &fn);
  fn(static_cast<TarvelByteSink*>(first),
     static_cast<const guchar*>(g_value_get_pointer(params + 1)), g_value_get_int(params + 2),
     last);
}

void marshal_pointer_pointer(GClosure* closure, GValue*, guint n_params, const GValue* params,
                             gpointer, gpointer marshal_data) noexcept {
  g_return_if_fail(n_params == 3);
  gpointer first, last;
  PtrPtrFn fn;
  resolve(closure, params, marshal_data, &first, &last, &fn);
  fn(static_cast<TarvelByteSink*>(first), g_value_get_pointer(params + 1),
     g_value_get_pointer(params + 2), last);
}

void marshal_pointer(GClosure* closure, GValue*, guint n_params, const GValue* params, gpointer,
                     gpointer marshal_data) noexcept {
  g_return_if_fail(n_params == 2);
  gpointer first, last;
  PtrFn fn;
  resolve(closure, params, marshal_data, &first, &last, &fn);
  fn(static_cast<TarvelByteSink*>(first), g_value_get_pointer(params + 1), last);
}

void marshal_none(GClosure* closure, GValue*, guint n_params, const GValue* params, gpointer,
                  gpointer marshal_data) noexcept {
  g_return_if_fail(n_params == 1);
  gpointer first, last;
  NoArgFn fn;
  resolve(closure, params, marshal_data, &first, &last, &fn);
  fn(static_cast<TarvelByteSink*>(first), last);
}

guint new_signal(const char* name, GType type, glong offset, GClosureMarshal marshal,
                 guint n_params, GType a = G_TYPE_NONE, GType b = G_TYPE_NONE) {
  if (n_params == 0)
    return g_signal_new(name, type, G_SIGNAL_RUN_FIRST, offset, nullptr, nullptr, marshal,
                        G_TYPE_NONE, 0);
  if (n_params == 1)
    return g_signal_new(name, type, G_SIGNAL_RUN_FIRST, offset, nullptr, nullptr, marshal,
                        G_TYPE_NONE, 1, a);
  return g_signal_new(name, type, G_SIGNAL_RUN_FIRST, offset, nullptr, nullptr, marshal,
                      G_TYPE_NONE, 2, a, b);
}

}  // namespace

static void tarvel_bytesink_class_init(TarvelByteSinkClass* klass) {
  GType type = G_TYPE_FROM_CLASS(klass);
  const GType P = G_TYPE_POINTER;

  signals[WRITE] = new_signal("write", type, G_STRUCT_OFFSET(TarvelByteSinkClass, write),
                              marshal_pointer_int, 2, P, G_TYPE_INT);
  signals[CLOSE] =
      new_signal("close", type, G_STRUCT_OFFSET(TarvelByteSinkClass, close), marshal_none, 0);
  signals[RESET] =
      new_signal("reset", type, G_STRUCT_OFFSET(TarvelByteSinkClass, reset), marshal_none, 0);
  signals[REQUEST_URL] =
      new_signal("request_url", type, G_STRUCT_OFFSET(TarvelByteSinkClass, request_url),
                 marshal_pointer_pointer, 2, P, P);
  signals[SET_BASE_URL] =
      new_signal("set_base_url", type, G_STRUCT_OFFSET(TarvelByteSinkClass, set_base_url),
                 marshal_pointer, 1, P);
  signals[LINK] =
      new_signal("link", type, G_STRUCT_OFFSET(TarvelByteSinkClass, link), marshal_pointer, 1, P);
  signals[STATUS] = new_signal("status", type, G_STRUCT_OFFSET(TarvelByteSinkClass, status),
                               marshal_pointer, 1, P);
  signals[REDIRECT] = new_signal("redirect", type, G_STRUCT_OFFSET(TarvelByteSinkClass, redirect),
                                 marshal_pointer, 1, P);
  signals[TITLE] =
      new_signal("title", type, G_STRUCT_OFFSET(TarvelByteSinkClass, title), marshal_pointer, 1, P);
  signals[REQUEST_URL_IMG] =
      new_signal("request_url_img", type, G_STRUCT_OFFSET(TarvelByteSinkClass, request_url_img),
                 marshal_pointer_pointer, 2, P, P);

  // No default behaviour: a subclass fills the slots it implements.
  klass->write = nullptr;
  klass->close = nullptr;
  klass->reset = nullptr;
  klass->request_url = nullptr;
  klass->set_base_url = nullptr;
  klass->link = nullptr;
  klass->status = nullptr;
  klass->redirect = nullptr;
  klass->title = nullptr;
  klass->request_url_img = nullptr;
}

static void tarvel_bytesink_init(TarvelByteSink* sink) {
  sink->reserved = nullptr;
}

// The emitters cast with the type check and leave every other check to emission,
// which refuses a null object or one of another type with GLib's own warning.

void tarvel_bytesink_write(TarvelByteSink* sink, const guchar* bytes, gint length) {
  // With nothing connected, emission amounts to calling the class handler. "write"
  // runs once per chunk of input, so it skips the signal machinery then.
  if (TARVEL_IS_BYTESINK(sink) && !g_signal_has_handler_pending(sink, signals[WRITE], 0, FALSE)) {
    if (auto write = TARVEL_BYTESINK_GET_CLASS(sink)->write) write(sink, bytes, length, nullptr);
    return;
  }
  g_signal_emit(G_OBJECT(sink), signals[WRITE], 0, bytes, length);
}

void tarvel_bytesink_close(TarvelByteSink* sink) {
  g_signal_emit(G_OBJECT(sink), signals[CLOSE], 0);
}

void tarvel_bytesink_reset(TarvelByteSink* sink) {
  g_signal_emit(G_OBJECT(sink), signals[RESET], 0);
}

void tarvel_bytesink_set_base_url(TarvelByteSink* sink, gpointer url) {
  g_signal_emit(G_OBJECT(sink), signals[SET_BASE_URL], 0, url);
}

void tarvel_bytesink_request_url(TarvelByteSink* sink, gpointer a, gpointer b) {
  g_signal_emit(G_OBJECT(sink), signals[REQUEST_URL], 0, a, b);
}

void tarvel_bytesink_link(TarvelByteSink* sink, gpointer a) {
  g_signal_emit(G_OBJECT(sink), signals[LINK], 0, a);
}

void tarvel_bytesink_status(TarvelByteSink* sink, gpointer a) {
  g_signal_emit(G_OBJECT(sink), signals[STATUS], 0, a);
}

void tarvel_bytesink_redirect(TarvelByteSink* sink, gpointer a) {
  g_signal_emit(G_OBJECT(sink), signals[REDIRECT], 0, a);
}

void tarvel_bytesink_title(TarvelByteSink* sink, gpointer a) {
  g_signal_emit(G_OBJECT(sink), signals[TITLE], 0, a);
}

void tarvel_bytesink_request_url_img(TarvelByteSink* sink, gpointer a, gpointer b) {
  g_signal_emit(G_OBJECT(sink), signals[REQUEST_URL_IMG], 0, a, b);
}
