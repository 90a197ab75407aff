// The viewer under an X screen whose _ICC_PROFILE property (as colour managers set
// it) describes an Adobe RGB display: a picture tagged Display P3 is shown converted
// into the screen's colours, an untagged one exactly as stored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "colour_support.h"
#include "e2e_support.h"
#include "tarvelcolour.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// The screen's profile on the root window while it lives; removed after. The window
// tests run one at a time, so no other test sees it.
class ScreenProfile {
 public:
  explicit ScreenProfile(const colour::Bytes& icc) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    atom_ = XInternAtom(display_, "_ICC_PROFILE", False);
    XChangeProperty(display_, DefaultRootWindow(display_), atom_, XA_CARDINAL, 8, PropModeReplace,
                    icc.data(), int(icc.size()));
    XSync(display_, False);
  }
  ~ScreenProfile() {
    if (display_ == nullptr) return;
    XDeleteProperty(display_, DefaultRootWindow(display_), atom_);
    XCloseDisplay(display_);
  }
  bool set() const { return display_ != nullptr; }

 private:
  Display* display_ = nullptr;
  Atom atom_ = 0;
};

void write_file(const std::string& path, const colour::Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Picture picture_of(const colour::Decoded& d) {
  Picture p;
  p.width = d.width;
  p.height = d.height;
  p.rgb = d.rgb;
  return p;
}

// Waits until the window shows `want` exactly, taking screenshots.
bool shows(ViewerRun& run, const Picture& want) {
  Picture shot;
  int ox, oy;
  return run.wait_for_shot(
      &shot, [&](const Picture& s) { return find_picture(s, want, want.height, &ox, &oy); });
}

}  // namespace

TEST(ColourE2E, TaggedPicturesAreShownInTheScreensColours) {
  become_subreaper();
  const int w = 160, h = 120;
  const colour::Bytes rgb = colour::photo(w, h, 3);
  const colour::Bytes screen = colour::adobe_rgb();
  const colour::Stream tagged =
      colour::png(rgb, w, h, 3, 8, {{"iCCP", colour::iccp_data(colour::display_p3())}});
  const colour::Stream untagged = colour::png(rgb, w, h, 3, 8, {});
  // What the display makes of the tagged picture for this screen, and for sRGB: the
  // window must show the first, and the two must differ for the test to tell.
  const colour::Decoded in_srgb = colour::decode(tagged);
  ASSERT_TRUE(tarvel_colour_set_target(screen.data(), screen.size()));
  const colour::Decoded for_screen = colour::decode(tagged);
  tarvel_colour_set_target(nullptr, 0);
  ASSERT_NE(for_screen.rgb, in_srgb.rgb);
  ASSERT_NE(for_screen.rgb, rgb);

  ScreenProfile profile(screen);
  ASSERT_TRUE(profile.set()) << "no X display";
  char folder[] = "/tmp/tarvel-colour-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  write_file(dir + "/tagged.png", tagged.data);
  write_file(dir + "/untagged.png", untagged.data);
  struct Shown {
    const char* file;
    Picture want;
  };
  Picture stored;
  stored.width = w;
  stored.height = h;
  stored.rgb = rgb;
  for (const Shown& s :
       {Shown{"tagged.png", picture_of(for_screen)}, Shown{"untagged.png", stored}}) {
    SCOPED_TRACE(s.file);
    ViewerRun run(std::string("shown-") + s.file);
    run.start({"--input", dir + "/" + s.file, "--chunk", "4096"});
    EXPECT_NE(run.wait_event("exit "), "");
    ASSERT_TRUE(run.find_window());
    EXPECT_TRUE(shows(run, s.want))
        << "the window does not show the picture in the screen's colours";
  }
  shell("rm -rf '" + dir + "'");
}
