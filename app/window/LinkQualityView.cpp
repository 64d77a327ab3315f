/*
 * Shows the main window's link statistics as two sortable tables, devices and gateways, and plots
 * the signal of one selected device in two charts. Data is polled, not pushed: while the window is
 * visible a timer calls Refresh, which compares the statistics' revision with the one last shown
 * and rebuilds the tables, then the plot, when they differ. The tables read through sorting
 * proxies, so a row in a view has to be mapped before it is used as a row of the model.
 * FSelectedDevice links the tables to the charts: it is set from the current table row, survives
 * model resets and decides whose history is drawn. FPlotStale marks a plot that still has to catch
 * up.
 */
#include "LinkQualityView.h"

#include "Form4.h"

#include "QVR.LoRa.LinkStats.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QLineSeries>
#include <QPainter>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace
{

QString ToQString(std::string_view AText)
{
  // The size is passed along because a string_view need not end in a null character.
  return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// One table cell. The helpers below fill it by position, so the order of the fields matters: text,
// sort value, alert, left alignment.
struct TCell
{
  QString Text;
  // What the proxy compares instead of the text. Within a column it has to keep one type (integer,
  // double or string) for the order to make sense.
  QVariant Sort;
  bool Alert = false;
  // Names, lists and times read from the left; figures line up by their last digit.
  bool AlignLeft = false;
};

// Local time to the second. A moment of zero counts as "no time" and gives an empty cell rather
// than a date in 1970.
QString TimeText(TLoRaDateTime AMoment)
{
  if (AMoment.time_since_epoch().count() == 0)
    return {};
  return QDateTime::fromMSecsSinceEpoch(AMoment.time_since_epoch().count())
      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The number itself is kept for sorting, so 9 comes before 10; as text, "10" would come first.
TCell Count(std::int64_t AValue)
{
  return {QString::number(AValue), QVariant::fromValue<qlonglong>(AValue)};
}

// ADecimals shapes only the text; sorting uses the unrounded value, so two cells that read the
// same can still have a definite order. With AShown false the cell is blank and sorts as the
// lowest double, which puts it below real figures instead of among them as a zero would.
TCell Figure(double AValue, int ADecimals, bool AShown = true)
{
  if (!AShown)
    return {QString(), QVariant(std::numeric_limits<double>::lowest())};
  return {ToQString(TLoRaLinkStats::Number(AValue, ADecimals)), QVariant(AValue)};
}

// Sorts by the raw count, so a moment of zero, shown blank, comes before later ones.
TCell Moment(TLoRaDateTime AMoment)
{
  return {TimeText(AMoment), QVariant::fromValue<qlonglong>(AMoment.time_since_epoch().count()), false, true};
}

TCell Text(const QString& AText)
{
  return {AText, AText, false, true};
}

} // namespace

// Rows of formatted cells with the unformatted figure of each beside it,
// keyed by devEUI or gateway id.
class TLinkTableModel : public QAbstractTableModel
{
public:
  TLinkTableModel(QStringList AHeaders, QObject* AParent) : QAbstractTableModel(AParent), FHeaders(std::move(AHeaders))
  {
  }

  // True when the rows are those shown before (only their figures changed):
  // then the views keep their selection and scrolling.
  bool SetRows(QStringList AKeys, std::vector<std::vector<TCell>> ARows)
  {
    // AKeys and ARows must have the same length and order, as RowOf searches the keys while
    // rowCount counts the rows. Equal keys in equal order mean that each row still stands for the
    // same device or gateway, so announcing changed data is enough.
    if (AKeys == FKeys)
    {
      FRows = std::move(ARows);
      if (!FRows.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
      return true;
    }
    // A reset makes the attached views drop their current row and selection. The false returned
    // below tells the caller to select again.
    beginResetModel();
    FKeys = std::move(AKeys);
    FRows = std::move(ARows);
    endResetModel();
    return false;
  }
  // An empty string for a row out of range covers both row 0 of an empty table and the -1 of an
  // index that could not be mapped.
  QString Key(int ARow) const { return ARow >= 0 && ARow < FKeys.size() ? FKeys[ARow] : QString(); }
  // A row of this model, not of the sorted view; -1 when the key is absent.
  int RowOf(const QString& AKey) const { return static_cast<int>(FKeys.indexOf(AKey)); }

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override
  {
    // A flat table: no cell has children, so a valid parent has no rows.
    return AParent.isValid() ? 0 : static_cast<int>(FRows.size());
  }
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override
  {
    return AParent.isValid() ? 0 : static_cast<int>(FHeaders.size());
  }
  QVariant data(const QModelIndex& AIndex, int ARole) const override
  {
    if (!AIndex.isValid() || AIndex.row() >= rowCount() || AIndex.column() >= columnCount())
      return {};
    // The column was checked against the headers only, so each row handed to SetRows must hold at
    // least one cell per header.
    const TCell& Cell = FRows[static_cast<std::size_t>(AIndex.row())][static_cast<std::size_t>(AIndex.column())];
    switch (ARole)
    {
    case Qt::DisplayRole:
      return Cell.Text;
    case TLinkQualityView::SortRole:
      return Cell.Sort;
    case Qt::TextAlignmentRole:
      return Cell.AlignLeft ? QVariant(Qt::AlignLeft | Qt::AlignVCenter) : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::ForegroundRole:
      // An empty variant leaves the view's normal text colour in place; only alerts turn dark red.
      return Cell.Alert ? QVariant(QColor(0xb0, 0x00, 0x00)) : QVariant();
    default:
      return {};
    }
  }
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override
  {
    if (AOrientation == Qt::Horizontal && ARole == Qt::DisplayRole && ASection >= 0 && ASection < FHeaders.size())
      return FHeaders[ASection];
    return QAbstractTableModel::headerData(ASection, AOrientation, ARole);
  }

private:
  QStringList FHeaders;
  QStringList FKeys;
  std::vector<std::vector<TCell>> FRows;
};

namespace
{

// The model is set before sorting is turned on and before the constructor connects to the
// selection model, since setting a model gives the view a new selection model.
QTableView* MakeTable(QWidget* AParent, const char* AName, QSortFilterProxyModel* ASorter)
{
  auto* Table = new QTableView(AParent);
  Table->setObjectName(QString::fromLatin1(AName));
  Table->setModel(ASorter);
  Table->setSortingEnabled(true);
  // Enabling sorting sorts by whatever the header indicates at that moment, so the wanted start,
  // first column ascending, is set after it.
  Table->sortByColumn(0, Qt::AscendingOrder);
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->setAlternatingRowColors(true);
  Table->setWordWrap(false);
  Table->verticalHeader()->hide();
  Table->verticalHeader()->setDefaultSectionSize(19);
  Table->horizontalHeader()->setHighlightSections(false);
  Table->horizontalHeader()->setStretchLastSection(true);
  return Table;
}

// Puts a sorted view of AModel between it and a table. Without the sort role the proxy would
// compare the displayed texts. Dynamic sorting moves rows when their figures change, so a view row
// must not be remembered across a refresh; the key is remembered instead.
QSortFilterProxyModel* MakeSorter(QObject* AParent, TLinkTableModel* AModel)
{
  auto* Sorter = new QSortFilterProxyModel(AParent);
  Sorter->setSourceModel(AModel);
  Sorter->setSortRole(TLinkQualityView::SortRole);
  Sorter->setDynamicSortFilter(true);
  return Sorter;
}

// Hands both axes back through the reference parameters, because each series added later has to be
// attached to them and RefreshPlot sets their ranges. The chart owns them.
QChart* MakeChart(const QString& ATitle, QDateTimeAxis*& ATime, QValueAxis*& AValue)
{
  auto* Chart = new QChart;
  Chart->setTitle(ATitle);
  Chart->legend()->setAlignment(Qt::AlignBottom);
  Chart->setMargins(QMargins(4, 4, 4, 4));
  Chart->layout()->setContentsMargins(0, 0, 0, 0);
  Chart->setBackgroundRoundness(0);
  ATime = new QDateTimeAxis(Chart);
  ATime->setFormat(QStringLiteral("HH:mm:ss"));
  ATime->setTickCount(4);
  AValue = new QValueAxis(Chart);
  AValue->setLabelFormat(QStringLiteral("%.0f"));
  Chart->addAxis(ATime, Qt::AlignBottom);
  Chart->addAxis(AValue, Qt::AlignLeft);
  return Chart;
}

// The view takes ownership of the chart.
QChartView* MakePlot(QWidget* AParent, const char* AName, QChart* AChart)
{
  auto* Plot = new QChartView(AChart, AParent);
  Plot->setObjectName(QString::fromLatin1(AName));
  Plot->setRenderHint(QPainter::Antialiasing);
  Plot->setMinimumSize(TLinkQualityView::PlotMinimumWidth, 130);
  return Plot;
}

// The same colour in both plots.
QColor GatewayColour(int AIndex)
{
  static const QColor Colours[] = {QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c),
                                   QColor(0xff, 0x7f, 0x0e), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
                                   QColor(0xe3, 0x77, 0xc2), QColor(0x17, 0xbe, 0xcf)};
  // Eight colours, then they repeat: index 8, the ninth gateway, gets the colour of index 0.
  return Colours[AIndex % static_cast<int>(std::size(Colours))];
}

// Spans under two seconds are widened by a second at each end: equal ends at T become T-1000 to
// T+1000, and a span of 1500 ms becomes 3500 ms. Longer spans are used as they are.
void SetRange(QDateTimeAxis* AAxis, qint64 AFrom, qint64 ATo)
{
  // A single moment still gets a readable axis.
  if (ATo - AFrom < 2000)
  {
    AFrom -= 1000;
    ATo += 1000;
  }
  AAxis->setRange(QDateTime::fromMSecsSinceEpoch(AFrom), QDateTime::fromMSecsSinceEpoch(ATo));
}

// The margin of 1 keeps points off the frame and gives equal values a span: -97 to -97 becomes -98
// to -96. The nice numbers may then widen it further to round tick labels.
void SetRange(QValueAxis* AAxis, double AMin, double AMax)
{
  AAxis->setRange(AMin - 1, AMax + 1);
  AAxis->applyNiceNumbers();
}

} // namespace

// Builds the window as a child of the form, with Qt::Window making it a separate top-level window.
// The order matters: models, then sorters, then tables, then the connection to the selection, and
// last the first plot, which needs the charts, axes and title label.
TLinkQualityView::TLinkQualityView(TForm4& AForm) : QWidget(&AForm, Qt::Window), FStats(AForm.LinkStats())
{
  setObjectName(QStringLiteral("LinkQualityView"));
  setWindowTitle(QStringLiteral("Link quality"));
  FStats.SetHistoryLimit(PlotPoints);

  // The headers give the columns their order and number; RefreshTables fills its rows by position,
  // so a column added here needs its cell at the same place there.
  FDeviceModel = new TLinkTableModel(
      {QStringLiteral("devEUI"), QStringLiteral("uplinks"), QStringLiteral("received"), QStringLiteral("lost"),
       QStringLiteral("duplicates"), QStringLiteral("resets"), QStringLiteral("PER %"), QStringLiteral("first cnt"),
       QStringLiteral("last cnt"), QStringLiteral("RSSI min"), QStringLiteral("RSSI mean"), QStringLiteral("RSSI max"),
       QStringLiteral("SNR min"), QStringLiteral("SNR mean"), QStringLiteral("SNR max"), QStringLiteral("gateways"),
       QStringLiteral("data rates"), QStringLiteral("ports"), QStringLiteral("last seen")},
      this);
  FGatewayModel =
      new TLinkTableModel({QStringLiteral("gateway"), QStringLiteral("uplinks"), QStringLiteral("devices"),
                           QStringLiteral("RSSI mean"), QStringLiteral("SNR mean"), QStringLiteral("last RSSI"),
                           QStringLiteral("last SNR"), QStringLiteral("last seen")},
                          this);
  FDeviceSorter = MakeSorter(this, FDeviceModel);
  FGatewaySorter = MakeSorter(this, FGatewayModel);

  Tabs = new QTabWidget(this);
  Tabs->setObjectName(QStringLiteral("LinkTabs"));

  auto* Devices = new QSplitter(Qt::Vertical, Tabs);
  Devices->setObjectName(QStringLiteral("DevicesPage"));
  DeviceTable = MakeTable(Devices, "DeviceTable", FDeviceSorter);
  auto* PlotPage = new QWidget(Devices);
  auto* PlotColumn = new QVBoxLayout(PlotPage);
  PlotColumn->setContentsMargins(0, 4, 0, 0);
  PlotColumn->setSpacing(2);
  PlotTitle = new QLabel(PlotPage);
  PlotTitle->setObjectName(QStringLiteral("PlotTitle"));
  PlotColumn->addWidget(PlotTitle);
  // One above the other until resizeEvent finds room to put them side by side.
  FPlots = new QBoxLayout(QBoxLayout::TopToBottom);
  auto* Plots = FPlots;
  Plots->setSpacing(4);
  FRssiChart = MakeChart(QStringLiteral("RSSI (dBm)"), FRssiTime, FRssiValue);
  FSnrChart = MakeChart(QStringLiteral("SNR (dB)"), FSnrTime, FSnrValue);
  RssiPlot = MakePlot(PlotPage, "RssiPlot", FRssiChart);
  SnrPlot = MakePlot(PlotPage, "SnrPlot", FSnrChart);
  Plots->addWidget(RssiPlot);
  Plots->addWidget(SnrPlot);
  PlotColumn->addLayout(Plots, 1);
  Devices->addWidget(DeviceTable);
  Devices->addWidget(PlotPage);
  // Spare height is shared 2 to 3 between table and plots; the indexes follow the order of the two
  // addWidget calls above.
  Devices->setStretchFactor(0, 2);
  Devices->setStretchFactor(1, 3);
  Devices->setChildrenCollapsible(false);
  Tabs->addTab(Devices, QStringLiteral("Devices"));

  GatewayTable = MakeTable(Tabs, "GatewayTable", FGatewaySorter);
  Tabs->addTab(GatewayTable, QStringLiteral("Gateways"));

  auto* Layout = new QVBoxLayout(this);
  Layout->setContentsMargins(6, 6, 6, 6);
  Layout->addWidget(Tabs);
  // As narrow as the plots one above the other allow (beside the main window
  // on a small screen).
  Layout->setSizeConstraint(QLayout::SetNoConstraint);
  // Measured while the plots are still stacked. Side by side they need twice the plot width, and a
  // minimum that followed that would keep the window from being narrowed back to the stacked form.
  setMinimumSize(Layout->totalMinimumSize());

  // Mouse, keyboard and SelectDevice all change the current row, so all of them reach the plot
  // through this one signal.
  connect(DeviceTable->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { DeviceRowChanged(); });

  // Not started here: showEvent starts it and hideEvent stops it.
  FTimer = new QTimer(this);
  FTimer->setInterval(RefreshIntervalMs);
  connect(FTimer, &QTimer::timeout, this, &TLinkQualityView::Refresh);

  // The shortcut belongs to the main window, so Ctrl+L works there even while this window is
  // hidden. Naming this view as the context ends the connection when the view is destroyed.
  auto* Show = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), &AForm);
  connect(Show, &QShortcut::activated, this,
          [this]
          {
            show();
            raise();
          });
  resize(1000, 640);
  // No device is selected yet, so this puts the prompt in the title.
  RefreshPlot();
}

