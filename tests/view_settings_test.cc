// The user's default view from the key file, and the zoom steps.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <cmath>
#include <string>

#include "tarvelrefptr.h"
#include "view.h"

namespace {

TEST(ViewSettings, FitComesFromTheKeyFileAndAnythingMalformedIsIgnored) {
  tarvel::GMemory<gchar> dir(g_dir_make_tmp("view-settings-XXXXXX", nullptr));
  ASSERT_TRUE(dir);
  const std::string path = std::string(dir.get()) + "/viewer.ini";
  const struct {
    const char* content;  // nullptr: no file
    gboolean fit;
  } cases[] = {
      // Fit is the default; only a well-formed fit=false starts at 1:1.
      {nullptr, TRUE},
      {"[view]\nfit=false\n", FALSE},
      {"# mine\n[view]\nfit=false\n[other]\nx=1\n", FALSE},
      {"[view]\nfit=true\n", TRUE},
      {"[view]\nfit=maybe\n", TRUE},          // not a boolean
      {"[other]\nfit=false\n", TRUE},         // not in the view group
      {"fit=false\n", TRUE},                  // no group: not a key file
      {"[view\nfit=false\n", TRUE},           // a broken group line
      {"\xff\xfe[view]\nfit=false\n", TRUE},  // not text
      {"", TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    g_unlink(path.c_str());
    if (c.content) {
      ASSERT_TRUE(g_file_set_contents(path.c_str(), c.content, -1, nullptr));
    }
    EXPECT_EQ(viewer_view_read_settings(path).fit, c.fit);
  }
  g_unlink(path.c_str());
  g_rmdir(dir.get());
}

TEST(ViewSettings, TheKeyFileIsInTheUsersConfigurationFolder) {
  g_setenv("XDG_CONFIG_HOME", "/somewhere/config", TRUE);
  EXPECT_EQ(viewer_view_settings_path(), "/somewhere/config/tarvel/viewer.ini");
}

TEST(ZoomSteps, GoByTheSquareRootOfTwoFromWhereverTheZoomIs) {
  const double r = std::sqrt(2.0);
  const struct {
    double from, in, out;
  } cases[] = {
      {1, r, 1 / r},
      {r, 2, 1},
      {0.5, 1 / r, 0.25 * r},
      {0.3, 0.25 * r, 0.25},  // a zoom fit chose, between two steps
      {1.0000000001, r, 1 / r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_NEAR(viewer_view_zoom_in(c.from), c.in, 1e-9);
    EXPECT_NEAR(viewer_view_zoom_out(c.from), c.out, 1e-9);
  }
}

}  // namespace
