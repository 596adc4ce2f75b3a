// Faults of our own made inside the libraries that the sanitizer suppression files name, for the
// positive controls of sanitizer_control_test.cpp: each must still be reported with those files
// in force. The mode is the first argument.

#include <glib.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>

#include <cstdio>
#include <cstring>

namespace {

// Kept where the compiler cannot drop the calls that fill it.
void* volatile dropped = nullptr;

// A client context of PulseAudio, made and then dropped without pa_context_unref.
int drop_pulse_context() {
  pa_mainloop* loop = pa_mainloop_new();
  dropped = pa_context_new(pa_mainloop_get_api(loop), "zembrik fault");
  dropped = nullptr;
  pa_mainloop_free(loop);
  return 0;
}

// A copy of a text made by GLib and dropped without g_free.
int drop_glib_copy() {
  dropped = g_strdup("a text of ours that nobody frees");
  dropped = nullptr;
  return 0;
}

// A counter that a thread GLib starts and this one both change without a lock.
int shared_counter = 0;

gpointer count_on_glib_thread(gpointer) {
  ++shared_counter;
  return nullptr;
}

int race_on_glib_thread() {
  GThread* thread = g_thread_new("zembrik fault", count_on_glib_thread, nullptr);
  ++shared_counter;
  g_thread_join(thread);
  return shared_counter == 2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "pulse-context") == 0) return drop_pulse_context();
  if (std::strcmp(mode, "glib-copy") == 0) return drop_glib_copy();
  if (std::strcmp(mode, "glib-thread-race") == 0) return race_on_glib_thread();
  std::fprintf(stderr, "usage: %s pulse-context|glib-copy|glib-thread-race\n", argv[0]);
  return 2;
}
