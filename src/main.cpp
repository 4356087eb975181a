// Start-up, set-up hook and shutdown of the Veskan Translator.
#include "app/command_table.h"
#include "app/config.h"
#include "app/greet.h"
#include "app/runtime.h"
#include "assets/asset_table.h"
#include "audio/audio_commands.h"
#include "audio/sample_processing.h"
#include "bluetooth/connected_device.h"
#include "bluetooth/device_commands.h"
#include "files/text_file.h"
#include "input/paste.h"
#include "instance/single_instance.h"
#include "platform/errno_text.h"
#include "platform/libsecret/libsecret_store.h"
#include "platform/pulse/pulse_audio.h"
#include "platform/session/session_input.h"
#include "platform/unavailable/unavailable_platform.h"
#include "proxy/proxy_request.h"
#include "secret/text_protector.h"
#include "shell/chosen_paths.h"
#include "shell/quit_signals.h"
#include "shell/shell.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace {

using namespace kestro;

constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = std::size_t{8} * 1024 * 1024;
constexpr int LARGE_BLOCK = 1024 * 1024;
constexpr const char* CONTEXT_THREAD_NAME = "generated kestro context creation";
// How long a later launch waits for the running one to bring its window to the front: that one
// may still be making its windows on a loaded machine.
constexpr std::chrono::seconds PRESENT_PATIENCE{20};

[[noreturn]] void fatal(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

struct Context {
    AssetTable assets;
};

// The context builder: the built-in configuration is constant; the asset table is checked for
// the two pages the windows open, the only way it can be unusable.
std::optional<Context> create_context()
{
    AssetTable assets = AssetTable::embedded();
    for (const auto& window : config::WINDOWS)
        if (!assets.find("/" + std::string(window.url))) return std::nullopt;
    return Context{assets};
}

Context create_context_on_thread()
{
    struct Job {
        std::optional<Context> result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_SIZE);
    pthread_t thread;
    int error = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            // Linux keeps at most 15 bytes of a thread's name; the rest is cut off.
            char name[16] = {};
            std::memcpy(name, CONTEXT_THREAD_NAME, sizeof name - 1);
            pthread_setname_np(pthread_self(), name);
            static_cast<Job*>(arg)->result = create_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (error != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + kestro::errno_text(error));
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fputs("the generated Kestro `Context` panicked during creation\n", stderr);
        // Other threads may be running: exit's destructors of statics would run under them.
        std::fflush(nullptr);
        std::_Exit(101);
    }
    return *job.result;
}

// One application per profile. Returns the profile's lock when this launch is the first on it;
// a later launch has the running one present its main window and ends here, before it makes a
// window or a web process.
std::unique_ptr<ProfileLock> claim_profile_or_hand_over()
{
    auto claim = claim_profile(Shell::profile_folder(), PRESENT_PATIENCE);
    if (!claim) {
        // The application still works; only a second launch would no longer be caught.
        std::fprintf(stderr, "Running without the one-instance check: %s\n", claim.error().c_str());
        return nullptr;
    }
    switch (claim->outcome) {
        case ProfileClaim::Outcome::first:
            break;
        case ProfileClaim::Outcome::handed_over:
            std::printf("Already running on this profile: its main window was brought to the front\n");
            std::fflush(stdout);
            _exit(0);
        case ProfileClaim::Outcome::no_answer:
            std::fprintf(stderr, "Already running on this profile, but it does not answer\n");
            std::fflush(stderr);
            _exit(1);
    }
    return std::move(claim->lock);
}

}  // namespace

