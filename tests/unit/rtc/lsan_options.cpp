// LeakSanitizer reads these options before the environment's LSAN_OPTIONS (which still override):
// the suppressions for GStreamer's one-time singletons (lsan.supp beside this file).
extern "C" const char* __lsan_default_options() { return "suppressions=" KV_LSAN_SUPPRESSIONS; }
