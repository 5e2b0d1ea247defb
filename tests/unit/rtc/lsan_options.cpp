// Sanitizer options built into the lib/rtc test programs (the environment's ASAN_OPTIONS and
// LSAN_OPTIONS still override them), so they hold in every test process, also the ones re-executed
// inside a network namespace:
// - GLib and GStreamer are built without frame pointers: with the fast unwinder every allocation
//   they make would be recorded as just "malloc <- g_malloc", and no leak could be told apart.
// - the suppressions for the one-time allocations listed in tests/lsan.supp.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_options() {
  return "suppressions=" KV_LSAN_SUPPRESSIONS;
}
