#include "platform/pulse/pulse_connection.h"

#include <fmt/format.h>

namespace kestro::pulse {

namespace {

struct Timer {
    pa_threaded_mainloop* loop;
    bool expired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* timer_ptr)
{
    auto* timer = static_cast<Timer*>(timer_ptr);
    timer->expired = true;
    pa_threaded_mainloop_signal(timer->loop, 0);
}

template <class Info>
DeviceRecord record_of(const Info& info)
{
    DeviceRecord record;
    record.name = info.name ? info.name : "";
    record.description = info.description ? info.description : record.name;
    record.sample_spec = info.sample_spec;
    record.channel_map = info.channel_map;
    if constexpr (std::is_same_v<Info, pa_source_info>) {
        record.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    } else {
        record.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
    }
    return record;
}

template <class Info>
struct ListQuery {
    Connection* connection;
    std::vector<DeviceRecord> records;
    bool done = false;
    bool failed = false;

    static void on_info(pa_context*, const Info* info, int eol, void* query_ptr)
    {
        auto* query = static_cast<ListQuery*>(query_ptr);
        if (eol != 0 || !info) {
            query->failed = eol < 0;
            query->done = true;
            query->connection->signal();
            return;
        }
        query->records.push_back(record_of(*info));
    }
};

template <class Info>
std::expected<std::vector<DeviceRecord>, QueryError> run_list(Connection& connection, pa_operation* operation,
                                                              ListQuery<Info>& query)
{
    if (auto completed = connection.complete(operation, query.done); !completed)
        return std::unexpected(completed.error());
    if (query.failed) return std::unexpected(connection.last_error());
    return std::move(query.records);
}

template <class Info>
std::expected<DeviceRecord, QueryError> run_one(Connection& connection, pa_operation* operation, ListQuery<Info>& query)
{
    auto records = run_list(connection, operation, query);
    if (!records) return std::unexpected(records.error());
    if (records->empty()) return std::unexpected(QueryError{PA_ERR_NOENTITY, pa_strerror(PA_ERR_NOENTITY)});
    return std::move(records->front());
}

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& server,
                                                                         const std::string& application_name,
                                                                         const std::string& thread_name,
                                                                         std::chrono::milliseconds timeout)
{
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop) return std::unexpected("cannot create the PulseAudio main loop");
    std::unique_ptr<Connection> connection(new Connection(loop, timeout));
    pa_threaded_mainloop_set_name(loop, thread_name.c_str());

    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, application_name.c_str());
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.kestro.translator");
    connection->m_context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), application_name.c_str(), properties);
    pa_proplist_free(properties);
    if (!connection->m_context) return std::unexpected("cannot create a PulseAudio context");
    pa_context_set_state_callback(connection->m_context, &Connection::on_state, connection.get());

    if (pa_threaded_mainloop_start(loop) < 0) return std::unexpected("cannot start the PulseAudio main loop");
    LoopLock lock(loop);
    // No autospawn: the user's session owns the sound server.
    if (pa_context_connect(connection->m_context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
        return std::unexpected(fmt::format("cannot connect to the PulseAudio server: {}",
                                           pa_strerror(pa_context_errno(connection->m_context))));
    pa_context* context = connection->m_context;
    bool settled = connection->wait_until([context] {
        pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        if (!settled) return std::unexpected("cannot connect to the PulseAudio server: Timeout");
        return std::unexpected(
            fmt::format("cannot connect to the PulseAudio server: {}", pa_strerror(pa_context_errno(context))));
    }
    return connection;
}

Connection::~Connection()
{
    if (m_context) {
        LoopLock lock(m_loop);
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
    }
    // Joins the loop's thread: none of our callbacks runs after this.
    pa_threaded_mainloop_stop(m_loop);
    if (m_context) pa_context_unref(m_context);
    pa_threaded_mainloop_free(m_loop);
}

void Connection::on_state(pa_context* context, void* self_ptr)
{
    auto* self = static_cast<Connection*>(self_ptr);
    pa_context_state_t state = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(state) && self->m_lost) self->m_lost();
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

bool Connection::alive() const
{
    return pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

QueryError Connection::last_error() const
{
    int code = pa_context_errno(m_context);
    return {code, pa_strerror(code)};
}

bool Connection::wait_until(const std::function<bool()>& done)
{
    if (done()) return true;
    Timer timer{m_loop};
    pa_time_event* event = pa_context_rttime_new(
        m_context, pa_rtclock_now() + static_cast<pa_usec_t>(m_timeout.count()) * PA_USEC_PER_MSEC, on_timer, &timer);
    while (!done() && !timer.expired && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
        pa_threaded_mainloop_wait(m_loop);
    if (event) pa_threaded_mainloop_get_api(m_loop)->time_free(event);
    return done();
}

std::expected<void, QueryError> Connection::complete(pa_operation* operation, const bool& done)
{
    if (!operation) return std::unexpected(last_error());
    bool finished = wait_until([&done] { return done; });
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (finished) return {};
    if (!alive()) return std::unexpected(last_error());
    return std::unexpected(QueryError{PA_ERR_TIMEOUT, pa_strerror(PA_ERR_TIMEOUT)});
}

std::expected<std::vector<DeviceRecord>, QueryError> Connection::sources()
{
    ListQuery<pa_source_info> query{this};
    return run_list(*this, pa_context_get_source_info_list(m_context, &decltype(query)::on_info, &query), query);
}

std::expected<std::vector<DeviceRecord>, QueryError> Connection::sinks()
{
    ListQuery<pa_sink_info> query{this};
    return run_list(*this, pa_context_get_sink_info_list(m_context, &decltype(query)::on_info, &query), query);
}

std::expected<DeviceRecord, QueryError> Connection::source(const std::string& name)
{
    ListQuery<pa_source_info> query{this};
    return run_one(
        *this, pa_context_get_source_info_by_name(m_context, name.c_str(), &decltype(query)::on_info, &query), query);
}

std::expected<DeviceRecord, QueryError> Connection::sink(const std::string& name)
{
    ListQuery<pa_sink_info> query{this};
    return run_one(*this, pa_context_get_sink_info_by_name(m_context, name.c_str(), &decltype(query)::on_info, &query),
                   query);
}

std::expected<ServerDefaults, QueryError> Connection::defaults()
{
    struct Query {
        Connection* connection;
        ServerDefaults defaults;
        bool done = false;
    } query{this};
    pa_operation* operation = pa_context_get_server_info(
        m_context,
        [](pa_context*, const pa_server_info* info, void* query_ptr) {
            auto* query = static_cast<Query*>(query_ptr);
            if (info) {
                query->defaults.source = info->default_source_name ? info->default_source_name : "";
                query->defaults.sink = info->default_sink_name ? info->default_sink_name : "";
            }
            query->done = true;
            query->connection->signal();
        },
        &query);
    if (auto completed = complete(operation, query.done); !completed) return std::unexpected(completed.error());
    return query.defaults;
}

}  // namespace kestro::pulse
