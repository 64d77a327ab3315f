// A JSON reader for uplink documents: parses one value, keeps every object's
// members in document order (duplicates included) and every number's text as
// written, and reads values at paths such as "gw[0].date" as text, integer or
// floating point.
#pragma once

#include "QVR.LoRa.Formats.h"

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

  // One step of a path, for a caller that walks a document itself: the
  // first member named AName of an object, the AIndex-th element of an array.
  std::optional<TLoRaJSONValue> FindMember(std::string_view AName) const;
  std::optional<TLoRaJSONValue> FindElement(int AIndex) const;

  // This value read as GetText, GetInteger and GetFloat read the value at
  // APath, with their errors naming APath, written for a grid cell without a
  // heap allocation: the text in place (valid while the document lives and is
  // not parsed again), the integer in decimal, the floating point number in
  // TLoRaFormat::Number's layout.
  std::string_view ReadText(std::string_view APath) const;
  TLoRaShortText ReadIntegerText(std::string_view APath) const;
  TLoRaShortText ReadFloatText(std::string_view APath) const;

private:
  friend class TLoRaJSONDocument;
  TLoRaJSONValue(const TLoRaJSONDocument* ADocument, std::uint32_t ANode) : FDocument(ADocument), FNode(ANode) {}

  // A number's or string's text, for reading as AType.
  std::string_view NumberTextAt(std::string_view APath, const char* AType) const;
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

  // Values live in one flat list (no recursion when freeing deep documents);
  // a container's children are FChildren[First .. First + Count). Names and
  // texts are spans of FText, the document's own copy of the parsed text, in
  // which escaped strings are decoded in place (never longer than written).
  struct TNode
  {
    TLoRaJSONKind Kind;
    std::uint32_t First;
    std::uint32_t Count;
    std::uint32_t NameAt; // member name, for a member of an object
    std::uint32_t NameLength;
    std::uint32_t TextAt; // a string's contents or a number's text as written
    std::uint32_t TextLength;
  };
  // A container being parsed: its node and where its children start in FPending.
  struct TOpen
  {
    std::uint32_t Node;
    std::uint32_t FirstPending;
    bool IsObject;
  };

  bool ParseText();
  void AddNode(TLoRaJSONKind AKind, std::uint32_t ATextAt, std::uint32_t ATextLength);
  void CloseContainer();
  std::string_view NameOf(const TNode& ANode) const { return {FText.data() + ANode.NameAt, ANode.NameLength}; }
  std::string_view TextOf(const TNode& ANode) const { return {FText.data() + ANode.TextAt, ANode.TextLength}; }

  std::string FText;
  std::vector<TNode> FNodes;
  std::uint32_t FNodeCount = 0; // the nodes of a document that parsed, 0 otherwise
  std::vector<std::uint32_t> FChildren;
  // While parsing: the open containers, their children so far, and the name
  // that the next value takes.
  std::vector<TOpen> FOpen;
  std::vector<std::uint32_t> FPending;
  std::uint32_t FNameAt = 0;
  std::uint32_t FNameLength = 0;
};
