#include "audio/audio_commands.h"

#include "app/arguments.h"

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kestro {

namespace {

// Runs jobs one after the other, in the order they were posted, on one blocking-pool thread at a
// time. A plain blocking command would run on whichever pool thread is free, so a status read sent
// after a start could overtake it.
class OrderedJobs : public std::enable_shared_from_this<OrderedJobs> {
public:
    explicit OrderedJobs(Runtime& runtime) : m_runtime(runtime) {}

    // Any thread.
    void post(std::function<void()> job)
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_running) return;
        m_running = true;
        m_runtime.spawn_blocking([self = shared_from_this()] { self->run(); });
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(m_mutex);
                if (m_jobs.empty()) {
                    m_running = false;
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    Runtime& m_runtime;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;
};

}  // namespace

void add_audio_commands(CommandTable& commands, AudioCapture& capture, PlaybackApplications& applications,
                        Runtime& runtime)
{
    auto jobs = std::make_shared<OrderedJobs>(runtime);
    // Dispatch hands the invoke over on the main thread, in the order the pages sent it; the
    // queue keeps that order.
    auto add = [&commands, jobs](std::string_view name, std::function<void(Invoke)> body) {
        commands.add({name, CommandKind::synchronous, [jobs, body = std::move(body)](Invoke invoke) {
                          auto boxed = std::make_shared<Invoke>(std::move(invoke));
                          jobs->post([body, boxed] { run_answering(body, std::move(*boxed)); });
                      }});
    };
    add("start_audio_capture", [&capture](const Invoke& invoke) {
        auto channel = string_argument(invoke, "channel");
        if (!channel) return invoke.responder.reject(channel.error());
        // Raw bytes carry no keys: only a JSON argument can choose an application.
        std::optional<std::string> application;
        if (const auto* args = std::get_if<Json>(&invoke.payload)) {
            auto chosen = optional_string_argument(*args, "start_audio_capture", "application");
            if (!chosen) return invoke.responder.reject(chosen.error());
            application = std::move(*chosen);
        }
        invoke.responder.answer(capture.start_capture(*channel, application));
    });
    add("stop_audio_capture", [&capture](const Invoke& invoke) {
        auto channel = string_argument(invoke, "channel");
        if (!channel) return invoke.responder.reject(channel.error());
        invoke.responder.answer(capture.stop_capture(*channel));
    });
    add("get_capture_status", [&capture](const Invoke& invoke) { invoke.responder.resolve(capture.capture_status()); });
    add("get_audio_devices", [&capture](const Invoke& invoke) { invoke.responder.answer(capture.audio_devices()); });
    add("get_audio_applications", [&applications](const Invoke& invoke) {
        auto list = applications.current();
        if (!list) return invoke.responder.reject(fmt::format("Failed to list audio applications: {}", list.error()));
        invoke.responder.resolve_ordered(*list);
    });
}

}  // namespace kestro
