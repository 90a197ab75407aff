// The byte sink's signals reach a subclass's class handlers, and only those.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvelbytesink.h"

namespace {

// Instance struct of the test subclass: the parent instance comes first, and no fields are added.
struct Probe {
  TarvelByteSink parent;
};

// One recorded handler call. data starts non-null, so a check for null proves the handler really
// stored that argument.
struct Received {
  std::string signal;
  const void* a = nullptr;
  const void* b = nullptr;
  int length = -1;
  const void* data = reinterpret_cast<void*>(1);
};
// Shared by every handler and cleared in SetUp, so each test sees only its own emissions.
std::vector<Received> received;

// Class handlers: each appends one record with its pointer arguments, its length where the signal
// has one, and the trailing data argument.
void on_write(TarvelByteSink*, const guchar* bytes, gint length, gpointer data) {
  received.push_back({"write", bytes, nullptr, length, data});
}
void on_link(TarvelByteSink*, gpointer a, gpointer data) {
  received.push_back({"link", a, nullptr, -1, data});
}
void on_request_url(TarvelByteSink*, gpointer a, gpointer b, gpointer data) {
  received.push_back({"request_url", a, b, -1, data});
}

// A subclass that fills three slots and leaves the other seven empty.
GType probe_get_type() {
  // g_once_init_enter lets exactly one caller register the type; later calls return the stored id.
  static gsize id = 0;
  if (g_once_init_enter(&id)) {
    GTypeInfo info = {};
    // The subclass adds no class fields, so its class struct is the parent's.
    info.class_size = sizeof(TarvelByteSinkClass);
    info.class_init = [](gpointer klass, gpointer) {
      auto* k = static_cast<TarvelByteSinkClass*>(klass);
      k->write = on_write;
      k->link = on_link;
      k->request_url = on_request_url;
    };
    info.instance_size = sizeof(Probe);
    g_once_init_leave(
        &id, g_type_register_static(TARVEL_TYPE_BYTESINK, "TestProbeSink", &info, GTypeFlags(0)));
  }
  return id;
}

struct SinkTest : ::testing::Test {
  TarvelByteSink* sink = nullptr;
  void SetUp() override {
    received.clear();
    // A fresh instance per test; TearDown drops the only reference.
    sink = TARVEL_BYTESINK(g_object_new(probe_get_type(), nullptr));
  }
  void TearDown() override { g_object_unref(sink); }
};

TEST_F(SinkTest, TypeIsRegisteredOnceUnderItsName) {
  GType first = tarvel_bytesink_get_type();
  EXPECT_EQ(first, tarvel_bytesink_get_type());
  EXPECT_STREQ(g_type_name(first), "TarvelByteSink");
  EXPECT_TRUE(g_type_is_a(first, G_TYPE_OBJECT));
  EXPECT_EQ(sink->reserved, nullptr);
}

TEST_F(SinkTest, TenSignalsInSlotOrder) {
  const char* names[] = {"write", "close",  "reset",    "request_url", "set_base_url",
                         "link",  "status", "redirect", "title",       "request_url_img"};
  // Signal ids rise in registration order, so each id must exceed the one before it. The array
  // lists the slot order.
  guint previous = 0;
  for (const char* name : names) {
    guint id = g_signal_lookup(name, TARVEL_TYPE_BYTESINK);
    ASSERT_NE(id, 0u) << name;
    EXPECT_GT(id, previous) << name;
    previous = id;
    GSignalQuery q;
    g_signal_query(id, &q);
    // Each signal must run its class handler in the first emission stage and return nothing.
    EXPECT_TRUE(q.signal_flags & G_SIGNAL_RUN_FIRST) << name;
    EXPECT_EQ(q.return_type, G_TYPE_NONE) << name;
  }
}

TEST_F(SinkTest, ClassHandlersGetTheExactArguments) {
  const guchar bytes[] = {1, 2, 3};
  int a, b;
  tarvel_bytesink_write(sink, bytes, 3);
  tarvel_bytesink_write(sink, bytes, 0);  // a length of 0 still reaches the handler
  tarvel_bytesink_link(sink, &a);
  tarvel_bytesink_request_url(sink, &a, &b);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].signal, "write");
  EXPECT_EQ(received[0].a, bytes);
  EXPECT_EQ(received[0].length, 3);
  // Class handlers are expected to get null as their trailing argument.
  EXPECT_EQ(received[0].data, nullptr);
  EXPECT_EQ(received[1].length, 0);
  EXPECT_EQ(received[2].signal, "link");
  EXPECT_EQ(received[2].a, &a);
  EXPECT_EQ(received[2].data, nullptr);
  EXPECT_EQ(received[3].a, &a);
  EXPECT_EQ(received[3].b, &b);
}

// The probe class leaves these seven slots empty, so emitting them must record nothing.
TEST_F(SinkTest, EmptySlotsDoNothing) {
  int a;
  tarvel_bytesink_close(sink);
  tarvel_bytesink_reset(sink);
  tarvel_bytesink_set_base_url(sink, &a);
  tarvel_bytesink_status(sink, &a);
  tarvel_bytesink_redirect(sink, &a);
  tarvel_bytesink_title(sink, &a);
  tarvel_bytesink_request_url_img(sink, &a, &a);
  EXPECT_TRUE(received.empty());
}

TEST_F(SinkTest, ConnectedHandlersRunAfterTheClassHandler) {
  std::vector<std::string> order;
  // Records how many class-handler calls had happened when it ran. The unary plus turns the
  // captureless lambda into a plain function pointer for G_CALLBACK.
  auto connected = +[](TarvelByteSink*, gpointer, gint, gpointer data) {
    static_cast<std::vector<std::string>*>(data)->push_back("connected:" +
                                                            std::to_string(received.size()));
  };
  g_signal_connect(sink, "write", G_CALLBACK(connected), &order);
  const guchar byte = 7;
  tarvel_bytesink_write(sink, &byte, 1);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0], "connected:1");  // the class handler had already run
}

TEST_F(SinkTest, EmissionOnNullWarnsAndCallsNothing) {
  int warnings = 0;
  // Counts GObject criticals and warnings during the null emissions instead of passing them to the
  // default handler.
  guint handler = g_log_set_handler(
      "GLib-GObject", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++*static_cast<int*>(data); },
      &warnings);
  const guchar byte = 0;
  tarvel_bytesink_write(nullptr, &byte, 1);
  // Taken between the calls so that each emission is shown to warn by itself.
  const int after_write = warnings;
  tarvel_bytesink_close(nullptr);
  g_log_remove_handler("GLib-GObject", handler);
  EXPECT_GT(after_write, 0);
  EXPECT_GT(warnings, after_write);
  // No class handler ran for either null emission.
  EXPECT_TRUE(received.empty());
}

}  // namespace
