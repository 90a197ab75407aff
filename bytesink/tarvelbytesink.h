// TarvelByteSink: the abstract consumer of a byte stream. Producers push bytes by
// emitting "write" and end the stream with "close"; a concrete consumer is a
// subclass that stores its handlers in the class slots.
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

#define TARVEL_TYPE_BYTESINK (tarvel_bytesink_get_type())
#define TARVEL_BYTESINK(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), TARVEL_TYPE_BYTESINK, TarvelByteSink))
#define TARVEL_BYTESINK_CLASS(klass) \
  (G_TYPE_CHECK_CLASS_CAST((klass), TARVEL_TYPE_BYTESINK, TarvelByteSinkClass))
#define TARVEL_IS_BYTESINK(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), TARVEL_TYPE_BYTESINK))
#define TARVEL_BYTESINK_GET_CLASS(obj) \
  (G_TYPE_INSTANCE_GET_CLASS((obj), TARVEL_TYPE_BYTESINK, TarvelByteSinkClass))

typedef struct _TarvelByteSink TarvelByteSink;
typedef struct _TarvelByteSinkClass TarvelByteSinkClass;

struct _TarvelByteSink {
  GObject object;
  gpointer reserved;  // always null; kept for layout compatibility of subclasses
};

struct _TarvelByteSinkClass {
  GObjectClass parent_class;

  void (*write)(TarvelByteSink* sink, const guchar* bytes, gint length, gpointer data);
  void (*close)(TarvelByteSink* sink, gpointer data);
  void (*reset)(TarvelByteSink* sink, gpointer data);
  void (*request_url)(TarvelByteSink* sink, gpointer a, gpointer b, gpointer data);
  void (*set_base_url)(TarvelByteSink* sink, gpointer a, gpointer data);
  void (*link)(TarvelByteSink* sink, gpointer a, gpointer data);
  void (*status)(TarvelByteSink* sink, gpointer a, gpointer data);
  void (*redirect)(TarvelByteSink* sink, gpointer a, gpointer data);
  void (*title)(TarvelByteSink* sink, gpointer a, gpointer data);
  void (*request_url_img)(TarvelByteSink* sink, gpointer a, gpointer b, gpointer data);
};

GType tarvel_bytesink_get_type(void);

// Emitters: each emits the signal of the same name with the given arguments.
void tarvel_bytesink_write(TarvelByteSink* sink, const guchar* bytes, gint length);
void tarvel_bytesink_close(TarvelByteSink* sink);
void tarvel_bytesink_reset(TarvelByteSink* sink);
void tarvel_bytesink_set_base_url(TarvelByteSink* sink, gpointer url);
void tarvel_bytesink_request_url(TarvelByteSink* sink, gpointer a, gpointer b);
void tarvel_bytesink_link(TarvelByteSink* sink, gpointer a);
void tarvel_bytesink_status(TarvelByteSink* sink, gpointer a);
void tarvel_bytesink_redirect(TarvelByteSink* sink, gpointer a);
void tarvel_bytesink_title(TarvelByteSink* sink, gpointer a);
void tarvel_bytesink_request_url_img(TarvelByteSink* sink, gpointer a, gpointer b);

G_END_DECLS
