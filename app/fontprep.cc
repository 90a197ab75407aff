#include "fontprep.h"

#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "labels.h"
#include "tarvelrefptr.h"

namespace {

using FontDescription = tarvel::Owned<PangoFontDescription, pango_font_description_free>;
using FontOptions = tarvel::Owned<cairo_font_options_t, cairo_font_options_destroy>;

// Everything the layout needs, taken on the main thread; the thread owns it until
// it is joined.
struct Preparation {
  const char* text_euckr = nullptr;
  FontDescription font;
  double dpi = 96;
  FontOptions options;
  PangoLanguage* language = nullptr;
  tarvel::RefPtr<PangoFontMap> map;  // the result, kept here until handed over
};

std::unique_ptr<Preparation> running;
std::thread worker;

int screen_int(GdkScreen* screen, const char* name, int otherwise) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_INT);
  const int result =
      gdk_screen_get_setting(screen, name, &value) ? g_value_get_int(&value) : otherwise;
  g_value_unset(&value);
  return result;
}

std::string screen_string(GdkScreen* screen, const char* name, const char* otherwise) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_STRING);
  const char* got =
      gdk_screen_get_setting(screen, name, &value) ? g_value_get_string(&value) : nullptr;
  std::string result = got ? got : otherwise ? otherwise : "";
  g_value_unset(&value);
  return result;
}

// The toolkit's own default for a setting that the display does not give.
std::string settings_default(const char* name) {
  auto* klass = static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS));
  GParamSpec* pspec = g_object_class_find_property(klass, name);
  const GValue* value = pspec ? g_param_spec_get_default_value(pspec) : nullptr;
  std::string result = value && G_VALUE_HOLDS_STRING(value) && g_value_get_string(value)
                           ? g_value_get_string(value)
                           : "";
  g_type_class_unref(klass);
  return result;
}

// A setting from the toolkit's settings files, which it reads system-wide first and
// the user's last, a later file overriding an earlier one; empty when none sets it.
std::string settings_file_value(const char* name) {
  std::vector<std::string> files{"/etc/gtk-3.0/settings.ini"};
  const gchar* const* system_dirs = g_get_system_config_dirs();
  size_t n = 0;
  while (system_dirs[n]) ++n;
  while (n > 0) files.push_back(std::string(system_dirs[--n]) + "/gtk-3.0/settings.ini");
  files.push_back(std::string(g_get_user_config_dir()) + "/gtk-3.0/settings.ini");
  std::string result;
  for (const std::string& file : files) {
    tarvel::Owned<GKeyFile, g_key_file_unref> keys(g_key_file_new());
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) continue;
    tarvel::GMemory<gchar> value(g_key_file_get_string(keys.get(), "Settings", name, nullptr));
    if (value) result = value.get();
  }
  return result;
}

// The label's font as the style gives it: the settings' font name (from the
// display's settings, else the settings files, else the toolkit's default): its
// family and size, in the normal style, variant, weight and stretch.
FontDescription label_font(GdkScreen* screen) {
  // The files are read only when the display gives no font name.
  std::string name = screen_string(screen, "gtk-font-name", nullptr);
  if (name.empty()) name = settings_file_value("gtk-font-name");
  if (name.empty()) name = settings_default("gtk-font-name");
  FontDescription font(pango_font_description_from_string(name.c_str()));
  // The style takes the family and the size from it; the rest is its own.
  pango_font_description_unset_fields(
      font.get(), PangoFontMask(~(PANGO_FONT_MASK_FAMILY | PANGO_FONT_MASK_SIZE)));
  pango_font_description_set_style(font.get(), PANGO_STYLE_NORMAL);
  pango_font_description_set_variant(font.get(), PANGO_VARIANT_NORMAL);
  pango_font_description_set_weight(font.get(), PANGO_WEIGHT_NORMAL);
  pango_font_description_set_stretch(font.get(), PANGO_STRETCH_NORMAL);
  return font;
}

