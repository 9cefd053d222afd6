// Included first by every header of src/md. The market-data CMake target
// gives VELMOR_LINKS_MD to the targets that link it: a file of a target that
// does not link market data (the log, the account code) cannot use its
// headers.
#pragma once

#ifndef VELMOR_LINKS_MD
#error "src/md is used only by targets that link velmor_md_obj"
#endif
