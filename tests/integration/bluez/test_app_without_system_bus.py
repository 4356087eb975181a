"""The real binary on a machine without a system bus (DBUS_SYSTEM_BUS_ADDRESS names a socket that
does not exist): the device commands answer as on a machine without Bluetooth, with texts that
tell the user why (the device page turns every text naming Bluetooth into its advice to check
Bluetooth), never with the bus library's own message."""
import os
import tempfile
import unittest

from webdriver import OFFLINE, App

BINARY = os.environ["KESTRO_BINARY"]
NO_RADIO = "No Bluetooth radio found"
NO_RADIO_ERROR = 'Error { code: HRESULT(0x80070015), message: "No Bluetooth radio found" }'


class WithoutSystemBus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kestro-no-system-bus-")
        nothing = os.path.join(cls.home, "no-system-bus-here")
        cls.app = App(BINARY, cls.home, env=dict(OFFLINE, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={nothing}"))
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_device_commands_say_there_is_no_bluetooth_radio(self):
        s = self.app.window("/index.html")
        cases = [
            ("scan_devices", {}, NO_RADIO),
            ("connect_device", {"device_id": "addr:001A7DDA7113"}, "Get BLE device by address failed: " + NO_RADIO_ERROR),
            ("connect_device", {"device_id": "/org/bluez/hci0/dev_00_1A_7D_DA_71_13"},
             "Get BLE device by id failed: " + NO_RADIO_ERROR),
            ("start_button_listener", {"device_id": "addr:001A7DDA7113"},
             "Get BLE device by address failed: " + NO_RADIO_ERROR),
            ("disconnect_device", {"device_id": "addr:001A7DDA7113"}, "Get BLE device failed: " + NO_RADIO_ERROR),
        ]
        for command, args, error in cases:
            with self.subTest(command=command, args=args):
                answer = s.invoke(command, args)
                self.assertEqual(answer, ["error", error])
        self.assertEqual(s.invoke("is_button_listening"), ["ok", False])
        self.assertEqual(s.invoke("scan_devices"), ["error", NO_RADIO], "nothing was left half done")


if __name__ == "__main__":
    unittest.main()
