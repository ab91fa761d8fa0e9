#pragma once

#include <exception>
#include <functional>
#include <string>

namespace tavlo {

// The way out of a failure nobody foresaw: an exception that escaped the command loop, the
// input reader or a delivery thread. Callable on any thread.
namespace Fatal {

// The first call emits "fatal" with a short detail, lets every waiting frame go, and hands the
// end of the process to the main executor; later calls do nothing.
void fail(const std::exception_ptr& error);
// Whether fail() was called; the process then exits with status 1.
bool failed();
// What the main executor runs after a failure: stop capture and end the loop.
void setEnding(std::function<void()> ending);

}  // namespace Fatal
}  // namespace tavlo
