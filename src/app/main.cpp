// splatwork: so far the command line only. Modes other than help and version are
// recognised but not run yet.

#include <cstdio>
#include <string>
#include <variant>

#include "core/argument_parser/argument_parser.hpp"

#ifndef SPLATWORK_VERSION
#define SPLATWORK_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
    auto mode = vnh::core::args::parse_args(argc, argv);
    if (!mode) {
        std::fprintf(stderr, "%s\n", mode.error().c_str());
        return 1;
    }
    if (std::holds_alternative<vnh::core::args::VersionMode>(*mode)) {
        std::printf("Varnholt Studio %s\n", SPLATWORK_VERSION);
        return 0;
    }
    if (std::holds_alternative<vnh::core::args::HelpMode>(*mode)) {
        return 0; // the parser has printed the help
    }
    std::fprintf(stderr, "This build of splatwork parses its command line only; the selected mode is not available.\n");
    return 2;
}
