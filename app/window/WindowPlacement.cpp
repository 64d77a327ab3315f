/*
 * Computes window frames by plain rectangle arithmetic, with no state and no window touched.
 * Beside gathers the free rectangles on the four sides of the main window, cuts the taken frames
 * out of them and keeps the largest frame that fits; if none does, it tries a set of aligned
 * positions and takes the one with the least overlap. Inside only shrinks and shifts a given
 * frame.
 */
#include "WindowPlacement.h"

#include <algorithm>

namespace
{

enum TSide
{
  sdRight,
  sdLeft,
  sdBelow,
  sdAbove
};

struct TRoom
{
  QRect Area;
  TSide Side;
};

long long AreaOf(const QRect& ARect)
{
  // An empty rectangle can have two negative sides, whose product would count as a positive area.
  // The cast comes first so that the product is formed in 64 bits.
  return ARect.isEmpty() ? 0 : static_cast<long long>(ARect.width()) * ARect.height();
}

long long Overlap(const QRect& AOne, const QRect& AOther)
{
  return AreaOf(AOne.intersected(AOther));
}

// The parts of ARoom outside AObstacle, each as large as it can be (they
// may overlap one another).
QList<QRect> Around(const QRect& ARoom, const QRect& AObstacle)
{
  if (!ARoom.intersects(AObstacle))
    return {ARoom};
  QList<QRect> Parts;
  const auto Add = [&Parts](const QRect& APart)
  {
    if (!APart.isEmpty())
      Parts.push_back(APart);
  };
  // QRect edges are inclusive: a room from x 0 to 99 and an obstacle from 40 to 59 leave 0 to 39
  // on the left and 60 to 99 on the right.
  Add(QRect(ARoom.topLeft(), QPoint(AObstacle.left() - 1, ARoom.bottom())));
  Add(QRect(QPoint(AObstacle.right() + 1, ARoom.top()), ARoom.bottomRight()));
  Add(QRect(ARoom.topLeft(), QPoint(ARoom.right(), AObstacle.top() - 1)));
  Add(QRect(QPoint(ARoom.left(), AObstacle.bottom() + 1), ARoom.bottomRight()));
  return Parts;
}

int Clamped(int AValue, int ALow, int AHigh)
{
  // ALow wins if the bounds cross.
  return std::max(ALow, std::min(AValue, AHigh));
}

} // namespace

