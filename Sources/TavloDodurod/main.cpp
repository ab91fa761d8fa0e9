#include <malloc.h>

#include "CommandLoop.hpp"

int main() {
#ifdef M_ARENA_MAX
    // One heap for every thread: glibc would give each thread that allocates (the loop, each
    // delivery thread, the stdin reader) an arena of its own, each keeping its own touched and
    // freed pages, for a few allocations a block that never contend.
    mallopt(M_ARENA_MAX, 1);
#endif
    return tavlo::runMain();
}
