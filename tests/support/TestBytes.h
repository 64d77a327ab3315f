#pragma once

#include "QVR.MQTT.Global.h"

#include <string>

// Bytes("40 02 12 34"): hexadecimal byte pairs separated by blanks.
TQVRMQTTBytes Bytes(const std::string& AHex);
// The inverse, for readable failure messages: "40 02 12 34".
std::string HexOf(const TQVRMQTTBytes& ABytes);
