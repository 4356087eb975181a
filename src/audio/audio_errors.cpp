#include "audio/audio_errors.h"

namespace kestro {

namespace {

constexpr std::string_view DEVICE_GONE =
    "The requested device is no longer available. For example, it has been unplugged.";

}  // namespace

std::string backend_error_text(std::string_view description)
{
    return "A backend-specific error has occurred: " + std::string(description);
}

std::string format_error_text(const FormatError& error)
{
    switch (error.kind) {
        case FormatErrorKind::device_gone:
            return std::string(DEVICE_GONE);
        case FormatErrorKind::stream_type_unsupported:
            return "The requested stream type is not supported by the device.";
        case FormatErrorKind::backend:
            break;
    }
    return backend_error_text(error.description);
}

std::string build_error_text(const BuildError& error)
{
    switch (error.kind) {
        case BuildErrorKind::device_gone:
            return std::string(DEVICE_GONE);
        case BuildErrorKind::config_unsupported:
            return "The requested stream configuration is not supported by the device.";
        case BuildErrorKind::invalid_argument:
            return "The requested device does not support this capability (invalid argument)";
        case BuildErrorKind::backend:
            break;
    }
    return backend_error_text(error.description);
}

std::string play_error_text(const PlayError& error)
{
    if (error.kind == PlayErrorKind::device_gone) return "the device associated with the stream is no longer available";
    return backend_error_text(error.description);
}

std::string stream_error_text(const StreamError& error)
{
    switch (error.kind) {
        case StreamErrorKind::device_gone:
            return std::string(DEVICE_GONE);
        case StreamErrorKind::config_invalid:
            return "The stream configuration is no longer valid and must be rebuilt.";
        case StreamErrorKind::xrun:
            return "Buffer underrun/overrun occurred.";
        case StreamErrorKind::backend:
            break;
    }
    return backend_error_text(error.description);
}

}  // namespace kestro
