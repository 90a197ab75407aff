#include "tarvelplayer.h"

#include <vector>

#include "tarvelcompositor.h"
#include "tarvelpicture.h"

namespace {

constexpr char kPlayerKey[] = "tarvel-player";

// The stream is read back in pieces of this size; the replaying decoder keeps what
// follows the frame it stops after until the next frame is wanted.
constexpr gsize kReadPiece = 64 * 1024;

constexpr int kShortestDelayMs = 10;  // this and less count as kUnsaidDelayMs
constexpr int kUnsaidDelayMs = 100;

}  // namespace

struct _TarvelPlayer {
  GtkWidget* picture = nullptr;  // a reference
  int background = 0;
  TarvelPlayerSource source = {};

  // The stream as the live decoder reports it.
  int whole = 0;        // frames whose pixels are all in
  int first_delay = 0;  // the first frame's delay, as the stream says
  int plays = 1;        // 0: for ever
  gboolean ended = FALSE;

  // What is on screen.
  int shown = 1;  // the live decoder draws the first frame
  int plays_done = 0;
  gint64 due = 0;  // monotonic time (µs) when the frame on screen has stayed its delay
  guint timer = 0;
  gboolean stopped = FALSE;

  // The replay: a second decoder composing the stream's frames into the canvas. It
  // stops after the frame wanted, so the canvas holds exactly that frame.
  TarvelCompositor* compositor = nullptr;
  TarvelByteSink* decoder = nullptr;
  guint64 offset = 0;  // bytes of the stream handed to it
  std::vector<guchar> buffer;
  std::vector<guchar> rgb;  // one row of the canvas over the background
};

namespace {

void schedule(TarvelPlayer* p);

void stop(TarvelPlayer* p, const char* why) {
  p->stopped = TRUE;
  g_warning("the animation stops at frame %d: %s", p->shown, why);
}

// The frame to show after the one on screen, or 0 for none yet (or none ever).
int next_frame(const TarvelPlayer* p) {
  if (p->stopped || p->whole < 2) return 0;
  if (p->shown < p->whole) return p->shown + 1;
  // At the last frame of the stream: the animation starts again while plays are left.
  if (p->ended && p->shown == p->whole && (p->plays == 0 || p->plays_done + 1 < p->plays)) return 1;
  return 0;
}

void forget_replay(TarvelPlayer* p) {
  if (p->decoder) g_object_unref(p->decoder);
  p->decoder = nullptr;
  p->offset = 0;
}

// The canvas rows that changed into the picture, then one repaint.
void draw(TarvelPlayer* p) {
  int first, end;
  if (!tarvel_compositor_take_damage(p->compositor, &first, &end)) return;
  TarvelPicture* picture = TARVEL_PICTURE(p->picture);
  const int width = tarvel_compositor_width(p->compositor);
  p->rgb.resize(gsize(width) * 3);
  for (int y = first; y < end; ++y) {
    tarvel_compositor_row_rgb(p->compositor, y, p->rgb.data());
    guint32 colour;
    if (tarvel_image_row_is_uniform(p->rgb.data(), width, &colour))
      tarvel_picture_fill_rows(picture, y, y + 1, colour);
    else
      tarvel_picture_draw_row(picture, y, p->rgb.data(), width);
  }
  tarvel_picture_repaint(picture);
}

// Composes frame n and draws it. False when it cannot be had.
bool show(TarvelPlayer* p, int n) {
  if (!p->compositor) p->compositor = tarvel_compositor_new(p->background, 0);
  if (!p->decoder || n <= tarvel_compositor_frames_ended(p->compositor)) {
    // From the start of the stream again.
    forget_replay(p);
    tarvel_compositor_restart(p->compositor);
    p->decoder = p->source.new_decoder(tarvel_compositor_image(p->compositor), p->source.data);
    if (!p->decoder) return false;
  }
  tarvel_compositor_pause_after(p->compositor, n);
  p->buffer.resize(kReadPiece);
  // What the decoder kept when it stopped last time goes first.
  tarvel_bytesink_write(p->decoder, p->buffer.data(), 0);
  while (tarvel_compositor_frames_ended(p->compositor) < n) {
    if (tarvel_compositor_too_large(p->compositor)) return false;
    const gssize got = p->source.read(p->offset, p->buffer.data(), kReadPiece, p->source.data);
    if (got <= 0) return false;
    p->offset += guint64(got);
    tarvel_bytesink_write(p->decoder, p->buffer.data(), gint(got));
  }
  if (tarvel_compositor_too_large(p->compositor)) return false;
  draw(p);
  return true;
}

void advance(TarvelPlayer* p) {
  const int n = next_frame(p);
  if (n == 0) return;
  if (n == 1) p->plays_done++;
  if (!show(p, n)) {
    if (p->compositor && tarvel_compositor_too_large(p->compositor))
      stop(p, "the picture is too large to compose its frames");
    else
      stop(p, "the stream's bytes cannot be read back");
    forget_replay(p);
    return;
  }
  p->shown = n;
  const int delay = tarvel_player_delay_ms(tarvel_compositor_frame(p->compositor)->delay_ms);
  p->due = g_get_monotonic_time() + gint64(delay) * 1000;
}

gboolean tick(gpointer data) noexcept {
  auto* p = static_cast<TarvelPlayer*>(data);
  p->timer = 0;
  advance(p);
  schedule(p);
  return G_SOURCE_REMOVE;
}

// The timer runs only while a next frame is there to be shown; otherwise the next
// report of the image display arms it. Even when the frame on screen has stayed its
// time already, the next one is composed from the main loop, not inside the report:
// the bytes that made a frame whole are kept only after the decoder has had them.
void schedule(TarvelPlayer* p) {
  if (p->timer != 0 || next_frame(p) == 0) return;
  const gint64 now = g_get_monotonic_time();
  const gint64 wait_ms = p->due > now ? (p->due - now + 999) / 1000 : 0;
  p->timer = g_timeout_add(guint(MIN(wait_ms, gint64(G_MAXUINT))), tick, p);
}

}  // namespace

