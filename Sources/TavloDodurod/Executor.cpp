#include "Executor.hpp"

namespace tavlo {

asio::io_context& mainContext() {
    // Never destroyed: tasks still suspended at exit must not be torn down under live objects.
    static auto* context = new asio::io_context(1);
    return *context;
}

}  // namespace tavlo
