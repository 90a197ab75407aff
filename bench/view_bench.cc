// What a fitted view of a large picture costs against the 1:1 view of the same
// window: the picture widget in a scrolled window of the viewer's largest image area,
// redrawn in full and synchronously (as a repaint does), 1:1 and fitted. Prints, per
// redraw, the instructions executed (when run under callgrind, which this program
// tells where each phase begins and ends) and the milliseconds, then the memory of the
// reduced copies and tiles against the picture's, and the PSNR of the fitted view
// against a resize of the picture by area average. Not a test: it prints figures.
//
//   view_bench PICTURE.ppm [REDRAWS]      (bench/run_view_bench.sh runs it)
#include <gtk/gtk.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tarvelpicture.h"
#include "viewer.h"

namespace {

struct Ppm {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

bool read_ppm(const char* path, Ppm* p) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  if (!(in >> magic >> p->width >> p->height >> max) || magic != "P6" || max != 255) return false;
  in.get();
  p->rgb.resize(size_t(p->width) * size_t(p->height) * 3);
  return bool(in.read(reinterpret_cast<char*>(p->rgb.data()), std::streamsize(p->rgb.size())));
}

guint draws = 0;  // the picture's draw handler runs
std::chrono::steady_clock::time_point draw_start;
double draw_ms = 0;  // the last run of the draw handler

gboolean draw_begins(GtkWidget*, cairo_t*, gpointer) noexcept {
  draw_start = std::chrono::steady_clock::now();
  return FALSE;
}

gboolean draw_ends(GtkWidget*, cairo_t*, gpointer) noexcept {
  draw_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - draw_start)
                .count();
  ++draws;
  return FALSE;
}

// One full redraw of the picture as the toolkit paints it (its next frame), finished
// by the X server.
void redraw(GtkWidget* picture) {
  const guint before = draws;
  gtk_widget_queue_draw(picture);
  while (draws == before) gtk_main_iteration();
  gdk_display_sync(gtk_widget_get_display(picture));
}