int main()
{
    // Before anything else: until they are caught, either signal ends the process.
    catch_quit_signals();
    // Diagnostics are read line by line from pipes by whoever started us.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // glibc serves a block below its mmap threshold from the arena of the thread that asks, and
    // raises that threshold (up to 32 MiB) each time such a block is freed. A response body of some
    // MiB then stays in a worker's arena after it is gone, one arena per worker, which
    // malloc_trim does not shrink. A fixed threshold keeps large blocks mapped on their own, so
    // that freeing one gives it back.
    mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK);
    // Before any thread of ours runs and could read the environment.
    Shell::prepare_web_process_environment();

    std::unique_ptr<ProfileLock> profile_lock = claim_profile_or_hand_over();

    Context context = create_context_on_thread();

    Runtime runtime;
    HttpTransport http(runtime);
    CommandTable commands(runtime);
    Shell* shell_ptr = nullptr;

    // Closing the main window, a desktop logout (SIGTERM) and Ctrl+C (SIGINT) end the application
    // the same way.
    auto quit = [&shell_ptr] { shell_ptr->exit(0); };
    auto shell = Shell::create({
        .assets = context.assets,
        .dispatch = [&commands](Invoke&& invoke) { return commands.dispatch(std::move(invoke)); },
        .setup =
            [&shell_ptr, quit] {
                // The main window's pages draw their own title bar.
                shell_ptr->set_decorations("main", false);
                shell_ptr->on_close_requested("main", quit);
            },
        .on_quit_signal = quit,
        .relayed_event_delivery = relayed_event_delivery,
        .on_page_crashed =
            [&shell_ptr, &commands](std::string_view label) {
                // The main page forwards the captured audio and drives the subtitle window; its
                // reloaded self starts with translation off, so capture stops and the subtitle
                // window goes, as after a stop. The device link stays: the page asks for it.
                if (label != "main") return;
                std::printf("Stopping capture and hiding the subtitle window for the reloaded page\n");
                // Through the table, so that the stops keep their place before whatever the
                // reloaded page asks of the audio commands; nobody waits for their answers.
                for (const char* channel : {"mic", "system"})
                    commands.dispatch(Invoke{"stop_audio_capture", Json{{"channel", channel}}, "main", Responder()});
                shell_ptr->hide_window("subtitle");
            },
    });
    if (!shell) fatal("error while building kestro application: " + shell.error());
    shell_ptr = shell->get();
    if (profile_lock) {
        auto served = profile_lock->serve([shell_ptr](PresentRequest request) {
            auto pending = std::make_shared<PresentRequest>(std::move(request));
            // Not answered when the window has gone: the later launch tries again, and takes the
            // profile once this process has ended.
            shell_ptr->post([shell_ptr, pending] {
                if (shell_ptr->present_window("main")) pending->done();
            });
        });
        if (!served) std::fprintf(stderr, "%s\n", served.error().c_str());
    }

    add_greet_command(commands);
    auto input = make_session_input(std::filesystem::path(Shell::profile_folder()) / "remote-desktop-token");
    add_input_commands(commands, *input);
    auto keyring = make_libsecret_store();
    TextProtector protector(*keyring);
    add_secret_commands(commands, protector);

    // The BLE backend defines KESTRO_HAVE_SYSTEM_BLE for whoever links it.
#ifdef KESTRO_HAVE_SYSTEM_BLE
    auto ble_platform = ble::make_system_ble_platform();
#else
    ble::Result<std::unique_ptr<ble::BlePlatform> > ble_platform =
        std::unexpected(PlatformError{platform_code::NOT_IMPLEMENTED, "Bluetooth LE is not available in this build"});
#endif
    if (!ble_platform) {
        std::fprintf(stderr, "Bluetooth LE unavailable: %s\n", display_form(ble_platform.error()).c_str());
        ble_platform = bluetooth::make_unavailable_ble_platform();
    }
    bluetooth::SystemClock ble_clock;
    bluetooth::DeviceLink device_link{**ble_platform, bluetooth::device_link_state(), runtime, **shell,
                                      ble_clock,      bluetooth::print_to_stdout};
    bluetooth::add_device_commands(commands, device_link);
    bluetooth::add_connected_device_command(commands, bluetooth::device_link_state());

    auto audio_port = make_pulse_audio_port();
    AudioCapture audio_capture(*audio_port, **shell);
    PlaybackApplications playback_applications(*audio_port, **shell);
    add_audio_commands(commands, audio_capture, playback_applications, runtime);

    add_proxy_commands(commands, http);
    add_file_commands(commands, chosen_save_paths());

    int code = (*shell)->run();
    // A later launch now finds no socket and waits for the lock, which goes with the process.
    profile_lock.reset();

    // Worker and blocking threads may still wait on the network or a device; the process ends
    // without waiting for them.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
