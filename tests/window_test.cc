// The main window under a real X server: hidden until the image size is known, then
// fitted to the image plus a margin, at most three quarters of the monitor's work area
// (never less than 600 x 500), with labels that render.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "fitscroll.h"
#include "fontprep.h"
#include "labels.h"
#include "orientation_support.h"
#include "tarvelimagewidget.h"
#include "tarvelpicture.h"
#include "tarvelrefptr.h"
#include "viewer.h"

namespace {

// Runs the main loop until nothing is pending and the condition holds, or a deadline.
template <typename Pred>
bool pump_until(Pred done, int ms = 5000) {
  gint64 deadline = g_get_monotonic_time() + gint64(ms) * 1000;
  while (g_get_monotonic_time() < deadline) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    g_usleep(10000);
  }
  return done();
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "these tests need an X display";
    tarvel_image_set_size_hook(viewer_size_window);
    viewer_build_window("window-test.gif");
    image_ = tarvel_image_new(0, 0, "", 0xD6D6D6);
    viewer_add_image(image_);
    viewer_add_stop_button();
  }
  static TarvelImage* image_;
};
TarvelImage* WindowTest::image_ = nullptr;

TEST(WindowSize, TheImageAreaMayTakeThreeQuartersOfTheWorkAreaAndNeverLessThan600x500) {
  const struct {
    int work_w, work_h, want_w, want_h;
  } cases[] = {
      {1280, 1024, 960, 768},   {1920, 1050, 1440, 787},
      {3840, 2160, 2880, 1620}, {800, 600, 600, 500},  // three quarters would be less
      {1024, 600, 768, 500},                           // one way each
      {0, 0, 600, 500},                                // no monitor known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.work_w << "x" << c.work_h);
    int w, h;
    viewer_area_limit(c.work_w, c.work_h, &w, &h);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
  }
}

TEST_F(WindowTest, HiddenUntilTheSizeIsKnownThenFitsTheImage) {
  pump_until([] { return false; }, 200);
  EXPECT_FALSE(gtk_widget_get_visible(viewer.main_window));
  EXPECT_FALSE(gtk_widget_get_mapped(viewer.main_window));

  // Three quarters of the screen's work area (the test server's screen is 1280 x 1024).
  GdkRectangle work;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &work);
  const int most_w = work.width * 3 / 4, most_h = work.height * 3 / 4;
  ASSERT_GT(most_w, 640 + 25);
  ASSERT_GT(most_h, 480 + 25);
  struct {
    int w, h, want_w, want_h;
  } cases[] = {
      {100, 80, 125, 105},           // image plus 25 each way
      {2000, 300, most_w, 325},      // wider than the limit is capped
      {640, 480, 665, 505},          // the old 600 x 500 is no cap
      {4000, 3000, most_w, most_h},  // both capped
      {40, 30, 65, 55},              // and shrinks back when the request does
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    tarvel_image_initialize(image_, c.w, c.h, TARVEL_IMAGE_RGB);
    int rw, rh;
    viewer_fit_scroll_get_request(viewer.scrolled_window, &rw, &rh);
    EXPECT_EQ(rw, c.want_w);
    EXPECT_EQ(rh, c.want_h);
    GtkRequisition natural;
    gtk_widget_get_preferred_size(viewer.scrolled_window, nullptr, &natural);
    EXPECT_EQ(natural.width, c.want_w);
    EXPECT_EQ(natural.height, c.want_h);
    // The window takes the size its content asks for, so the scrolled window gets it
    // (never narrower than the button row below it).
    GtkRequisition buttons;
    gtk_widget_get_preferred_size(viewer.button_box, nullptr, &buttons);
    const int want_w = MAX(c.want_w, buttons.width);
    EXPECT_TRUE(pump_until([&] {
      return gtk_widget_get_mapped(viewer.main_window) &&
             gtk_widget_get_allocated_width(viewer.scrolled_window) == want_w &&
             gtk_widget_get_allocated_height(viewer.scrolled_window) == c.want_h;
    })) << "allocated "
        << gtk_widget_get_allocated_width(viewer.scrolled_window) << "x"
        << gtk_widget_get_allocated_height(viewer.scrolled_window);
  }
}

