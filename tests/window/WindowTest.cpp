/*
 * Gives each window test a form of its own and a record of the messages raised while it runs.
 * SetUp installs a hook that appends messages to the fixture, OpenForm shows a form built on the
 * fixture's settings path, CloseForm destroys it, and TearDown takes the hook away. The free
 * functions wait on the event loop, build uplink JSON and sort out or delete the CSV files of a
 * save.
 */
#include "WindowTest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTest>

void TWindowTest::SetUp()
{
  ASSERT_TRUE(FDir.isValid());
  TMessageDisplay::SetHook([this](TMessageKind AKind, const QString& AText) { Messages.push_back({AKind, AText}); });
}

void TWindowTest::TearDown()
{
  // The hook holds this fixture's address, so it must be gone before the fixture is destroyed.
  TMessageDisplay::SetHook({});
}

std::unique_ptr<TForm4> TWindowTest::OpenForm()
{
  auto Form = std::make_unique<TForm4>(SettingsPath());
  Form->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  return Form;
}

void TWindowTest::CloseForm(std::unique_ptr<TForm4>& AForm)
{
  AForm->close();
  AForm.reset();
}

QStringList TWindowTest::MemoLines(const TForm4& AForm)
{
  return AForm.Memo1->toPlainText().split(QLatin1Char('\n'));
}

bool WaitFor(const std::function<bool()>& APredicate, int ATimeoutMs)
{
  return QTest::qWaitFor(APredicate, ATimeoutMs);
}

std::string UplinkDocument(const std::string& ADate, const std::string& AData, int ACnt)
{
  return R"({"gw":[{"date":")" + ADate + R"(","rssi":-110,"snr":7.50,"gwid":"00001c497bcafe01"}],)" +
         R"("mod":{"fq":923.2,"cnt":)" + std::to_string(ACnt) + R"(,"data":")" + AData +
         R"(","mt":"unconfirmed","devEUI":"00aa11bb22cc33dd","dr":"SF10BW125","port":15}})";
}

QString GridCsvOfSave(const QSet<QString>& ANew)
{
  for (const QString& Name : ANew)
  {
    // Cutting the four characters of ".csv" turns x.csv into x, so the set must be x.csv,
    // x-devices.csv and x-gateways.csv.
    const QString Stem = Name.chopped(4);
    if (ANew == QSet<QString>{Name, Stem + QStringLiteral("-devices.csv"), Stem + QStringLiteral("-gateways.csv")})
      return Name;
  }
  ADD_FAILURE() << "not a grid file with its two statistics files: "
                << QStringList(ANew.values()).join(' ').toStdString();
  return {};
}

void RemoveCsvFiles(const QSet<QString>& ANew)
{
  const QDir Folder(QCoreApplication::applicationDirPath());
  for (const QString& Name : ANew)
    QFile::remove(Folder.filePath(Name));
}
