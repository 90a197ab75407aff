#include "fitscroll.h"

namespace {

struct FitScroll {
  GtkScrolledWindow parent;
  int request_width;
  int request_height;
};

struct FitScrollClass {
  GtkScrolledWindowClass parent_class;
};

GType fit_scroll_get_type();
gpointer parent_class = nullptr;

FitScroll* fit(GtkWidget* w) {
  return G_TYPE_CHECK_INSTANCE_CAST(w, fit_scroll_get_type(), FitScroll);
}

void preferred_width(GtkWidget* w, gint* minimum, gint* natural) noexcept {
  GTK_WIDGET_CLASS(parent_class)->get_preferred_width(w, minimum, natural);
  if (fit(w)->request_width >= 0) *natural = MAX(*minimum, fit(w)->request_width);
}

void preferred_height(GtkWidget* w, gint* minimum, gint* natural) noexcept {
  GTK_WIDGET_CLASS(parent_class)->get_preferred_height(w, minimum, natural);
  if (fit(w)->request_height >= 0) *natural = MAX(*minimum, fit(w)->request_height);
}

void class_init(gpointer klass, gpointer) noexcept {
  parent_class = g_type_class_peek_parent(klass);
  GTK_WIDGET_CLASS(klass)->get_preferred_width = preferred_width;
  GTK_WIDGET_CLASS(klass)->get_preferred_height = preferred_height;
}

void instance_init(GTypeInstance* instance, gpointer) noexcept {
  auto* self = reinterpret_cast<FitScroll*>(instance);
  self->request_width = -1;
  self->request_height = -1;
}

GType fit_scroll_get_type() {
  static gsize type_id = 0;
  if (g_once_init_enter(&type_id)) {
    const GTypeInfo info = {
        sizeof(FitScrollClass), nullptr, nullptr,       class_init, nullptr, nullptr,
        sizeof(FitScroll),      0,       instance_init, nullptr};
    g_once_init_leave(&type_id, g_type_register_static(GTK_TYPE_SCROLLED_WINDOW, "ViewerFitScroll",
                                                       &info, GTypeFlags(0)));
  }
  return type_id;
}

}  // namespace

GtkWidget* viewer_fit_scroll_new(void) {
  return GTK_WIDGET(
      g_object_new(fit_scroll_get_type(), "hadjustment", nullptr, "vadjustment", nullptr, nullptr));
}

void viewer_fit_scroll_set_request(GtkWidget* scrolled, int width, int height) {
  FitScroll* self = fit(scrolled);
  if (self->request_width == width && self->request_height == height) return;
  self->request_width = width;
  self->request_height = height;
  gtk_widget_queue_resize(scrolled);
}

void viewer_fit_scroll_get_request(GtkWidget* scrolled, int* width, int* height) {
  *width = fit(scrolled)->request_width;
  *height = fit(scrolled)->request_height;
}