// The font options the toolkit derives from the display's anti-aliasing, hinting
// and sub-pixel settings.
FontOptions label_font_options(GdkScreen* screen) {
  const int antialias = screen_int(screen, "gtk-xft-antialias", -1);
  const int hinting = screen_int(screen, "gtk-xft-hinting", -1);
  const std::string hint_style = screen_string(screen, "gtk-xft-hintstyle", nullptr);
  const std::string rgba = screen_string(screen, "gtk-xft-rgba", nullptr);

  FontOptions options(cairo_font_options_create());
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_ON);
  static constexpr struct {
    const char* name;
    cairo_hint_style_t style;
  } kHintStyles[] = {{"hintnone", CAIRO_HINT_STYLE_NONE},
                     {"hintslight", CAIRO_HINT_STYLE_SLIGHT},
                     {"hintmedium", CAIRO_HINT_STYLE_MEDIUM},
                     {"hintfull", CAIRO_HINT_STYLE_FULL}};
  static constexpr struct {
    const char* name;
    cairo_subpixel_order_t order;
  } kOrders[] = {{"rgb", CAIRO_SUBPIXEL_ORDER_RGB},
                 {"bgr", CAIRO_SUBPIXEL_ORDER_BGR},
                 {"vrgb", CAIRO_SUBPIXEL_ORDER_VRGB},
                 {"vbgr", CAIRO_SUBPIXEL_ORDER_VBGR}};
  cairo_hint_style_t hints = hinting == 0 ? CAIRO_HINT_STYLE_NONE : CAIRO_HINT_STYLE_DEFAULT;
  if (hinting == 1)
    for (const auto& known : kHintStyles)
      if (hint_style == known.name) hints = known.style;
  cairo_font_options_set_hint_style(options.get(), hints);
  cairo_subpixel_order_t order = CAIRO_SUBPIXEL_ORDER_DEFAULT;
  for (const auto& known : kOrders)
    if (rgba == known.name) order = known.order;
  cairo_font_options_set_subpixel_order(options.get(), order);
  cairo_antialias_t mode = CAIRO_ANTIALIAS_DEFAULT;
  if (antialias == 0)
    mode = CAIRO_ANTIALIAS_NONE;
  else if (antialias == 1)
    mode = order != CAIRO_SUBPIXEL_ORDER_DEFAULT ? CAIRO_ANTIALIAS_SUBPIXEL : CAIRO_ANTIALIAS_GRAY;
  cairo_font_options_set_antialias(options.get(), mode);
  return options;
}

// What the toolkit will give a label on `screen`, taken on the main thread.
std::unique_ptr<Preparation> settle(GdkScreen* screen) {
  auto preparation = std::make_unique<Preparation>();
  preparation->font = label_font(screen);
  const int dpi = screen_int(screen, "gtk-xft-dpi", -1);  // in 1024ths
  if (dpi > 0) preparation->dpi = dpi / 1024.0;
  preparation->options = label_font_options(screen);
  preparation->language = gtk_get_default_language();
  return preparation;
}

PangoContext* context_in(const Preparation& preparation, PangoFontMap* map) {
  PangoContext* context = pango_font_map_create_context(map);
  pango_cairo_context_set_resolution(context, preparation.dpi);
  pango_cairo_context_set_font_options(context, preparation.options.get());
  pango_context_set_font_description(context, preparation.font.get());
  pango_context_set_language(context, preparation.language);
  return context;
}

// On the thread: a font map of its own (its first use loads the font
// configuration), and the label laid out and measured in it. The map's caches
// keep the fonts found, their metrics and the glyphs' extents.
void lay_out(Preparation* preparation) {
  tarvel::RefPtr<PangoFontMap> map(pango_cairo_font_map_new());
  tarvel::RefPtr<PangoContext> context(context_in(*preparation, map.get()));
  tarvel::RefPtr<PangoLayout> layout(pango_layout_new(context.get()));
  pango_layout_set_text(layout.get(), viewer_label(preparation->text_euckr), -1);
  PangoRectangle ink, logical;
  pango_layout_get_extents(layout.get(), &ink, &logical);
  pango_layout_get_baseline(layout.get());
  preparation->map = std::move(map);
}

}  // namespace

void viewer_fonts_prepare(GdkScreen* screen, const char* text_euckr) {
  if (running || !screen) return;
  std::unique_ptr<Preparation> preparation = settle(screen);
  preparation->text_euckr = text_euckr;
  try {
    worker = std::thread(lay_out, preparation.get());
    running = std::move(preparation);
  } catch (const std::system_error&) {
    // No thread: the toolkit lays the label out itself, as it always can.
  }
}

PangoContext* viewer_fonts_context(GdkScreen* screen, PangoFontMap* map) {
  return context_in(*settle(screen), map);
}

void viewer_fonts_ready(void) {
  if (!running) return;
  worker.join();
  // Only this thread's default changes; the toolkit makes its contexts from it.
  if (running->map) pango_cairo_font_map_set_default(PANGO_CAIRO_FONT_MAP(running->map.get()));
  running.reset();
}
