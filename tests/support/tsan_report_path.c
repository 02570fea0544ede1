/* Preloaded after ThreadSanitizer's runtime and umockdev's library by umockdev-run: sets the
 * report path from HX_TSAN_REPORT_PATH. Given as log_path in TSAN_OPTIONS instead, it makes the
 * runtime start the program with an empty environment when umockdev's library is preloaded too,
 * and a program the test starts then loses the testbed, the preload list and the options. */
#include <stdlib.h>

void __sanitizer_set_report_path(const char* path);

__attribute__((constructor)) static void sSetReportPath(void)
{
    const char* path = getenv("HX_TSAN_REPORT_PATH");
    if (path && *path) __sanitizer_set_report_path(path);
}
