#include <malloc.h>

#include "CommandLoop.hpp"

int main() {
#ifdef M_ARENA_MAX
    // One heap for every thread: glibc would give each thread that allocates (the loop, each
    // delivery thread, the stdin reader) an arena of its own, each keeping its own touched and
    // freed pages, where the threads make only a few small allocations a block.
    mallopt(M_ARENA_MAX, 1);
#endif
    return tavlo::runMain();
}
