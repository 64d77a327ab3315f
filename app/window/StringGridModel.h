// The Qt table model of the uplink grid. The grid's row 0 (the titles) is the
// horizontal header; grid row r is table row r - 1. Cells are read from the
// grid on demand, never copied.
#pragma once

#include <QAbstractTableModel>

class TLoRaGrid;

class TStringGridModel : public QAbstractTableModel
{
  Q_OBJECT

public:
  // Follows AGrid's changes until destroyed; AGrid must outlive the model.
  explicit TStringGridModel(TLoRaGrid& AGrid, QObject* AParent = nullptr);
  ~TStringGridModel() override;

  TLoRaGrid& Grid() const { return FGrid; }
  // Table row of a grid row, -1 for the header row.
  static int TableRow(int AGridRow) { return AGridRow - 1; }
  static int GridRow(int ATableRow) { return ATableRow + 1; }

  int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& AIndex, int ARole = Qt::DisplayRole) const override;
  QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole = Qt::DisplayRole) const override;

signals:
  // The grid's selected row changed (a grid row number).
  void SelectedRowChanged(int AGridRow);

private:
  TLoRaGrid& FGrid;
};
