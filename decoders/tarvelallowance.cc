/*
 * Keeps one stream's pixel budget: receive adds bytes, covers checks pixels against what those
 * bytes pay for, take charges only when covered, and spend charges regardless; every sum saturates
 * at G_MAXUINT64.
 */
#include "tarvelallowance.h"

namespace {

// The pixels the bytes received pay for, saturating rather than wrapping.
guint64 limit(const TarvelAllowance* a) {
  const guint64 most = G_MAXUINT64 - TARVEL_ALLOWANCE_FREE;
  if (a->received > most / TARVEL_ALLOWANCE_PER_BYTE) return G_MAXUINT64;
  return TARVEL_ALLOWANCE_FREE + a->received * TARVEL_ALLOWANCE_PER_BYTE;
}

}  // namespace

void tarvel_allowance_receive(TarvelAllowance* allowance, guint64 bytes) {
  allowance->received =
      bytes > G_MAXUINT64 - allowance->received ? G_MAXUINT64 : allowance->received + bytes;
}

gboolean tarvel_allowance_covers(const TarvelAllowance* allowance, guint64 pixels) {
  const guint64 l = limit(allowance);
  // Spent can pass the limit through spend, so it is checked first, which keeps l - spent from
  // wrapping.
  return allowance->spent <= l && pixels <= l - allowance->spent;
}

gboolean tarvel_allowance_take(TarvelAllowance* allowance, guint64 pixels) {
  if (!tarvel_allowance_covers(allowance, pixels)) return FALSE;
  // Cannot overflow: covers has shown pixels <= l - spent.
  allowance->spent += pixels;
  return TRUE;
}

void tarvel_allowance_spend(TarvelAllowance* allowance, guint64 pixels) {
  allowance->spent =
      pixels > G_MAXUINT64 - allowance->spent ? G_MAXUINT64 : allowance->spent + pixels;
}
