// The decoded view beside the window: each uplink that a formatter serves
// gets a row, also when the grid refuses the document or the script fails;
// the downlink helper fills the window's data and port boxes.
#include "WindowTest.h"

#include "DecodedView.h"
#include "QVR.LoRa.Formatter.h"
#include "QVR.LoRa.JSFormatter.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeWidget>

namespace
{

void Receive(TForm4& AForm, const std::string& ADevEUI, const std::string& AData, const std::string& ADate)
{
  const std::string Document = R"({"gw":[{"date":")" + ADate +
                               R"(","rssi":-90,"snr":5.0,"gwid":"00aa55fffe000001"}],"mod":{"fq":922.0,"cnt":7,)"
                               R"("data":")" +
                               AData + R"(","mt":"UnconfirmedDataUp","devEUI":")" + ADevEUI +
                               R"(","dr":"SF7BW125","port":15}})";
  try
  {
    AForm.QVRMQTTClient1PublishReceived(nullptr, 0, "lora/demo/" + ADevEUI + "/rx",
                                        TQVRMQTTBytes(Document.begin(), Document.end()));
  }
  catch (const std::exception&)
  {
    // The client logs what the grid refuses; the view has had its turn.
  }
}

QStringList Rows(const TDecodedView& AView)
{
  QStringList Result;
  for (int I = 0; I < AView.List->topLevelItemCount(); ++I)
    Result << AView.List->topLevelItem(I)->text(0) + QLatin1Char(' ') + AView.List->topLevelItem(I)->text(2);
  return Result;
}

class DecodedViewTest : public TWindowTest
{
protected:
  void SetUp() override
  {
    TWindowTest::SetUp();
    Form = OpenForm();
    auto Formatters = std::make_unique<TLoRaFormatterSet>(TLoRaJSFormatter::Factory());
    Formatters->SetDefaultFile(QVR_DEMO_FORMATTER);
    const QString Broken = Scripts.filePath(QStringLiteral("broken.js"));
    QFile File(Broken);
    ASSERT_TRUE(File.open(QIODevice::WriteOnly));
    File.write("function decodeUplink(input) { for (;;) {} }");
    File.close();
    Formatters->SetDeviceFile("00aa11bb22cc3309", Broken.toStdString());
    View = new TDecodedView(*Form, std::move(Formatters));
  }
  void TearDown() override
  {
    CloseForm(Form);
    TWindowTest::TearDown();
  }

  QTemporaryDir Scripts;
  std::unique_ptr<TForm4> Form;
  TDecodedView* View = nullptr;
};

} // namespace

TEST_F(DecodedViewTest, EveryServedUplinkGetsARow)
{
  Receive(*Form, "00aa11bb22cc3301", "0835186c0d7a0001", "2026-01-01T00:00:00.000Z");
  // The grid refuses this date; the decoded view still shows the uplink.
  Receive(*Form, "00aa11bb22cc3302", "ff38", "not a date");
  Receive(*Form, "00aa11bb22cc3303", "083518", "2026-01-01T00:00:01.000Z");
  Receive(*Form, "00aa11bb22cc3309", "0835", "2026-01-01T00:00:02.000Z");
  // Data that is not hex reaches no formatter.
  Receive(*Form, "00aa11bb22cc3301", "08x5", "2026-01-01T00:00:03.000Z");

  EXPECT_EQ(Rows(*View), (QStringList{
                             "00aa11bb22cc3301 temperature=21.01 humidity=62.52 batteryV=3.45 counter=1",
                             "00aa11bb22cc3302 temperature=-2",
                             "00aa11bb22cc3303 error: expected 2, 4, 6 or 8 bytes, got 3",
                             "00aa11bb22cc3309 error: decodeUplink did not finish within 100 ms and was stopped",
                         }));
  EXPECT_EQ(View->List->topLevelItem(2)->toolTip(2), "expected 2, 4, 6 or 8 bytes, got 3");
}

TEST_F(DecodedViewTest, DownlinkHelperFillsDataAndPort)
{
  Form->Edit7->setText(QStringLiteral("00aa11bb22cc3301"));
  Form->Edit11->setText(QStringLiteral("15"));
  Form->Edit12->setText(QStringLiteral("1000"));

  View->DownlinkJson->setText(QStringLiteral("{\"interval\": 600, \"led\": true}"));
  View->EncodeClick();
  EXPECT_EQ(Form->Edit12->text(), "025801");
  EXPECT_EQ(Form->Edit11->text(), "10");
  EXPECT_EQ(View->DownlinkStatus->text(), "data 025801, port 10");

  // What the script refuses leaves the boxes as they were.
  View->DownlinkJson->setText(QStringLiteral("{\"interval\": 0}"));
  View->EncodeClick();
  EXPECT_EQ(Form->Edit12->text(), "025801");
  EXPECT_EQ(View->DownlinkStatus->text(), "Not encoded: interval: expected whole seconds from 1 to 65535");

  View->DownlinkJson->setText(QStringLiteral("{interval"));
  View->EncodeClick();
  EXPECT_EQ(Form->Edit12->text(), "025801");
  EXPECT_TRUE(View->DownlinkStatus->text().startsWith("Not encoded: the data is not JSON: SyntaxError"))
      << View->DownlinkStatus->text().toStdString();

  // The broken device's script has no encodeDownlink.
  Form->Edit7->setText(QStringLiteral("00aa11bb22cc3309"));
  View->DownlinkJson->setText(QStringLiteral("{\"interval\": 5}"));
  View->EncodeClick();
  EXPECT_EQ(Form->Edit12->text(), "025801");
  EXPECT_TRUE(View->DownlinkStatus->text().endsWith("has no encodeDownlink function"))
      << View->DownlinkStatus->text().toStdString();
}
