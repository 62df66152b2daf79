/* The library's version. The build takes its version from this file. */
#ifndef DCAXIS_VERSION_H
#define DCAXIS_VERSION_H
#define DCAXIS_VERSION_MAJOR 0
#define DCAXIS_VERSION_MINOR 1
#define DCAXIS_VERSION_PATCH 0
#define DCAXIS_VERSION_STRING "0.1.0"
#endif
