// Inflating received bodies: zlib's uncompress against the library's
// inflate on compressed pushes and a large answer body (see
// support/inflate_compare.h for the bodies and the method).
//
// Command-line arguments are accepted and ignored.
#include <cstdio>
#include <string>
#include <vector>

#include "support/inflate_compare.h"

int main(int, char**) {
    std::vector<benchsupport::InflateFigure> figures;
    std::string error;
    if (!benchsupport::CompareInflate(figures, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("inflate benchmark: zlib uncompress against the library's inflate\n");
    benchsupport::PrintInflateFigures(figures);
    return 0;
}
