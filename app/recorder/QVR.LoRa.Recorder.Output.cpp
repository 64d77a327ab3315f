/*
 * Writes the recorder's output: an append-only file that takes whole lines, the JSON, CSV and
 * console texts that go into such lines, and the rule for when to start another file and under
 * which name. The formatting functions keep no state and only build strings. The file object
 * tracks its own size, which serves as the point to cut back to after a failed write, and rotation
 * by size compares a size passed in with its limit.
 */
#include "QVR.LoRa.Recorder.Output.h"

#include "QVR.LoRa.CsvExport.h"
#include "QVR.LoRa.Downlink.h"
#include "QVR.LoRa.Errors.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

std::string FileErrorText(const char* AWhat, const std::filesystem::path& AFileName, int AError)
{
  return std::string(AWhat) + " \"" + AFileName.string() + "\": " + std::strerror(AError);
}

// Left-aligned in AWidth characters, or as it is when longer.
void AddColumn(std::string& ALine, std::string_view AText, std::size_t AWidth, bool ARight = false)
{
  if (!ALine.empty())
    ALine += "  ";
  // Width is counted in code points, since counting bytes would pad text with multi-byte UTF-8
  // characters too little.
  const std::size_t Length = TLoRaText::CodePoints(AText).size();
  const std::size_t Padding = Length < AWidth ? AWidth - Length : 0;
  if (ARight)
    ALine.append(Padding, ' ');
  ALine += AText;
  if (!ARight)
    ALine.append(Padding, ' ');
}

// Ties a console column to the grid column its text comes from; the header and the rows both use
// it, which keeps them aligned.
struct TConsoleColumn
{
  std::string_view Title;
  int GridColumn;
  // A minimum, not a limit: longer text is kept whole and shifts what follows. 0 means no padding.
  std::size_t Width;
  bool Right;
};

// Console order is independent of grid order. The data column comes last with width 0, so its
// varying length moves no other column.
constexpr TConsoleColumn ConsoleColumns[] = {
    {"date(JST)", 0, 19, false}, {"devEUI", 9, 16, false}, {"cnt", 6, 5, true},    {"fq", 5, 6, true},
    {"rssi", 2, 5, true},        {"snr", 3, 5, true},      {"gwid", 4, 16, false}, {"dr", 10, 9, false},
    {"port", 11, 4, true},       {"data", 7, 0, false},
};

} // namespace

// Tries an existing file first and creates one only if there is none. O_EXCL makes FCreated true
// only when this call made the file.
TLoRaAppendFile::TLoRaAppendFile(std::filesystem::path AFileName) : FFileName(std::move(AFileName))
{
  FHandle = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (FHandle < 0 && errno == ENOENT)
  {
    FHandle = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    FCreated = FHandle >= 0;
  }
  if (FHandle < 0)
    throw ELoRaFileError(FileErrorText("Cannot open file", FFileName, errno));
  struct stat Status
  {
  };
  // Only a regular file has a meaningful starting size; for a pipe or terminal FSize keeps its
  // initial value.
  if (::fstat(FHandle, &Status) == 0 && S_ISREG(Status.st_mode))
    FSize = static_cast<std::uintmax_t>(Status.st_size);
}

// Closes without syncing and drops errors, since a destructor should not throw. Call Close first
// to learn of a failure.
TLoRaAppendFile::~TLoRaAppendFile()
{
  if (FHandle >= 0)
    ::close(FHandle);
}

void TLoRaAppendFile::Append(std::string_view ALine)
{
  if (FHandle < 0)
    throw ELoRaFileError("Cannot write to closed file \"" + FFileName.string() + "\"");
  std::size_t Done = 0;
  // write may take only part of the data, so the loop goes on from Done. A signal before anything
  // was written just means trying again.
  while (Done < ALine.size())
  {
    const ssize_t Written = ::write(FHandle, ALine.data() + Done, ALine.size() - Done);
    if (Written < 0 && errno == EINTR)
      continue;
    if (Written <= 0)
    {
      // errno is saved before ftruncate can change it; a write of 0 bytes sets none and is
      // reported as EIO. With FSize at 1000 and 30 of 80 bytes written, the file is cut back to
      // 1000.
      const int Error = Written < 0 ? errno : EIO;
      // Take the partial line back off, so the file ends with a whole line.
      if (Done > 0 && ::ftruncate(FHandle, static_cast<off_t>(FSize)) != 0)
      {
        // Nothing more can be done; the error below names the file.
      }
      throw ELoRaFileError(FileErrorText("Cannot write to", FFileName, Error));
    }
    Done += static_cast<std::size_t>(Written);
  }
  // Moves on only after the whole line is out, so during a write it still marks the end of the
  // previous line.
  FSize += ALine.size();
}

