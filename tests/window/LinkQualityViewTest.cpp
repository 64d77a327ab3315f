// The link-quality view and the statistics files, fed by the window as a
// seeded simulator run arrives through a real Mosquitto, checked against what
// the simulator says it really did and against the documents it published.
#include "WindowTest.h"

#include "LinkQualityView.h"

#include "MosquittoBroker.h"
#include "TestProcess.h"

#include <QAbstractItemModel>
#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QLineSeries>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <set>
#include <sstream>

namespace
{
// The build passes in the path of the simulator's program as a macro.
const std::string UplinkSimPath = QVR_UPLINK_SIM_PATH;

// What the simulator published, from its --verbose output and --truth file.
struct TSimRun
{
  // The simulator's own total from its SUMMARY line, kept apart from Documents so that
  // RunSimulator can hold one against the other.
  long long Published = 0;
  nlohmann::json Truth;
  // Every uplink document published, duplicates included, in order.
  std::vector<nlohmann::json> Documents;

  // Per gateway id: the uplink documents that list it, and the devices among them.
  std::map<std::string, std::pair<int, std::set<std::string>>> Gateways() const
  {
    // A document that lists two gateways adds one uplink to each of them. A duplicate counts again
    // as an uplink, while the set holds its device only once.
    std::map<std::string, std::pair<int, std::set<std::string>>> Result;
    for (const nlohmann::json& Document : Documents)
      for (const nlohmann::json& Gateway : Document.at("gw"))
      {
        auto& [Uplinks, Devices] = Result[Gateway.at("gwid").get<std::string>()];
        ++Uplinks;
        Devices.insert(Document.at("mod").at("devEUI").get<std::string>());
      }
    return Result;
  }
  // Per gateway id: the RSSI and SNR of every reception of ADevEUI, in order.
  std::map<std::string, std::vector<std::pair<double, double>>> Receptions(const std::string& ADevEUI) const
  {
    // Keeps the order of publishing and does not drop duplicates, since the plots are compared
    // with it point by point.
    std::map<std::string, std::vector<std::pair<double, double>>> Result;
    for (const nlohmann::json& Document : Documents)
      if (Document.at("mod").at("devEUI") == ADevEUI)
        for (const nlohmann::json& Gateway : Document.at("gw"))
          Result[Gateway.at("gwid").get<std::string>()].emplace_back(Gateway.at("rssi").get<double>(),
                                                                     Gateway.at("snr").get<double>());
    return Result;
  }
};

// The column of a table's model with this header.
int Column(const QAbstractItemModel* AModel, const QString& AHeader)
{
  // A header that is not found fails the test but still gives a usable index, so the caller can go
  // on to its other checks.
  for (int Col = 0; Col < AModel->columnCount(); ++Col)
    if (AModel->headerData(Col, Qt::Horizontal).toString() == AHeader)
      return Col;
  ADD_FAILURE() << "no column " << AHeader.toStdString();
  return 0;
}

// The row whose first column holds AKey; -1 when none does.
int RowOf(const QAbstractItemModel* AModel, const std::string& AKey)
{
  // Rows are looked up by key because their order depends on how the table is sorted. Callers have
  // to rule out -1 before they read a cell.
  for (int Row = 0; Row < AModel->rowCount(); ++Row)
    if (AModel->index(Row, 0).data().toString().toStdString() == AKey)
      return Row;
  return -1;
}

QString Cell(const QAbstractItemModel* AModel, int ARow, const QString& AHeader)
{
  return AModel->index(ARow, Column(AModel, AHeader)).data().toString();
}

QString Number(const nlohmann::json& AValue)
{
  // Goes through an integer so that the text looks like a table cell: digits only.
  return QString::number(AValue.get<long long>());
}

// The uplinks that the device table counts.
long long UplinksShown(const TLinkQualityView& AView)
{
  // The tables are refreshed with a delay. This sum reaches the number published only when the
  // last uplink has been taken in, so the tests wait on it before they read anything else.
  const QAbstractItemModel* Model = AView.DeviceTable->model();
  long long Total = 0;
  for (int Row = 0; Row < Model->rowCount(); ++Row)
    Total += Cell(Model, Row, "uplinks").toLongLong();
  return Total;
}

QStringList ReadCsvLines(const QString& APath)
{
  QFile File(APath);
  // A missing file gives an empty list, which the caller's check of the number of lines then
  // reports.
  if (!File.open(QIODevice::ReadOnly))
    return {};
  // A line end after the last line leaves an empty piece behind: "a\r\nb\r\n" splits into "a", "b"
  // and "". That piece is dropped so that the size is the number of lines.
  QStringList Lines = QString::fromUtf8(File.readAll()).split(QStringLiteral("\r\n"));
  if (!Lines.isEmpty() && Lines.back().isEmpty())
    Lines.pop_back();
  return Lines;
}
} // namespace

