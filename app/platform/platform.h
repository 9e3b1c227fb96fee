#pragma once

namespace velta {

class BluetoothBatteries;
class Defaults;
class DefaultOutput;
class LoginItem;
class MotionSettings;
class PointerState;
class PowerSource;
class SecretStore;
class SessionEvents;

// The process-wide platform services, created on first use. This is the one place
// that picks the backends; feature code only sees the interfaces.
namespace Platform {

Defaults &standardDefaults();
SecretStore &secretStore();
MotionSettings &motionSettings();
LoginItem &loginItem();
SessionEvents &sessionEvents();
PointerState &pointerState();
PowerSource &powerSource();
DefaultOutput &defaultOutput();
BluetoothBatteries &bluetoothBatteries();

} // namespace Platform

} // namespace velta
