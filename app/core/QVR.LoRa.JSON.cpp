/*
 * Turns JSON text into a flat array of nodes and reads values from it by name, index or path.
 * Parse copies the text to FText and decodes strings there in place; nodes refer to their text by
 * offset and length, and the children of a container lie side by side in FChildren. A value is a
 * document pointer with a node index, so it must not be used after its document is gone or has
 * parsed again. The Find methods return nothing on a miss, while the Get methods throw.
 * Conversions to numbers go through TLoRaFormat.
 */
#include "QVR.LoRa.JSON.h"

#include "QVR.LoRa.Errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace
{

const char* TypeNameOf(TLoRaJSONKind AKind)
{
  switch (AKind)
  {
  case jkNull:
    return "null";
  case jkFalse:
  case jkTrue:
    return "boolean";
  case jkNumber:
    return "number";
  case jkString:
    return "string";
  case jkObject:
    return "object";
  case jkArray:
    return "array";
  }
  return "value";
}

// An empty path adds nothing to the message; the path a.b adds: at "a.b".
std::string AtPath(std::string_view APath)
{
  return APath.empty() ? std::string() : " at \"" + std::string(APath) + "\"";
}

[[noreturn]] void WrongKind(TLoRaJSONKind AKind, const char* AType, std::string_view APath)
{
  throw ELoRaJSONError(std::string("Cannot read a JSON ") + TypeNameOf(AKind) + AtPath(APath) + " as " + AType);
}

// Raised when the kind was acceptable but the text did not convert; WrongKind covers a kind that
// cannot be read as the type at all. The two use different exception classes, so a caller can tell
// them apart.
[[noreturn]] void NotConverted(std::string_view AText, const char* AWhat, std::string_view APath)
{
  throw ELoRaConvertError("'" + std::string(AText) + "' is not a valid " + AWhat + " value" + AtPath(APath));
}

// JSON allows just these four. std::isspace would also accept form feed and vertical tab, and it
// depends on the locale.
bool IsWhiteSpace(char ACharacter)
{
  return ACharacter == ' ' || ACharacter == '\t' || ACharacter == '\n' || ACharacter == '\r';
}

bool IsDigit(char ACharacter)
{
  return ACharacter >= '0' && ACharacter <= '9';
}

// Names are short: comparing them in place beats a call to memcmp.
bool SameText(std::string_view A, std::string_view B)
{
  if (A.size() != B.size())
    return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (A[I] != B[I])
      return false;
  return true;
}

// Bytes that end a plain run inside a string: the quote, the backslash,
// control characters and everything that is not ASCII.
constexpr std::array<bool, 256> StringStops = []
{
  std::array<bool, 256> Stops{};
  for (int Byte = 0; Byte < 256; ++Byte)
    Stops[Byte] = Byte < 0x20 || Byte >= 0x80 || Byte == '"' || Byte == '\\';
  return Stops;
}();

// Length of the well-formed UTF-8 sequence at AAt (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), 0 when it is ill-formed.
std::size_t SequenceLength(const char* AAt, const char* AEnd)
{
  const auto Byte = [AAt](std::size_t AIndex) { return static_cast<unsigned char>(AAt[AIndex]); };
  const unsigned char Lead = Byte(0);
  std::size_t Need = 0;
  // The range for the byte after the lead is narrowed for four leads, and later bytes use 80..BF
  // again. E0 80 80 would be an overlong form and ED A0 80 a surrogate, so both fail on their
  // second byte. F4 90 80 80 would lie above U+10FFFF and fails the same way.
  unsigned char Lower = 0x80;
  unsigned char Upper = 0xBF;
  if (Lead >= 0xC2 && Lead <= 0xDF)
    Need = 1;
  else if (Lead >= 0xE0 && Lead <= 0xEF)
  {
    Need = 2;
    if (Lead == 0xE0)
      Lower = 0xA0;
    else if (Lead == 0xED)
      Upper = 0x9F;
  }
  else if (Lead >= 0xF0 && Lead <= 0xF4)
  {
    Need = 3;
    if (Lead == 0xF0)
      Lower = 0x90;
    else if (Lead == 0xF4)
      Upper = 0x8F;
  }
  else
    return 0;
  // The lead and its followers must all fit: with two bytes left and Need at 2, the sequence is
  // cut off.
  if (static_cast<std::size_t>(AEnd - AAt) <= Need)
    return 0;
  for (std::size_t I = 1; I <= Need; ++I)
  {
    if (Byte(I) < Lower || Byte(I) > Upper)
      return 0;
    Lower = 0x80;
    Upper = 0xBF;
  }
  return Need + 1;
}

// Four hexadecimal digits at AAt, or -1.
int HexQuad(const char* AAt, const char* AEnd)
{
  if (AEnd - AAt < 4)
    return -1;
  int Value = 0;
  for (int I = 0; I < 4; ++I)
  {
    const char Character = AAt[I];
    int Digit;
    if (Character >= '0' && Character <= '9')
      Digit = Character - '0';
    else if (Character >= 'a' && Character <= 'f')
      Digit = Character - 'a' + 10;
    else if (Character >= 'A' && Character <= 'F')
      Digit = Character - 'A' + 10;
    else
      return -1;
    // Each digit shifts the earlier ones up by four bits: 00e9 gives 0, 0, 14 and then 14 * 16 + 9
    // = 233.
    Value = Value * 16 + Digit;
  }
  return Value;
}

// Writes one to four bytes without a terminator and returns how many. The caller must provide the
// room and a valid code point. U+20AC takes the third branch and gives E2 82 AC.
std::size_t PutUTF8(char* AOut, std::uint32_t ACodePoint)
{
  const auto Byte = [](std::uint32_t AValue) { return static_cast<char>(static_cast<unsigned char>(AValue)); };
  if (ACodePoint < 0x80)
  {
    AOut[0] = Byte(ACodePoint);
    return 1;
  }
  if (ACodePoint < 0x800)
  {
    AOut[0] = Byte(0xC0 | (ACodePoint >> 6));
    AOut[1] = Byte(0x80 | (ACodePoint & 0x3F));
    return 2;
  }
  if (ACodePoint < 0x10000)
  {
    AOut[0] = Byte(0xE0 | (ACodePoint >> 12));
    AOut[1] = Byte(0x80 | ((ACodePoint >> 6) & 0x3F));
    AOut[2] = Byte(0x80 | (ACodePoint & 0x3F));
    return 3;
  }
  AOut[0] = Byte(0xF0 | (ACodePoint >> 18));
  AOut[1] = Byte(0x80 | ((ACodePoint >> 12) & 0x3F));
  AOut[2] = Byte(0x80 | ((ACodePoint >> 6) & 0x3F));
  AOut[3] = Byte(0x80 | (ACodePoint & 0x3F));
  return 4;
}

// Whether a number token (JSON grammar, already checked) is within the range
// of a double: a value that rounds to infinity does not parse.
bool IsFiniteNumber(std::string_view AToken)
{
  const std::optional<std::int64_t> Magnitude = TLoRaFormat::DecimalMagnitude(AToken);
  if (!Magnitude || *Magnitude <= 308)
    return true;
  if (*Magnitude > 309)
    return false;
  // Only a magnitude of 309 gets here, where the limit of a double, about 1.8e308, lies. The real
  // conversion decides: 1.7e308 parses, 1.8e308 is out of range.
  double Value = 0;
  const auto Result = std::from_chars(AToken.data(), AToken.data() + AToken.size(), Value);
  return Result.ec == std::errc();
}

// The string whose contents start at AFirst (after the opening quote),
// decoded in place: a decoded string is never longer than its escaped form.
// Returns where the string ends (after the closing quote), with its decoded
// length in ALength, or nullptr when it is not well-formed (RFC 8259: no
// control characters, valid escapes with surrogates in pairs, well-formed
// UTF-8).
char* ScanString(char* AFirst, char* AEnd, std::size_t& ALength)
{
  const auto Byte = [](const char* APosition) { return static_cast<unsigned char>(*APosition); };
  char* At = AFirst;
  // Most strings have no escape: they stay where they are.
  for (;;)
  {
    // This loop only reads, so a string without escapes is checked but not copied. A backslash is
    // the one way out of it into the rewriting loop below.
    while (At < AEnd && !StringStops[Byte(At)])
      ++At;
    if (At == AEnd)
      return nullptr;
    if (*At == '"')
    {
      ALength = static_cast<std::size_t>(At - AFirst);
      return At + 1;
    }
    if (*At == '\\')
      break;
    if (Byte(At) < 0x20)
      return nullptr;
    const std::size_t Length = SequenceLength(At, AEnd);
    if (Length == 0)
      return nullptr;
    At += Length;
  }

  // From the first escape on, Out trails At and the rest of the string is moved down. An escape
  // yields fewer bytes than it takes up, so writing never overtakes reading.
  char* Out = At;
  for (;;)
  {
    if (At == AEnd)
      return nullptr;
    const unsigned char Next = Byte(At);
    if (Next == '"')
      break;
    if (Next < 0x20)
      return nullptr;
    if (Next >= 0x80)
    {
      const std::size_t Length = SequenceLength(At, AEnd);
      if (Length == 0)
        return nullptr;
      // Source and target may overlap when Out is only a byte or two behind, which memcpy does not
      // allow.
      std::memmove(Out, At, Length);
      Out += Length;
      At += Length;
      continue;
    }
    if (Next != '\\')
    {
      *Out++ = *At++;
      continue;
    }
    if (++At == AEnd)
      return nullptr;
    const char Escape = *At++;
    switch (Escape)
    {
    case '"':
    case '\\':
    case '/':
      *Out++ = Escape;
      break;
    case 'b':
      *Out++ = '\b';
      break;
    case 'f':
      *Out++ = '\f';
      break;
    case 'n':
      *Out++ = '\n';
      break;
    case 'r':
      *Out++ = '\r';
      break;
    case 't':
      *Out++ = '\t';
      break;
    case 'u':
    {
      const int High = HexQuad(At, AEnd);
      if (High < 0)
        return nullptr;
      At += 4;
      auto CodePoint = static_cast<std::uint32_t>(High);
      if (High >= 0xDC00 && High <= 0xDFFF)
        return nullptr; // a low surrogate first
      if (High >= 0xD800 && High <= 0xDBFF)
      {
        // A high surrogate is half a character, so its other half must follow at once as a second
        // escape.
        if (AEnd - At < 2 || At[0] != '\\' || At[1] != 'u')
          return nullptr;
        const int Low = HexQuad(At + 2, AEnd);
        // The -1 that HexQuad returns for bad digits is below 0xDC00 too, so this test covers it.
        if (Low < 0xDC00 || Low > 0xDFFF)
          return nullptr;
        At += 6;
        // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        CodePoint = 0x10000 + ((CodePoint - 0xD800) << 10) + (static_cast<std::uint32_t>(Low) - 0xDC00);
      }
      // A single escape of six characters gives at most three bytes and a pair of twelve gives
      // four, so the result fits in the space already read.
      Out += PutUTF8(Out, CodePoint);
      break;
    }
    default:
      return nullptr;
    }
  }
  ALength = static_cast<std::size_t>(Out - AFirst);
  return At + 1;
}

// The number token at AFirst (JSON grammar: no leading zeros, no "+", digits
// on both sides of the point), if it stays within the range of a double:
// returns where it ends, or nullptr.
char* ScanNumber(char* AFirst, char* AEnd)
{
  char* At = AFirst;
  const auto Digits = [&]
  {
    const char* const Start = At;
    while (At < AEnd && IsDigit(*At))
      ++At;
    return At != Start;
  };
  // Reads without a bounds check, so AFirst must lie before AEnd; ParseText makes sure of that.
  // Any character that starts no other kind of value also comes here, and fails for want of a
  // digit.
  if (*At == '-')
    ++At;
  // A leading zero stands alone. For 012 the token ends after the 0, and ParseText then rejects
  // the 1 because it is neither a comma nor an end.
  if (At < AEnd && *At == '0')
    ++At;
  else if (!Digits())
    return nullptr;
  if (At < AEnd && *At == '.')
  {
    ++At;
    if (!Digits())
      return nullptr;
  }
  const bool HasExponent = At < AEnd && (*At == 'e' || *At == 'E');
  if (HasExponent)
  {
    ++At;
    if (At < AEnd && (*At == '+' || *At == '-'))
      ++At;
    if (!Digits())
      return nullptr;
  }
  // Without an exponent, a number of up to 308 characters is below 10^308.
  const auto Length = static_cast<std::size_t>(At - AFirst);
  // Most numbers skip the range test. One that is too large, such as 1e400, makes the whole
  // document fail rather than become infinity.
  if ((HasExponent || Length > 308) && !IsFiniteNumber(std::string_view(AFirst, Length)))
    return nullptr;
  return At;
}

} // namespace

