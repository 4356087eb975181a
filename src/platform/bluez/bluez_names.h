// BlueZ's D-Bus interfaces and the names this backend uses with them.
#pragma once

namespace kestro::bluez {

inline constexpr const char* OBJECT_MANAGER_INTERFACE = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
inline constexpr const char* AGENT_MANAGER_INTERFACE = "org.bluez.AgentManager1";
inline constexpr const char* AGENT_INTERFACE = "org.bluez.Agent1";
inline constexpr const char* ADAPTER_INTERFACE = "org.bluez.Adapter1";
inline constexpr const char* DEVICE_INTERFACE = "org.bluez.Device1";
inline constexpr const char* GATT_SERVICE_INTERFACE = "org.bluez.GattService1";
inline constexpr const char* GATT_CHARACTERISTIC_INTERFACE = "org.bluez.GattCharacteristic1";

inline constexpr const char* AGENT_MANAGER_PATH = "/org/bluez";

inline constexpr const char* ERROR_ALREADY_CONNECTED = "org.bluez.Error.AlreadyConnected";
inline constexpr const char* ERROR_ALREADY_EXISTS = "org.bluez.Error.AlreadyExists";
inline constexpr const char* ERROR_IN_PROGRESS = "org.bluez.Error.InProgress";
inline constexpr const char* ERROR_NOT_CONNECTED = "org.bluez.Error.NotConnected";
inline constexpr const char* ERROR_DOES_NOT_EXIST = "org.bluez.Error.DoesNotExist";
inline constexpr const char* ERROR_FAILED = "org.bluez.Error.Failed";
inline constexpr const char* ERROR_REJECTED = "org.bluez.Error.Rejected";
inline constexpr const char* ERROR_CANCELED = "org.bluez.Error.Canceled";

}  // namespace kestro::bluez
