/*
 * Both functions take the version from QUORLIN_VERSION, so they agree; --version beside other
 * arguments prints nothing and is left to the caller.
 */
#include "version_option.h"

#include <cstdio>
#include <cstring>

namespace quorlin_tools {

bool printVersionIfAsked(int argc, char** argv, const char* tool) {
    if (argc != 2 || strcmp(argv[1], "--version") != 0) return false;
    printf("%s %s\nCopyright (c) 2026 the quorlin authors.\nLicensed under the MIT licence.\n",
           tool, QUORLIN_VERSION);
    return true;
}

const char* projectVersion() {
    return QUORLIN_VERSION;
}

}  // namespace quorlin_tools
