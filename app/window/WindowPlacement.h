// Where the tool windows open: beside the main window and inside the
// screen's available area. Rectangles are window frames in screen
// coordinates.
#pragma once

#include <QList>
#include <QRect>
#include <QSize>

class TWindowPlacement
{
public:
  TWindowPlacement() = delete;

  // Between a window and its neighbour.
  static constexpr int Gap = 8;

  // A frame for a window that would like APreferred and needs at least
  // AMinimum, within AAvailable. Beside AMain (to its right, left, below or
  // above), clear of it and of ATaken, as large as the room there allows up
  // to APreferred: the side with the most room wins, the right one on a tie.
  // When no side has room for AMinimum: AMinimum, where it covers the least
  // of AMain (counted twice) and of ATaken.
  static QRect Beside(const QRect& AMain, const QList<QRect>& ATaken, QSize APreferred, QSize AMinimum,
                      const QRect& AAvailable);
  // ARect moved, and made smaller down to AMinimum, so that it lies inside
  // AAvailable; where AMinimum is larger, its top left corner is AAvailable's.
  static QRect Inside(const QRect& ARect, QSize AMinimum, const QRect& AAvailable);
};