TEST_F(WindowTest, UserCanShrinkTheWindowBelowTheImageArea) {
  tarvel_image_initialize(image_, 400, 300, TARVEL_IMAGE_RGB);
  ASSERT_TRUE(
      pump_until([] { return gtk_widget_get_allocated_width(viewer.scrolled_window) == 425; }));
  gtk_window_resize(GTK_WINDOW(viewer.main_window), 200, 150);
  EXPECT_TRUE(pump_until([] {
    int w, h;
    gtk_window_get_size(GTK_WINDOW(viewer.main_window), &w, &h);
    return w == 200 && h == 150;
  }));
}

TEST_F(WindowTest, LabelsAreTheKoreanTextsAndRenderWithRealGlyphs) {
  struct {
    const char* euckr;
    const char* utf8;
  } labels[] = {{VIEWER_LABEL_STOP_EUCKR, "전송 중단"},
                {VIEWER_LABEL_QUIT_EUCKR, "끝내기"},
                {VIEWER_LABEL_DELETE_EUCKR, "파일 지우기"},
                {VIEWER_LABEL_DELETE_QUIT_EUCKR, "파일 지우고 끝내기"}};
  for (auto l : labels) {
    EXPECT_STREQ(viewer_label(l.euckr), l.utf8);
    GtkWidget* label = gtk_label_new(viewer_label(l.euckr));
    g_object_ref_sink(label);
    // A font without Hangul would draw boxes: those count as unknown glyphs.
    EXPECT_EQ(pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(label))), 0)
        << l.utf8;
    g_object_unref(label);
  }
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(viewer.stop_button)), "전송 중단");
}

// The stop label is laid out on a thread in a font map that the toolkit then takes
// over. That pays off only where the thread's context is the one the toolkit gives
// the label; and the label must come out as it would have without the thread.
// Returns the label's font as the toolkit gave it.
std::string check_prepared_label() {
  GdkScreen* screen = gdk_screen_get_default();
  PangoFontMap* before = pango_cairo_font_map_get_default();
  viewer_fonts_prepare(screen, VIEWER_LABEL_STOP_EUCKR);
  viewer_fonts_ready();
  PangoFontMap* prepared = pango_cairo_font_map_get_default();
  EXPECT_NE(prepared, before);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* button = gtk_button_new_with_label(viewer_label(VIEWER_LABEL_STOP_EUCKR));
  gtk_container_add(GTK_CONTAINER(window), button);
  GtkRequisition size;
  gtk_widget_get_preferred_size(window, nullptr, &size);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
  PangoContext* actual = gtk_widget_get_pango_context(label);
  EXPECT_EQ(pango_context_get_font_map(actual), prepared);

  tarvel::RefPtr<PangoContext> expected(viewer_fonts_context(screen, prepared));
  const PangoFontDescription* want = pango_context_get_font_description(expected.get());
  const PangoFontDescription* got = pango_context_get_font_description(actual);
  tarvel::GMemory<char> want_text(pango_font_description_to_string(want));
  tarvel::GMemory<char> got_text(pango_font_description_to_string(got));
  EXPECT_TRUE(pango_font_description_equal(want, got))
      << want_text.get() << " / " << got_text.get();
  EXPECT_EQ(pango_font_description_get_set_fields(want),
            pango_font_description_get_set_fields(got));
  EXPECT_EQ(pango_cairo_context_get_resolution(expected.get()),
            pango_cairo_context_get_resolution(actual));
  EXPECT_TRUE(cairo_font_options_equal(pango_cairo_context_get_font_options(expected.get()),
                                       pango_cairo_context_get_font_options(actual)));
  EXPECT_EQ(pango_context_get_language(expected.get()), pango_context_get_language(actual));

  // A font map of its own, never touched by the thread, gives the label the same size.
  tarvel::RefPtr<PangoFontMap> fresh(pango_cairo_font_map_new());
  tarvel::RefPtr<PangoContext> fresh_context(viewer_fonts_context(screen, fresh.get()));
  tarvel::RefPtr<PangoLayout> fresh_layout(pango_layout_new(fresh_context.get()));
  pango_layout_set_text(fresh_layout.get(), viewer_label(VIEWER_LABEL_STOP_EUCKR), -1);
  int want_w, want_h, got_w, got_h;
  pango_layout_get_pixel_size(fresh_layout.get(), &want_w, &want_h);
  pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(label)), &got_w, &got_h);
  EXPECT_EQ(got_w, want_w);
  EXPECT_EQ(got_h, want_h);
  EXPECT_EQ(pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(label))), 0);
  gtk_widget_destroy(window);
  return got_text.get();
}

