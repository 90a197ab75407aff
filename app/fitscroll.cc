/*
 * A GtkScrolledWindow subtype whose natural width and height come from a stored request, while the
 * minimum stays the parent class's. viewer_fit_scroll_set_request stores the pair and queues a
 * resize; the size callbacks then read it, and -1 on either axis keeps the parent's natural size
 * there.
 */
#include "fitscroll.h"

namespace {

struct ViewerFitScroll {
  GtkScrolledWindow parent;
  int request_width;  // -1: none
  int request_height;
};

struct ViewerFitScrollClass {
  GtkScrolledWindowClass parent_class;
};

}  // namespace

G_DEFINE_TYPE(ViewerFitScroll, viewer_fit_scroll, GTK_TYPE_SCROLLED_WINDOW)

namespace {

ViewerFitScroll* fit(GtkWidget* w) {
  return G_TYPE_CHECK_INSTANCE_CAST(w, viewer_fit_scroll_get_type(), ViewerFitScroll);
}

void preferred_width(GtkWidget* w, gint* minimum, gint* natural) noexcept {
  GTK_WIDGET_CLASS(viewer_fit_scroll_parent_class)->get_preferred_width(w, minimum, natural);
  // The request never drops natural below minimum: minimum 50 with request 30 gives natural 50.
  if (fit(w)->request_width >= 0) *natural = MAX(*minimum, fit(w)->request_width);
}

void preferred_height(GtkWidget* w, gint* minimum, gint* natural) noexcept {
  GTK_WIDGET_CLASS(viewer_fit_scroll_parent_class)->get_preferred_height(w, minimum, natural);
  if (fit(w)->request_height >= 0) *natural = MAX(*minimum, fit(w)->request_height);
}

}  // namespace

static void viewer_fit_scroll_class_init(ViewerFitScrollClass* klass) {
  GTK_WIDGET_CLASS(klass)->get_preferred_width = preferred_width;
  GTK_WIDGET_CLASS(klass)->get_preferred_height = preferred_height;
}

static void viewer_fit_scroll_init(ViewerFitScroll* self) {
  self->request_width = -1;
  self->request_height = -1;
}

GtkWidget* viewer_fit_scroll_new(void) {
  // Null adjustments let the scrolled window create its own.
  return GTK_WIDGET(g_object_new(viewer_fit_scroll_get_type(), "hadjustment", nullptr,
                                 "vadjustment", nullptr, nullptr));
}

void viewer_fit_scroll_set_request(GtkWidget* scrolled, int width, int height) {
  ViewerFitScroll* self = fit(scrolled);
  // An unchanged request queues no resize, so repeated calls cost no relayout.
  if (self->request_width == width && self->request_height == height) return;
  self->request_width = width;
  self->request_height = height;
  gtk_widget_queue_resize(scrolled);
}

void viewer_fit_scroll_get_request(GtkWidget* scrolled, int* width, int* height) {
  *width = fit(scrolled)->request_width;
  *height = fit(scrolled)->request_height;
}
