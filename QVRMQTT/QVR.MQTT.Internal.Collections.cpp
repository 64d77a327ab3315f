/*
 * Element access for the view on a shared list of 16-bit values; it goes through List, which
 * raises once the view has been released.
 */
#include "QVR.MQTT.Internal.Collections.h"

std::uint16_t TQVRMQTTWordList::Items(int AIndex) const
{
  return List()[CheckedIndex(AIndex)];
}

void TQVRMQTTWordList::SetItems(int AIndex, std::uint16_t AValue)
{
  List()[CheckedIndex(AIndex)] = AValue;
}

int TQVRMQTTWordList::Add(std::uint16_t AValue)
{
  List().push_back(AValue);
  return Count() - 1;
}

void TQVRMQTTWordList::Delete(int AIndex)
{
  auto& Entries = List();
  Entries.erase(Entries.begin() + static_cast<std::ptrdiff_t>(CheckedIndex(AIndex)));
}

TQVRMQTTWordList TQVRMQTTWordThreadList::GetLock()
{
  // The view's constructor takes the lock, waiting while another thread holds it.
  return TQVRMQTTWordList(FLock, FList);
}