void TLoRaAppendFile::Close()
{
  if (FHandle < 0)
    return;
  const int Handle = FHandle;
  // Cleared before anything can fail, so neither a second Close nor the destructor closes the same
  // descriptor again, even after a throw.
  FHandle = -1;
  int Error = 0;
  // Pipes and terminals cannot be synced; that is no failure.
  if (::fdatasync(Handle) != 0 && errno != EINVAL && errno != EROFS)
    Error = errno;
  // The handle is closed even when the sync failed, and the first error is the one reported.
  if (::close(Handle) != 0 && Error == 0)
    Error = errno;
  if (Error != 0)
    throw ELoRaFileError(FileErrorText("Cannot write to", FFileName, Error));
}

std::string TLoRaRecorderFormat::IsoTime(TLoRaDateTime AMoment)
{
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative: 1 ms before the epoch
  // gives 1969-12-31T23:59:59.999Z.
  const sys_days Day = floor<days>(AMoment);
  const year_month_day Date(Day);
  const hh_mm_ss<milliseconds> Time(AMoment - Day);
  char Buffer[48];
  std::snprintf(Buffer, sizeof Buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(Date.year()),
                static_cast<unsigned>(Date.month()), static_cast<unsigned>(Date.day()),
                static_cast<int>(Time.hours().count()), static_cast<int>(Time.minutes().count()),
                static_cast<int>(Time.seconds().count()), static_cast<int>(Time.subseconds().count()));
  return Buffer;
}

bool TLoRaRecorderFormat::IsWellFormedUTF8(std::span<const std::uint8_t> ABytes)
{
  // The core's decoder replaces every ill-formed sequence, so well-formed
  // bytes are exactly those it gives back unchanged.
  const std::string Text = TLoRaText::FromBytes(ABytes);
  // Differing lengths also count as unequal. The cast matters where char is signed: byte 0xC3
  // would otherwise compare as -61 with 195.
  return std::equal(Text.begin(), Text.end(), ABytes.begin(), ABytes.end(),
                    [](char A, std::uint8_t B) { return static_cast<std::uint8_t>(A) == B; });
}

std::string TLoRaRecorderFormat::Base64(std::span<const std::uint8_t> ABytes)
{
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Result;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  Result.reserve((ABytes.size() + 2) / 3 * 4);
  std::size_t I = 0;
  // Written as I + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; I + 2 < ABytes.size(); I += 3)
  {
    const std::uint32_t Group = (ABytes[I] << 16) | (ABytes[I + 1] << 8) | ABytes[I + 2];
    Result += Alphabet[(Group >> 18) & 63];
    Result += Alphabet[(Group >> 12) & 63];
    Result += Alphabet[(Group >> 6) & 63];
    Result += Alphabet[Group & 63];
  }
  // One or two bytes are left over; missing bits count as zero and = fills the group. The byte 4D
  // gives TQ==, the bytes 4D 61 give TWE=.
  if (I < ABytes.size())
  {
    const bool Two = I + 1 < ABytes.size();
    const std::uint32_t Group = (ABytes[I] << 16) | (Two ? ABytes[I + 1] << 8 : 0);
    Result += Alphabet[(Group >> 18) & 63];
    Result += Alphabet[(Group >> 12) & 63];
    Result += Two ? Alphabet[(Group >> 6) & 63] : '=';
    Result += '=';
  }
  return Result;
}

// The key tells a reader how to take the payload: "payload" is the text itself, "payload_b64"
// holds bytes that are not valid UTF-8 and would be altered as text. The line must end in a brace
// and line feed, as TLoRaRecorderDecoder::AddTo inserts before that brace.
std::string TLoRaRecorderFormat::JsonLine(TLoRaDateTime AReceived, std::string_view ATopic,
                                          std::span<const std::uint8_t> APayload)
{
  std::string Line = R"({"time":")" + IsoTime(AReceived) + R"(","topic":")" +
                     TLoRaDownlink::EscapeJSONString(TLoRaText::FromBytes(ATopic)) + "\",";
  if (IsWellFormedUTF8(APayload))
  {
    const std::string_view Text(reinterpret_cast<const char*>(APayload.data()), APayload.size());
    Line += R"("payload":")" + TLoRaDownlink::EscapeJSONString(Text) + "\"}\n";
  }
  else
    Line += R"("payload_b64":")" + Base64(APayload) + "\"}\n";
  return Line;
}

std::string TLoRaRecorderFormat::SessionLostLine(TLoRaDateTime AMoment, std::string_view AClientID,
                                                 std::string_view ABroker, TLoRaDateTime AFrom, TLoRaDateTime ATo)
{
  return R"({"time":")" + IsoTime(AMoment) + R"(","event":"session_lost","client_id":")" +
         TLoRaDownlink::EscapeJSONString(AClientID) + R"(","broker":")" + TLoRaDownlink::EscapeJSONString(ABroker) +
         R"(","from":")" + IsoTime(AFrom) + R"(","to":")" + IsoTime(ATo) + "\"}\n";
}