TLoRaJSONDocument::TLoRaJSONDocument() = default;

TLoRaJSONDocument::~TLoRaJSONDocument() = default;

// Replaces whatever the document held. After a false result there is no root, and Root throws.
bool TLoRaJSONDocument::Parse(std::string_view AText)
{
  // Storage is kept for the next document, unless the last one was unusually large.
  constexpr std::size_t KeptNodes = 4096;
  constexpr std::size_t KeptText = 256 * 1024;
  if (FNodes.capacity() > KeptNodes || FOpen.capacity() > KeptNodes || FText.capacity() > KeptText)
  {
    FNodes = {};
    FChildren = {};
    FOpen = {};
    FPending = {};
    FText = {};
  }
  // Stays zero until the parse has succeeded, so a text that fails halfway never shows a root.
  FNodeCount = 0;
  FNodes.clear();
  FChildren.clear();
  FOpen.clear();
  FPending.clear();
  FNameAt = FNameLength = 0;
  // Spans are 32-bit; an MQTT payload cannot come near that.
  if (AText.size() >= std::numeric_limits<std::uint32_t>::max())
    return false;
  // The copy is needed because ScanString rewrites the text and the nodes' offsets count from its
  // start.
  FText.assign(AText);
  if (!ParseText() || FNodes.empty())
  {
    FNodes.clear();
    FChildren.clear();
    return false;
  }
  FNodeCount = static_cast<std::uint32_t>(FNodes.size());
  return true;
}

