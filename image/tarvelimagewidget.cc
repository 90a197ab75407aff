#include "tarvelimagewidget.h"

#include "tarvelcolour.h"
#include "tarvelorientation.h"
#include "tarvelpicture.h"
#include "tarvelplayer.h"

namespace {

TarvelPicture* picture_of(TarvelImage* image) {
  return TARVEL_PICTURE(image->widget);
}

gboolean repaint_idle(gpointer data) noexcept {
  auto* image = static_cast<TarvelImage*>(data);
  // Painting waits until rows have stopped coming for three idle passes, so a
  // progressively arriving image is not painted row by row.
  if (++image->idle_passes == 3) {
    tarvel_picture_repaint(picture_of(image));
    image->repaint_idle = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void widget_write(TarvelImage* image, const guchar* row, int, int y, int count) {
  image->idle_passes = 0;
  int first, end;
  tarvel_image_display_rows(image, y, count, &first, &end);
  TarvelPicture* picture = picture_of(image);
  // Rows with no picture to go into (none could be made for this size) cost nothing.
  if (first >= end || !tarvel_picture_ready(picture)) return;
  tarvel_image_convert_row(image, row);
  if (image->repaint_idle == 0) image->repaint_idle = g_idle_add(repaint_idle, image);
  tarvel_image_orient_row(image, image->row_buffer);
  TarvelImageLines lines;
  tarvel_image_orient_lines(image, first, end, &lines);
  const int n = tarvel_image_row_width(image);
  if (lines.columns) {
    for (int x = lines.first; x < lines.end; ++x)
      tarvel_picture_draw_column(picture, x, image->row_buffer, n);
    return;
  }
  guint32 colour;
  // A row of one colour is kept as that colour, its pages untouched, even alone: a
  // tall picture of flat rows then costs nothing per pixel.
  if (tarvel_image_row_is_uniform(image->row_buffer, n, &colour)) {
    tarvel_picture_fill_rows(picture, lines.first, lines.end, colour);
    return;
  }
  for (int i = lines.first; i < lines.end; ++i)
    tarvel_picture_draw_row(picture, i, image->row_buffer, n);
}

void repaint_now(TarvelImage* image) {
  if (image->repaint_idle != 0) {
    tarvel_picture_repaint(picture_of(image));
    g_source_remove(image->repaint_idle);
    image->repaint_idle = 0;
  }
}

void widget_release(TarvelImage* image) {
  repaint_now(image);
  // The stream has ended: an animation's player knows now which frame is its last.
  if (TarvelPlayer* player = tarvel_player_of(image->widget)) tarvel_player_stream_ended(player);
  tarvel_image_free_fields(image);
  // The widget stays in its container with the finished picture; only our
  // reference goes.
  g_object_unref(image->widget);
  g_free(image);
}

void widget_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  const gboolean open = tarvel_image_take_size(image, width, height, type);
  if (open) tarvel_picture_set_size(picture_of(image), image->display_width, image->display_height);
  // A picture too large to show is said so now (once), and the decoder stops.
  image->refused = tarvel_picture_too_large(image->display_width, image->display_height) &&
                   !tarvel_picture_ready(picture_of(image));
  if (!open) return;
  if (gtk_widget_get_visible(image->widget) && gtk_widget_get_parent(image->widget))
    gtk_widget_queue_resize(image->widget);
}

void widget_set_cmap(TarvelImage* image, const guchar* map, int size, int transparent_index) {
  tarvel_image_store_cmap(image, map, size, transparent_index);
}

// The first frame is drawn here as it arrives; the widget's player, when it has one,
// composes the later ones from the stream's bytes when their turn comes, so their
// rows are not wanted here.
gboolean widget_frame_begin(TarvelImage* image, const TarvelImageFrame* frame) {
  if (TarvelPlayer* player = tarvel_player_of(image->widget))
    tarvel_player_frame_begun(player, frame);
  return FALSE;
}

gboolean widget_frame_end(TarvelImage* image) {
  repaint_now(image);  // the first frame's last rows, as closing paints them
  if (TarvelPlayer* player = tarvel_player_of(image->widget)) tarvel_player_frame_whole(player);
  return FALSE;
}

}  // namespace

TarvelImage* tarvel_image_new(int width, int height, const char*, int background) {
  auto* image = g_new0(TarvelImage, 1);
  // Our own reference keeps the widget alive while the record can still write into
  // it, even after the window that held it is gone.
  image->widget = GTK_WIDGET(g_object_ref_sink(tarvel_picture_new()));
  tarvel_picture_set_size(picture_of(image), width, height);
  tarvel_image_init_fields(image, width, height, background);
  image->write = widget_write;
  image->close = widget_release;
  image->destroy = widget_release;
  image->initialize = widget_initialize;
  image->set_cmap = widget_set_cmap;
  image->set_orientation = tarvel_image_store_orientation;
  image->set_colour = tarvel_image_store_colour;
  image->frame_begin = widget_frame_begin;
  image->frame_end = widget_frame_end;
  return image;
}

GtkWidget* tarvel_image_widget(TarvelImage* image) {
  return image->widget;
}