// Counts are written as bare numbers. An unset FirstAfter or Missing becomes null, which keeps
// "not known" apart from a real 0.
std::string TLoRaRecorderFormat::SessionGapLine(TLoRaDateTime AMoment, const TLoRaSessionGap& AGap,
                                                const TLoRaGapDevice& ADevice)
{
  return R"({"time":")" + IsoTime(AMoment) + R"(","event":"session_gap","devEUI":")" +
         TLoRaDownlink::EscapeJSONString(ADevice.DevEUI) + R"(","from":")" + IsoTime(AGap.From) + R"(","to":")" +
         IsoTime(AGap.To) + R"(","last_cnt":)" + std::to_string(ADevice.LastBefore) +
         ",\"next_cnt\":" + (ADevice.FirstAfter ? std::to_string(*ADevice.FirstAfter) : "null") +
         ",\"missing\":" + (ADevice.Missing ? std::to_string(*ADevice.Missing) : "null") + "}\n";
}

std::string TLoRaRecorderFormat::CsvLine(const TLoRaGrid& AGrid, int ARow)
{
  std::string Line;
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
  {
    if (Col > 0)
      Line += ',';
    Line += TLoRaCsvExport::Field(AGrid.Cell(ARow, Col));
  }
  Line += "\r\n";
  return Line;
}

std::string TLoRaRecorderFormat::ConsoleHeader()
{
  std::string Line;
  for (const TConsoleColumn& Column : ConsoleColumns)
    AddColumn(Line, Column.Title, Column.Width, Column.Right);
  return Line;
}

std::string TLoRaRecorderFormat::ConsoleLine(const TLoRaGrid& AGrid, int ARow)
{
  std::string Line;
  for (const TConsoleColumn& Column : ConsoleColumns)
  {
    // A cell text with a line break would break the one-line-per-uplink layout.
    std::string Cell(AGrid.Cell(ARow, Column.GridColumn));
    for (char& Character : Cell)
      if (Character == '\r' || Character == '\n' || Character == '\t')
        Character = ' ';
    AddColumn(Line, Cell, Column.Width, Column.Right);
  }
  // An empty data cell would leave the separator and the padding of earlier columns at the end of
  // the line.
  while (!Line.empty() && Line.back() == ' ')
    Line.pop_back();
  return Line;
}

// Accepts daily, hourly or a size in bytes with an optional K, M or G in powers of 1024: 10M gives
// 10 * 1048576 = 10485760. Other text gives nullopt.
std::optional<TLoRaRotation> TLoRaRotation::Parse(std::string_view AText)
{
  TLoRaRotation Result;
  if (AText == "daily")
    Result.FKind = rkDaily;
  else if (AText == "hourly")
    Result.FKind = rkHourly;
  else
  {
    std::uintmax_t Unit = 1;
    if (!AText.empty())
      switch (AText.back())
      {
      case 'K':
      case 'k':
        Unit = 1024;
        break;
      case 'M':
      case 'm':
        Unit = 1024 * 1024;
        break;
      case 'G':
      case 'g':
        Unit = 1024 * 1024 * 1024;
        break;
      default:
        break;
      }
    // Unit is still 1 when no suffix was found, so the whole text must be digits. A lone M leaves
    // no digits, and 10MB fails on its M.
    const std::string_view Digits = Unit == 1 ? AText : AText.substr(0, AText.size() - 1);
    if (Digits.empty() || Digits.size() > 12 || Digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    const std::uintmax_t Count = std::stoull(std::string(Digits));
    // A limit of 0 would make every file due at once, even an empty one.
    if (Count == 0)
      return std::nullopt;
    Result.FKind = rkSize;
    Result.FMaxBytes = Count * Unit;
  }
  return Result;
}

// Compares calendar periods, not elapsed time: with daily rotation a file opened at 23:59 is due
// at 00:00. Hours are counted with their date, so the same hour on the next day differs too. A
// size is due once it reaches the limit.
bool TLoRaRotation::Due(TLoRaLocalDateTime AOpened, TLoRaLocalDateTime ANow, std::uintmax_t ASize) const
{
  using namespace std::chrono;
  switch (FKind)
  {
  case rkDaily:
    return floor<days>(ANow) != floor<days>(AOpened);
  case rkHourly:
    return floor<hours>(ANow) != floor<hours>(AOpened);
  case rkSize:
    return ASize >= FMaxBytes;
  case rkNone:
    break;
  }
  return false;
}

std::filesystem::path TLoRaRotation::NextName(const std::filesystem::path& AFirst, bool AStamped,
                                              TLoRaLocalDateTime ANow)
{
  const std::string Stamp = TLoRaFormat::FileStamp(ANow);
  // A first name that was itself a stamp is replaced by the new one; a chosen name is kept in
  // front, so log.csv becomes log-STAMP.csv.
  const std::string Stem = AStamped ? Stamp : AFirst.stem().string() + "-" + Stamp;
  const std::string Extension = AFirst.extension().string();
  std::filesystem::path Name = AFirst.parent_path() / (Stem + Extension);
  std::error_code Ignored;
  // A taken name gets -2, then -3 and so on before the extension. If the existence check itself
  // fails it returns false, which ends the loop with the current name.
  for (int Suffix = 2; std::filesystem::exists(Name, Ignored); ++Suffix)
    Name = AFirst.parent_path() / (Stem + "-" + std::to_string(Suffix) + Extension);
  return Name;
}
