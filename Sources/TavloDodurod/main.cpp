/*
 * Hands control to runMain and returns its result as the process's exit status.
 */
#include "CommandLoop.hpp"

int main() {
    return tavlo::runMain();
}
