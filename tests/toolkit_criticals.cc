// Tests on the toolkit fail on any CRITICAL it logs: such a message is a programming
// error (a call on a destroyed or missing object) even when what is shown looks right.
#include <glib.h>
#include <gtest/gtest.h>

namespace {

void fail_on_critical(const gchar* domain, GLogLevelFlags level, const gchar* message,
                      gpointer data) {
  g_log_default_handler(domain, level, message, data);
  if (level & G_LOG_LEVEL_CRITICAL)
    ADD_FAILURE() << (domain ? domain : "") << "-CRITICAL: " << message;
}

const bool installed = [] {
  g_log_set_default_handler(fail_on_critical, nullptr);
  return true;
}();

}  // namespace