TEST(FontPreparation, LaysTheLabelOutAsTheToolkitDoes) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  check_prepared_label();
}

// The font named in the user's settings file. The file is found when the toolkit
// starts, so this needs a process of its own, as ctest gives every test.
TEST(FontPreparation, FollowsTheFontOfTheUsersSettingsFile) {
  if (gdk_display_get_default()) GTEST_SKIP() << "the toolkit started earlier in this process";
  tarvel::GMemory<gchar> home(g_dir_make_tmp("fontprep-XXXXXX", nullptr));
  ASSERT_TRUE(home);
  const std::string dir = std::string(home.get()) + "/gtk-3.0";
  ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
  const std::string file = dir + "/settings.ini";
  ASSERT_TRUE(
      g_file_set_contents(file.c_str(), "[Settings]\ngtk-font-name=Serif Bold 13\n", -1, nullptr));
  g_setenv("XDG_CONFIG_HOME", home.get(), TRUE);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The family and the size come from the file (the weight does not).
  EXPECT_EQ(check_prepared_label(), "Serif 13");
  g_unlink(file.c_str());
  g_rmdir(dir.c_str());
  g_rmdir(home.get());
}

// Runs the main loop until the repaint callback has run `passes` more times (or has
// removed itself); other sources may take some iterations.
void run_idle_passes(TarvelImage* image, int passes) {
  const int target = image->idle_passes + passes;
  for (int i = 0; i < 1000 && image->repaint_idle != 0 && image->idle_passes < target; ++i)
    g_main_context_iteration(nullptr, FALSE);
}

TEST(ImageWidget, RepaintsAtTheThirdIdlePassAfterTheLastWrite) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TarvelImage* image = tarvel_image_new(0, 0, "", 0xD6D6D6);
  GtkWidget* widget = GTK_WIDGET(g_object_ref(tarvel_image_widget(image)));
  TarvelPicture* picture = TARVEL_PICTURE(widget);
  tarvel_image_set_size_hook(nullptr);
  tarvel_image_initialize(image, 4, 4, TARVEL_IMAGE_GRAY);
  const guchar row[4] = {10, 20, 30, 40};

  // Writes register one callback; nothing is painted until three idle passes.
  tarvel_image_write(image, row, 0, 0, 1);
  guint tag = image->repaint_idle;
  EXPECT_NE(tag, 0u);
  tarvel_image_write(image, row, 0, 1, 1);
  EXPECT_EQ(image->repaint_idle, tag);
  EXPECT_EQ(tarvel_picture_pixel(picture, 1, 1), 0x141414);
  EXPECT_EQ(tarvel_picture_pixel(picture, 1, 2), 0);  // the picture starts black

  run_idle_passes(image, 2);
  EXPECT_EQ(image->idle_passes, 2);
  EXPECT_EQ(tarvel_picture_repaint_count(picture), 0u);
  tarvel_image_write(image, row, 0, 2, 1);  // restarts the count
  EXPECT_EQ(image->idle_passes, 0);
  run_idle_passes(image, 2);
  EXPECT_EQ(image->idle_passes, 2);
  EXPECT_EQ(tarvel_picture_repaint_count(picture), 0u);
  run_idle_passes(image, 1);
  EXPECT_EQ(tarvel_picture_repaint_count(picture), 1u);
  EXPECT_EQ(image->repaint_idle, 0u);

  // A row that covers no display row registers nothing but still resets the count.
  image->idle_passes = 2;
  tarvel_image_write(image, row, 0, 9, 1);
  EXPECT_EQ(image->repaint_idle, 0u);
  EXPECT_EQ(image->idle_passes, 0);

  // The next copied row registers a new callback; close repaints at once and
  // unregisters it, and the widget keeps its picture.
  tarvel_image_write(image, row, 0, 3, 1);
  tag = image->repaint_idle;
  ASSERT_NE(tag, 0u);
  tarvel_image_close(image);
  EXPECT_EQ(tarvel_picture_repaint_count(picture), 2u);
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, tag), nullptr);
  EXPECT_EQ(tarvel_picture_pixel(picture, 3, 3), 0x282828);
  g_object_unref(widget);
}

