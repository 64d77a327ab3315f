// Cuts the byte stream from the broker into packets: first byte, remaining
// length (one to four bytes), body. Bytes go in as they arrive, in runs of
// any size; whole packets or a framing error come out. No socket, no thread:
// the tests and the fuzz target frame with this one, and so does the reader
// thread up to the body, which it reads into the packet's own buffers.
#pragma once

#include "QVR.MQTT.Global.h"

#include <cstddef>
#include <cstdint>
#include <string>

class TQVRMQTTFramer
{
public:
  enum TResult : std::uint8_t
  {
    // Every byte given was taken; the packet is not complete yet.
    frNeedMore,
    // A whole packet is ready: FirstByte() and TakeBody(). The next Feed
    // starts the next packet.
    frPacket,
    // A zero byte where a packet would start; it was taken and skipped.
    frZeroByte,
    // The stream is not MQTT framing (ErrorText() says why). It cannot be
    // resynchronised: the connection must close. Further Feeds take nothing
    // and answer the same until Reset.
    frMalformed
  };

  // Where the packet in hand stands.
  enum TStage : std::uint8_t
  {
    fsFirstByte,
    fsLength,
    fsBody
  };

  // Takes bytes from AData, at most ASize, and stops after a whole packet, a
  // skipped zero byte or an error, so that AUsed may be less than ASize.
  TResult Feed(const std::uint8_t* AData, std::size_t ASize, std::size_t& AUsed);
  TResult Feed(const TQVRMQTTBytes& AData, std::size_t& AUsed) { return Feed(AData.data(), AData.size(), AUsed); }

  // How many bytes the packet in hand still lacks, as far as is known now:
  // 1 for the first byte and each length byte, then the rest of the body.
  // A reader may ask for exactly this many without reading into the next packet.
  std::size_t BytesWanted() const;

  TStage Stage() const { return FStage; }
  std::uint8_t FirstByte() const { return FFirstByte; }
  // The remaining-length bytes received so far for the packet in hand.
  const TQVRMQTTBytes& LengthBytes() const { return FLengthBytes; }
  // Valid once the stage is fsBody, or after frPacket.
  std::int32_t RemainingLength() const { return FRemainingLength; }
  const TQVRMQTTBytes& Body() const { return FBody; }
  // Moves the body of the packet just framed out.
  TQVRMQTTBytes TakeBody();
  const std::string& ErrorText() const { return FErrorText; }

  // Drops the packet in hand and any error; the next byte starts a packet.
  void Reset();

  // MQTT 3.1.1 allows at most four remaining-length bytes.
  static constexpr std::size_t MaxLengthBytes = 4;

private:
  TStage FStage = fsFirstByte;
  bool FFailed = false;
  std::uint8_t FFirstByte = 0;
  TQVRMQTTBytes FLengthBytes;
  std::int32_t FRemainingLength = 0;
  TQVRMQTTBytes FBody;
  std::string FErrorText;
};
