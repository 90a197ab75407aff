#include "tarvelplayer.h"

#include <cstring>
#include <vector>

#include "tarvelcompositor.h"
#include "tarvelpicture.h"

namespace {

constexpr char kPlayerKey[] = "tarvel-player";

// The stream is read back in pieces of this size, one per pass of the main loop (at
// most some ten million pixels however the data expand); the replaying decoder keeps
// what follows the frame it stops after until the next frame is wanted.
constexpr gsize kReadPiece = 8 * 1024;

// Composed frames are kept, as the RGB rows in which each differs from the one before
// it, when those of a whole round of a finished stream fit in this many bytes; later
// rounds then only draw them. Decoding and composing every frame each time it shows
// costs a 10 fps 500 x 500 WebP some 6 % of a core; a kept frame costs the rows that
// differ, and a frame that changes nothing costs nothing. An animation too large for
// the budget is composed each time, as in its first round, so memory stays one canvas
// plus at most this, whatever the number of frames.
constexpr guint64 kKeptFramesBudget = guint64(32) << 20;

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
  int composing = 0;  // the frame being composed, a piece of the stream per idle run
  guint work = 0;     // the idle source that composes it

  // The replay: a second decoder composing the stream's frames into the canvas. It
  // stops after the frame wanted, so the canvas holds exactly that frame.
  TarvelCompositor* compositor = nullptr;
  TarvelByteSink* decoder = nullptr;
  guint64 offset = 0;  // bytes of the stream handed to it
  std::vector<guchar> buffer;
  std::vector<guchar> rgb;  // one row of the canvas over the background

