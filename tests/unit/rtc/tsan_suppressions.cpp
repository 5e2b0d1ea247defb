// ThreadSanitizer cannot see GLib's locks (futexes taken in uninstrumented code), so it reports
// every hand-over between GStreamer's threads as a race. Reports with a frame in GLib, GStreamer
// or libnice are left out; races between our own threads (a method against close()) still show.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgstreamer-1.0.so\n"
         "race:libgstbase-1.0.so\n"
         "race:libgstapp-1.0.so\n"
         "race:libgstwebrtc\n"
         "race:libgstsctp\n"
         "race:libgstdtls\n"
         "race:libgstnice\n"
         "race:libnice.so\n"
         // DTLS state made on webrtcbin's thread and freed on another GStreamer thread.
         "race:libcrypto.so\n"
         "race:libssl.so\n"
         // GstMessage fields written by the posting GStreamer thread before the bus hands it over.
         "race:on_bus_message\n"
         "thread:libglib-2.0.so\n"
         // usrsctp (inside GStreamer's SCTP element) takes its locks in either order: the known
         // deadlock between its timer and receive threads that the layer's teardown guards against.
         "deadlock:libgstsctp\n"
         // usrsctp is set up with the first association and finished with the last (its threads
         // end unjoined, its mutexes are destroyed and made again): pages that come and go cycle it.
         "mutex:libgstsctp\n"
         "thread:libgstsctp\n";
}
