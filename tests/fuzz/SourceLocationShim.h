// Forced into the fuzz build only. clang 14 lacks __builtin_source_location,
// so libstdc++ 12's <source_location> declares nothing; this stands in for it
// with the older builtins. Line numbers in assertion messages stay right.
#pragma once

#include <cstdint>
#include <source_location>

#if !defined(__cpp_lib_source_location)
namespace std
{
struct source_location
{
  static constexpr source_location current(unsigned ALine = __builtin_LINE(), unsigned AColumn = __builtin_COLUMN(),
                                           const char* AFile = __builtin_FILE(),
                                           const char* AFunction = __builtin_FUNCTION()) noexcept
  {
    source_location Result;
    Result.FLine = ALine;
    Result.FColumn = AColumn;
    Result.FFile = AFile;
    Result.FFunction = AFunction;
    return Result;
  }
  constexpr std::uint_least32_t line() const noexcept { return FLine; }
  constexpr std::uint_least32_t column() const noexcept { return FColumn; }
  constexpr const char* file_name() const noexcept { return FFile; }
  constexpr const char* function_name() const noexcept { return FFunction; }

private:
  std::uint_least32_t FLine = 0;
  std::uint_least32_t FColumn = 0;
  const char* FFile = "";
  const char* FFunction = "";
};
} // namespace std
#endif
