/*
 * Presents the uplink grid to Qt views without holding any cell itself. The constructor hooks the
 * grid's callbacks and turns them into the model's insert, change and selection signals; the views
 * then come back through data and headerData, which read the grid. Row numbers shift by one on
 * each crossing.
 */
#include "StringGridModel.h"

#include "QVR.LoRa.Grid.h"

namespace
{
QString ToQString(std::string_view AText)
{
  return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}
} // namespace

TStringGridModel::TStringGridModel(TLoRaGrid& AGrid, QObject* AParent) : QAbstractTableModel(AParent), FGrid(AGrid)
{
  // Qt wants beginInsertRows before rowCount grows and endInsertRows after it, so these two
  // callbacks must enclose the append.
  FGrid.OnRowAppending = [this](int ARow) { beginInsertRows(QModelIndex(), TableRow(ARow), TableRow(ARow)); };
  FGrid.OnRowAppended = [this](int) { endInsertRows(); };
  FGrid.OnRowChanged = [this](int ARow, int AFirstCol, int ALastCol)
  {
    if (ARow == 0)
      emit headerDataChanged(Qt::Horizontal, AFirstCol, ALastCol);
    else
      emit dataChanged(index(TableRow(ARow), AFirstCol), index(TableRow(ARow), ALastCol), {Qt::DisplayRole});
  };
  FGrid.OnSelectionChanged = [this](int ARow) { emit SelectedRowChanged(ARow); };
}

TStringGridModel::~TStringGridModel()
{
  // The callbacks capture this, and the grid lives on after the model.
  FGrid.OnRowAppending = nullptr;
  FGrid.OnRowAppended = nullptr;
  FGrid.OnRowChanged = nullptr;
  FGrid.OnSelectionChanged = nullptr;
}

int TStringGridModel::rowCount(const QModelIndex& AParent) const
{
  // A table is flat: a valid parent is a cell, and cells have no children.
  return AParent.isValid() ? 0 : FGrid.RowCount() - 1;
}

int TStringGridModel::columnCount(const QModelIndex& AParent) const
{
  return AParent.isValid() ? 0 : TLoRaGrid::ColumnCount;
}

QVariant TStringGridModel::data(const QModelIndex& AIndex, int ARole) const
{
  if (ARole != Qt::DisplayRole || !checkIndex(AIndex, CheckIndexOption::IndexIsValid))
    return {};
  return ToQString(FGrid.Cell(GridRow(AIndex.row()), AIndex.column()));
}

QVariant TStringGridModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const
{
  // The base class numbers vertical sections from 1, so table row 0 is labelled 1, its grid row.
  if (AOrientation != Qt::Horizontal || ASection < 0 || ASection >= TLoRaGrid::ColumnCount)
    return QAbstractTableModel::headerData(ASection, AOrientation, ARole);
  if (ARole == Qt::DisplayRole)
    return ToQString(FGrid.Cell(0, ASection));
  if (ARole == Qt::TextAlignmentRole)
    return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}