// The node takes the name set aside by MemberName and clears it, so array elements and the root
// get a name of length zero. A container starts with no children; CloseContainer fills in First
// and Count. The root is not put on FPending, as no container is open to claim it.
inline void TLoRaJSONDocument::AddNode(TLoRaJSONKind AKind, std::uint32_t ATextAt, std::uint32_t ATextLength)
{
  const auto Index = static_cast<std::uint32_t>(FNodes.size());
  FNodes.push_back({AKind, 0, 0, FNameAt, FNameLength, ATextAt, ATextLength});
  FNameAt = FNameLength = 0;
  if (!FOpen.empty())
    FPending.push_back(Index);
}

// FPending works as a stack shared by all open containers, with the children of the innermost on
// top. Closing moves that part to FChildren as one run. In [1,[2,3],4] the nodes are numbered 0 to
// 5 in text order: the inner array moves 3 and 4 (First 0, Count 2) and leaves 1 and 2 pending,
// then 5 joins them and the outer array gets First 2, Count 3.
inline void TLoRaJSONDocument::CloseContainer()
{
  const TOpen Open = FOpen.back();
  FOpen.pop_back();
  TNode& Container = FNodes[Open.Node];
  Container.First = static_cast<std::uint32_t>(FChildren.size());
  Container.Count = static_cast<std::uint32_t>(FPending.size() - Open.FirstPending);
  FChildren.insert(FChildren.end(), FPending.begin() + Open.FirstPending, FPending.end());
  FPending.resize(Open.FirstPending);
}

