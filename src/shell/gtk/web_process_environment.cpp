// What the web processes inherit from our environment: how their script heaps are collected and
// how they draw. Whoever sets one of these in the environment keeps their own value.
#include "shell/shell.h"

#include <glib.h>

#include <utility>

namespace kestro {

namespace {

constexpr std::pair<const char*, const char*> SETTINGS[] = {
    // Their script heaps are small and are collected often while audio streams through the main
    // page; a collection with a marker thread per core woke every core for little work each.
    // One marker does the same work.
    {"JSC_numberOfGCMarkers", "1"},
    // Every collection is a full one. A generational collector promotes what is alive at a young
    // collection (an event being dispatched, a message in flight) to the old generation, which it
    // collects only once the heap has grown by far more than these pages ever hold: in a long call
    // that never came, while the native memory behind those objects (message texts, events,
    // elements) grew. Collecting the whole small heap each time is cheap and keeps the process flat.
    {"JSC_useGenerationalGC", "0"},
    // The collector also collects on timers of its own; with every collection a full one, those
    // would collect far more often than the page allocates. Capped, most collections come when
    // the page has allocated enough to be worth one.
    {"JSC_collectionTimerMaxPercentCPU", "0.005"},
    // The one composited window, the transparent subtitle panel, is a few lines of text over a
    // half-transparent background, redrawn for each result. Painting its tiles with the CPU on the
    // page's own thread costs less than handing them to GL workers, and software GL (Mesa's
    // rasteriser, where there is no GPU) composites a window of that size faster on one thread
    // than split across a thread per core, each woken for every frame.
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
    {"WEBKIT_SKIA_CPU_PAINTING_THREADS", "0"},
    {"LP_NUM_THREADS", "1"},
};

}  // namespace

void Shell::prepare_web_process_environment()
{
    // No setter of the environment is safe beside a thread that reads it; this one runs at the start
    // of main, before any thread exists, and goes through GLib like every later reader here.
    for (auto [name, value] : SETTINGS) g_setenv(name, value, FALSE);
}

}  // namespace kestro
