// Included first by every header of src/log. The log's CMake target gives
// VELMOR_LINKS_LOG to the targets that link it: a file of a target that does
// not link the log cannot use its headers.
#pragma once

#ifndef VELMOR_LINKS_LOG
#error "src/log is used only by targets that link velmor_log_obj"
#endif
