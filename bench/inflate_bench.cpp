// Inflating received bodies: zlib's uncompress against the library's
// inflate on compressed pushes and a large answer body (see
// support/inflate_compare.h for the bodies and the method).
//
// Command-line arguments are accepted and ignored.
#include <cstdio>
#include <string>
#include <vector>

#include "quote_front.h"
#include "support/inflate_compare.h"

int main(int, char**) {
    quotefront::FrontOptions options;
    options.listen = {"127.0.0.1:0"};
    options.log_requests = false;
    options.log_stream_stats = false;
    quotefront::QuoteFront front(options);
    std::string error;
    if (!front.Start(&error)) {
        std::fprintf(stderr, "quote-front: %s\n", error.c_str());
        return 1;
    }
    std::vector<benchsupport::InflateFigure> figures;
    if (!benchsupport::CompareInflate(front, figures, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("inflate benchmark: zlib uncompress against the library's inflate\n");
    benchsupport::PrintInflateFigures(figures);
    front.Stop();
    return 0;
}