int tarvel_player_delay_ms(int delay_ms) {
  return delay_ms <= kShortestDelayMs ? kUnsaidDelayMs : delay_ms;
}

TarvelPlayer* tarvel_player_new(GtkWidget* picture, int background,
                                const TarvelPlayerSource* source) {
  auto* p = new TarvelPlayer();
  p->picture = GTK_WIDGET(g_object_ref(picture));
  p->background = background;
  p->source = *source;
  g_object_set_data(G_OBJECT(picture), kPlayerKey, p);
  return p;
}

void tarvel_player_free(TarvelPlayer* p) {
  if (!p) return;
  if (p->timer != 0) g_source_remove(p->timer);
  forget_replay(p);
  tarvel_compositor_free(p->compositor);
  g_object_set_data(G_OBJECT(p->picture), kPlayerKey, nullptr);
  g_object_unref(p->picture);
  delete p;
}

TarvelPlayer* tarvel_player_of(GtkWidget* picture) {
  return static_cast<TarvelPlayer*>(g_object_get_data(G_OBJECT(picture), kPlayerKey));
}

void tarvel_player_frame_begun(TarvelPlayer* p, const TarvelImageFrame* frame) {
  if (frame->number == 1) p->first_delay = frame->delay_ms;
  p->plays = frame->plays;
}

void tarvel_player_frame_whole(TarvelPlayer* p) {
  p->whole++;
  if (p->whole == 1)
    p->due = g_get_monotonic_time() + gint64(tarvel_player_delay_ms(p->first_delay)) * 1000;
  schedule(p);
}

void tarvel_player_stream_ended(TarvelPlayer* p) {
  p->ended = TRUE;
  schedule(p);
}

int tarvel_player_frame_shown(const TarvelPlayer* p) {
  return p->shown;
}
