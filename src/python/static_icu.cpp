// Linked only into a module built with the static C libraries (VESK_STATIC_DEPS): what ICU's static archive
// needs from glibc that a shared object cannot reach from ICU's non-position-independent code.
//
// Debian's libicuuc.a reads glibc's time zone variables with PC-relative loads, which a shared object cannot
// resolve against glibc. ICU reads them only to find the host's time zone; the engine uses ICU for
// lower-casing alone, so module-private definitions satisfy the link and change nothing the engine does.
// The names are glibc's, which is why they are reserved-looking.
extern "C" {
__attribute__((visibility("hidden"))) long __timezone = 0;
__attribute__((visibility("hidden"))) long timezone = 0;
__attribute__((visibility("hidden"))) int __daylight = 0;
__attribute__((visibility("hidden"))) int daylight = 0;
__attribute__((visibility("hidden"))) char* __tzname[2] = {nullptr, nullptr};
__attribute__((visibility("hidden"))) char* tzname[2] = {nullptr, nullptr};
}
