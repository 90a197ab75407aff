// TarvelImage: the pixel sink that decoders write rows into. A plain record whose
// first members are its five operation slots; callers use only the dispatch
// operations. This header needs no toolkit: decoders, the headless tool, fuzzers
// and most tests use it without GTK.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>

G_BEGIN_DECLS

typedef enum {
  TARVEL_IMAGE_INDEXED = 0,  // one byte per pixel, an index into the colour map
  TARVEL_IMAGE_RGB = 1,      // three bytes per pixel: red, green, blue
  TARVEL_IMAGE_GRAY = 2,     // one byte per pixel, 0 black to 255 white
  // Four bytes per pixel: red, green, blue and alpha (0 transparent, 255 opaque),
  // not premultiplied. Composed over the background as rows are converted. The value
  // is 4 so that 3 stays no type, as it always was.
  TARVEL_IMAGE_RGBA = 4,
  // Four bytes per pixel: cyan, magenta, yellow and black ink, 0 none to 255 full.
  // Only after the display took a CMYK profile (tarvel_image_set_colour returned
  // TRUE), which converts them; a display without one shows them by the naive
  // formula (tarvel_image_cmyk_to_rgb).
  TARVEL_IMAGE_CMYK = 5,
} TarvelImageType;

typedef struct _TarvelImage TarvelImage;
struct _GtkWidget;

// ---- Frames of an animation ----

// How a frame leaves the canvas when the next one begins.
typedef enum {
  TARVEL_IMAGE_DISPOSE_KEEP = 0,        // stays as drawn (also when the stream says nothing)
  TARVEL_IMAGE_DISPOSE_BACKGROUND = 1,  // its area becomes transparent: the background shows
  TARVEL_IMAGE_DISPOSE_PREVIOUS = 2,    // its area returns to what it was before the frame
} TarvelImageDisposal;

// One frame as the stream describes it.
typedef struct {
  int number;                    // 1 for the first frame
  int left, top, width, height;  // placement on the screen, which it may reach beyond
  int delay_ms;                  // how long it stays, as the stream says (0: not said)
  TarvelImageDisposal disposal;
  int transparent_index;  // indexed rows: the index that leaves the canvas as it is; -1 none
  gboolean blend;         // pixels with alpha are composed over the canvas, not put in its place
  int plays;  // how often the animation plays, as far as known yet: 0 for ever, else the count
} TarvelImageFrame;

// What a picture says of its colours, where its format puts it, told to the display
// before the announcement (tarvel_image_set_colour). What a format does not say stays
// zero. See tarvelcolour.h for what the display makes of it.
typedef struct {
  // The colours the picture stores: 1 gray, 3 RGB, 4 CMYK (0: not said). A profile of
  // other colours does not fit it.
  int colours;
  const guchar* icc;  // an ICC profile: JPEG APP2 joined, PNG iCCP inflated, WebP ICCP
  gsize icc_size;
  gboolean srgb;            // PNG sRGB chunk
  double gamma;             // PNG gAMA: the encoding exponent (0.45455 for 1/2.2); 0 none
  gboolean chromaticities;  // PNG cHRM: the white point and primaries below (CIE x, y)
  double white[2], red[2], green[2], blue[2];
} TarvelImageColour;

struct _TarvelColourSource;
struct _TarvelColour;

struct _TarvelImage {
  void (*write)(TarvelImage* image, const guchar* row, int x, int y, int count);
  void (*close)(TarvelImage* image);
  void (*destroy)(TarvelImage* image);
  void (*initialize)(TarvelImage* image, int width, int height, TarvelImageType type);
  void (*set_cmap)(TarvelImage* image, const guchar* map, int size, int transparent_index);
  // How the picture is to be turned (tarvelorientation.h); told before the announcement.
  void (*set_orientation)(TarvelImage* image, int orientation);
  // Frames, beside the five above; null in a display that shows the first frame alone
  // (decoders then make the same calls as ever), so a record must start zeroed. See
  // tarvel_image_frame_begin.
  gboolean (*frame_begin)(TarvelImage* image, const TarvelImageFrame* frame);
  gboolean (*frame_end)(TarvelImage* image);
  // The picture's colours, before the announcement; null in a display that shows
  // the rows as they come. See tarvel_image_set_colour.
  gboolean (*set_colour)(TarvelImage* image, const TarvelImageColour* colour);

  struct _GtkWidget* widget;  // the picture widget; null for an in-memory display
  int display_width;          // 0 until fixed
  int display_height;         // 0 until fixed
  int background;             // 0xRRGGBB
  guchar* row_buffer;         // one converted RGB row of display_width pixels
  guint repaint_idle;         // tag of the pending repaint; 0 when none
  int idle_passes;            // idle runs since the last write
  int source_width;
  int source_height;
  TarvelImageType pixel_type;
  guchar* colormap;  // the object's copy, colormap_size * 3 bytes
  int colormap_size;

  // Private: the colour map padded to 256 entries (black beyond colormap_size), so
  // that conversion never reads past the map whatever index a row holds. Four bytes
  // per entry (red, green, blue, 0): conversion moves a pixel with one load and store.
  guchar palette[256 * 4];

  // Private: the orientation told (0 when none was), and the one the announcement
  // took, which every write follows. display_width and display_height are the size
  // of the picture as shown, turned; rows are converted at the size before turning.
  int orientation;
  int turn;

  // Private: the colours told (null when none, or when they need no conversion), and
  // the conversion the announcement made of them for its pixel type (null: none).
  struct _TarvelColourSource* colour_source;
  struct _TarvelColour* colour;

  // Set by the announcement when the display holds no picture of the size announced
  // (too large to show; it said so): rows written go nowhere.
  gboolean refused;
};

