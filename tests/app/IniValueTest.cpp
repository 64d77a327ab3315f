/*
 * Checks how one value is looked up in a settings file by section and key, and which texts count
 * as true.
 */
#include "QVR.LoRa.Files.h"
#include "QVR.LoRa.IniValue.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

TEST(IniValueTest, ReadsAKeyAsTheSettingsFileDoes)
{
  TTestFolder Folder;
  const std::filesystem::path File = Folder / "tool.ini";
  EXPECT_EQ(TLoRaIniValue::Read(File, "Window", "ConnectOnOpen"), std::nullopt) << "no file";
  TLoRaFiles::WriteWhole(File, "[Host]\r\nConnectOnOpen=no\r\n[WINDOW]\r\nconnectonopen=yes\r\nCONNECTONOPEN=no\r\n");
  // The same key under [Host] is passed over, and of the two matches under [WINDOW] the first one
  // wins.
  EXPECT_EQ(TLoRaIniValue::Read(File, "Window", "ConnectOnOpen"), "yes") << "names without case, first value";
  EXPECT_EQ(TLoRaIniValue::Read(File, "Window", "Other"), std::nullopt);
}

TEST(IniValueTest, TrueTexts)
{
  for (const char* Text : {"true", "TRUE", " True ", "yes", "on", "1"})
    EXPECT_TRUE(TLoRaIniValue::IsTrue(Text)) << Text;
  for (const char* Text : {"", "false", "0", "no", "off", "truely", "2"})
    EXPECT_FALSE(TLoRaIniValue::IsTrue(Text)) << Text;
}
