// Byte-level routines of the wire format: big-endian words, length-prefixed
// blocks, the remaining-length integer, byte-array edits, UTF-8 conversion,
// the random client identifier and the bit-packing of version numbers.
#pragma once

#include "QVR.MQTT.Global.h"

#include <cstddef>
#include <cstdint>
#include <string>

// A length-prefixed field carries at most this many bytes.
inline constexpr std::size_t QVRMaxLengthPrefixedBytes = 65535;
// The largest remaining length that four length bytes can carry.
inline constexpr std::int32_t QVRMaxRemainingLength = 268435455;

// High byte, then low byte.
TQVRMQTTBytes WordToBytes(std::uint16_t AValue);
// Reads a big-endian word at AIndex and advances it by 2; raises EQVRError
// "Could not read" (index unchanged) when fewer than two bytes remain.
std::uint16_t ReadWord(const TQVRMQTTBytes& ABytes, std::size_t& AIndex);
// Reads a 16-bit length N and N bytes. Returns an empty array without moving
// the index when at most two bytes remain, and an empty array with the index
// just past the length when fewer than N bytes follow it.
TQVRMQTTBytes ReadLengthPrefixedBytes(const TQVRMQTTBytes& ABytes, std::size_t& AIndex);
// Everything from AIndex to the end; the index moves to the end.
TQVRMQTTBytes ReadRemainingBytes(const TQVRMQTTBytes& ABytes, std::size_t& AIndex);

void AppendByte(TQVRMQTTBytes& ABytes, std::uint8_t AByte);
void AppendBytes(TQVRMQTTBytes& ABytes, const TQVRMQTTBytes& AOther);
// AOther's first byte lands at APosition (at most ABytes.size()).
void InsertBytes(TQVRMQTTBytes& ABytes, std::size_t APosition, const TQVRMQTTBytes& AOther);
// Appends the big-endian length of AOther, then AOther. Raises EQVRError when
// AOther is longer than a length prefix can describe, leaving ABytes alone.
void AppendLengthPrefixedBytes(TQVRMQTTBytes& ABytes, const TQVRMQTTBytes& AOther);
TQVRMQTTBytes BufferToBytes(const void* ABuffer, std::size_t ACount);

// MQTT's variable-length integer: 0 and negative values give 00. Values above
// QVRMaxRemainingLength raise EQVRError instead of producing a fifth byte.
TQVRMQTTBytes EncodeRemainingLength(std::int32_t AValue);
// Stops after the first byte with bit 7 clear, at the end of the array, or
// after the fourth byte, whichever comes first; an empty array gives 0.
std::int32_t DecodeRemainingLength(const TQVRMQTTBytes& ABytes);

// The UTF-8 bytes of a text. Text already holds UTF-8; ill-formed sequences
// become U+FFFD so that only well-formed UTF-8 reaches the wire.
TQVRMQTTBytes TextToUTF8Bytes(const std::string& AText);
// Decodes received UTF-8: each maximal ill-formed subsequence (cut sequences,
// overlong forms, surrogates, values above U+10FFFF) becomes one U+FFFD.
std::string UTF8BytesToText(const TQVRMQTTBytes& ABytes);

// 23 characters from [0-9a-zA-Z]; safe to call from several threads.
std::string GenerateRandomClientId();
// Eight characters 0 or 1, bit 7 first.
std::string ByteToBinaryString(std::uint8_t AByte);

std::uint32_t HighWord(std::uint32_t AValue);
std::int32_t LowWord(std::int32_t AValue);
std::int32_t CombineBytes(std::int32_t ALow, std::int32_t AHigh);
std::int32_t CombineWords(std::int32_t ALow, std::int32_t AHigh);
