// This file holds the scripting, the faults and holds, the record of what the application did
// and the buffers; each family of platform objects has a file of its own (ble_sim_radio.cpp,
// ble_sim_devices.cpp, ble_sim_gatt.cpp, ble_sim_advertisements.cpp).
#include "platform/sim/ble_sim.h"

#include "platform/sim/ble_sim_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kestro::ble::sim {

namespace {

// Every operation that fail() and hold() can arm, by object family. The start and the await step
// of an asynchronous operation are separate switches.
constexpr std::string_view OPERATIONS[] = {
    // radios
    "radios.start", "radios.await", "radio.kind", "radio.state",
    // the paired-device listing, and opening a device
    "selector", "find.start", "find.await", "find.size", "find.item", "info.id", "info.pairing", "open_id.start",
    "open_id.await", "open_address.start", "open_address.await",
    // GATT sessions
    "session.start", "session.await", "session.maintain", "session.close",
    // devices, and their services: all of them, and those of one UUID
    "device.address", "device.name", "device.status", "device.information", "device.bluetooth_id", "device.close",
    "services.start", "services.await", "services.status", "services.list", "services_uuid.start",
    "services_uuid.await", "services_uuid.status", "services_uuid.list",
    // pairing and unpairing
    "pairing.is_paired", "pairing.can_pair", "pairing.custom", "pairing.add_handler", "pairing.remove_handler",
    "pair.start", "pair.await", "pair.status", "request.kind", "request.pin", "unpair.start", "unpair.await",
    "unpair.status",
    // a service's characteristics (of one UUID, and all of them), and what is done with one
    "service.uuid", "chars.start", "chars.await", "chars.status", "chars.list", "chars_all.start", "chars_all.await",
    "chars_all.status", "chars_all.list", "char.uuid", "char.props", "read.start", "read.await", "read.status",
    "read.value", "write.start", "write.await", "cccd.start", "cccd.await", "char.add_handler", "char.remove_handler",
    "notify.value",
    // scanning
    "watcher.create", "watcher.mode", "watcher.add", "watcher.start", "watcher.stop", "watcher.remove", "adv.address",
    "adv.type", "adv.rssi", "adv.advertisement", "adv.name",
    // buffers
    "reader.create", "reader.length", "reader.read", "writer.create", "writer.write", "writer.detach"};

}  // namespace

void require_operation(std::string_view operation)
{
    if (std::ranges::find(OPERATIONS, operation) != std::end(OPERATIONS)) return;
    std::fprintf(stderr, "SimBlePlatform: no operation is named \"%.*s\"\n", static_cast<int>(operation.size()),
                 operation.data());
    std::abort();
}

