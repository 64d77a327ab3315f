/*
 * Frames packets with a three-stage state machine whose progress lives in members, so a packet may
 * be split anywhere between Feed calls. Feed stops at each packet end, and the caller passes the
 * rest in again from AUsed. TakeBody must come before that, since the next non-zero first byte
 * clears the body.
 */
#include "QVR.MQTT.Framing.h"

#include "QVR.MQTT.Utils.h"

#include <algorithm>

namespace
{
// The body grows as its bytes arrive; a length the peer announces is never
// allocated up front.
constexpr std::size_t MaxBodyReserve = 64 * 1024;
} // namespace

TQVRMQTTFramer::TResult TQVRMQTTFramer::Feed(const std::uint8_t* AData, std::size_t ASize, std::size_t& AUsed)
{
  AUsed = 0;
  if (FFailed)
    return frMalformed;
  while (AUsed < ASize)
  {
    switch (FStage)
    {
    case fsFirstByte:
      FFirstByte = AData[AUsed++];
      if (FFirstByte == 0)
        return frZeroByte;
      FLengthBytes.clear();
      FBody.clear();
      FRemainingLength = 0;
      FStage = fsLength;
      break;
    case fsLength:
    {
      const std::uint8_t Digit = AData[AUsed++];
      FLengthBytes.push_back(Digit);
      if (Digit & 0x80)
      {
        // Checked only while the continuation bit is set, so a fourth byte below 0x80 still ends
        // the length normally.
        if (FLengthBytes.size() == MaxLengthBytes)
        {
          FFailed = true;
          FErrorText = "the fourth remaining-length byte has its continuation bit set";
          return frMalformed;
        }
        break;
      }
      // Low seven bits first: C1 02 gives 65 + 2 * 128 = 321.
      FRemainingLength = DecodeRemainingLength(FLengthBytes);
      FStage = fsBody;
      if (FRemainingLength == 0)
      {
        // Without a body, waiting in fsBody would hold the packet back until another byte arrived.
        FStage = fsFirstByte;
        return frPacket;
      }
      FBody.reserve(std::min<std::size_t>(static_cast<std::size_t>(FRemainingLength), MaxBodyReserve));
      break;
    }
    case fsBody:
    {
      // With 6 bytes lacking and 100 given, takes 6; the other 94 stay unused.
      const std::size_t Take = std::min(BytesWanted(), ASize - AUsed);
      FBody.insert(FBody.end(), AData + AUsed, AData + AUsed + Take);
      AUsed += Take;
      if (FBody.size() == static_cast<std::size_t>(FRemainingLength))
      {
        FStage = fsFirstByte;
        return frPacket;
      }
      break;
    }
    }
  }
  return frNeedMore;
}

std::size_t TQVRMQTTFramer::BytesWanted() const
{
  if (FFailed)
    return 0;
  if (FStage == fsBody)
    return static_cast<std::size_t>(FRemainingLength) - FBody.size();
  return 1;
}

TQVRMQTTBytes TQVRMQTTFramer::TakeBody()
{
  TQVRMQTTBytes Result;
  Result.swap(FBody);
  return Result;
}

void TQVRMQTTFramer::Reset()
{
  FStage = fsFirstByte;
  FFailed = false;
  FFirstByte = 0;
  FLengthBytes.clear();
  FRemainingLength = 0;
  FBody.clear();
  FErrorText.clear();
}
