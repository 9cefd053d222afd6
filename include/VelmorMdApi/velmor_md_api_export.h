// Export macro of the VelmorMdApi shared library.
//
// The library is built with hidden visibility; only declarations carrying this macro (the API
// class, its factory and the record copy assignments) are visible to applications.
#ifndef VELMOR_MD_API_EXPORT_H_
#define VELMOR_MD_API_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define VELMOR_MD_API_EXPORT __attribute__((visibility("default")))
#else
#define VELMOR_MD_API_EXPORT
#endif

#endif  // VELMOR_MD_API_EXPORT_H_