std::string address_text(std::uint64_t address)
{
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (address >> 40) & 0xFF, (address >> 32) & 0xFF,
                       (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

void on_platform_thread(const std::function<void()>& fn)
{
    std::thread thread(fn);
    thread.join();
}

namespace {

class SimDataReader final : public DataReader {
public:
    SimDataReader(std::shared_ptr<Core> core, std::vector<std::uint8_t> bytes)
        : m_core(std::move(core)), m_bytes(std::move(bytes))
    {
    }
    Result<std::uint32_t> unconsumed_buffer_length() const override
    {
        if (auto ok = m_core->check("reader.length"); !ok) return std::unexpected(ok.error());
        return static_cast<std::uint32_t>(m_bytes.size());
    }
    Status read_bytes(std::span<std::uint8_t> out) override
    {
        if (auto ok = m_core->check("reader.read"); !ok) return ok;
        std::copy_n(m_bytes.begin(), std::min(out.size(), m_bytes.size()), out.begin());
        return {};
    }

private:
    std::shared_ptr<Core> m_core;
    std::vector<std::uint8_t> m_bytes;
};

class SimDataWriter final : public DataWriter {
public:
    explicit SimDataWriter(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    Status write_bytes(std::span<const std::uint8_t> bytes) override
    {
        if (auto ok = m_core->check("writer.write"); !ok) return ok;
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return {};
    }
    Result<Buffer> detach_buffer() override
    {
        if (auto ok = m_core->check("writer.detach"); !ok) return std::unexpected(ok.error());
        return Buffer{std::exchange(m_bytes, {})};
    }

private:
    std::shared_ptr<Core> m_core;
    std::vector<std::uint8_t> m_bytes;
};

}  // namespace

SimBlePlatform::SimBlePlatform() : m_core(std::make_shared<Core>()) {}
SimBlePlatform::~SimBlePlatform() = default;

void SimBlePlatform::add_peripheral(SimPeripheral peripheral)
{
    std::lock_guard lock(m_core->mutex);
    m_core->peripherals.insert_or_assign(peripheral.address, std::move(peripheral));
}

void SimBlePlatform::update(std::uint64_t address, const std::function<void(SimPeripheral&)>& change)
{
    std::lock_guard lock(m_core->mutex);
    if (auto* p = m_core->find(address)) change(*p);
}

void SimBlePlatform::set_status(std::uint64_t address, ConnectionStatus status)
{
    update(address, [status](SimPeripheral& p) { p.status = status; });
}

void SimBlePlatform::script_status(std::uint64_t address, std::vector<ConnectionStatus> reads)
{
    std::lock_guard lock(m_core->mutex);
    auto& script = m_core->status_scripts[address];
    script.insert(script.end(), reads.begin(), reads.end());
}

void SimBlePlatform::fail(std::string operation, PlatformError error, int times, std::optional<std::uint64_t> address)
{
    require_operation(operation);
    std::lock_guard lock(m_core->mutex);
    m_core->faults[std::move(operation)].push_back({std::move(error), times, address});
}

void SimBlePlatform::clear_faults()
{
    std::lock_guard lock(m_core->mutex);
    m_core->faults.clear();
}

void SimBlePlatform::hold(std::string operation)
{
    require_operation(operation);
    std::lock_guard lock(m_core->mutex);
    m_core->held.insert(std::move(operation));
}

void SimBlePlatform::release(const std::string& operation)
{
    std::lock_guard lock(m_core->mutex);
    m_core->held.erase(operation);
    m_core->held_changed.notify_all();
}

bool SimBlePlatform::wait_for_held(const std::string& operation, std::size_t count, std::chrono::milliseconds deadline)
{
    std::unique_lock lock(m_core->mutex);
    return m_core->held_changed.wait_for(lock, deadline, [&] {
        auto it = m_core->held_waiting.find(operation);
        return it != m_core->held_waiting.end() && it->second >= count;
    });
}

std::vector<OpenRecord> SimBlePlatform::opens() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->opens;
}

std::vector<PairingRecord> SimBlePlatform::pairings() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->pairings;
}

std::vector<SessionRecord> SimBlePlatform::sessions() const
{
    std::lock_guard lock(m_core->mutex);
    std::vector<SessionRecord> copies;
    for (const auto& session : m_core->sessions) copies.push_back(*session);
    return copies;
}

std::vector<WriteRecord> SimBlePlatform::writes() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->writes;
}

std::vector<CccdRecord> SimBlePlatform::cccd_writes() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->cccd_writes;
}

std::vector<std::uint64_t> SimBlePlatform::unpairs() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->unpairs;
}

std::size_t SimBlePlatform::status_reads(std::uint64_t address) const
{
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->status_reads.find(address);
    return it == m_core->status_reads.end() ? 0 : it->second;
}

std::size_t SimBlePlatform::device_closes(std::uint64_t address) const
{
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->closes.find(address);
    return it == m_core->closes.end() ? 0 : it->second;
}

std::optional<SimPeripheral> SimBlePlatform::peripheral(std::uint64_t address) const
{
    std::lock_guard lock(m_core->mutex);
    auto* p = m_core->find(address);
    if (!p) return std::nullopt;
    return *p;
}

Result<std::unique_ptr<DataReader>> SimBlePlatform::data_reader_from_buffer(const Buffer& buffer)
{
    if (auto ok = m_core->check("reader.create"); !ok) return std::unexpected(ok.error());
    return std::make_unique<SimDataReader>(m_core, buffer.bytes);
}

Result<std::unique_ptr<DataWriter>> SimBlePlatform::create_data_writer()
{
    if (auto ok = m_core->check("writer.create"); !ok) return std::unexpected(ok.error());
    return std::make_unique<SimDataWriter>(m_core);
}

}  // namespace kestro::ble::sim
