// The payload formatter on a JavaScript engine (QJSEngine of Qt Qml, which
// needs no GUI). The script sees only the language's own objects: no file,
// network, process or module access, and no Qt or console extension. Every
// call into it is watched: past its time limit, or once the process has grown
// by more than its memory bound since the call began, the call is interrupted
// and reported as that call's error; the engine stays usable.
#pragma once

#include "QVR.LoRa.Formatter.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

struct TLoRaScriptLimits
{
  std::chrono::milliseconds TimeLimit{100};
  // Growth of the process's resident memory during one call, sampled by the
  // watchdog every few milliseconds.
  std::size_t MemoryLimit = std::size_t{64} << 20;
};

class TLoRaJSFormatter final : public TLoRaPayloadFormatter
{
public:
  // Runs the script's top level (under the same limits). Raises
  // std::runtime_error naming AName when it fails or defines no
  // decodeUplink function. Creates the process's QCoreApplication when there
  // is none yet, which the engine needs; call it from the thread that is to
  // use the formatter.
  TLoRaJSFormatter(const std::string& ASource, const std::string& AName, TLoRaScriptLimits ALimits = {});
  ~TLoRaJSFormatter() override;

  TLoRaDecoded DecodeUplink(std::span<const std::uint8_t> ABytes, int AFPort) override;
  TLoRaDecoded DecodeDownlink(std::span<const std::uint8_t> ABytes, int AFPort) override;
  TLoRaEncoded EncodeDownlink(std::string_view ADataJson, std::optional<int> AFPort) override;
  bool HasEncodeDownlink() const override;

  static TLoRaFormatterFactory Factory(TLoRaScriptLimits ALimits = {});

private:
  struct TState;
  std::unique_ptr<TState> FState;
};