class TLinkQualityViewTest : public TWindowTest
{
protected:
  // Every test gets a broker of its own, so nothing from an earlier run can reach the window.
  void SetUp() override
  {
    TWindowTest::SetUp();
    FBroker = std::make_unique<TMosquittoBroker>();
  }

  // Connects and subscribes the window through its buttons, lets the
  // simulator publish a seeded run with losses, duplicates and a counter
  // reset (seed 4: a receiver can tell all of it from the counters), and
  // waits until the window has received every uplink.
  TSimRun RunSimulator(TForm4& AForm)
  {
    // The checks in this method are EXPECT, because ASSERT cannot be used where a value is
    // returned. A test has to look at HasFailure after the call before it relies on the result.
    TSimRun Run;
    AForm.Edit1->setText(QString::fromStdString(FBroker->Host()));
    AForm.Edit2->setText(QString::number(FBroker->Port()));
    AForm.Edit4->setText(QStringLiteral("alice"));
    // Only uplinks are subscribed to, and the user in the topic has to be the one given to the
    // simulator with --user.
    AForm.Edit6->setText(QStringLiteral("lora/alice/+/rx"));
    QTest::mouseClick(AForm.Button1, Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return AForm.Memo1->toPlainText() == QStringLiteral("Connected"); }))
        << AForm.Memo1->toPlainText().toStdString();
    // The subscription must stand before the simulator starts, or its first uplinks would be
    // missed and the counts could never agree.
    QTest::mouseClick(AForm.Button2, Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return AForm.Memo1->toPlainText() == QStringLiteral("subscribed"); }))
        << AForm.Memo1->toPlainText().toStdString();

    const std::string Truth = FBroker->Dir() + "/truth.json";
    const std::string Output = FBroker->Dir() + "/sim.out";
    // --verbose prints the documents that are parsed below and --truth writes what was dropped,
    // repeated and reset. The fixed seed makes those choices the same in each run, which the tests
    // need when they expect losses, duplicates and one reset.
    const pid_t Sim = SpawnProcess({UplinkSimPath,
                                    "--host",
                                    FBroker->Host(),
                                    "--port",
                                    std::to_string(FBroker->Port()),
                                    "--user",
                                    "alice",
                                    "--count",
                                    "60",
                                    "--rate",
                                    "300",
                                    "--seed",
                                    "4",
                                    "--devices",
                                    "3",
                                    "--gateways",
                                    "3",
                                    "--loss",
                                    "10",
                                    "--dup",
                                    "10",
                                    "--reset-at",
                                    "40",
                                    "--cnt-start",
                                    "65530",
                                    "--qos",
                                    "1",
                                    "--truth",
                                    Truth,
                                    "--verbose"},
                                   Output);
    int Status = -1;
    // The window's event loop runs meanwhile, as the uplinks arrive.
    const bool Ended = WaitFor([&] { return WaitForProcess(Sim, 0, &Status); }, 30000);
    if (!Ended)
    {
      ::kill(Sim, SIGKILL);
      // Collects the killed process, so that it does not stay behind as a zombie.
      WaitForProcess(Sim, 5000);
    }
    // Status says something only once the process has ended, so Ended is tested first.
    EXPECT_TRUE(Ended && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << ReadTextFile(Output);

    // rfind at position 0 tests for a beginning. The 8 characters of "PAYLOAD " are cut off and
    // the rest of the line is one JSON document.
    std::istringstream Lines(ReadTextFile(Output));
    for (std::string Line; std::getline(Lines, Line);)
      if (Line.rfind("PAYLOAD ", 0) == 0)
        Run.Documents.push_back(nlohmann::json::parse(Line.substr(8)));
      else if (Line.rfind("SUMMARY ", 0) == 0)
        std::sscanf(Line.c_str(), "SUMMARY sent=%lld", &Run.Published);
    Run.Truth = nlohmann::json::parse(ReadTextFile(Truth), nullptr, false);
    // Shows that no document was missed while reading the output; the expected figures are worked
    // out from these documents.
    EXPECT_EQ(Run.Published, static_cast<long long>(Run.Documents.size()));
    EXPECT_EQ(Run.Truth.at("devices").size(), 3u);
    // The simulator may be done while its last uplinks are still on their way through the broker.
    EXPECT_TRUE(WaitFor([&] { return AForm.UplinksReceived() == Run.Published; }, 10000))
        << AForm.UplinksReceived() << " of " << Run.Published;
    return Run;
  }

  std::unique_ptr<TMosquittoBroker> FBroker;
};

