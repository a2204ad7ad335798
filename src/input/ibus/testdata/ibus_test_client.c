/* A test input-method client on GDBus, independent of the program's own D-Bus client: it creates
 * an input context on the IBus bus, asks for focus handling, takes focus, prints "ready" and
 * appends every text committed to it, one per line, to the record file.
 *
 *   ibus_test_client <ibus address> <record file>
 */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static const char *record_path;

static void on_commit(GDBusConnection *conn, const gchar *sender, const gchar *path, const gchar *iface,
                      const gchar *member, GVariant *params, gpointer data) {
  (void)conn, (void)sender, (void)path, (void)iface, (void)member, (void)data;
  GVariant *boxed = NULL;
  g_variant_get(params, "(v)", &boxed);
  if (boxed == NULL || !g_variant_is_of_type(boxed, G_VARIANT_TYPE("(sa{sv}sv)"))) {
    fprintf(stderr, "unexpected CommitText body %s\n", g_variant_get_type_string(params));
    if (boxed) g_variant_unref(boxed);
    return;
  }
  GVariant *text = g_variant_get_child_value(boxed, 2);
  GVariant *cls = g_variant_get_child_value(boxed, 0);
  FILE *f = fopen(record_path, "a");
  if (f) {
    fprintf(f, "%s|%s\n", g_variant_get_string(cls, NULL), g_variant_get_string(text, NULL));
    fclose(f);
  }
  g_variant_unref(cls);
  g_variant_unref(text);
  g_variant_unref(boxed);
}

static GVariant *call(GDBusConnection *conn, const char *path, const char *iface, const char *method,
                      GVariant *args, const char *reply_type) {
  GError *err = NULL;
  GVariant *r = g_dbus_connection_call_sync(conn, "org.freedesktop.IBus", path, iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : NULL,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &err);
  if (r == NULL) {
    fprintf(stderr, "%s: %s\n", method, err->message);
    g_error_free(err);
  }
  return r;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ibus_test_client ADDRESS RECORD\n");
    return 2;
  }
  record_path = argv[2];
  GError *err = NULL;
  GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
      argv[1], G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL,
      NULL, &err);
  if (conn == NULL) {
    fprintf(stderr, "connect: %s\n", err->message);
    return 1;
  }
  GVariant *r = call(conn, "/org/freedesktop/IBus", "org.freedesktop.IBus", "CreateInputContext",
                     g_variant_new("(s)", "zorvik-test-client"), "(o)");
  if (r == NULL) return 1;
  gchar *ctx = NULL;
  g_variant_get(r, "(o)", &ctx);
  g_variant_unref(r);
  g_dbus_connection_signal_subscribe(conn, NULL, "org.freedesktop.IBus.InputContext", "CommitText", ctx, NULL,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_commit, NULL, NULL);
  /* IBUS_CAP_FOCUS */
  r = call(conn, ctx, "org.freedesktop.IBus.InputContext", "SetCapabilities", g_variant_new("(u)", 8u), NULL);
  if (r == NULL) return 1;
  g_variant_unref(r);
  r = call(conn, ctx, "org.freedesktop.IBus.InputContext", "FocusIn", NULL, NULL);
  if (r == NULL) return 1;
  g_variant_unref(r);
  printf("ready %s\n", ctx);
  fflush(stdout);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  g_main_loop_run(loop);
  return 0;
}
