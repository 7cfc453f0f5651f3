// GLib keeps its type system and main-context bookkeeping, and PipeWire its
// plugin registry, until the process ends; they are not ours to free, so
// sanitizer builds do not report them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libpipewire-0.3.so\n"
           "leak:libspa-\n";
}