// One value, with white space around it and nothing else; a byte order mark
// may open the text. Containers are kept on FOpen, not on the call stack, so
// any depth parses.
bool TLoRaJSONDocument::ParseText()
{
  char* const Data = FText.data();
  char* const End = Data + FText.size();
  char* At = Data;
  // No JSON value begins with 0xEF, so a text that does must have the full mark EF BB BF or it
  // fails.
  if (At < End && static_cast<unsigned char>(*At) == 0xEF)
  {
    if (End - At < 3 || static_cast<unsigned char>(At[1]) != 0xBB || static_cast<unsigned char>(At[2]) != 0xBF)
      return false;
    At += 3;
  }
  const auto Offset = [Data](const char* APosition) { return static_cast<std::uint32_t>(APosition - Data); };
  const auto SkipWhiteSpace = [&]
  {
    while (At < End && IsWhiteSpace(*At))
      ++At;
  };
  // A member's name and the colon after it; the value takes the name.
  const auto MemberName = [&]
  {
    SkipWhiteSpace();
    if (At == End || *At != '"')
      return false;
    char* const First = At + 1;
    std::size_t Length = 0;
    // On failure At is null; the false result ends the parse before At is used again.
    if (!(At = ScanString(First, End, Length)))
      return false;
    FNameAt = Offset(First);
    FNameLength = static_cast<std::uint32_t>(Length);
    SkipWhiteSpace();
    if (At == End || *At != ':')
      return false;
    ++At;
    return true;
  };
  const auto Literal = [&](std::string_view AWord, TLoRaJSONKind AKind)
  {
    // What follows the word is not checked here: truex passes, and the loop after the switch then
    // rejects the x.
    if (static_cast<std::size_t>(End - At) < AWord.size() || std::string_view(At, AWord.size()) != AWord)
      return false;
    AddNode(AKind, 0, 0);
    At += AWord.size();
    return true;
  };

  // Each turn reads one value. Opening a container with something in it continues at the top for
  // its first child; any finished value breaks out of the switch to the loop that looks for a
  // comma or a closing bracket.
  for (;;)
  {
    // A value is due.
    SkipWhiteSpace();
    if (At == End)
      return false;
    switch (*At)
    {
    case '{':
    case '[':
    {
      const bool IsObject = *At == '{';
      // The node is added before its container is opened, so it becomes a child of the enclosing
      // container and not of itself. The size of FPending after that marks where its own children
      // will begin.
      AddNode(IsObject ? jkObject : jkArray, 0, 0);
      FOpen.push_back(
          {static_cast<std::uint32_t>(FNodes.size() - 1), static_cast<std::uint32_t>(FPending.size()), IsObject});
      ++At;
      SkipWhiteSpace();
      // An empty container is accepted only here. After a comma a value or a name is due, so [1,]
      // and {"a":1,} fail.
      if (At < End && *At == (IsObject ? '}' : ']'))
      {
        ++At;
        CloseContainer();
        break;
      }
      if (IsObject && !MemberName())
        return false;
      continue;
    }
    case '"':
    {
      char* const First = At + 1;
      std::size_t Length = 0;
      if (!(At = ScanString(First, End, Length)))
        return false;
      AddNode(jkString, Offset(First), static_cast<std::uint32_t>(Length));
      break;
    }
    case 't':
      if (!Literal("true", jkTrue))
        return false;
      break;
    case 'f':
      if (!Literal("false", jkFalse))
        return false;
      break;
    case 'n':
      if (!Literal("null", jkNull))
        return false;
      break;
    default:
    {
      char* const First = At;
      if (!(At = ScanNumber(First, End)))
        return false;
      AddNode(jkNumber, Offset(First), Offset(At) - Offset(First));
      break;
    }
    }

    // After a value: the next one in its container, the container's end, or
    // the end of the text.
    for (;;)
    {
      SkipWhiteSpace();
      // With nothing open the root is complete, and only white space may follow it: 1 2 fails.
      if (FOpen.empty())
        return At == End;
      if (At == End)
        return false;
      const bool InObject = FOpen.back().IsObject;
      const char Character = *At++;
      // A closed container is itself a finished value of the one around it, so the loop goes round
      // again; ]]} closes three levels in three turns.
      if (Character == (InObject ? '}' : ']'))
      {
        CloseContainer();
        continue;
      }
      // In an object the next name is read together with the comma, so that the outer loop finds a
      // value due in either kind of container.
      if (Character != ',' || (InObject && !MemberName()))
        return false;
      break;
    }
  }
}