TEST(ImageWidget, ReleaseWithNothingPendingDoesNotRepaint) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  for (bool use_destroy : {false, true}) {
    TarvelImage* image = tarvel_image_new(0, 0, "", 0xD6D6D6);
    GtkWidget* widget = GTK_WIDGET(g_object_ref(tarvel_image_widget(image)));
    tarvel_image_initialize(image, 2, 2, TARVEL_IMAGE_GRAY);
    const guchar row[2] = {1, 2};
    tarvel_image_write(image, row, 0, 0, 1);
    run_idle_passes(image, 3);
    ASSERT_EQ(tarvel_picture_repaint_count(TARVEL_PICTURE(widget)), 1u);
    if (use_destroy)
      tarvel_image_destroy(image);
    else
      tarvel_image_close(image);
    EXPECT_EQ(tarvel_picture_repaint_count(TARVEL_PICTURE(widget)), 1u);
    EXPECT_EQ(tarvel_picture_pixel(TARVEL_PICTURE(widget), 1, 0), 0x020202);
    g_object_unref(widget);
  }
}

TEST_F(WindowTest, StopQuitsWhenNoParentWasRemembered) {
  // Started after its starter had gone (its parent is process 1): nobody to signal.
  viewer_remember_parent(1);
  EXPECT_EQ(viewer.parent_pid, -1);
  static bool timed_out;
  timed_out = false;
  g_idle_add(
      [](gpointer) -> gboolean {
        viewer_stop(viewer.stop_button, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  guint watchdog = g_timeout_add(
      5000,
      [](gpointer) -> gboolean {
        timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();  // returns only when viewer_stop quits
  EXPECT_FALSE(timed_out);
  if (!timed_out) g_source_remove(watchdog);
}

TEST(ImageWidget, PictureTooLargeToHoldIsNotMadeAndWarnsOnce) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  static int warnings;
  warnings = 0;
  guint handler = g_log_set_handler(
      nullptr, G_LOG_LEVEL_WARNING,
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++warnings; }, nullptr);
  TarvelImage* image = tarvel_image_new(0, 0, "", 0xD6D6D6);
  GtkWidget* widget = GTK_WIDGET(g_object_ref(tarvel_image_widget(image)));
  tarvel_image_initialize(image, 65535, 65535, TARVEL_IMAGE_INDEXED);
  std::vector<guchar> row(65535, 7);
  for (int y = 0; y < 3; ++y) tarvel_image_write(image, row.data(), 0, y, 1);
  g_log_remove_handler(nullptr, handler);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(tarvel_picture_pixel(TARVEL_PICTURE(widget), 0, 0), -1);
  int w, h;
  tarvel_picture_get_size(TARVEL_PICTURE(widget), &w, &h);
  EXPECT_EQ(w, 65535);  // the window is still sized for the image
  tarvel_image_close(image);
  g_object_unref(widget);
}

// The widget display turns the picture as the tag says, as the in-memory one does:
// each orientation, with rows one by one and in passes whose rows stand for several.
TEST(ImageWidget, TurnsThePictureAsTheOrientationSays) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  tarvel_image_set_size_hook(nullptr);
  constexpr int kW = 5, kH = 4;
  const Bytes stored = asymmetric_picture(kW, kH);
  auto differs = [](TarvelPicture* picture, const Turned& want) {
    int w, h;
    tarvel_picture_get_size(picture, &w, &h);
    if (w != want.width || h != want.height) return std::string("size");
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = &want.rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
        if (tarvel_picture_pixel(picture, x, y) != (p[0] << 16 | p[1] << 8 | p[2]))
          return "pixel " + std::to_string(x) + "," + std::to_string(y);
      }
    return std::string();
  };
  for (int orientation = 1; orientation <= 8; ++orientation)
    for (int group : {1, 3, kH}) {
      SCOPED_TRACE(testing::Message() << "orientation " << orientation << ", group " << group);
      TarvelImage* image = tarvel_image_new(0, 0, "", 0xD6D6D6);
      GtkWidget* widget = GTK_WIDGET(g_object_ref(tarvel_image_widget(image)));
      tarvel_image_set_orientation(image, orientation);
      tarvel_image_initialize(image, kW, kH, TARVEL_IMAGE_RGB);
      const Bytes pass = write_pass(image, stored, kW, kH, group);
      EXPECT_EQ(differs(TARVEL_PICTURE(widget), turned(pass, kW, kH, orientation)), "");
      write_pass(image, stored, kW, kH, 1);
      EXPECT_EQ(differs(TARVEL_PICTURE(widget), turned(stored, kW, kH, orientation)), "");
      tarvel_image_close(image);
      g_object_unref(widget);
    }
}

TEST(ImageWidget, SizeFixedAtConstructionIsKept) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TarvelImage* image = tarvel_image_new(100, 50, "", 0xD6D6D6);
  GtkWidget* widget = GTK_WIDGET(g_object_ref(tarvel_image_widget(image)));
  tarvel_image_initialize(image, 300, 300, TARVEL_IMAGE_GRAY);
  int w, h;
  tarvel_picture_get_size(TARVEL_PICTURE(widget), &w, &h);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 50);
  tarvel_image_destroy(image);
  g_object_unref(widget);
}

}  // namespace

