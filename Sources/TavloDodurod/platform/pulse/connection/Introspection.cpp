/*
 * Wraps libpulse's asynchronous introspection calls so that a caller passes one function for items
 * and one for the end. Each query function hands Query::run a lambda that issues a single libpulse
 * call. The heap-allocated Query travels as that call's user data, its item callbacks feed each_,
 * and the operation's state change calls end_ and frees it. Answers normally arrive after the
 * query function has returned, on the loop thread. applicationOf stands apart: it only reads a
 * property list that such an item carries.
 */
#include "platform/pulse/connection/Introspection.hpp"

#include <charconv>
#include <string>
#include <utility>

namespace tavlo::platform::pulse {

Error pulseError(int code) {
    return Error{kErrorDomain, code, pa_strerror(code)};
}

Error contextError(pa_context* context) {
    // PA_OK is replaced so that a failure never carries the success code: a query cancelled by our
    // own disconnect may find no error recorded on the context, and then reports
    // PA_ERR_CONNECTIONTERMINATED.
    const int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
    return pulseError(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
}

namespace {

// One query in flight. Owned by libpulse from the moment the operation exists: the operation's
// state callback sees it finish or be cancelled (the context died) and frees it.
template <typename Info>
class Query {
  public:
    Query(pa_context* context, Each<Info> each, End end)
        : context_(context), each_(std::move(each)), end_(std::move(end)) {}

    // start must make one libpulse call with the given query as its user data and return the
    // operation, whose reference run then drops.
    template <typename Start>
    static void run(pa_context* context, Each<Info> each, End end, Start start) {
        auto* query = new Query(context, std::move(each), std::move(end));
        pa_operation* operation = start(query);
        // Without an operation no callback will follow, so the end is reported here, before run
        // returns. A caller must be ready for end to run inside its own call.
        if (!operation) {
            query->end_(contextError(context));
            delete query;
            return;
        }
        // Replies are handled on the loop thread under the loop lock, which the caller holds, so
        // the operation cannot finish between its start and this line. If it could, the end would
        // be missed and the query leaked.
        pa_operation_set_state_callback(operation, &Query::onState, query);
        pa_operation_unref(operation);
    }

    // For queries answered by a list: eol < 0 is the server's refusal.
    static void onItem(pa_context* context, const Info* info, int eol, void* raw) {
        auto* self = static_cast<Query*>(raw);
        if (eol < 0) {
            // A refusal is only stored: the operation still reaches DONE afterwards, and onState
            // reports it there. A positive eol just marks the end of the list and needs no action.
            if (!self->error_) self->error_ = contextError(context);
        } else if (eol == 0 && info) {
            self->each_(*info);
        }
    }
    // For queries answered by one record.
    static void onSingle(pa_context*, const Info* info, void* raw) {
        auto* self = static_cast<Query*>(raw);
        if (info) self->each_(*info);
    }

  private:
    static void onState(pa_operation* operation, void* raw) {
        auto* self = static_cast<Query*>(raw);
        switch (pa_operation_get_state(operation)) {
            case PA_OPERATION_DONE:
                // end_ runs before the delete because the function being called lives inside the
                // query.
                self->end_(std::move(self->error_));
                delete self;
                break;
            case PA_OPERATION_CANCELLED:
                // Items may already have been handed over when the connection dies, so this error
                // tells the caller that the list may be incomplete.
                self->end_(contextError(self->context_));
                delete self;
                break;
            default:
                break;
        }
    }

    pa_context* context_;
    Each<Info> each_;
    End end_;
    std::optional<Error> error_;
};

}  // namespace

void serverInfo(pa_context* context, Each<pa_server_info> each, End end) {
    using Q = Query<pa_server_info>;
    // Capturing by reference is enough here and in the queries below: run calls the lambda before
    // it returns and does not keep it.
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_server_info(context, &Q::onSingle, q); });
}

void sinks(pa_context* context, Each<pa_sink_info> each, End end) {
    using Q = Query<pa_sink_info>;
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_sink_info_list(context, &Q::onItem, q); });
}

void sinkByIndex(pa_context* context, std::uint32_t index, Each<pa_sink_info> each, End end) {
    using Q = Query<pa_sink_info>;
    // libpulse answers a lookup of one object through the list callback too: one item, then the
    // end marker. An unknown index is refused, giving an error and no item.
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_sink_info_by_index(context, index, &Q::onItem, q); });
}

void sinkByName(pa_context* context, const char* name, Each<pa_sink_info> each, End end) {
    using Q = Query<pa_sink_info>;
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_sink_info_by_name(context, name, &Q::onItem, q); });
}

void clients(pa_context* context, Each<pa_client_info> each, End end) {
    using Q = Query<pa_client_info>;
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_client_info_list(context, &Q::onItem, q); });
}

void clientByIndex(pa_context* context, std::uint32_t index, Each<pa_client_info> each, End end) {
    using Q = Query<pa_client_info>;
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_client_info(context, index, &Q::onItem, q); });
}

void sinkInputs(pa_context* context, Each<pa_sink_input_info> each, End end) {
    using Q = Query<pa_sink_input_info>;
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_sink_input_info_list(context, &Q::onItem, q); });
}

void sinkInputByIndex(pa_context* context, std::uint32_t index, Each<pa_sink_input_info> each,
                      End end) {
    using Q = Query<pa_sink_input_info>;
    // A stream can vanish between its event and this query; PulseRecording::inspect takes the
    // missing item as the sign that it is gone.
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_sink_input_info(context, index, &Q::onItem, q); });
}

void sources(pa_context* context, Each<pa_source_info> each, End end) {
    using Q = Query<pa_source_info>;
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_source_info_list(context, &Q::onItem, q); });
}

void sourceByIndex(pa_context* context, std::uint32_t index, Each<pa_source_info> each, End end) {
    using Q = Query<pa_source_info>;
    Q::run(context, std::move(each), std::move(end), [&](Q* q) {
        return pa_context_get_source_info_by_index(context, index, &Q::onItem, q);
    });
}

void sourceByName(pa_context* context, const char* name, Each<pa_source_info> each, End end) {
    using Q = Query<pa_source_info>;
    Q::run(context, std::move(each), std::move(end),
           [&](Q* q) { return pa_context_get_source_info_by_name(context, name, &Q::onItem, q); });
}

RunningApplication applicationOf(const pa_proplist* properties) {
    auto text = [properties](const char* key) -> std::string {
        // A null list, a missing key and a value that is not text all become an empty string.
        const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
        return value ? value : "";
    };
    RunningApplication application;
    const std::string pid = text(PA_PROP_APPLICATION_PROCESS_ID);
    std::int32_t parsed = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), parsed);
    // The whole text must be a positive number that fits: "1234" is taken, while "1234x", "0",
    // "-5", "99999999999" and an empty text leave processID at its initial value.
    if (error == std::errc() && end == pid.data() + pid.size() && parsed > 0) {
        application.processID = parsed;
    }
    application.applicationName = text(PA_PROP_APPLICATION_NAME);
    // An empty value counts as missing. With no application.id and a binary called "player", the
    // identifier is "player"; with all three empty it stays empty, which PulseRecording::belongs
    // never matches as an identifier.
    for (const char* key :
         {PA_PROP_APPLICATION_ID, PA_PROP_APPLICATION_PROCESS_BINARY, PA_PROP_APPLICATION_NAME}) {
        application.bundleIdentifier = text(key);
        if (!application.bundleIdentifier.empty()) break;
    }
    return application;
}

}  // namespace tavlo::platform::pulse
