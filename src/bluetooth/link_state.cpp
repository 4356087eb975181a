#include "bluetooth/link_state.h"

namespace kestro::bluetooth {

std::shared_ptr<Shared<std::optional<std::string>>> init_current_device_id()
{
    return std::make_shared<Shared<std::optional<std::string>>>();
}

std::shared_ptr<Shared<bool>> init_shared_flag()
{
    return std::make_shared<Shared<bool>>(false);
}

DeviceLinkState& device_link_state()
{
    static DeviceLinkState state;
    return state;
}

}  // namespace kestro::bluetooth
