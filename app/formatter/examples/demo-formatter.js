// Payload formatter for the demo's simulated sensors.
//
// Uplink, any application port: up to four big-endian 16-bit words, as many
// as the device sends:
//   bytes 0-1  temperature, signed, 0.01 degC
//   bytes 2-3  relative humidity, 0.01 %
//   bytes 4-5  battery, mV
//   bytes 6-7  frame counter, low 16 bits
//
// Downlink, port 10: { "interval": seconds between uplinks (1-65535),
//                      "led": true or false }
//   bytes 0-1  interval, big-endian; byte 2  1 for led on, 0 for off

function word(bytes, at) {
  return (bytes[at] << 8) | bytes[at + 1];
}

function decodeUplink(input) {
  var bytes = input.bytes;
  if (input.fPort === 0)
    return { errors: ["port 0 carries MAC commands, no application data"] };
  if (bytes.length === 0 || bytes.length > 8 || bytes.length % 2 !== 0)
    return { errors: ["expected 2, 4, 6 or 8 bytes, got " + bytes.length] };
  var data = {};
  var t = word(bytes, 0);
  data.temperature = (t > 32767 ? t - 65536 : t) / 100;
  if (bytes.length >= 4)
    data.humidity = word(bytes, 2) / 100;
  if (bytes.length >= 6)
    data.batteryV = word(bytes, 4) / 1000;
  if (bytes.length >= 8)
    data.counter = word(bytes, 6);
  var warnings = [];
  if (data.batteryV !== undefined && data.batteryV < 3.1)
    warnings.push("battery low");
  return { data: data, warnings: warnings, errors: [] };
}

function encodeDownlink(input) {
  var interval = input.data.interval;
  if (typeof interval !== "number" || interval < 1 || interval > 65535 || interval % 1 !== 0)
    return { errors: ["interval: expected whole seconds from 1 to 65535"] };
  return {
    fPort: 10,
    bytes: [interval >> 8, interval & 0xff, input.data.led ? 1 : 0],
    warnings: [],
    errors: []
  };
}

function decodeDownlink(input) {
  if (input.fPort !== 10 || input.bytes.length !== 3)
    return { errors: ["expected 3 bytes on port 10"] };
  return { data: { interval: word(input.bytes, 0), led: input.bytes[2] === 1 }, warnings: [], errors: [] };
}