namespace {

// The picture widget drawn into an image of its allocation.
std::vector<guint32> render(GtkWidget* widget) {
  const int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::vector<guint32> out(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out[size_t(y) * w + x] =
          reinterpret_cast<const guint32*>(cairo_image_surface_get_data(surface) +
                                           y * cairo_image_surface_get_stride(surface))[x] &
          0xFFFFFF;
  cairo_surface_destroy(surface);
  return out;
}

struct Shown {
  GtkWidget* window;
  GtkWidget* picture;
};

// The picture in a scrolled window of 300 x area_height.
Shown show_picture(int width, int height, int area_height = 200) {
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scrolled, 300, area_height);
  GtkWidget* picture = tarvel_picture_new();
  tarvel_picture_set_size(TARVEL_PICTURE(picture), width, height);
  gtk_container_add(GTK_CONTAINER(scrolled), picture);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  gtk_widget_show_all(window);
  // Drawn only once mapped.
  EXPECT_TRUE(pump_until([&] {
    return gtk_widget_get_mapped(picture) && gtk_widget_get_allocated_width(picture) == 300;
  }));
  return {window, picture};
}

std::vector<guchar> pattern_row(int width, int y, int seed) {
  std::vector<guchar> row(size_t(width) * 3);
  for (int x = 0; x < width; ++x) {
    row[size_t(x) * 3] = guchar(x * 7 + y * 3 + seed);
    row[size_t(x) * 3 + 1] = guchar(y * 5 - x + seed * 11);
    row[size_t(x) * 3 + 2] = guchar((x ^ y) + seed);
  }
  return row;
}

}  // namespace

// A scaled view drawn while rows arrive (a background fill, interlaced passes, rows
// written again with other pixels, in any order, columns) ends as the same view drawn once from
// the finished picture: every tile and reduced copy a row reaches is made again.
TEST(ImageWidget, ScaledViewFollowsRowsWrittenInAnyOrder) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const int w = 1000, h = 700;
  const struct {
    const char* name;
    double zoom;  // 0: fit
  } views[] = {{"fit", 0}, {"reduced", 0.37}, {"enlarged", 1.6}};
  for (const auto& v : views) {
    SCOPED_TRACE(v.name);
    auto set_view = [&](GtkWidget* picture) {
      if (v.zoom == 0)
        tarvel_picture_set_fit(TARVEL_PICTURE(picture), TRUE);
      else
        tarvel_picture_set_zoom(TARVEL_PICTURE(picture), v.zoom, 150, 100);
      pump_until([] { return false; }, 50);
    };
    Shown arriving = show_picture(w, h);
    TarvelPicture* p = TARVEL_PICTURE(arriving.picture);
    set_view(arriving.picture);
    tarvel_picture_fill_rows(p, 0, h, 0x808080);
    render(arriving.picture);
    for (int pass = 0; pass < 4; ++pass) {
      const int step = 8 >> pass;
      for (int y = step == 8 ? 0 : step; y < h; y += step == 1 ? 2 : 2 * step) {
        std::vector<guchar> row = pattern_row(w, y, pass);
        if (pass < 2 && y % 3 == 0)
          tarvel_picture_fill_rows(p, y, y + step, 0x102030 * (pass + 1));
        else
          tarvel_picture_draw_row(p, y, row.data(), w);
      }
      render(arriving.picture);
    }
    // Every row once more, bottom up, with its final pixels.
    for (int y = h - 1; y >= 0; --y) {
      std::vector<guchar> row = pattern_row(w, y, 9);
      tarvel_picture_draw_row(p, y, row.data(), w);
      if (y % 97 == 0) render(arriving.picture);
    }
    // Columns drawn over them, as a turned picture's rows arrive.
    auto draw_columns = [&](TarvelPicture* picture, bool show) {
      for (int x = 5; x < w; x += 131) {
        std::vector<guchar> column = pattern_row(h, x, 4);
        tarvel_picture_draw_column(picture, x, column.data(), h);
        if (show) render(GTK_WIDGET(picture));
      }
    };
    draw_columns(p, true);
    const std::vector<guint32> shown = render(arriving.picture);

    Shown once = show_picture(w, h);
    set_view(once.picture);
    for (int y = 0; y < h; ++y) {
      std::vector<guchar> row = pattern_row(w, y, 9);
      tarvel_picture_draw_row(TARVEL_PICTURE(once.picture), y, row.data(), w);
    }
    draw_columns(TARVEL_PICTURE(once.picture), false);
    EXPECT_TRUE(shown == render(once.picture));
    gtk_widget_destroy(arriving.window);
    gtk_widget_destroy(once.window);
  }
}

