// Included first by every header of src/api. The API layer's CMake target
// gives VELMOR_LINKS_API to the targets that link it: a file of a target that
// does not link the API object (market data, account, log) cannot use its
// headers.
#pragma once

#ifndef VELMOR_LINKS_API
#error "src/api is used only by targets that link velmor_api_obj"
#endif
