// The packet model every control packet rests on: the flags byte, the fixed
// header (first byte), the variable header carrying the packet identifier, and
// the packet base that owns both headers and frames the whole packet.
#pragma once

#include "QVR.MQTT.Global.h"
#include "QVR.System.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One byte with bit-field accessors; bit 0 is the least significant.
class TFlagsByte : public TQVRObject
{
public:
  explicit TFlagsByte(std::uint8_t AValue = 0);

  std::uint8_t Byte() const { return FByte; }
  void SetByte(std::uint8_t AValue) { FByte = AValue; }

  // The field ANrOfBits wide whose lowest bit is bit AOffset.
  int GetFlag(int AOffset, int ANrOfBits) const;
  // Leaves the other bits alone. A value the field cannot hold raises
  // EQVRAssertionFailure "Assertion failure" and keeps the byte unchanged.
  void SetFlag(int AOffset, int ANrOfBits, int AValue);

private:
  std::uint8_t FByte = 0;
};

// The first byte of a packet: type in bits 7-4, DUP in bit 3, QoS in bits 2-1,
// RETAIN in bit 0.
class TQVRMQTTFixedHeader : public TFlagsByte
{
public:
  // Wraps a first byte unchanged, flags included.
  explicit TQVRMQTTFixedHeader(std::uint8_t AValue);
  // Flag bits 0000, except 0010 for PUBREL, SUBSCRIBE and UNSUBSCRIBE.
  explicit TQVRMQTTFixedHeader(TQVRMQTTPacketType APacketType);
  TQVRMQTTFixedHeader(TQVRMQTTPacketType APacketType, bool AIsDuplicate, TQVRMQTTQoS AQoS, bool ARetain);

  TQVRMQTTPacketType PacketType() const;
  void SetPacketType(TQVRMQTTPacketType AValue);
  bool IsDuplicate() const;
  void SetIsDuplicate(bool AValue);
  TQVRMQTTQoS QoS() const;
  void SetQoS(TQVRMQTTQoS AValue);
  bool Retain() const;
  void SetRetain(bool AValue);

  // "MessageType: mtSUBSCRIBE", "IsDuplicate: 0", "Qos: qosAtLeastOnce",
  // "Retain: 0", each line ended by CR LF; a set bit prints as -1.
  std::string ToString() const override;
};

// The base of all variable headers: the packet identifier, 0 meaning none.
class TQVRMQTTVariableHeader : public TQVRObject
{
public:
  TQVRMQTTVariableHeader() = default;
  explicit TQVRMQTTVariableHeader(std::uint16_t APacketId);

  std::uint16_t PacketId() const { return FPacketID; }
  void SetPacketId(std::uint16_t AValue) { FPacketID = AValue; }

  TQVRMQTTBytes Bytes() const { return GetBytes(); }
  // The identifier's two bytes, or nothing when it is 0.
  virtual TQVRMQTTBytes GetBytes() const;
  // Ignores its argument, here and in every descendant.
  virtual void SetBytes(const TQVRMQTTBytes& AValue);

  // Reads the identifier at AIndex and advances it by 2; "Could not read" on short input.
  void ReadPacketId(const TQVRMQTTBytes& ABytes, std::size_t& AIndex);

  // "PacketId: 258" and CR LF, or empty text when the identifier is 0.
  std::string ToString() const override;

private:
  std::uint16_t FPacketID = 0;
};

// The base of every packet class. Owns its headers; GetBytes frames the packet.
class TQVRMQTTPacket : public TQVRObject
{
public:
  // Parse constructor: keeps AHeader, ignores the remaining bytes, no variable
  // header. Packet classes a client receives parse the bytes in their own.
  TQVRMQTTPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
  ~TQVRMQTTPacket() override;
  TQVRMQTTPacket(const TQVRMQTTPacket&) = delete;
  TQVRMQTTPacket& operator=(const TQVRMQTTPacket&) = delete;

  TQVRMQTTFixedHeader* FixedHeader() const { return FFixedHeader.get(); }
  void SetFixedHeader(std::unique_ptr<TQVRMQTTFixedHeader> AValue);
  TQVRMQTTVariableHeader* VariableHeader() const { return FVariableHeader.get(); }
  void SetVariableHeader(std::unique_ptr<TQVRMQTTVariableHeader> AValue);

  // From the fixed header; mtRESERVED0, qosAtMostOnce, false, false without one.
  TQVRMQTTPacketType PacketType() const;
  TQVRMQTTQoS QoS() const;
  bool IsDuplicate() const;
  bool IsRetained() const;
  // From the variable header; 0 without one.
  std::uint16_t PacketId() const;

  // The payload; empty in the base.
  virtual TQVRMQTTBytes GetPayload() const;
  // The whole frame: first byte, remaining length, variable header, payload,
  // encoded once into a buffer of its final size. Raises EQVRError when the
  // remaining length would exceed what MQTT allows.
  TQVRMQTTBytes GetBytes() const;
  // Kept empty: nothing needs the received bytes once they are parsed.
  const TQVRMQTTBytes& GetRawBytes() const { return FRawBytes; }

  // The class name, CR LF, then the texts of the fixed and variable headers.
  std::string ToString() const override;

protected:
  // What GetBytes takes the payload from. A class whose payload is held as
  // bytes overrides both, so that framing copies it once and never returns
  // it by value.
  virtual std::size_t PayloadSize() const { return GetPayload().size(); }
  virtual void AppendPayload(TQVRMQTTBytes& ATarget) const;

  // For the building constructors of the packet classes.
  TQVRMQTTPacket(std::unique_ptr<TQVRMQTTFixedHeader> AFixedHeader,
                 std::unique_ptr<TQVRMQTTVariableHeader> AVariableHeader);

private:
  TQVRMQTTBytes FRawBytes;
  std::unique_ptr<TQVRMQTTFixedHeader> FFixedHeader;
  std::unique_ptr<TQVRMQTTVariableHeader> FVariableHeader;
};

// The body shared by PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a plain
// variable header with the packet identifier, no payload.
class TQVRMQTTIdentifierOnlyPacket : public TQVRMQTTPacket
{
protected:
  TQVRMQTTIdentifierOnlyPacket(TQVRMQTTPacketType APacketType, std::uint16_t APacketID);
  // Reads the identifier from the first two remaining bytes and ignores the
  // rest; "Could not read" when there are fewer than two.
  TQVRMQTTIdentifierOnlyPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};

// PINGREQ, PINGRESP and DISCONNECT: the first byte and nothing else.
class TQVRMQTTHeaderOnlyPacket : public TQVRMQTTPacket
{
protected:
  explicit TQVRMQTTHeaderOnlyPacket(TQVRMQTTPacketType APacketType);
  // Keeps AHeader and ignores the remaining bytes.
  TQVRMQTTHeaderOnlyPacket(std::unique_ptr<TQVRMQTTFixedHeader> AHeader, const TQVRMQTTBytes& ARemainingBytes);
};