// Dispatch operations: each calls the slot of the same name.
// A row written with a count above 1 stands for count source rows from y downward
// (an interlaced pass drawn over the rows later passes bring, or the background
// around a frame): it is converted once and shown in all of them. x is not used.
void tarvel_image_write(TarvelImage* image, const guchar* row, int x, int y, int count);
void tarvel_image_close(TarvelImage* image);
void tarvel_image_destroy(TarvelImage* image);
// Also calls the size hook (the viewer's window sizing) with width and height, swapped
// when the orientation turns the picture a quarter.
void tarvel_image_initialize(TarvelImage* image, int width, int height, TarvelImageType type);
void tarvel_image_set_cmap(TarvelImage* image, const guchar* map, int size, int transparent_index);
// The Exif orientation (1 to 8) the picture is shown in; any other value shows it as
// stored. Called before initialize, which takes it: the size hook and the display
// get the turned size. A display without the slot ignores it.
void tarvel_image_set_orientation(TarvelImage* image, int orientation);
int tarvel_image_bytes_per_pixel(TarvelImageType type);
// The picture's colours as its format gives them (a profile, PNG's sRGB, gamma and
// chromaticities), told before initialize, as the orientation is; a display without
// the slot ignores them. Returns TRUE when the display converts the rows from them:
// a picture with a CMYK profile may then announce TARVEL_IMAGE_CMYK rows.
gboolean tarvel_image_set_colour(TarvelImage* image, const TarvelImageColour* colour);
// Whether the display refused the picture it was announced: a decoder stops there,
// for nothing it decodes would be shown.
gboolean tarvel_image_refused(const TarvelImage* image);
// The naive CMYK to RGB every picture without a usable profile gets: red = (1 - C)(1
// - K) and so on. `inverted` rows hold the amounts of light left (255 - ink), as
// Adobe's applications store them.
void tarvel_image_cmyk_to_rgb(const guchar* cmyk, guchar* rgb, int n, gboolean inverted);

// Frames. A display whose frame slots are set takes every frame of an animation:
//   initialize; per frame: frame_begin, set_cmap (indexed rows), its rows, frame_end;
//   close once the stream has ended, after its last frame.
// The first frame's rows are rows of the screen, exactly as a display without frames
// gets them (frame_end then takes the place of the close that follows them there). A
// later frame's rows are rows of the frame: `width` pixels, y counted from its top,
// count 1, in the frame's own row order; the display places them.
gboolean tarvel_image_takes_frames(const TarvelImage* image);
// Returns whether the display takes this frame's rows (for a later frame; FALSE lets
// the decoder skip decoding them). The first frame's rows always come.
gboolean tarvel_image_frame_begin(TarvelImage* image, const TarvelImageFrame* frame);
// The frame's pixels are all written. Returns TRUE when the display asks the decoder
// to stop there and keep the rest of its input until its next write (of any length,
// 0 included), which goes on from there.
gboolean tarvel_image_frame_end(TarvelImage* image);

// The size hook is set once by the application, so that this layer does not
// depend on the application. Without one, initialize only announces.
typedef void (*TarvelImageSizeHook)(int width, int height);
void tarvel_image_set_size_hook(TarvelImageSizeHook hook);

// ---- Shared by every implementation of the slots ----

// A picture of more bytes than this (at four bytes per pixel) is never made.
#define TARVEL_PICTURE_MAX_BYTES (G_GUINT64_CONSTANT(4) << 30)
gboolean tarvel_picture_too_large(int width, int height);
// A picture's mapped pixels are about to be written a column at a time (the picture
// is turned a quarter): they are kept in small pages from now on. A column crosses
// every row, and in huge pages its first pixels would make the whole picture resident:
// gigabytes for a few hundred bytes declaring a large picture turned by its Exif.
void tarvel_picture_pages_for_columns(void* pixels, gsize size);

// Fills the common fields of a freshly allocated (zeroed) record.
void tarvel_image_init_fields(TarvelImage* image, int width, int height, int background);

// Initialize handler steps 1-4: takes the source size and type and fixes the display
// size where it is open. Returns whether the display size was open.
gboolean tarvel_image_take_size(TarvelImage* image, int width, int height, TarvelImageType type);

// The colour-map handler: copies the map and paints the transparent entry in the
// background colour.
void tarvel_image_store_cmap(TarvelImage* image, const guchar* map, int size,
                             int transparent_index);

// Display rows [*first, *end) (before turning) covered by source rows y .. y + count - 1
// (a count below 1 counts as 1); empty when nothing is announced yet or the source
// height is 0.
void tarvel_image_display_rows(const TarvelImage* image, int y, int count, int* first, int* end);

// Whether a converted row (width RGB pixels) is one colour throughout; *colour
// receives it as 0xRRGGBB. Rows of one colour are kept as that colour alone, so that
// a background spanning a huge picture costs nothing per pixel.
gboolean tarvel_image_row_is_uniform(const guchar* rgb, int width, guint32* colour);

// One colour channel c with alpha a over the background channel bg, as every kind
// shows transparency: (c·a + bg·(255−a) + 127) / 255.
static inline guchar tarvel_image_compose(unsigned c, unsigned a, unsigned bg) {
  return guchar((c * a + bg * (255 - a) + 127) / 255);
}

// Converts one source row into row_buffer (RGB, tarvel_image_row_width pixels: the
// display width before turning).
void tarvel_image_convert_row(TarvelImage* image, const guchar* row);
// The same into any buffer of tarvel_image_row_width * 3 bytes.
void tarvel_image_convert_row_to(const TarvelImage* image, const guchar* row, guchar* out);

// Releases colormap, row_buffer and the colour conversion (not the record).
void tarvel_image_free_fields(TarvelImage* image);

G_END_DECLS