// Runs `work` as one measured phase: its own callgrind dump named `name` when under
// callgrind; returns the milliseconds it took.
template <typename Work>
double phase(const char* name, Work work) {
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto end = std::chrono::steady_clock::now();
  CALLGRIND_DUMP_STATS_AT(name);
  CALLGRIND_STOP_INSTRUMENTATION;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The picture's mean over [x0, x1) x [y0, y1) per channel, each pixel weighted by how
// much of it the box covers.
void box_mean(const Ppm& p, double x0, double y0, double x1, double y1, double out[3]) {
  out[0] = out[1] = out[2] = 0;
  double total = 0;
  for (int y = std::max(0, int(y0)); y < std::min(p.height, int(std::ceil(y1))); ++y) {
    const double wy = std::min(y1, y + 1.0) - std::max(y0, double(y));
    for (int x = std::max(0, int(x0)); x < std::min(p.width, int(std::ceil(x1))); ++x) {
      const double w = wy * (std::min(x1, x + 1.0) - std::max(x0, double(x)));
      const unsigned char* c = &p.rgb[(size_t(y) * p.width + x) * 3];
      for (int i = 0; i < 3; ++i) out[i] += w * c[i];
      total += w;
    }
  }
  for (int i = 0; i < 3; ++i) out[i] /= total;
}

// The fitted view, drawn by the widget into an image, against the area average.
double fitted_psnr(GtkWidget* picture, const Ppm& ppm) {
  const int aw = gtk_widget_get_allocated_width(picture);
  const int ah = gtk_widget_get_allocated_height(picture);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, aw, ah);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(picture, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const double zoom = tarvel_picture_get_zoom(TARVEL_PICTURE(picture));
  const int dw = int(std::lround(ppm.width * zoom)), dh = int(std::lround(ppm.height * zoom));
  const int ox = (aw - dw) / 2, oy = (ah - dh) / 2;
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const double sx = double(ppm.width) / dw, sy = double(ppm.height) / dh;
  double squares = 0;
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      double want[3];
      box_mean(ppm, x * sx, y * sy, (x + 1) * sx, (y + 1) * sy, want);
      guint32 got;
      std::memcpy(&got, data + size_t(oy + y) * stride + size_t(ox + x) * 4, 4);
      for (int i = 0; i < 3; ++i) {
        const double d = double((got >> (16 - 8 * i)) & 0xFF) - want[i];
        squares += d * d;
      }
    }
  cairo_surface_destroy(surface);
  return 10 * std::log10(255.0 * 255.0 / (squares / (3.0 * dw * dh)));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: view_bench PICTURE.ppm [REDRAWS]\n");
    return 2;
  }
  const int redraws = argc > 2 ? std::atoi(argv[2]) : 20;
  Ppm ppm;
  if (!read_ppm(argv[1], &ppm)) {
    std::fprintf(stderr, "view_bench: cannot read %s\n", argv[1]);
    return 1;
  }
  gtk_init(&argc, &argv);

  // The viewer's largest image area, three quarters of the screen's work area (960 x
  // 768 on tools/with-x.sh's 1280 x 1024 screen), with the picture inside it.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  {
    GdkRectangle work;
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &work);
    int width, height;
    viewer_area_limit(work.width, work.height, &width, &height);
    gtk_widget_set_size_request(scrolled, width, height);
  }
  GtkWidget* picture = tarvel_picture_new();
  TarvelPicture* p = TARVEL_PICTURE(picture);
  tarvel_picture_set_size(p, ppm.width, ppm.height);
  for (int y = 0; y < ppm.height; ++y)
    tarvel_picture_draw_row(p, y, &ppm.rgb[size_t(y) * ppm.width * 3], ppm.width);
  gtk_container_add(GTK_CONTAINER(scrolled), picture);
  g_signal_connect(picture, "draw", G_CALLBACK(draw_begins), nullptr);
  g_signal_connect_after(picture, "draw", G_CALLBACK(draw_ends), nullptr);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  gtk_widget_show_all(window);
  while (!gtk_widget_get_mapped(picture)) gtk_main_iteration();

  std::vector<double> one_ms, fit_ms;
  redraw(picture);  // the first paint of the window, outside the figures
  const double one_total = phase("one-to-one", [&] {
    for (int i = 0; i < redraws; ++i) redraw(picture);
  });
  for (int i = 0; i < redraws; ++i) {
    redraw(picture);
    one_ms.push_back(draw_ms);
  }

  tarvel_picture_set_fit(p, TRUE);
  // The first fitted redraw makes the reduced copies and the tiles.
  const double first_fit = phase("fit-first", [&] { redraw(picture); });
  const double fit_total = phase("fit", [&] {
    for (int i = 0; i < redraws; ++i) redraw(picture);
  });
  for (int i = 0; i < redraws; ++i) {
    redraw(picture);
    fit_ms.push_back(draw_ms);
  }
  // Rows arriving while fitted: a band of 256 rows written again, then the repaint.
  const int band = ppm.height / 2;
  const double rows_fit = phase("fit-rows", [&] {
    for (int y = band; y < std::min(band + 256, ppm.height); ++y)
      tarvel_picture_draw_row(p, y, &ppm.rgb[size_t(y) * ppm.width * 3], ppm.width);
    redraw(picture);
  });

  gsize reduced, tiles;
  tarvel_picture_view_memory(p, &reduced, &tiles);
  const double picture_bytes = double(ppm.width) * ppm.height * 4;
  std::printf("view %dx%d of a %dx%d picture, fitted at zoom %.4f\n",
              gtk_widget_get_allocated_width(picture), gtk_widget_get_allocated_height(picture),
              ppm.width, ppm.height, tarvel_picture_get_zoom(p));
  std::printf(
      "ms in the draw handler per redraw (median of %d): 1:1 %.3f; fitted %.3f; ratio %.2f\n",
      redraws, median(one_ms), median(fit_ms), median(fit_ms) / median(one_ms));
  std::printf(
      "ms, each redraw paced by the frame clock: %d redraws 1:1 %.1f, fitted %.1f; first fitted "
      "redraw %.1f; "
      "256 rows written and a fitted redraw %.1f\n",
      redraws, one_total, fit_total, first_fit, rows_fit);
  std::printf(
      "memory: picture %.1f MB; reduced copies %.1f MB (%.3f of the picture); tiles %.2f MB\n",
      picture_bytes / 1e6, reduced / 1e6, reduced / picture_bytes, tiles / 1e6);
  std::printf("PSNR of the fitted view against an area-average resize: %.2f dB\n",
              fitted_psnr(picture, ppm));
  return 0;
}
