// VelmorMdApi version (an extension of this library). The one place the version is written:
// the build takes the project version, the shared library's SONAME (libVelmorMdApi.so.MAJOR)
// and the versions of the CMake and pkg-config packages from these lines. Compiles as C++11
// and later.
#ifndef VELMOR_MD_VERSION_H_
#define VELMOR_MD_VERSION_H_

#include "velmor_md_api_export.h"

#define VELMOR_MD_API_VERSION_MAJOR 1
#define VELMOR_MD_API_VERSION_MINOR 1
#define VELMOR_MD_API_VERSION_PATCH 0
#define VELMOR_MD_API_VERSION_STRING "1.1.0"

#ifdef __cplusplus
extern "C" {
#endif

// The version of the loaded library ("MAJOR.MINOR.PATCH"), which may differ from the header
// an application was compiled with. Static text; any thread.
VELMOR_MD_API_EXPORT const char* VelmorMdApiVersion(void);

#ifdef __cplusplus
}
#endif

#endif  // VELMOR_MD_VERSION_H_
