// A long run: the pane shows the last messages and says how many it dropped,
// while the grid and its CSV keep every row.
#include "WindowTest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QSet>
#include <QTextDocument>
#include <QTest>
#include <QToolButton>

namespace
{

class TPaneLimitTest : public TWindowTest
{
protected:
  static QSet<QString> CsvFiles()
  {
    const QStringList Names = QDir(QCoreApplication::applicationDirPath()).entryList({QStringLiteral("*.csv")});
    return QSet<QString>(Names.begin(), Names.end());
  }
};

} // namespace

TEST_F(TPaneLimitTest, ThePaneKeepsTheLastMessagesAndTheGridEveryRow)
{
  auto Form = OpenForm();
  Form->PaneLimit().SetLimit(5);
  const std::string Topic = "lora/alice/00aa11bb22cc33dd/rx";
  int Sent = 0;
  const auto Receive = [&](int ACount)
  {
    for (int I = 0; I < ACount; ++I)
    {
      const std::string Document = UplinkDocument("2019-09-11T05:23:45.678Z", "1000", ++Sent);
      Form->QVRMQTTClient1PublishReceived(nullptr, 0, Topic, TQVRMQTTBytes(Document.begin(), Document.end()));
    }
    // The batch's edit ends and the views catch up.
    QTest::qWait(50);
  };
  const auto Shown = [&](int ACnt)
  { return Form->Memo1->toPlainText().contains(QStringLiteral("\"cnt\":%1,").arg(ACnt)); };

  // Below the limit nothing goes and no note shows; then the note counts on
  // across batches.
  Receive(5);
  EXPECT_FALSE(MemoLines(*Form).front().startsWith(QStringLiteral("(")));
  for (const int Batch : {3, 17})
  {
    SCOPED_TRACE(Batch);
    Receive(Batch);
    EXPECT_EQ(MemoLines(*Form).front(), TPaneLimit::Note(Sent - 5));
    for (int Cnt = 1; Cnt <= Sent; ++Cnt)
      EXPECT_EQ(Shown(Cnt), Cnt > Sent - 5) << Cnt;
  }
  EXPECT_EQ(TPaneLimit::Note(20), QStringLiteral("(20 older messages not shown here; the grid keeps every row)"));
  // Dropped messages must really go: an undo history would keep every one
  // of them (and every removal) for as long as the window runs.
  EXPECT_FALSE(Form->Memo1->document()->isUndoAvailable());
  EXPECT_EQ(Form->Memo1->document()->availableUndoSteps(), 0);

  const QSet<QString> Before = CsvFiles();
  QTest::mouseClick(Form->SpeedButton1, Qt::LeftButton);
  ASSERT_FALSE(Messages.empty());
  EXPECT_TRUE(Messages.back().Text.startsWith(QStringLiteral("25 データを保存しました．")))
      << Messages.back().Text.toStdString();
  const QSet<QString> New = CsvFiles() - Before;
  const QString Grid = GridCsvOfSave(New);
  QFile File(QDir(QCoreApplication::applicationDirPath()).filePath(Grid));
  const bool Opened = File.open(QIODevice::ReadOnly);
  const QList<QByteArray> Lines = File.readAll().split('\n');
  File.close();
  RemoveCsvFiles(New);
  ASSERT_TRUE(Opened);
  ASSERT_EQ(Lines.size(), 27);
  for (int Cnt = 1; Cnt <= 25; ++Cnt)
    EXPECT_TRUE(Lines[Cnt].contains("," + QByteArray::number(Cnt) + ",1000,")) << Lines[Cnt].toStdString();
}