TLinkQualityView::~TLinkQualityView() = default;

void TLinkQualityView::resizeEvent(QResizeEvent* AEvent)
{
  QWidget::resizeEvent(AEvent);
  FPlots->setDirection(width() >= SideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

// Refreshes at once, as the timer's first tick comes only after a full interval and the tables
// would show old figures until then.
void TLinkQualityView::showEvent(QShowEvent* AEvent)
{
  QWidget::showEvent(AEvent);
  Refresh();
  FTimer->start();
}

// Nothing is redrawn while hidden. Changes made meanwhile are not missed, because the revision
// differs at the next show.
void TLinkQualityView::hideEvent(QHideEvent* AEvent)
{
  QWidget::hideEvent(AEvent);
  FTimer->stop();
}

// Cheap when nothing changed: one comparison and one flag.
void TLinkQualityView::Refresh()
{
  if (FStats.Revision() != FShownRevision)
  {
    FShownRevision = FStats.Revision();
    RefreshTables();
    // Set after the tables, since selecting a device in there may redraw the plot and clear the
    // flag. It is needed even when the selection stayed, as the device may have new samples.
    FPlotStale = true;
  }
  if (FPlotStale)
    RefreshPlot();
}

// Rebuilds all rows from the statistics and lets SetRows decide whether the views can keep their
// state. Only a changed list of devices calls for a new selection.
void TLinkQualityView::RefreshTables()
{
  const std::vector<TLoRaDeviceLinkRow> Devices = FStats.Devices();
  QStringList DeviceKeys;
  std::vector<std::vector<TCell>> DeviceRows;
  DeviceRows.reserve(Devices.size());
  for (const TLoRaDeviceLinkRow& Row : Devices)
  {
    QStringList Rates;
    for (const std::string& Rate : Row.DataRates)
      Rates.push_back(ToQString(Rate));
    QStringList Ports;
    for (const int Port : Row.Ports)
      Ports.push_back(QString::number(Port));
    const QString DevEUI = ToQString(Row.DevEUI);
    DeviceKeys.push_back(DevEUI);
    TCell Lost = Count(Row.Lost);
    Lost.Alert = Row.Lost > 0;
    TCell PacketError = Figure(Row.PacketErrorPercent, 1);
    // Follows the count of lost packets, not the percentage, so a loss small enough to round to
    // 0.0 is still red.
    PacketError.Alert = Row.Lost > 0;
    // Cells in the order of the device headers, 19 of each. Without a signal reading the six RSSI
    // and SNR cells stay blank rather than show a zero that looks measured.
    DeviceRows.push_back({Text(DevEUI), Count(Row.Uplinks), Count(Row.Received), Lost, Count(Row.Duplicates),
                          Count(Row.Resets), PacketError, Count(Row.FirstCounter), Count(Row.LastCounter),
                          Figure(Row.Rssi.Min, 0, Row.HasSignal), Figure(Row.Rssi.Mean, 1, Row.HasSignal),
                          Figure(Row.Rssi.Max, 0, Row.HasSignal), Figure(Row.Snr.Min, 1, Row.HasSignal),
                          Figure(Row.Snr.Mean, 1, Row.HasSignal), Figure(Row.Snr.Max, 1, Row.HasSignal),
                          Count(Row.GatewaysHeard), Text(Rates.join(QLatin1Char(' '))),
                          Text(Ports.join(QLatin1Char(' '))), Moment(Row.LastSeen)});
  }
  // Copied before SetRows, because a change of the current row during the reset would overwrite
  // FSelectedDevice.
  const QString Selected = FSelectedDevice;
  const bool DevicesKept = FDeviceModel->SetRows(std::move(DeviceKeys), std::move(DeviceRows));

  const std::vector<TLoRaGatewayLinkRow> Gateways = FStats.Gateways();
  QStringList GatewayKeys;
  std::vector<std::vector<TCell>> GatewayRows;
  GatewayRows.reserve(Gateways.size());
  for (const TLoRaGatewayLinkRow& Row : Gateways)
  {
    const QString Id = ToQString(Row.GatewayId);
    GatewayKeys.push_back(Id);
    // Cells in the order of the eight gateway headers.
    GatewayRows.push_back({Text(Id), Count(Row.Uplinks), Count(Row.DevicesHeard), Figure(Row.RssiMean, 1),
                           Figure(Row.SnrMean, 1), Figure(Row.LastRssi, 0), Figure(Row.LastSnr, 1),
                           Moment(Row.LastSeen)});
  }
  const bool GatewaysKept = FGatewayModel->SetRows(std::move(GatewayKeys), std::move(GatewayRows));

  // After a reset the former device is selected again by key, wherever its row is now. If it is
  // gone, the fallback is row 0 of the model, in the order the statistics list the devices, which
  // need not be the top row of the sorted table. With no devices the key is empty and nothing is
  // selected.
  if (!DevicesKept)
  {
    // Until the user picks one, the first device heard is plotted.
    if (Selected.isEmpty() || !SelectDevice(Selected))
      SelectDevice(FDeviceModel->Key(0));
  }
  if (!DevicesKept || !GatewaysKept)
  {
    // New rows: columns fit what they hold, once the user has not sized them.
    DeviceTable->resizeColumnsToContents();
    GatewayTable->resizeColumnsToContents();
  }
}

// Selects a device by devEUI, scrolls to it and makes sure its plot is current. An unknown devEUI
// returns false and leaves the selection and plot alone.
bool TLinkQualityView::SelectDevice(const QString& ADevEUI)
{
  const int Row = FDeviceModel->RowOf(ADevEUI);
  if (Row < 0)
    return false;
  // The selection model belongs to the view on the sorter, so it needs the sorter's index; row 2
  // of the model may be row 0 on screen.
  const QModelIndex Index = FDeviceSorter->mapFromSource(FDeviceModel->index(Row, 0));
  DeviceTable->selectionModel()->setCurrentIndex(Index,
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  DeviceTable->scrollTo(Index);
  // The handler of the selection has set it, unless the row was current already.
  if (FSelectedDevice != ADevEUI)
  {
    FSelectedDevice = ADevEUI;
    FPlotStale = true;
  }
  // DeviceRowChanged clears the flag when it has drawn the plot, so a normal change of device is
  // not drawn twice.
  if (FPlotStale)
    RefreshPlot();
  return true;
}

// Turns the current table row into the selected device and plots it.
void TLinkQualityView::DeviceRowChanged()
{
  const QModelIndex Current = DeviceTable->selectionModel()->currentIndex();
  // A model reset clears the selection; the refresh selects the device again.
  if (!Current.isValid())
    return;
  const QString DevEUI = FDeviceModel->Key(FDeviceSorter->mapToSource(Current).row());
  // After a reset the same device becomes current again; stopping here avoids a needless redraw.
  if (DevEUI == FSelectedDevice)
    return;
  FSelectedDevice = DevEUI;
  RefreshPlot();
}

// Returns the gateway's pair of lines, one per chart, creating them on first use. The reference
// points into FSeries, so use it before anything is added or removed there.
TLinkQualityView::TGatewaySeries& TLinkQualityView::SeriesOf(const QString& AGatewayId)
{
  const auto Found = FSeries.find(AGatewayId);
  if (Found != FSeries.end())
    return *Found;
  TGatewaySeries Series;
  // A gateway keeps its colour for the life of the view, whichever device is plotted.
  const auto Known = FGatewayColours.constFind(AGatewayId);
  // A new gateway gets the number of gateways known so far: the third one gets 2. Entries are not
  // removed when RefreshPlot drops a gateway's lines, which is what keeps the numbers stable.
  const int ColourIndex =
      Known != FGatewayColours.constEnd() ? *Known : *FGatewayColours.insert(AGatewayId, FGatewayColours.size());
  const QColor Colour = GatewayColour(ColourIndex);
  const auto Add = [&AGatewayId, &Colour](QChart* AChart, QAbstractAxis* ATime, QAbstractAxis* AValue)
  {
    auto* Line = new QLineSeries(AChart);
    Line->setName(AGatewayId);
    Line->setColor(Colour);
    // With visible points a gateway heard only once still shows a dot, where a line alone would
    // draw nothing.
    Line->setPointsVisible(true);
    Line->setMarkerSize(4);
    // The series has to be in the chart before it can be attached to the chart's axes. The chart
    // owns it from here on.
    AChart->addSeries(Line);
    Line->attachAxis(ATime);
    Line->attachAxis(AValue);
    return Line;
  };
  Series.Rssi = Add(FRssiChart, FRssiTime, FRssiValue);
  Series.Snr = Add(FSnrChart, FSnrTime, FSnrValue);
  return *FSeries.insert(AGatewayId, Series);
}

// Draws the history of FSelectedDevice: groups the samples by gateway, drops lines no longer
// needed, fills or creates the others, then sets title and axis ranges. Lines that stay are
// reused, not rebuilt.
void TLinkQualityView::RefreshPlot()
{
  FPlotStale = false;
  const std::vector<TLoRaLinkSample> History = FStats.History(FSelectedDevice.toStdString());
  // By gateway id, so that the legend lists them in order.
  std::map<std::string, std::pair<QList<QPointF>, QList<QPointF>>> Points;
  // Starts inverted so that the first sample sets both ends. With no samples the values stay
  // unusable, and the early return below keeps them from the axes.
  qint64 From = std::numeric_limits<qint64>::max(), To = std::numeric_limits<qint64>::min();
  double RssiMin = 0, RssiMax = 0, SnrMin = 0, SnrMax = 0;
  // The first sample must replace the zeros above. For RSSI -97 then -80 this gives -97 to -80;
  // comparing with the initial 0 would leave the maximum at 0.
  bool First = true;
  for (const TLoRaLinkSample& Sample : History)
  {
    const qint64 Moment = Sample.Received.time_since_epoch().count();
    auto& [Rssi, Snr] = Points[Sample.GatewayId];
    Rssi.append(QPointF(static_cast<double>(Moment), Sample.Rssi));
    Snr.append(QPointF(static_cast<double>(Moment), Sample.Snr));
    From = std::min(From, Moment);
    To = std::max(To, Moment);
    RssiMin = First ? Sample.Rssi : std::min(RssiMin, Sample.Rssi);
    RssiMax = First ? Sample.Rssi : std::max(RssiMax, Sample.Rssi);
    SnrMin = First ? Sample.Snr : std::min(SnrMin, Sample.Snr);
    SnrMax = First ? Sample.Snr : std::max(SnrMax, Sample.Snr);
    First = false;
  }

  // The lines of gateways that did not hear this device go.
  for (auto At = FSeries.begin(); At != FSeries.end();)
  {
    if (Points.count(At.key().toStdString()) != 0)
    {
      ++At;
      continue;
    }
    // Removing a series from a chart hands it back to the caller, hence the deletes. The erase
    // then yields the next entry, so the iterator is advanced separately only for lines that stay.
    FRssiChart->removeSeries(At->Rssi);
    FSnrChart->removeSeries(At->Snr);
    delete At->Rssi;
    delete At->Snr;
    At = FSeries.erase(At);
  }
  bool Added = false;
  for (const auto& [Gateway, Lines] : Points)
  {
    const QString Id = ToQString(Gateway);
    // Asked before SeriesOf, which would insert the gateway and make it look known.
    Added = Added || !FSeries.contains(Id);
    TGatewaySeries& Series = SeriesOf(Id);
    // Swaps all points in one step. The axes do not follow by themselves; their ranges are set at
    // the end.
    Series.Rssi->replace(Lines.first);
    Series.Snr->replace(Lines.second);
  }
  if (Added)
  {
    // The legends list the gateways in order, whenever each was first heard.
    QStringList Ids = FSeries.keys();
    // A legend lists series in the order they were added, so a gateway "a" first heard after "b"
    // would stand behind it.
    Ids.sort();
    for (const QString& Id : Ids)
      for (const auto& [Chart, Line, Time, Value] :
           {std::tuple{FRssiChart, FSeries[Id].Rssi, static_cast<QAbstractAxis*>(FRssiTime),
                       static_cast<QAbstractAxis*>(FRssiValue)},
            std::tuple{FSnrChart, FSeries[Id].Snr, static_cast<QAbstractAxis*>(FSnrTime),
                       static_cast<QAbstractAxis*>(FSnrValue)}})
      {
        // Taking out each line in sorted order and adding it at the end leaves the whole chart
        // sorted. Removal also detaches the axes, so both are attached again.
        Chart->removeSeries(Line);
        Chart->addSeries(Line);
        Line->attachAxis(Time);
        Line->attachAxis(Value);
      }
  }

  // The number in the title counts samples over all gateways together: 30 from one and 20 from
  // another read as 50.
  if (FSelectedDevice.isEmpty())
    PlotTitle->setText(QStringLiteral("Pick a device in the table to plot its signal."));
  else
    PlotTitle->setText(QStringLiteral("%1: RSSI and SNR of its last %2 receptions, one line per gateway")
                           .arg(FSelectedDevice)
                           .arg(History.size()));
  if (History.empty())
  {
    // Without samples the charts still get plausible axes: one second either side of now, and
    // fixed signal ranges that SetRange widens by its margin, such as -121 to -39 for RSSI before
    // rounding.
    const qint64 Now = QDateTime::currentMSecsSinceEpoch();
    SetRange(FRssiTime, Now, Now);
    SetRange(FSnrTime, Now, Now);
    SetRange(FRssiValue, -120, -40);
    SetRange(FSnrValue, -20, 15);
    return;
  }
  // Both charts share the same time span, so a moment lies at the same place on either axis even
  // when the signal ranges differ.
  SetRange(FRssiTime, From, To);
  SetRange(FSnrTime, From, To);
  SetRange(FRssiValue, RssiMin, RssiMax);
  SetRange(FSnrValue, SnrMin, SnrMax);
}
