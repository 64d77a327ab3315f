/*
 * Each constructor passes its finished text up to std::runtime_error, which stores it, so what()
 * returns the same text for every error kind.
 */
#include "QVR.LoRa.Errors.h"

ELoRaError::ELoRaError(const std::string& AMessage) : std::runtime_error(AMessage)
{
}

ELoRaArgumentOutOfRange::ELoRaArgumentOutOfRange(const std::string& AMessage) : ELoRaError(AMessage)
{
}

ELoRaJSONError::ELoRaJSONError(const std::string& AMessage) : ELoRaError(AMessage)
{
}

ELoRaConvertError::ELoRaConvertError(const std::string& AMessage) : ELoRaError(AMessage)
{
}

ELoRaFileError::ELoRaFileError(const std::string& AMessage) : ELoRaError(AMessage)
{
}
