/*
 * Cuts captured program output into lines and CSV lines into fields for the tests to compare.
 */
#include "RecorderTestSupport.h"

std::vector<std::string> SplitLines(const std::string& AText)
{
  std::vector<std::string> Lines;
  std::size_t Start = 0;
  // A final line end adds no empty line: "a\n" gives one line, "a\n\n" two.
  while (Start < AText.size())
  {
    std::size_t End = AText.find('\n', Start);
    if (End == std::string::npos)
      End = AText.size();
    std::string Line = AText.substr(Start, End - Start);
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    Lines.push_back(std::move(Line));
    Start = End + 1;
  }
  return Lines;
}

std::vector<std::string> SplitFields(const std::string& ALine)
{
  // Starting with one field makes an empty line one empty field.
  std::vector<std::string> Fields(1);
  for (char Character : ALine)
    if (Character == ',')
      Fields.emplace_back();
    else
      Fields.back() += Character;
  return Fields;
}
