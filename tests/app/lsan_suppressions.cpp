// fontconfig keeps its font cache (and libdbus its connection) until the
// process ends; they are not ours to free, so sanitizer builds do not
// report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