TLoRaJSONValue TLoRaJSONDocument::Root() const
{
  if (FNodeCount == 0)
    throw ELoRaArgumentOutOfRange("The JSON document is empty");
  // The root is node 0 because it is added before anything inside it.
  return TLoRaJSONValue(this, 0);
}

TLoRaJSONKind TLoRaJSONValue::Kind() const
{
  return FDocument->FNodes[FNode].Kind;
}

const char* TLoRaJSONValue::KindName() const
{
  return TypeNameOf(Kind());
}

// Strings, numbers and literals have a count of zero, so Item and Name throw for them at any
// index.
int TLoRaJSONValue::Count() const
{
  return static_cast<int>(FDocument->FNodes[FNode].Count);
}

// Works for objects as well as arrays, with members in the order of the text. The node numbers of
// children need not be consecutive, which is why the lookup goes through FChildren.
TLoRaJSONValue TLoRaJSONValue::Item(int AIndex) const
{
  if (AIndex < 0 || AIndex >= Count())
    throw ELoRaArgumentOutOfRange("Index " + std::to_string(AIndex) + " is out of range for a JSON " + KindName() +
                                  " of " + std::to_string(Count()) + (Kind() == jkArray ? " elements" : " members"));
  return TLoRaJSONValue(FDocument, FDocument->FChildren[FDocument->FNodes[FNode].First + AIndex]);
}

