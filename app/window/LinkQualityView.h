// The link-quality view: a tool window beside the main window with the
// statistics the main window keeps of every uplink it decodes. One tab lists
// the devices (frame counters, loss, signal) above a plot of the selected
// device's RSSI and SNR over time, one line per gateway; the other lists the
// gateways. Both tables sort by any column. Ctrl+L in the main window shows
// the view again after it was closed.
//
// Threads: the window's thread only, as the statistics it reads.
#pragma once

#include <QHash>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>

class QBoxLayout;
class QChart;
class QChartView;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QSortFilterProxyModel;
class QTabWidget;
class QTableView;
class QTimer;
class QValueAxis;
class TForm4;
class TLinkTableModel;
class TLoRaLinkStats;

class TLinkQualityView : public QWidget
{
  Q_OBJECT

public:
  // A window of its own, owned by AForm.
  explicit TLinkQualityView(TForm4& AForm);
  ~TLinkQualityView() override;

  // The tables follow the statistics this often while the view is shown: a
  // stream of a thousand uplinks a second costs four snapshots a second.
  static constexpr int RefreshIntervalMs = 250;
  // Receptions kept per device for the plot (every gateway of every uplink).
  static constexpr std::size_t PlotPoints = 600;
  // The plots are side by side from this width on, else one above the other.
  static constexpr int PlotMinimumWidth = 200;
  static constexpr int SideBySideWidth = 2 * PlotMinimumWidth + 160;

  // Brings the tables and the plot up to the statistics; does nothing when
  // they have not changed since the last time.
  void Refresh();
  // Selects the device's row (and plots it); false when it has no row.
  // Until the user picks a row, the first device heard is plotted.
  bool SelectDevice(const QString& ADevEUI);
  QString SelectedDevice() const { return FSelectedDevice; }

  // The tables' models hold the figures unformatted under this role, which
  // the sorting uses.
  static constexpr int SortRole = Qt::UserRole;

  QTabWidget* Tabs = nullptr;
  QTableView* DeviceTable = nullptr;
  QTableView* GatewayTable = nullptr;
  QLabel* PlotTitle = nullptr;
  QChartView* RssiPlot = nullptr;
  QChartView* SnrPlot = nullptr;

protected:
  void resizeEvent(QResizeEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;

private:
  struct TGatewaySeries
  {
    QLineSeries* Rssi = nullptr;
    QLineSeries* Snr = nullptr;
  };

  void RefreshTables();
  void RefreshPlot();
  void DeviceRowChanged();
  void RestoreDeviceSelection();
  TGatewaySeries& SeriesOf(const QString& AGatewayId);

  TLoRaLinkStats& FStats;
  TLinkTableModel* FDeviceModel = nullptr;
  TLinkTableModel* FGatewayModel = nullptr;
  QSortFilterProxyModel* FDeviceSorter = nullptr;
  QSortFilterProxyModel* FGatewaySorter = nullptr;
  QTimer* FTimer = nullptr;
  QBoxLayout* FPlots = nullptr;
  QChart* FRssiChart = nullptr;
  QChart* FSnrChart = nullptr;
  QDateTimeAxis* FRssiTime = nullptr;
  QDateTimeAxis* FSnrTime = nullptr;
  QValueAxis* FRssiValue = nullptr;
  QValueAxis* FSnrValue = nullptr;
  // The series of the plotted device, by gateway id.
  QHash<QString, TGatewaySeries> FSeries;
  QHash<QString, int> FGatewayColours;
  QString FSelectedDevice;
  // The statistics' revision the tables and the plot show; none at the start.
  std::uint64_t FShownRevision = ~std::uint64_t{0};
  bool FPlotStale = false;
};
