// The tool windows open inside the screen beside the main window, and every
// window, the grid's columns, its device filter and its follow switch come
// back as the user left them.
#include "WindowTest.h"

#include "DecodedView.h"
#include "LinkQualityView.h"
#include "WindowPlacement.h"

#include "QVR.LoRa.Formatter.h"
#include "QVR.LoRa.JSFormatter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QScreen>
#include <QTableView>
#include <QTest>

#include <tuple>

namespace
{

// Checks window placement at two levels: first the rectangle arithmetic of TWindowPlacement on
// invented screens, then real windows opened through the fixture. Beside() is given the main
// window and the rectangles already taken, so the link quality window is placed first and its
// result is handed on when the decoded window is placed. Inside() pulls a saved rectangle back
// into a screen. The last test plays a restart: it closes one form, opens another and expects the
// places, widths, filter and follow switch it recorded before closing. Areas are counted as long
// long, and rectangles that do not meet share an area of 0.
long long Overlap(const QRect& AOne, const QRect& AOther)
{
  const QRect Both = AOne.intersected(AOther);
  return Both.isEmpty() ? 0 : static_cast<long long>(Both.width()) * Both.height();
}

// A window of ASize (frame) centred in AAvailable, as the main window opens.
QRect Centred(const QRect& AAvailable, QSize ASize)
{
  // On a 2560x1440 screen the centre is (1279, 719); taking off half of 857x586, which is (428,
  // 293), puts the window at (851, 426).
  return QRect(AAvailable.center() - QPoint(ASize.width() / 2, ASize.height() / 2), ASize);
}

} // namespace

