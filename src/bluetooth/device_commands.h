// The six device commands of the pages, and the runner that moves a multi-step platform
// procedure onto the blocking pool for them.
#pragma once

#include "app/command_table.h"
#include "bluetooth/device_link.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <string>

namespace kestro::bluetooth {

// scan_devices, connect_device, disconnect_device, start_button_listener, stop_button_listener,
// is_button_listening; all asynchronous. `link` must outlive the table and every job it starts.
void add_device_commands(CommandTable& table, DeviceLink& link);

namespace detail {
std::uint64_t next_blocking_task_id();
}

// Runs `job` on the blocking pool and hands its result to `done` on a worker; the calling thread
// never waits. A job that never runs (the pool shut down first) gives
// "WinRT task failed: JoinError::Cancelled(Id(n))".
template <class T>
void run_winrt_blocking(DeviceLink& link, std::function<std::expected<T, std::string>()> job,
                        std::function<void(std::expected<T, std::string>)> done)
{
    struct Task {
        Runtime& runtime;
        std::function<std::expected<T, std::string>()> job;
        std::function<void(std::expected<T, std::string>)> done;
        std::uint64_t id = detail::next_blocking_task_id();
        bool ran = false;

        void finish(std::expected<T, std::string> result)
        {
            runtime.spawn([done = std::move(done), boxed = std::make_shared<std::expected<T, std::string>>(
                                                       std::move(result))] { done(std::move(*boxed)); });
        }
        ~Task()
        {
            if (!ran && done)
                finish(std::unexpected(fmt::format("WinRT task failed: JoinError::Cancelled(Id({}))", id)));
        }
    };
    auto task = std::make_shared<Task>(link.runtime, std::move(job), std::move(done));
    link.runtime.spawn_blocking([task] {
        task->ran = true;
        task->finish(task->job());
    });
}

}  // namespace kestro::bluetooth