// Fit follows the allocation: the picture scaled down into it, never enlarged.
TEST(ImageWidget, FitFollowsTheAllocation) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Shown shown = show_picture(1000, 700);
  TarvelPicture* p = TARVEL_PICTURE(shown.picture);
  tarvel_picture_set_fit(p, TRUE);
  EXPECT_DOUBLE_EQ(tarvel_picture_get_zoom(p), 200.0 / 700);  // the height decides
  GtkWidget* scrolled = gtk_widget_get_parent(shown.picture);
  const struct {
    int w, h;
    double zoom;
  } sizes[] = {{500, 400, 0.5}, {2000, 1500, 1.0}, {100, 300, 0.1}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
    gtk_widget_set_size_request(scrolled, s.w, s.h);
    gtk_window_resize(GTK_WINDOW(shown.window), 1, 1);
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(shown.picture) == s.w; }));
    EXPECT_DOUBLE_EQ(tarvel_picture_get_zoom(p), s.zoom);
  }
  gtk_widget_destroy(shown.window);
}

// A turned view is the unturned view turned, pixel for pixel, at 1:1, fitted and
// zoomed (in a square area, where turning keeps the scale); turning back restores it.
TEST(ImageWidget, TurnedViewIsTheViewTurnedPixelForPixel) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const struct {
    const char* name;
    int w, h;
    double zoom;  // 0: fit
  } views[] = {{"1:1", 120, 80, 1}, {"fit", 1000, 700, 0}, {"zoom 1/2", 200, 140, 0.5}};
  // Pixel (x, y) of a side x side view turned a quarter clockwise.
  const auto turn = [](const std::vector<guint32>& in, int side) {
    std::vector<guint32> out(in.size());
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        out[size_t(x) * side + (side - 1 - y)] = in[size_t(y) * side + x];
    return out;
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.name);
    Shown shown = show_picture(v.w, v.h, 300);
    TarvelPicture* p = TARVEL_PICTURE(shown.picture);
    // A view change is laid out before the window paints it: once painted, the widget
    // can be drawn.
    static int paints;
    g_signal_connect_after(shown.picture, "draw",
                           G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                             ++paints;
                             return FALSE;
                           }),
                           nullptr);
    const auto painted = [] {
      const int before = paints;
      return pump_until([&] { return paints > before; });
    };
    for (int y = 0; y < v.h; ++y) {
      std::vector<guchar> row = pattern_row(v.w, y, 5);
      tarvel_picture_draw_row(p, y, row.data(), v.w);
    }
    if (v.zoom == 0)
      tarvel_picture_set_fit(p, TRUE);
    else
      tarvel_picture_set_zoom(p, v.zoom, 150, 150);
    ASSERT_TRUE(painted());
    const std::vector<guint32> upright = render(shown.picture);
    std::vector<guint32> want = upright;
    for (int quarters = 1; quarters <= 3; ++quarters) {
      SCOPED_TRACE(quarters);
      want = turn(want, 300);
      tarvel_picture_turn(p, 1);
      EXPECT_EQ(tarvel_picture_get_turns(p), quarters);
      ASSERT_TRUE(painted());
      EXPECT_TRUE(render(shown.picture) == want);
    }
    tarvel_picture_turn(p, -3);
    EXPECT_EQ(tarvel_picture_get_turns(p), 0);
    ASSERT_TRUE(painted());
    EXPECT_TRUE(render(shown.picture) == upright);
    gtk_widget_destroy(shown.window);
  }
}