// The main window and its frame, and the two tool windows' sizes as the program asks for them.
TEST(TWindowPlacementTest, ToolWindowsGoBesideTheMainWindowInsideTheScreen)
{
  const QSize MainSize(857, 586);
  const QSize LinkPreferred(1004, 644);
  const QSize LinkMinimum(220, 400);
  const QSize DecodedPreferred(824, 424);
  const QSize DecodedMinimum(170, 164);
  struct TCase
  {
    const char* Name;
    QRect Available;
    // Room means that a window of the minimum size fits beside the main window with the gap kept
    // free; the preferred size may still have to shrink.
    bool LinkHasRoom;
    bool DecodedHasRoom;
  };
  // At 1280x800 the main window starts at x 211 and leaves 211 pixels on its left and 212 on its
  // right: too few for the link window's minimum of 220, enough for the decoded window's 170. At
  // 1024x768 only 83 and 84 pixels are left, and about 90 above and below, so neither window has
  // room.
  const TCase Cases[] = {
      {"2560x1440", QRect(0, 0, 2560, 1440), true, true},
      {"1920x1080", QRect(0, 0, 1920, 1080), true, true},
      {"1600x900", QRect(0, 0, 1600, 900), true, true},
      {"1600x900 right of another screen, below a panel", QRect(1920, 32, 1600, 868), true, true},
      {"1280x800", QRect(0, 0, 1280, 800), false, true},
      {"1024x768", QRect(0, 0, 1024, 768), false, false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    const QRect Main = Centred(Case.Available, MainSize);
    const QRect Link = TWindowPlacement::Beside(Main, {}, LinkPreferred, LinkMinimum, Case.Available);
    // The link window goes in as already taken, which is what makes the two tool windows avoid
    // each other.
    const QRect Decoded = TWindowPlacement::Beside(Main, {Link}, DecodedPreferred, DecodedMinimum, Case.Available);
    for (const auto& [Name, Rect, Preferred, Minimum, HasRoom] :
         {std::tuple("link quality", Link, LinkPreferred, LinkMinimum, Case.LinkHasRoom),
          std::tuple("decoded", Decoded, DecodedPreferred, DecodedMinimum, Case.DecodedHasRoom)})
    {
      SCOPED_TRACE(Name);
      EXPECT_TRUE(Case.Available.contains(Rect)) << testing::PrintToString(Rect);
      EXPECT_TRUE(Rect.width() >= Minimum.width() && Rect.height() >= Minimum.height()) << testing::PrintToString(Rect);
      EXPECT_TRUE(Rect.width() <= Preferred.width() && Rect.height() <= Preferred.height())
          << testing::PrintToString(Rect);
      if (HasRoom)
      {
        // Growing the main window by the gap on every side turns the distance rule into an overlap
        // test: a tool window that is clear of the main window but closer than the gap fails too.
        EXPECT_FALSE(Rect.intersects(Main.adjusted(-TWindowPlacement::Gap, -TWindowPlacement::Gap,
                                                   TWindowPlacement::Gap, TWindowPlacement::Gap)))
            << testing::PrintToString(Rect);
        continue;
      }
      // Without room it covers no more of the main window (which counts
      // twice) and of the window placed before it than the smallest window
      // would in any corner of the screen.
      const QRect& A = Case.Available;
      // For the first window nothing was placed before it; the null rectangle makes the second
      // term of the sum 0.
      const QRect Before = Rect == Link ? QRect() : Link;
      const auto Covered = [&](const QRect& AWindow) { return 2 * Overlap(AWindow, Main) + Overlap(AWindow, Before); };
      // topRight() and its like name the last pixel inside the rectangle, hence the minus one. On
      // a 1280 wide screen a 220 wide window goes to 1279 - 219 = 1060 and covers 1060 to 1279.
      for (const QRect Corner :
           {QRect(A.topLeft(), Minimum), QRect(A.topRight() - QPoint(Minimum.width() - 1, 0), Minimum),
            QRect(A.bottomLeft() - QPoint(0, Minimum.height() - 1), Minimum),
            QRect(A.bottomRight() - QPoint(Minimum.width() - 1, Minimum.height() - 1), Minimum)})
        EXPECT_LE(Covered(Rect), Covered(Corner)) << testing::PrintToString(Rect);
    }
    // The second keeps clear of the first where it has room, and never hides it.
    if (Case.DecodedHasRoom)
    {
      EXPECT_FALSE(Decoded.intersects(Link))
          << testing::PrintToString(Decoded) << " over " << testing::PrintToString(Link);
    }
    else
    {
      // A window's overlap with itself is its whole area, so a strictly smaller value means that
      // part of the link window stays visible.
      EXPECT_LT(Overlap(Decoded, Link), Overlap(Link, Link));
    }
  }
}

TEST(TWindowPlacementTest, ASavedPlaceIsMovedIntoTheScreen)
{
  const QRect Screen(0, 0, 1280, 800);
  const QSize Minimum(200, 150);
  struct TCase
  {
    const char* Name;
    QRect Saved;
    QRect Expected;
  };
  // A place that sticks out is moved before it is cut: 1000 + 600 passes the right edge, so x
  // becomes 1280 - 600 = 680 and the size stays. The far place is pulled in on both axes, to 680
  // and 800 - 400 = 400. Only a size larger than the screen shrinks, and one below the minimum
  // grows from its top left corner.
  const TCase Cases[] = {
      {"inside", QRect(100, 50, 600, 400), QRect(100, 50, 600, 400)},
      {"off the right edge", QRect(1000, 50, 600, 400), QRect(680, 50, 600, 400)},
      {"above the top", QRect(100, -300, 600, 400), QRect(100, 0, 600, 400)},
      {"on a screen no longer there", QRect(3000, 1500, 600, 400), QRect(680, 400, 600, 400)},
      {"larger than the screen", QRect(-50, -50, 2000, 1000), QRect(0, 0, 1280, 800)},
      {"smaller than its minimum", QRect(100, 100, 50, 50), QRect(100, 100, 200, 150)},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(TWindowPlacement::Inside(Case.Saved, Minimum, Screen), Case.Expected);
  }
  // A minimum wider than the screen wins; the window starts at the screen's left edge.
  EXPECT_EQ(TWindowPlacement::Inside(QRect(300, 300, 900, 600), QSize(1400, 600), Screen), QRect(0, 200, 1400, 600));
}

class TToolWindowLayoutTest : public TWindowTest
{
protected:
  // The tool windows as the program opens them.
  void OpenToolWindows(TForm4& AForm)
  {
    Link = new TLinkQualityView(AForm);
    AForm.ShowToolWindow(Link, QStringLiteral("LinkQuality"));
    auto Formatters = std::make_unique<TLoRaFormatterSet>(TLoRaJSFormatter::Factory());
    Formatters->SetDefaultFile(QVR_DEMO_FORMATTER);
    // The formatter set moves into the view here, so its default file has to be set before this
    // line.
    Decoded = new TDecodedView(AForm, std::move(Formatters));
    AForm.ShowToolWindow(Decoded, QStringLiteral("Decoded"));
    // Frames and positions are compared later, so both windows must really be on the screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Link));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Decoded));
  }

  // Hands a message straight to the form's receive handler, with no broker. The device is swapped
  // in both the topic and the document so that they agree; the sample document has to contain the
  // 16 characters searched for, or replace() would throw.
  static void Receive(TForm4& AForm, const std::string& ADevEUI, int ACnt)
  {
    std::string Document = UplinkDocument("2019-09-11T05:23:45.678Z", "1000", ACnt);
    Document.replace(Document.find("00aa11bb22cc33dd"), 16, ADevEUI);
    AForm.QVRMQTTClient1PublishReceived(nullptr, 0, "lora/alice/" + ADevEUI + "/rx",
                                        TQVRMQTTBytes(Document.begin(), Document.end()));
  }

  // Both pointers are set anew by each OpenToolWindows call and refer to the windows of that form.
  // After CloseForm they must not be used until the tool windows are opened again.
  TLinkQualityView* Link = nullptr;
  TDecodedView* Decoded = nullptr;
};

TEST_F(TToolWindowLayoutTest, WithoutASavedLayoutTheWindowIsCentredAndTheToolsBesideIt)
{
  auto Form = OpenForm();
  const QRect Available = Form->screen()->availableGeometry();
  // The frame is measured rather than the client area, so the title bar and borders count when
  // centring is judged.
  const QPoint Off = Form->frameGeometry().center() - Available.center();
  EXPECT_LE(Off.manhattanLength(), 4) << "centred";
  const QHeaderView* Header = Form->StringGrid1->horizontalHeader();
  for (int Column = 0; Column < Header->count(); ++Column)
    EXPECT_EQ(Header->sectionSize(Column), 64) << Column;

  OpenToolWindows(*Form);
  const QRect Main = Form->frameGeometry();
  const QRect LinkFrame = Link->frameGeometry();
  const QRect DecodedFrame = Decoded->frameGeometry();
  for (const QRect& Tool : {LinkFrame, DecodedFrame})
  {
    EXPECT_TRUE(Available.contains(Tool)) << testing::PrintToString(Tool);
    EXPECT_FALSE(Tool.intersects(Main)) << testing::PrintToString(Tool) << " over " << testing::PrintToString(Main);
  }
  EXPECT_FALSE(LinkFrame.intersects(DecodedFrame));
  CloseForm(Form);
}

TEST_F(TToolWindowLayoutTest, EveryWindowTheColumnsTheFilterAndFollowingComeBackOnTheNextStart)
{
  auto Form = OpenForm();
  OpenToolWindows(*Form);
  Receive(*Form, "00aa11bb22cc33dd", 1);
  Receive(*Form, "1122334455667788", 2);
  // Two devices have been heard, so one entry of the list stands for no device.
  ASSERT_EQ(Form->DeviceFilter->count(), 3);

  // As the user leaves them: moved, resized, dragged, picked.
  Form->move(40, 30);
  // Growing from the current size makes sure the saved size differs from the one a fresh window
  // opens with.
  Form->resize(Form->size() + QSize(60, 40));
  Link->move(1000, 100);
  Link->resize(700, 500);
  Decoded->move(100, 700);
  Decoded->resize(600, 300);
  QHeaderView* Header = Form->StringGrid1->horizontalHeader();
  Header->resizeSection(0, 150);
  Header->resizeSection(9, 131);
  Form->DeviceFilter->setCurrentText(QStringLiteral("1122334455667788"));
  Form->FollowCheck->setChecked(false);
  // A window system may carry out a move some time after the call. Recording the places too early
  // could store old ones and make the comparison after the restart meaningless.
  ASSERT_TRUE(WaitFor([&] { return Form->pos() == QPoint(40, 30) && Link->pos() == QPoint(1000, 100); }));
  // pos() includes the frame and size() does not, but both sides of the later comparison are taken
  // in this same way, matching move() and resize().
  const QRect Main(Form->pos(), Form->size());
  const QRect LinkPlace(Link->pos(), Link->size());
  const QRect DecodedPlace(Decoded->pos(), Decoded->size());
  // All widths are kept, not only the two that were dragged, so a column that changes by accident
  // over the restart is noticed as well.
  QList<int> Widths;
  for (int Column = 0; Column < Header->count(); ++Column)
    Widths.push_back(Header->sectionSize(Column));
  CloseForm(Form);

  Form = OpenForm();
  OpenToolWindows(*Form);
  EXPECT_EQ(QRect(Form->pos(), Form->size()), Main);
  EXPECT_EQ(QRect(Link->pos(), Link->size()), LinkPlace);
  EXPECT_EQ(QRect(Decoded->pos(), Decoded->size()), DecodedPlace);
  // The old pointer belongs to the first form's grid, so the header is fetched again from the new
  // form.
  Header = Form->StringGrid1->horizontalHeader();
  for (int Column = 0; Column < Header->count(); ++Column)
    EXPECT_EQ(Header->sectionSize(Column), Widths[Column]) << Column;
  EXPECT_FALSE(Form->FollowCheck->isChecked());
  // The filter holds before its device is heard of again.
  EXPECT_EQ(Form->DeviceFilter->currentText(), QStringLiteral("1122334455667788"));
  Receive(*Form, "00aa11bb22cc33dd", 3);
  Receive(*Form, "1122334455667788", 4);
  // The new form's grid starts empty: message 3 is row 0 and message 4 is row 1. Only the second
  // comes from the filtered device.
  EXPECT_TRUE(Form->StringGrid1->isRowHidden(0)) << "the other device's row";
  EXPECT_FALSE(Form->StringGrid1->isRowHidden(1));
  // A first row does not fit the saved widths again.
  EXPECT_EQ(Header->sectionSize(0), 150);
  CloseForm(Form);
}
