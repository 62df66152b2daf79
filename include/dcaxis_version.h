/* The library's version, in its one place: these three numbers. The build
   takes them from here (CMake's project version, and with it the shared
   libraries' file names, the packages and the tools' --version), and so does
   the Python package's build (its version and the wheel's name). */
#ifndef DCAXIS_VERSION_H
#define DCAXIS_VERSION_H
#define DCAXIS_VERSION_MAJOR 0
#define DCAXIS_VERSION_MINOR 1
#define DCAXIS_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH", made from the numbers above, as one string literal. */
#define DCAXIS_VERSION_TEXT_(number) #number
#define DCAXIS_VERSION_TEXT(number) DCAXIS_VERSION_TEXT_(number)
#define DCAXIS_VERSION_STRING \
    DCAXIS_VERSION_TEXT(DCAXIS_VERSION_MAJOR) "." DCAXIS_VERSION_TEXT(DCAXIS_VERSION_MINOR) "." \
    DCAXIS_VERSION_TEXT(DCAXIS_VERSION_PATCH)
#endif