std::string_view TLoRaJSONValue::Name(int AIndex) const
{
  // Item does the range check for this method.
  return FDocument->NameOf(FDocument->FNodes[Item(AIndex).FNode]);
}

std::optional<TLoRaJSONValue> TLoRaJSONValue::FindMember(std::string_view AName) const
{
  const TLoRaJSONDocument::TNode& Object = FDocument->FNodes[FNode];
  if (Object.Kind != jkObject)
    return std::nullopt;
  // Members are compared one by one in text order, so a repeated name gives its first value and a
  // search costs time in proportion to the member count.
  const std::uint32_t* Members = FDocument->FChildren.data() + Object.First;
  for (std::uint32_t I = 0; I < Object.Count; ++I)
    if (SameText(FDocument->NameOf(FDocument->FNodes[Members[I]]), AName))
      return TLoRaJSONValue(FDocument, Members[I]);
  return std::nullopt;
}

std::optional<TLoRaJSONValue> TLoRaJSONValue::FindElement(int AIndex) const
{
  const TLoRaJSONDocument::TNode& Array = FDocument->FNodes[FNode];
  if (Array.Kind != jkArray || AIndex < 0 || static_cast<std::uint32_t>(AIndex) >= Array.Count)
    return std::nullopt;
  return TLoRaJSONValue(FDocument, FDocument->FChildren[Array.First + static_cast<std::uint32_t>(AIndex)]);
}

// Follows the path step by step: a.b[2].c finds member a, its member b, element 2 of that and
// member c of the element. A step that meets the wrong kind of value is a miss, not an error. An
// empty path gives this value itself.
std::optional<TLoRaJSONValue> TLoRaJSONValue::FindValue(std::string_view APath) const
{
  std::optional<TLoRaJSONValue> Current = *this;
  std::size_t Pos = 0;
  bool AtStart = true;
  while (Pos < APath.size())
  {
    if (!AtStart)
    {
      // After the first step only a dot may come here, so [0]a is refused while [0].a is followed.
      if (APath[Pos] != '.')
        return std::nullopt;
      ++Pos;
    }
    AtStart = false;
    std::size_t NameEnd = Pos;
    while (NameEnd < APath.size() && APath[NameEnd] != '.' && APath[NameEnd] != '[')
      ++NameEnd;
    // This refuses a..b, a trailing dot as in a. and an index straight after a dot as in a.[0].
    if (NameEnd == Pos && (Pos > 0 || NameEnd == APath.size() || APath[Pos] != '['))
      return std::nullopt; // an empty name: only "[n]" may open a path
    if (NameEnd > Pos && !(Current = Current->FindMember(APath.substr(Pos, NameEnd - Pos))))
      return std::nullopt;
    Pos = NameEnd;
    // Several indexes may follow one another, as in a[0][1] for an array within an array.
    while (Pos < APath.size() && APath[Pos] == '[')
    {
      const std::size_t Close = APath.find(']', Pos);
      if (Close == std::string_view::npos)
        return std::nullopt;
      const std::optional<std::int32_t> Index = TLoRaFormat::ReadInteger(APath.substr(Pos + 1, Close - Pos - 1));
      // A negative index that converts is still turned down by FindElement.
      if (!Index || !(Current = Current->FindElement(*Index)))
        return std::nullopt;
      Pos = Close + 1;
    }
  }
  return Current;
}