// Compares the device table with the simulator's account, and the gateway table with figures
// counted from the published documents.
TEST_F(TLinkQualityViewTest, TablesShowWhatTheSimulatorReallyDidAndSortByFigure)
{
  auto Form = OpenForm();
  auto* View = new TLinkQualityView(*Form);
  View->show();
  const TSimRun Run = RunSimulator(*Form);
  // Without a complete run the figures below would mean nothing.
  ASSERT_FALSE(HasFailure());
  const QAbstractItemModel* Devices = View->DeviceTable->model();
  const QAbstractItemModel* Gateways = View->GatewayTable->model();
  // Holds only gateways that some document lists, so one that heard nothing is expected in neither
  // place.
  const auto ExpectedGateways = Run.Gateways();
  // The tables catch up on their own, a few times a second.
  ASSERT_TRUE(WaitFor([&] { return UplinksShown(*View) == Run.Published; })) << UplinksShown(*View);
  ASSERT_EQ(Devices->rowCount(), 3);
  ASSERT_EQ(Gateways->rowCount(), static_cast<int>(ExpectedGateways.size()));

  int Dropped = 0, Duplicated = 0, Resets = 0;
  for (const nlohmann::json& Device : Run.Truth.at("devices"))
  {
    SCOPED_TRACE(Device.dump());
    const int Row = RowOf(Devices, Device.at("devEUI"));
    ASSERT_GE(Row, 0);
    // The uplinks column counts whatever arrived. A device with 18 sent and 2 duplicated shows 20
    // uplinks, 18 received and 2 duplicates.
    EXPECT_EQ(Cell(Devices, Row, "uplinks"),
              QString::number(Device.at("sent").get<int>() + Device.at("duplicated").get<int>()));
    EXPECT_EQ(Cell(Devices, Row, "received"), Number(Device.at("sent")));
    // Dropped uplinks never reached the broker, so the window can know of them only from gaps in
    // the counter.
    EXPECT_EQ(Cell(Devices, Row, "lost"), Number(Device.at("dropped")));
    EXPECT_EQ(Cell(Devices, Row, "duplicates"), Number(Device.at("duplicated")));
    EXPECT_EQ(Cell(Devices, Row, "resets"), Number(Device.at("reset")));
    Dropped += Device.at("dropped").get<int>();
    Duplicated += Device.at("duplicated").get<int>();
    Resets += Device.at("reset").get<int>();
  }
  // The run holds what it claims to.
  EXPECT_GT(Dropped, 2);
  EXPECT_GT(Duplicated, 0);
  EXPECT_EQ(Resets, 1);

  for (const auto& [Id, Heard] : ExpectedGateways)
  {
    SCOPED_TRACE(Id);
    const int Row = RowOf(Gateways, Id);
    ASSERT_GE(Row, 0);
    EXPECT_EQ(Cell(Gateways, Row, "uplinks"), QString::number(Heard.first));
    EXPECT_EQ(Cell(Gateways, Row, "devices"), QString::number(Heard.second.size()));
  }

  // Sorting goes by the figure, not by its text: "-100" comes before "-99".
  for (const auto& [Table, Header] : {std::pair{View->DeviceTable, QStringLiteral("RSSI min")},
                                      std::pair{View->GatewayTable, QStringLiteral("RSSI mean")}})
  {
    SCOPED_TRACE(Header.toStdString());
    QAbstractItemModel* Model = Table->model();
    // The column is found by its header before the sort. Each row is then compared with the one
    // above it as a number, and equal values are allowed.
    Table->sortByColumn(Column(Model, Header), Qt::AscendingOrder);
    for (int Row = 1; Row < Model->rowCount(); ++Row)
      EXPECT_LE(Cell(Model, Row - 1, Header).toDouble(), Cell(Model, Row, Header).toDouble()) << Row;
  }
}

