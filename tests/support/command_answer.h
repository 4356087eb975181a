// Collects the one answer of a command call for a test to wait on.
#pragma once

#include "app/invoke.h"

#include <future>
#include <string>
#include <utility>

namespace kestro {

struct CommandAnswer {
    std::promise<std::pair<bool, std::string>> promise;
    std::future<std::pair<bool, std::string>> future = promise.get_future();
    Responder responder{[this](bool ok, std::string text) { promise.set_value({ok, std::move(text)}); }};
};

}  // namespace kestro
