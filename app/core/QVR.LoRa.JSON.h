// A JSON reader for uplink documents: parses one value, keeps every object's
// members in document order (duplicates included) and every number's text as
// written, and reads values at paths such as "gw[0].date" as text, integer or
// floating point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum TLoRaJSONKind : std::uint8_t
{
  jkNull,
  jkFalse,
  jkTrue,
  jkNumber,
  jkString,
  jkObject,
  jkArray
};

class TLoRaJSONDocument;

// A value inside a parsed document: a light handle, valid while its document
// lives and is not parsed again.
class TLoRaJSONValue
{
public:
  TLoRaJSONKind Kind() const;
  // "null", "boolean", "number", "string", "object" or "array".
  const char* KindName() const;

  // Number of members (object) or elements (array); 0 for any other value.
  int Count() const;
  // The AIndex-th member's value or element; ELoRaArgumentOutOfRange when
  // there is none.
  TLoRaJSONValue Item(int AIndex) const;
  // The AIndex-th member's name (empty for an array element).
  std::string_view Name(int AIndex) const;

  // Path syntax: member names joined by ".", "[n]" selects an array element.
  // An object with several members of one name gives the first.
  std::optional<TLoRaJSONValue> FindValue(std::string_view APath) const;
  // As FindValue; ELoRaJSONError naming the path when nothing is there.
  TLoRaJSONValue GetValue(std::string_view APath) const;

  // A string's text, a number's text as written, "" for null, "true"/"false".
  std::string AsText() const;
  // A number or string whose text is a decimal 32-bit integer.
  std::int32_t AsInteger() const;
  // A number or string whose text is a number with "." as decimal separator.
  double AsFloat() const;

  // GetValue(APath) read as the type. A value of another kind raises
  // ELoRaJSONError naming kind, type and path; text that does not convert
  // raises ELoRaConvertError.
  std::string GetText(std::string_view APath) const;
  std::int32_t GetInteger(std::string_view APath) const;
  double GetFloat(std::string_view APath) const;

private:
  friend class TLoRaJSONDocument;
  TLoRaJSONValue(const TLoRaJSONDocument* ADocument, std::uint32_t ANode) : FDocument(ADocument), FNode(ANode) {}

  std::string TextAt(std::string_view APath) const;
  std::int32_t IntegerAt(std::string_view APath) const;
  double FloatAt(std::string_view APath) const;

  const TLoRaJSONDocument* FDocument;
  std::uint32_t FNode;
};

class TLoRaJSONDocument
{
public:
  TLoRaJSONDocument();
  ~TLoRaJSONDocument();
  TLoRaJSONDocument(const TLoRaJSONDocument&) = delete;
  TLoRaJSONDocument& operator=(const TLoRaJSONDocument&) = delete;

  // Parses AText as exactly one well-formed JSON value, white space around it
  // allowed and nothing else. False (and an empty document) otherwise.
  bool Parse(std::string_view AText);
  bool IsEmpty() const { return FNodeCount == 0; }
  // The parsed value; the document must not be empty.
  TLoRaJSONValue Root() const;

private:
  friend class TLoRaJSONValue;
  class TBuilder;

  // Values live in one flat list (no recursion when freeing deep documents);
  // a container's children are FChildren[First .. First + Count). Only the
  // first FNodeCount nodes belong to the current document; the others are
  // kept for the next one.
  struct TNode
  {
    TLoRaJSONKind Kind;
    std::uint32_t First = 0;
    std::uint32_t Count = 0;
    std::string Name; // member name, for a member of an object
    std::string Text; // a string's contents or a number's text as written
  };

  std::vector<TNode> FNodes;
  std::uint32_t FNodeCount = 0;
  std::vector<std::uint32_t> FChildren;
  // Children of each open container while parsing, the container's own index first.
  std::vector<std::vector<std::uint32_t>> FLevels;
};