  // The frames composed so far in a round that began again after the stream had ended,
  // kept while they fit the budget (kKeptFramesBudget): at n - 1, the rows in which
  // frame n differs from the frame before it (for the first, the last), and its delay.
  struct Rows {
    std::vector<int> y;
    std::vector<guchar> rgb;  // the rows one after the other
  };
  std::vector<Rows> kept;
  std::vector<int> kept_delay_ms;
  guint64 kept_bytes = 0;
  gboolean keeping = FALSE;      // the frame being composed is to be kept
  gboolean over_budget = FALSE;  // a round did not fit: it is composed every time
  // The picture holds what the live decoder drew: the first frame composed is drawn
  // whole, once; after that only the rows that change.
  gboolean drawn_whole = FALSE;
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

void draw_row(TarvelPicture* picture, int y, const guchar* rgb, int width) {
  guint32 colour;
  if (tarvel_image_row_is_uniform(rgb, width, &colour))
    tarvel_picture_fill_rows(picture, y, y + 1, colour);
  else
    tarvel_picture_draw_row(picture, y, rgb, width);
}

gsize row_bytes(const TarvelPlayer* p) {
  return gsize(tarvel_compositor_width(p->compositor)) * 3;
}

// The canvas rows that changed into the picture, then one repaint when there were any.
// A frame being kept keeps them.
void draw(TarvelPlayer* p, TarvelPlayer::Rows* keep) {
  int first, end;
  const bool changed = tarvel_compositor_take_damage(p->compositor, &first, &end);
  const bool whole = !p->drawn_whole;
  if (whole) {
    p->drawn_whole = TRUE;
    first = 0;
    end = tarvel_compositor_height(p->compositor);
  } else if (!changed) {
    return;
  }
  TarvelPicture* picture = TARVEL_PICTURE(p->picture);
  const int width = tarvel_compositor_width(p->compositor);
  p->rgb.resize(row_bytes(p));
  bool drawn = false;
  for (int y = first; y < end; ++y) {
    if (!whole && !tarvel_compositor_row_changed(p->compositor, y)) continue;
    tarvel_compositor_row_rgb(p->compositor, y, p->rgb.data());
    draw_row(picture, y, p->rgb.data(), width);
    drawn = true;
    if (keep) {
      keep->y.push_back(y);
      keep->rgb.insert(keep->rgb.end(), p->rgb.begin(), p->rgb.end());
    }
  }
  if (drawn) tarvel_picture_repaint(picture);
}

// Whether every frame of the loop is kept: the stream has ended and its frames fit.
bool all_kept(const TarvelPlayer* p) {
  return p->ended && p->whole > 0 && p->kept.size() == gsize(p->whole);
}

// Keeps the rows drawn for frame n, when it is the next of a round being kept; once the
// round is whole, the later ones are drawn from them.
void keep(TarvelPlayer* p, int n, TarvelPlayer::Rows&& rows, int delay_ms) {
  if (!p->keeping || gsize(n) != p->kept.size() + 1) return;
  p->kept_bytes += rows.rgb.size() + rows.y.size() * sizeof(int);
  if (p->kept_bytes > kKeptFramesBudget) {
    p->over_budget = TRUE;
    p->keeping = FALSE;
    p->kept.clear();
    p->kept_delay_ms.clear();
    return;
  }
  p->kept.push_back(std::move(rows));
  p->kept_delay_ms.push_back(delay_ms);
  // The replay has nothing left to do.
  if (all_kept(p)) {
    p->keeping = FALSE;
    forget_replay(p);
  }
}

// Frame n from the frames kept: the rows in which it differs from the one before it.
void show_kept(TarvelPlayer* p, int n) {
  TarvelPicture* picture = TARVEL_PICTURE(p->picture);
  const int width = tarvel_compositor_width(p->compositor);
  const gsize bytes = gsize(width) * 3;
  const TarvelPlayer::Rows& rows = p->kept[gsize(n - 1)];
  for (gsize i = 0; i < rows.y.size(); ++i)
    draw_row(picture, rows.y[i], rows.rgb.data() + i * bytes, width);
  if (!rows.y.empty()) tarvel_picture_repaint(picture);
  p->shown = n;
  p->due = g_get_monotonic_time() + gint64(p->kept_delay_ms[gsize(n - 1)]) * 1000;
  schedule(p);
}

void fail(TarvelPlayer* p) {
  stop(p, p->compositor && tarvel_compositor_too_large(p->compositor)
              ? "the picture is too large to compose its frames"
              : "the stream's bytes cannot be read back");
  forget_replay(p);
  p->composing = 0;
  p->keeping = FALSE;
}

// The frame composed is on screen now; it stays for its delay.
void finish(TarvelPlayer* p) {
  TarvelPlayer::Rows rows;
  draw(p, p->keeping ? &rows : nullptr);
  p->shown = p->composing;
  p->composing = 0;
  const int delay = tarvel_player_delay_ms(tarvel_compositor_frame(p->compositor)->delay_ms);
  keep(p, p->shown, std::move(rows), delay);
  p->due = g_get_monotonic_time() + gint64(delay) * 1000;
  schedule(p);
}

// One piece of the stream into the replay; the frame is drawn once it has ended.
gboolean compose_step(gpointer data) noexcept {
  auto* p = static_cast<TarvelPlayer*>(data);
  if (tarvel_compositor_frames_ended(p->compositor) < p->composing) {
    const gssize got = p->source.read(p->offset, p->buffer.data(), kReadPiece, p->source.data);
    if (got > 0) {
      p->offset += guint64(got);
      tarvel_bytesink_write(p->decoder, p->buffer.data(), gint(got));
    }
    if (tarvel_compositor_too_large(p->compositor) || got <= 0) {
      p->work = 0;
      fail(p);
      return G_SOURCE_REMOVE;
    }
    if (tarvel_compositor_frames_ended(p->compositor) < p->composing) return G_SOURCE_CONTINUE;
  }
  p->work = 0;
  finish(p);
  return G_SOURCE_REMOVE;
}

// Starts composing the next frame: from the start of the stream for the first, else
// where the replay stopped.
void start(TarvelPlayer* p) {
  const int n = next_frame(p);
  if (n == 0) return;
  if (n == 1) p->plays_done++;
  if (all_kept(p)) {
    show_kept(p, n);
    return;
  }
  // A round that begins again after the stream has ended is kept, if it fits: it
  // begins over the last frame, so what each frame changes is all it draws.
  if (n == 1 && p->ended && !p->over_budget) {
    p->keeping = TRUE;
    p->kept.clear();
    p->kept_delay_ms.clear();
    p->kept_bytes = 0;
  }
  if (!p->compositor) p->compositor = tarvel_compositor_new(p->background, 0);
  if (!p->decoder || n <= tarvel_compositor_frames_ended(p->compositor)) {
    forget_replay(p);
    tarvel_compositor_restart(p->compositor);
    p->decoder = p->source.new_decoder(tarvel_compositor_image(p->compositor), p->source.data);
  }
  p->composing = n;
  if (!p->decoder) {
    fail(p);
    return;
  }
  tarvel_compositor_pause_after(p->compositor, n);
  p->buffer.resize(kReadPiece);
  // What the decoder kept when it stopped last time goes first.
  tarvel_bytesink_write(p->decoder, p->buffer.data(), 0);
  // The rest comes a piece per pass of the main loop, after the events waiting: a
  // large frame, or a stream made to expand without end, keeps the window answering.
  p->work = g_idle_add(compose_step, p);
}

gboolean tick(gpointer data) noexcept {
  auto* p = static_cast<TarvelPlayer*>(data);
  p->timer = 0;
  start(p);
  return G_SOURCE_REMOVE;
}

// The timer runs only while a next frame is there to be shown; otherwise the next
// report of the image display arms it. Even when the frame on screen has stayed its
// time already, the next one is composed from the main loop, not inside the report:
// the bytes that made a frame whole are kept only after the decoder has had them.
void schedule(TarvelPlayer* p) {
  if (p->timer != 0 || p->composing != 0 || next_frame(p) == 0) return;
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

TarvelPlayer* tarvel_player_of(GtkWidget* picture) {
  return static_cast<TarvelPlayer*>(g_object_get_data(G_OBJECT(picture), kPlayerKey));
}

void tarvel_player_frame_begun(TarvelPlayer* p, const TarvelImageFrame* frame) {
  if (frame->number == 1) p->first_delay = frame->delay_ms;
  p->plays = frame->plays;
}

void tarvel_player_frame_whole(TarvelPlayer* p) {
  p->whole++;
  // Said at once, while the viewer still has its caller's standard error.
  int width, height;
  tarvel_picture_get_size(TARVEL_PICTURE(p->picture), &width, &height);
  if (p->whole == 2 &&
      guint64(MAX(width, 0)) * guint64(MAX(height, 0)) * 4 > TARVEL_COMPOSITOR_MAX_BYTES)
    stop(p, "the picture is too large to compose its frames");
  if (p->whole == 1)
    p->due = g_get_monotonic_time() + gint64(tarvel_player_delay_ms(p->first_delay)) * 1000;
  schedule(p);
}

void tarvel_player_stream_ended(TarvelPlayer* p) {
  p->ended = TRUE;
  schedule(p);
}