// The error names the whole path, not the step at which the search stopped.
TLoRaJSONValue TLoRaJSONValue::GetValue(std::string_view APath) const
{
  const std::optional<TLoRaJSONValue> Value = FindValue(APath);
  if (!Value)
    throw ELoRaJSONError("JSON value not found at \"" + std::string(APath) + "\"");
  return *Value;
}

// APath serves only the error message. A null reads as empty text, just like an empty string, so a
// caller that must tell them apart has to look at Kind. Numbers keep the spelling of the document:
// 1.50 stays 1.50.
std::string_view TLoRaJSONValue::ReadText(std::string_view APath) const
{
  switch (Kind())
  {
  case jkNull:
    return {};
  case jkFalse:
    return "false";
  case jkTrue:
    return "true";
  case jkNumber:
  case jkString:
    return FDocument->TextOf(FDocument->FNodes[FNode]);
  default:
    WrongKind(Kind(), "text", APath);
  }
}

// A string is accepted like a number, so "21" in quotes can be read as an integer. Null and the
// booleans are refused here, although ReadText gives a text for them.
std::string_view TLoRaJSONValue::NumberTextAt(std::string_view APath, const char* AType) const
{
  if (Kind() != jkNumber && Kind() != jkString)
    WrongKind(Kind(), AType, APath);
  return FDocument->TextOf(FDocument->FNodes[FNode]);
}

std::int32_t TLoRaJSONValue::IntegerAt(std::string_view APath) const
{
  const std::string_view Text = NumberTextAt(APath, "integer");
  const std::optional<std::int32_t> Value = TLoRaFormat::ReadInteger(Text);
  // NotConverted does not return, so the value below is present whenever it is read.
  if (!Value)
    NotConverted(Text, "integer", APath);
  return *Value;
}

double TLoRaJSONValue::FloatAt(std::string_view APath) const
{
  const std::string_view Text = NumberTextAt(APath, "floating point");
  const std::optional<double> Value = TLoRaFormat::ReadFloat(Text);
  if (!Value)
    NotConverted(Text, "floating point", APath);
  return *Value;
}

std::string TLoRaJSONValue::AsText() const
{
  // A value does not know the path it was found at, so the As methods pass an empty one and their
  // errors name no place.
  return std::string(ReadText({}));
}

std::int32_t TLoRaJSONValue::AsInteger() const
{
  return IntegerAt({});
}

double TLoRaJSONValue::AsFloat() const
{
  return FloatAt({});
}

std::string TLoRaJSONValue::GetText(std::string_view APath) const
{
  // The path is used twice: first to find the value, then to say in an error where it was.
  return std::string(GetValue(APath).ReadText(APath));
}

std::int32_t TLoRaJSONValue::GetInteger(std::string_view APath) const
{
  return GetValue(APath).IntegerAt(APath);
}

double TLoRaJSONValue::GetFloat(std::string_view APath) const
{
  return GetValue(APath).FloatAt(APath);
}

// Converts to an integer and back, so the result has the layout of IntegerText and not the
// spelling of the document.
TLoRaShortText TLoRaJSONValue::ReadIntegerText(std::string_view APath) const
{
  return TLoRaFormat::IntegerText(IntegerAt(APath));
}

TLoRaShortText TLoRaJSONValue::ReadFloatText(std::string_view APath) const
{
  const std::string_view Text = NumberTextAt(APath, "floating point");
  // The text of the number is laid out directly here, without a call to FloatAt; a text that gives
  // no layout is reported with the same error as there.
  std::optional<TLoRaShortText> Layout = TLoRaFormat::NumberFromText(Text);
  if (!Layout)
    NotConverted(Text, "floating point", APath);
  return *Layout;
}