// Picks each device in turn and compares both plots with the receptions in the documents, so lines
// left over from the device before would be noticed.
TEST_F(TLinkQualityViewTest, PlotHasALinePerGatewayOfThePickedDevice)
{
  auto Form = OpenForm();
  auto* View = new TLinkQualityView(*Form);
  View->show();
  const TSimRun Run = RunSimulator(*Form);
  ASSERT_FALSE(HasFailure());
  QTableView* Table = View->DeviceTable;
  ASSERT_TRUE(WaitFor([&] { return UplinksShown(*View) == Run.Published; })) << UplinksShown(*View);

  for (const nlohmann::json& Device : Run.Truth.at("devices"))
  {
    const std::string DevEUI = Device.at("devEUI");
    SCOPED_TRACE(DevEUI);
    // Picked as a user picks it: a click on its row.
    const int Row = RowOf(Table->model(), DevEUI);
    ASSERT_GE(Row, 0);
    const QRect Place = Table->visualRect(Table->model()->index(Row, 0));
    // The click goes to the viewport because visualRect gives its place in the viewport's
    // coordinates, which leave out the headers.
    QTest::mouseClick(Table->viewport(), Qt::LeftButton, {}, Place.center());
    ASSERT_EQ(View->SelectedDevice().toStdString(), DevEUI);

    const auto Expected = Run.Receptions(DevEUI);
    for (const auto& [Plot, IsRssi] : {std::pair{View->RssiPlot, true}, std::pair{View->SnrPlot, false}})
    {
      const QList<QAbstractSeries*> Series = Plot->chart()->series();
      // One line for each gateway that heard this device and no empty ones for the others.
      ASSERT_EQ(Series.size(), static_cast<qsizetype>(Expected.size()));
      for (QAbstractSeries* One : Series)
      {
        const std::string Gateway = One->name().toStdString();
        SCOPED_TRACE(Gateway + (IsRssi ? " RSSI" : " SNR"));
        ASSERT_EQ(Expected.count(Gateway), 1u);
        // The cast assumes that the plots hold nothing but line series.
        const QList<QPointF> Points = static_cast<QLineSeries*>(One)->points();
        const auto& Receptions = Expected.at(Gateway);
        ASSERT_EQ(Points.size(), static_cast<qsizetype>(Receptions.size()));
        for (qsizetype I = 0; I < Points.size(); ++I)
        {
          const auto& [Rssi, Snr] = Receptions[static_cast<std::size_t>(I)];
          // Points and receptions are matched by position, so a point missing or out of turn shows
          // up as a wrong value.
          EXPECT_DOUBLE_EQ(Points[I].y(), IsRssi ? Rssi : Snr) << I;
          if (I > 0)
          {
            // Two uplinks may carry the same time, so equal values pass.
            EXPECT_GE(Points[I].x(), Points[I - 1].x()) << "in the order received";
          }
        }
      }
    }
  }
}

TEST_F(TLinkQualityViewTest, PlotFollowsNewUplinksAndKeepsItsLastPoints)
{
  auto Form = OpenForm();
  auto* View = new TLinkQualityView(*Form);
  View->show();
  // Passes uplinks straight to the window, without the broker. The RSSI is derived from the
  // counter, -(Cnt % 97), so a point's height tells which uplink it came from: counter 100 gives
  // -3.
  const auto Feed = [&](int AFrom, int ATo)
  {
    for (int Cnt = AFrom; Cnt <= ATo; ++Cnt)
      Form->rxToSg(R"({"gw":[{"date":"2019-09-11T05:23:45.678Z","rssi":)" + std::to_string(-(Cnt % 97)) +
                   R"(,"snr":1.5,"gwid":"00001c497bcafe01"}],"mod":{"fq":923.2,"cnt":)" + std::to_string(Cnt) +
                   R"(,"data":"1000","mt":"unconfirmed","devEUI":"00aa11bb22cc33dd","dr":"SF10BW125","port":15}})");
  };
  // Returns no points unless there is exactly one line, so it can be polled before the plot has
  // been filled.
  const auto Points = [&]
  {
    const QList<QAbstractSeries*> Series = View->RssiPlot->chart()->series();
    return Series.size() == 1 ? static_cast<QLineSeries*>(Series.front())->points() : QList<QPointF>();
  };

  // The first device is plotted without a pick, and new uplinks show without a touch.
  Feed(1, 10);
  ASSERT_TRUE(WaitFor([&] { return Points().size() == 10; })) << Points().size();
  // 250 more than the plot keeps, so the oldest have to give way.
  const std::size_t Total = TLinkQualityView::PlotPoints + 250;
  Feed(11, static_cast<int>(Total));
  // The newest uplink has to be the last point. The test for an empty list comes first because
  // back() needs an element.
  ASSERT_TRUE(WaitFor([&] { return !Points().isEmpty() && Points().back().y() == -double(Total % 97); }));
  const QList<QPointF> Kept = Points();
  ASSERT_EQ(Kept.size(), static_cast<qsizetype>(TLinkQualityView::PlotPoints));
  // The oldest went first.
  EXPECT_EQ(Kept.front().y(), -double((Total - TLinkQualityView::PlotPoints + 1) % 97));
  // Only the plot is cut short; the table still counts every uplink.
  EXPECT_EQ(Cell(View->DeviceTable->model(), 0, "uplinks"), QString::number(Total));
}

