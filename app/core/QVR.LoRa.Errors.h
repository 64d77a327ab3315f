// Error kinds of the tool's core. Every failure is an exception carrying a
// message text that the window shows or the client logs as it is.
#pragma once

#include <stdexcept>
#include <string>

// The general error of the tool's core.
class ELoRaError : public std::runtime_error
{
public:
  explicit ELoRaError(const std::string& AMessage);
};

// An index or a member that does not exist, e.g. the first member of an empty
// JSON object.
class ELoRaArgumentOutOfRange : public ELoRaError
{
public:
  explicit ELoRaArgumentOutOfRange(const std::string& AMessage);
};

// A JSON value that is missing at a path, or of a kind that cannot be read as
// the requested type.
class ELoRaJSONError : public ELoRaError
{
public:
  explicit ELoRaJSONError(const std::string& AMessage);
};

// A text that does not convert: a number, a hexadecimal word, a gateway date.
class ELoRaConvertError : public ELoRaError
{
public:
  explicit ELoRaConvertError(const std::string& AMessage);
};

// A file that cannot be read, created or written; the message names the file.
class ELoRaFileError : public ELoRaError
{
public:
  explicit ELoRaFileError(const std::string& AMessage);
};
