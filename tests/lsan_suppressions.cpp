// The sanitizer runtime keeps a small allocation of its own when a sanitized
// library is loaded with dlopen; it is not the library's. Only programs that
// load the library that way link this file.
extern "C" const char *__lsan_default_suppressions() { return "leak:libubsan.so\n"; }
