// vek-hermetic PROGRAM [ARG...]: runs a program (the vek binary, a stand-in,
// a shell) inside a private namespace with tmpfs over the agent's fixed
// directories. Inside such a namespace already, it only runs the program.
#include "hermetic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vek-hermetic PROGRAM [ARG...]\n");
        return 2;
    }
    if (!vektest::insideHermeticNamespace()) {
        std::string err = vektest::enterHermeticNamespace();
        if (!err.empty()) {
            std::fprintf(stderr, "vek-hermetic: %s\n", err.c_str());
            return 2;
        }
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "vek-hermetic: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