QRect TWindowPlacement::Beside(const QRect& AMain, const QList<QRect>& ATaken, QSize APreferred, QSize AMinimum,
                               const QRect& AAvailable)
{
  const QRect& A = AAvailable;
  QList<TRoom> Rooms;
  const auto AddSide = [&](const QRect& AArea, TSide ASide)
  {
    QList<QRect> Free = {AArea.intersected(A)};
    // Each taken frame, widened by the gap, is cut out of what the earlier ones left, so the final
    // parts are clear of all of them.
    for (const QRect& Taken : ATaken)
    {
      QList<QRect> Next;
      for (const QRect& Part : Free)
        Next += Around(Part, Taken.adjusted(-Gap, -Gap, Gap, Gap));
      Free = Next;
    }
    for (const QRect& Part : Free)
      if (!Part.isEmpty())
        Rooms.push_back({Part, ASide});
  };
  // A main window whose right edge is 799 gives a room from 808 on: 800 to 807 stay free as the
  // gap.
  AddSide(QRect(QPoint(AMain.right() + 1 + Gap, A.top()), A.bottomRight()), sdRight);
  AddSide(QRect(A.topLeft(), QPoint(AMain.left() - 1 - Gap, A.bottom())), sdLeft);
  AddSide(QRect(QPoint(A.left(), AMain.bottom() + 1 + Gap), A.bottomRight()), sdBelow);
  AddSide(QRect(A.topLeft(), QPoint(A.right(), AMain.top() - 1 - Gap)), sdAbove);

  QRect Best;
  for (const TRoom& Room : Rooms)
  {
    const QRect& R = Room.Area;
    if (R.width() < AMinimum.width() || R.height() < AMinimum.height())
      continue;
    const QSize Size(std::min(APreferred.width(), R.width()), std::min(APreferred.height(), R.height()));
    // Next to the main window: level with its top, or its left edge.
    QPoint At;
    switch (Room.Side)
    {
    case sdRight:
      // With a room from y 0 to 999 and a height of 950, the lowest possible top is 1000 - 950 =
      // 50, so a main window at 100 gives 50.
      At = QPoint(R.left(), Clamped(AMain.top(), R.top(), R.bottom() + 1 - Size.height()));
      break;
    case sdLeft:
      At = QPoint(R.right() + 1 - Size.width(), Clamped(AMain.top(), R.top(), R.bottom() + 1 - Size.height()));
      break;
    case sdBelow:
      At = QPoint(Clamped(AMain.left(), R.left(), R.right() + 1 - Size.width()), R.top());
      break;
    case sdAbove:
      At = QPoint(Clamped(AMain.left(), R.left(), R.right() + 1 - Size.width()), R.bottom() + 1 - Size.height());
      break;
    }
    const QRect Candidate(At, Size);
    // The rooms come in the order of the sides' preference: a later one
    // must be larger to win.
    if (AreaOf(Candidate) > AreaOf(Best))
      Best = Candidate;
  }
  if (!Best.isEmpty())
    return Best;

  // No room: the smallest window, where it covers the least.
  const QSize Size(std::min(AMinimum.width(), A.width()), std::min(AMinimum.height(), A.height()));
  const auto InX = [&](int AX) { return Clamped(AX, A.left(), A.right() + 1 - Size.width()); };
  const auto InY = [&](int AY) { return Clamped(AY, A.top(), A.bottom() + 1 - Size.height()); };
  // The best spots touch an obstacle or a screen edge, so only those coordinates are tried, each
  // clamped so that the frame stays inside the available area.
  QList<QRect> Obstacles = {AMain};
  Obstacles += ATaken;
  QList<int> Xs;
  QList<int> Ys;
  for (const QRect& Obstacle : Obstacles)
  {
    Xs << InX(Obstacle.right() + 1 + Gap) << InX(Obstacle.left() - Gap - Size.width()) << InX(Obstacle.left());
    Ys << InY(Obstacle.top()) << InY(Obstacle.bottom() + 1 + Gap) << InY(Obstacle.top() - Gap - Size.height());
  }
  Xs << A.left() << InX(A.right());
  Ys << A.top() << InY(A.bottom());
  // Negative means that no candidate was costed yet. On equal cost the earlier one stays.
  long long BestCost = -1;
  for (const int X : Xs)
    for (const int Y : Ys)
    {
      const QRect Candidate(QPoint(X, Y), Size);
      long long Cost = 2 * Overlap(Candidate, AMain);
      for (const QRect& Taken : ATaken)
        Cost += Overlap(Candidate, Taken);
      if (BestCost < 0 || Cost < BestCost)
      {
        BestCost = Cost;
        Best = Candidate;
      }
    }
  return Best;
}

QRect TWindowPlacement::Inside(const QRect& ARect, QSize AMinimum, const QRect& AAvailable)
{
  const QSize Size(std::max(std::min(ARect.width(), AAvailable.width()), AMinimum.width()),
                   std::max(std::min(ARect.height(), AAvailable.height()), AMinimum.height()));
  // The inner max keeps the range from inverting when the minimum is wider than the screen: 800 -
  // 900 = -100 is raised to the left edge.
  const int X =
      Clamped(ARect.left(), AAvailable.left(), std::max(AAvailable.left(), AAvailable.right() + 1 - Size.width()));
  const int Y =
      Clamped(ARect.top(), AAvailable.top(), std::max(AAvailable.top(), AAvailable.bottom() + 1 - Size.height()));
  return QRect(QPoint(X, Y), Size);
}
