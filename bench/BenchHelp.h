#pragma once

// Every benchmark answers --help (or -h) with what it measures and how it is
// run, and runs nothing: a benchmark may take many minutes.

#include <cstdio>
#include <cstring>

namespace bench {

// True when the arguments ask for help, which is then printed: `about` says
// what the benchmark measures, `usage` its arguments.
inline bool answeredHelp(int argc, char** argv, const char* usage, const char* about)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("Usage: %s %s\n\n%s\n", argv[0], usage, about);
            return true;
        }
    }
    return false;
}

} // namespace bench