TEST_F(TLinkQualityViewTest, SavingTheGridWritesTheStatisticsBesideIt)
{
  // No link-quality view is opened here: the statistics have to be gathered by the window itself.
  auto Form = OpenForm();
  const TSimRun Run = RunSimulator(*Form);
  ASSERT_FALSE(HasFailure());
  const QDir Folder(QCoreApplication::applicationDirPath());
  // The names of the saved files are not known beforehand, so they are found as the difference
  // between the folder before and after the click.
  const QStringList Before = Folder.entryList({QStringLiteral("*.csv")});
  QTest::mouseClick(Form->SpeedButton1, Qt::LeftButton);
  QStringList After = Folder.entryList({QStringLiteral("*.csv")});
  for (const QString& Name : Before)
    After.removeAll(Name);
  const QSet<QString> New(After.begin(), After.end());
  // chopped(4) takes off ".csv", and the two statistics files share what is left of the name.
  const QString Stem = Folder.filePath(GridCsvOfSave(New).chopped(4));
  const QStringList DeviceLines = ReadCsvLines(Stem + QStringLiteral("-devices.csv"));
  const QStringList GatewayLines = ReadCsvLines(Stem + QStringLiteral("-gateways.csv"));
  // Removed once their lines are in memory and before the first ASSERT, which would otherwise
  // leave the files lying in the program's folder.
  RemoveCsvFiles(New);

  // A header and one line for each of the three devices.
  ASSERT_EQ(DeviceLines.size(), 4) << DeviceLines.join(QLatin1Char('\n')).toStdString();
  const QStringList Header = DeviceLines[0].split(QLatin1Char(','));
  // Finds a field through the header, so the order of the columns does not matter. For an unknown
  // name indexOf gives -1 and value returns an empty text, which then fails the comparison.
  const auto Field = [&Header](const QString& ALine, const char* AName)
  { return ALine.split(QLatin1Char(',')).value(static_cast<int>(Header.indexOf(QLatin1String(AName)))); };
  for (const nlohmann::json& Device : Run.Truth.at("devices"))
  {
    SCOPED_TRACE(Device.dump());
    const QStringList Found = DeviceLines.filter(QString::fromStdString(Device.at("devEUI").get<std::string>() + ","));
    ASSERT_EQ(Found.size(), 1);
    EXPECT_EQ(Field(Found[0], "received"), Number(Device.at("sent")));
    EXPECT_EQ(Field(Found[0], "lost"), Number(Device.at("dropped")));
    EXPECT_EQ(Field(Found[0], "duplicates"), Number(Device.at("duplicated")));
    EXPECT_EQ(Field(Found[0], "resets"), Number(Device.at("reset")));
  }
  const auto Gateways = Run.Gateways();
  // One more than the gateways, for the header.
  ASSERT_EQ(GatewayLines.size(), static_cast<qsizetype>(Gateways.size() + 1));
  for (const auto& [Id, Heard] : Gateways)
  {
    const QStringList Found = GatewayLines.filter(QString::fromStdString(Id + ","));
    ASSERT_EQ(Found.size(), 1) << Id;
    // Unlike the device lines, the first three columns are checked in fixed order: id, uplinks,
    // devices. The closing comma keeps a count of 1 from matching 12.
    EXPECT_TRUE(Found[0].startsWith(QString::fromStdString(Id) + QLatin1Char(',') + QString::number(Heard.first) +
                                    QLatin1Char(',') + QString::number(Heard.second.size()) + QLatin1Char(',')))
        << Found[0].toStdString();
  }
}
