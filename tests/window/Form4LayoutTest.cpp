// The window as the operator sees it: controls, texts, geometry, anchors and
// the behaviour of the boxes.
#include "WindowTest.h"

#include "StringGridModel.h"

#include "QVR.LoRa.Grid.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QToolButton>

namespace
{
// One expected control. Class is compared with the exact class name, so a derived class with its
// own meta-object would not pass. A width of 0 in Geometry marks a label.
struct TControlCase
{
  const char* Name;
  const char* Class;
  const char* Parent;
  QRect Geometry; // labels: only the position is checked
  QString Text;
};

// A widget of another kind, such as the table or the pane, gives an empty text, which is what the
// table of cases expects for it. QAbstractButton covers both the push buttons and the tool button.
QString TextOf(const QWidget* AWidget)
{
  if (auto* Edit = qobject_cast<const QLineEdit*>(AWidget))
    return Edit->text();
  if (auto* Label = qobject_cast<const QLabel*>(AWidget))
    return Label->text();
  if (auto* Button = qobject_cast<const QAbstractButton*>(AWidget))
    return Button->text();
  if (auto* Box = qobject_cast<const QGroupBox*>(AWidget))
    return Box->title();
  return {};
}
} // namespace

class TForm4LayoutTest : public TWindowTest
{
};

TEST_F(TForm4LayoutTest, EveryControlHasItsNameParentPlaceAndText)
{
  // Positions are relative to the named parent: Label1 at 15, 16 is measured inside GroupBox3, not
  // in the window. Form4 is the object name of the window itself.
  const std::vector<TControlCase> Cases = {
      {"Button1", "QPushButton", "Form4", {78, 13, 75, 25}, "Connect"},
      {"Button4", "QPushButton", "Form4", {159, 13, 75, 25}, "Disconnect"},
      {"GroupBox3", "QGroupBox", "Form4", {8, 45, 241, 178}, ""},
      {"Label1", "QLabel", "GroupBox3", {15, 16, 0, 0}, "HostName"},
      {"Edit1", "QLineEdit", "GroupBox3", {70, 13, 156, 21}, "localhost"},
      {"Label2", "QLabel", "GroupBox3", {44, 43, 0, 0}, "Port"},
      {"Edit2", "QLineEdit", "GroupBox3", {70, 40, 156, 21}, "1883"},
      {"Label3", "QLabel", "GroupBox3", {26, 70, 0, 0}, "ClientID"},
      {"Edit3", "QLineEdit", "GroupBox3", {70, 67, 156, 21}, ""},
      {"Label4", "QLabel", "GroupBox3", {16, 97, 0, 0}, "Username"},
      {"Edit4", "QLineEdit", "GroupBox3", {70, 94, 156, 21}, ""},
      {"Label5", "QLabel", "GroupBox3", {18, 124, 0, 0}, "Password"},
      {"Edit5", "QLineEdit", "GroupBox3", {70, 121, 156, 21}, ""},
      {"Label7", "QLabel", "GroupBox3", {29, 151, 0, 0}, "devEUI"},
      {"Edit7", "QLineEdit", "GroupBox3", {70, 148, 156, 21}, ""},
      {"GroupBox2", "QGroupBox", "Form4", {255, 8, 346, 41}, ""},
      {"Label6", "QLabel", "GroupBox2", {19, 18, 0, 0}, "Topic"},
      {"Edit6", "QLineEdit", "GroupBox2", {50, 16, 185, 21}, "lora/<username>/+/#"},
      {"Button2", "QPushButton", "GroupBox2", {254, 14, 75, 25}, "Subscribe"},
      {"GroupBox1", "QGroupBox", "Form4", {255, 51, 346, 152}, ""},
      {"Label8", "QLabel", "GroupBox1", {19, 19, 0, 0}, "Topic"},
      {"Edit8", "QLineEdit", "GroupBox1", {52, 16, 185, 21}, "lora/<username>/<devEUI>/tx"},
      {"Button3", "QPushButton", "GroupBox1", {254, 16, 75, 25}, "Publish"},
      {"Label9", "QLabel", "GroupBox1", {23, 46, 0, 0}, "conf"},
      {"Edit9", "QLineEdit", "GroupBox1", {52, 43, 185, 21}, "false"},
      {"Label10", "QLabel", "GroupBox1", {30, 73, 0, 0}, "ref"},
      {"Edit10", "QLineEdit", "GroupBox1", {50, 70, 185, 21}, "abcd1234"},
      {"Label11", "QLabel", "GroupBox1", {24, 100, 0, 0}, "port"},
      {"Edit11", "QLineEdit", "GroupBox1", {52, 97, 185, 21}, "15"},
      {"Label12", "QLabel", "GroupBox1", {22, 127, 0, 0}, "data"},
      {"Edit12", "QLineEdit", "GroupBox1", {52, 124, 137, 21}, "1000"},
      {"Label13", "QLabel", "GroupBox1", {195, 127, 0, 0}, QStringLiteral("(16 進, 文字数は 2 の倍数)")},
      {"SpeedButton1", "QToolButton", "Form4", {509, 209, 75, 26}, QStringLiteral("CSV 保存")},
      {"StringGrid1", "QTableView", "Form4", {8, 241, 603, 145}, ""},
      {"Memo1", "QPlainTextEdit", "Form4", {8, 392, 601, 160}, ""},
  };
  auto Form = OpenForm();
  EXPECT_EQ(Form->windowTitle(), QStringLiteral("Pavlet_Test for Corvano LoRaWAN\u3000(2019/09/11)"));
  // The controls' client area is the window less the side panel and the status bar.
  const QSize Design(617 + TForm4::SidePanelWidth, 560 + TForm4::StatusBarHeight);
  EXPECT_EQ(Form->size(), Design);
  // A window of fixed size has equal minimum and maximum widths.
  EXPECT_LT(Form->minimumWidth(), Form->maximumWidth()) << "the window must be resizable";
  for (const TControlCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    // The search goes through the whole tree by name, so a control in the wrong group is still
    // found and then fails on its parent. The ASSERT guards the uses of the pointer that follow.
    auto* Control = Form->findChild<QWidget*>(QString::fromLatin1(Case.Name));
    ASSERT_NE(Control, nullptr);
    EXPECT_STREQ(Control->metaObject()->className(), Case.Class);
    EXPECT_EQ(Control->parentWidget()->objectName(), QString::fromLatin1(Case.Parent));
    // A label's size depends on its font, so only its corner is compared; the check below sees to
    // it that the caption fits.
    if (Case.Geometry.width() == 0)
      EXPECT_EQ(Control->pos(), Case.Geometry.topLeft());
    else
      EXPECT_EQ(Control->geometry(), Case.Geometry);
    EXPECT_EQ(TextOf(Control), Case.Text);
    EXPECT_TRUE(Control->isVisible());
    if (auto* Label = qobject_cast<QLabel*>(Control))
    {
      EXPECT_GE(Label->width(), Label->sizeHint().width()) << "caption cut off";
    }
  }
  EXPECT_EQ(Form->Memo1->toPlainText(), QString());
  EXPECT_TRUE(Form->SpeedButton1->autoRaise()) << "a flat button";
  // A font set in points would report -1 here. A size in pixels keeps the captions in step with
  // the pixel positions above.
  EXPECT_EQ(Form->font().pixelSize(), 11);
}

TEST_F(TForm4LayoutTest, GridAndPaneFollowTheEdgesOthersStayTopLeft)
{
  auto Form = OpenForm();
  // Taken before the resize, to be compared with the places after it.
  const QRect Button1 = Form->Button1->geometry();
  const QRect SpeedButton1 = Form->SpeedButton1->geometry();
  const QRect GroupBox1 = Form->GroupBox1->geometry();

  const QSize Design(617 + TForm4::SidePanelWidth, 560 + TForm4::StatusBarHeight);
  Form->resize(Design + QSize(100, 60));
  // 100 wider and 60 higher: the grid takes both, 603 + 100 = 703 and 145 + 60 = 205.
  EXPECT_EQ(Form->StringGrid1->geometry(), QRect(8, 241, 703, 205));
  // The pane grows only in width, to 701. Its height stays 160 and it moves down by 60, from 392
  // to 452, so it keeps its distance from the bottom edge.
  EXPECT_EQ(Form->Memo1->geometry(), QRect(8, 452, 701, 160));
  EXPECT_EQ(Form->Button1->geometry(), Button1);
  EXPECT_EQ(Form->SpeedButton1->geometry(), SpeedButton1);
  EXPECT_EQ(Form->GroupBox1->geometry(), GroupBox1);
  // The side panel keeps to the right edge, the status bar to the bottom.
  EXPECT_EQ(Form->SidePanel->geometry().left(), 617 + 100);
  // The bar runs the full width of the window, below the side panel too.
  EXPECT_EQ(Form->StatusBar1->geometry(),
            QRect(0, Form->height() - TForm4::StatusBarHeight, Form->width(), TForm4::StatusBarHeight));

  // Never smaller than designed: the grid would vanish under the pane.
  Form->resize(Design - QSize(17, 40));
  // A size just under the design and one far under it must both end at the design size, which
  // therefore is the minimum.
  EXPECT_EQ(Form->size(), Design);
  Form->resize(200, 100);
  EXPECT_EQ(Form->size(), Design);
  // After growing and shrinking, the places are the designed ones again, so no rounding or offset
  // is left over from the resizes.
  EXPECT_EQ(Form->StringGrid1->geometry(), QRect(8, 241, 603, 145));
  EXPECT_EQ(Form->Memo1->geometry(), QRect(8, 392, 601, 160));
  // The group box ends at 45 + 178 - 1 = 222, well above the pane at 392.
  EXPECT_GT(Form->Memo1->y(), Form->GroupBox3->geometry().bottom());
  // What was added covers none of the controls.
  for (QWidget* Added : {Form->SidePanel, static_cast<QWidget*>(Form->StatusBar1)})
    for (QWidget* Control : {static_cast<QWidget*>(Form->GroupBox2), static_cast<QWidget*>(Form->GroupBox1),
                             static_cast<QWidget*>(Form->StringGrid1), static_cast<QWidget*>(Form->Memo1)})
      EXPECT_FALSE(Added->geometry().intersects(Control->geometry()))
          << Added->objectName().toStdString() << " over " << Control->objectName().toStdString();
}

TEST_F(TForm4LayoutTest, TabRunsForwardThroughEveryControlAndSkipsTheReadOnlyBox)
{
  auto Form = OpenForm();
  // Without an active window there is no focus widget, and the key clicks below would have no
  // target.
  QApplication::setActiveWindow(Form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  // Enabled only once a sent downlink is picked.
  Form->SendAgainButton->setEnabled(true);
  // The list begins and ends with Button1, so it also proves that the chain closes. Edit9 is
  // absent and ConfirmedCheck stands in its place. A new control that takes the Tab key has to be
  // added here at its position.
  const std::vector<QWidget*> Order = {
      Form->Button1,        Form->Button4,      Form->Edit1,           Form->Edit2,
      Form->Edit3,          Form->Edit4,        Form->Edit5,           Form->Edit7,
      Form->Edit6,          Form->Button2,      Form->Edit8,           Form->Button3,
      Form->ConfirmedCheck, Form->Edit10,       Form->Edit11,          Form->Edit12,
      Form->SpeedButton1,   Form->StringGrid1,  Form->Memo1,           Form->TLSCheck,
      Form->CAFileEdit,     Form->CAFileButton, Form->ReconnectCheck,  Form->ReconnectIntervalSpin,
      Form->DeviceFilter,   Form->FollowCheck,  Form->DownlinkHistory, Form->SendAgainButton,
      Form->Button1};
  // Some text in the pane, so that a Tab typed into it instead of moving on would be noticed.
  Form->Memo1->setPlainText(QStringLiteral("a notice"));
  Form->Button1->setFocus(Qt::TabFocusReason);
  // Starts at 1 because Order[0] already has the focus.
  for (std::size_t Index = 1; Index < Order.size(); ++Index)
  {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Stops at the first wrong step, since the ones after it would be shifted and tell nothing
    // more.
    ASSERT_EQ(QApplication::focusWidget(), Order[Index])
        << "after " << Order[Index - 1]->objectName().toStdString() << " came "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  }
  EXPECT_EQ(Form->Memo1->toPlainText(), QStringLiteral("a notice")) << "Tab left the pane as it was";
  // Click focus is what makes Tab pass the box while the mouse can still reach it.
  EXPECT_EQ(Form->Edit9->focusPolicy(), Qt::ClickFocus);
}

TEST_F(TForm4LayoutTest, BoxesBehaveAsTheirKindSays)
{
  auto Form = OpenForm();
  // The search covers the whole tree, so boxes in groups and in the side panel are held to the
  // same rule as those named in the tests.
  for (QLineEdit* Edit : Form->findChildren<QLineEdit*>())
  {
    SCOPED_TRACE(Edit->objectName().toStdString());
    EXPECT_FALSE(Edit->testAttribute(Qt::WA_InputMethodEnabled)) << "input method must be off";
  }
  EXPECT_EQ(Form->Edit5->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(Form->Edit9->isReadOnly());

  // The two port boxes, one for the broker and one for the downlink.
  for (QLineEdit* Edit : {Form->Edit2, Form->Edit11})
  {
    SCOPED_TRACE(Edit->objectName().toStdString());
    Edit->clear();
    // The letters, the hyphen and the blank are refused one by one and the digits around them are
    // kept, which leaves 1883.
    QTest::keyClicks(Edit, QStringLiteral("1a8-8 3x"));
    EXPECT_EQ(Edit->text(), QStringLiteral("1883")) << "only digits can be typed";
    // The digit rule works on typing only. That lets a port of abc from the settings file be shown
    // instead of silently vanishing.
    Edit->setText(QStringLiteral("abc"));
    EXPECT_EQ(Edit->text(), QStringLiteral("abc")) << "a text set by the program is shown as it is";
  }
  // The box is read-only, so the typed word must change nothing.
  QTest::keyClicks(Form->Edit9, QStringLiteral("true"));
  EXPECT_EQ(Form->Edit9->text(), QStringLiteral("false"));
}

TEST_F(TForm4LayoutTest, GridShowsTheHeaderRowAndFourEmptyRows)
{
  auto Form = OpenForm();
  QTableView* Grid = Form->StringGrid1;
  QAbstractItemModel* Model = Grid->model();
  ASSERT_EQ(Model->columnCount(), 16);
  // The header comes through headerData and is not counted among the four rows. Model row 0 is
  // therefore row 1 of the underlying grid.
  EXPECT_EQ(Model->rowCount(), 4) << "the header row and four empty rows";
  const QStringList Titles = {"date(JST)", "date(UTC)", "rssi", "snr",  "gwid",  "fq",    "cnt",   "data",
                              "mt",        "devEUI",    "dr",   "port", "data1", "data2", "data3", "data4"};
  for (int Col = 0; Col < 16; ++Col)
  {
    EXPECT_EQ(Model->headerData(Col, Qt::Horizontal).toString(), Titles[Col]);
    EXPECT_EQ(Grid->columnWidth(Col), 64);
  }
  EXPECT_EQ(Grid->rowHeight(0), 19);
  EXPECT_EQ(Grid->horizontalHeader()->height(), 19);
  EXPECT_EQ(Grid->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
  EXPECT_TRUE(Grid->showGrid());
  EXPECT_EQ(Grid->selectionBehavior(), QAbstractItemView::SelectRows);

  // A click selects the whole row.
  const QRect Cell = Grid->visualRect(Model->index(2, 3));
  QTest::mouseClick(Grid->viewport(), Qt::LeftButton, {}, Cell.center());
  EXPECT_EQ(Grid->selectionModel()->selectedRows().size(), 1);
  // One row of 16 cells: the click on column 3 took the other columns with it.
  EXPECT_EQ(Grid->selectionModel()->selectedIndexes().size(), 16);
  // Model row 2 is grid row 3, because the grid counts its header as row 0.
  EXPECT_EQ(Form->Grid().SelectedRow(), 3);
}

TEST_F(TForm4LayoutTest, UplinksFillRowsAndTheFifthAppendsARowWithoutReset)
{
  auto Form = OpenForm();
  QAbstractItemModel* Model = Form->StringGrid1->model();
  // Both spies are set up before the first uplink so that they see the filling of the empty rows
  // too.
  QSignalSpy Resets(Model, &QAbstractItemModel::modelReset);
  QSignalSpy Inserts(Model, &QAbstractItemModel::rowsInserted);
  for (int Uplink = 1; Uplink <= 5; ++Uplink)
    Form->rxToSg(UplinkDocument("2019-12-31T20:00:00.000Z", "abcd1234", Uplink));

  // A reset would make the view drop its selection and current cell with every uplink.
  EXPECT_EQ(Resets.size(), 0);
  // The first four uplinks use the rows that are already there; only the fifth needs a new one.
  ASSERT_EQ(Inserts.size(), 1);
  // The arguments of the signal are parent, first and last, so [1] is the first inserted row: 4,
  // directly after rows 0 to 3.
  EXPECT_EQ(Inserts[0][1].toInt(), 4);
  ASSERT_EQ(Model->rowCount(), 5) << "six grid rows with the header";
  // 20:00 UTC plus nine hours is 05:00 on the next day, which here also carries the month and the
  // year.
  EXPECT_EQ(Model->index(0, 0).data().toString(), QStringLiteral("2020/01/01 05:00:00"));
  EXPECT_EQ(Model->index(4, 6).data().toString(), QStringLiteral("5"));
  // The first four hex digits, abcd, are 43981.
  EXPECT_EQ(Model->index(4, 12).data().toString(), QStringLiteral("43981"));
  // Eight hex digits fill data1 and data2, so data3 stays empty.
  EXPECT_EQ(Model->index(4, 14).data().toString(), QString());
  // The row just filled is the selected one.
  const QModelIndexList Selected = Form->StringGrid1->selectionModel()->selectedRows();
  // Exactly one, so the selection moves along with the rows and does not pile up.
  ASSERT_EQ(Selected.size(), 1);
  EXPECT_EQ(Selected[0].row(), 4);
}

TEST_F(TForm4LayoutTest, FirstRowFitsTheDateAndGatewayColumnsOnce)
{
  auto Form = OpenForm();
  QTableView* Grid = Form->StringGrid1;
  Form->rxToSg(UplinkDocument("2019-12-31T20:00:00.000Z", "abcd1234", 1));
  // The widths need not have changed when rxToSg returns, so the loop runs until the first column
  // leaves its initial 64.
  ASSERT_TRUE(WaitFor([&] { return Grid->columnWidth(0) != 64; }));
  // The columns date(JST), date(UTC) and gwid, whose texts are too long for 64 pixels.
  for (const int Column : {0, 1, 4})
  {
    SCOPED_TRACE(Column);
    const QString Text = Grid->model()->index(0, Column).data().toString();
    // Strictly wider than the text, because a cell also needs room for its margins.
    EXPECT_GT(Grid->columnWidth(Column), Grid->fontMetrics().horizontalAdvance(Text)) << "text cut off";
    EXPECT_GT(Grid->columnWidth(Column), 64);
  }
  EXPECT_EQ(Grid->columnWidth(2), 64) << "other columns keep their width";

  // What the user drags stays.
  Grid->setColumnWidth(1, 40);
  Form->rxToSg(UplinkDocument("2019-12-31T20:00:00.000Z", "abcd1234", 2));
  // Gives a delayed fit the chance to happen; without the wait the check could pass too early.
  QTest::qWait(50);
  EXPECT_EQ(Grid->columnWidth(1), 40);
}

TEST_F(TForm4LayoutTest, PaneAddsLinesBelowItsFirstEmptyLineUntilCleared)
{
  auto Form = OpenForm();
  // The handler is called directly, with no client and packet identifier 0, so the test needs no
  // broker.
  Form->QVRMQTTClient1PublishReceived(nullptr, 0, "lora/alice/x/status", TQVRMQTTBytes{'o', 'k'});
  QStringList Lines = MemoLines(*Form);
  // The pane's own empty line, the separating empty line, the time, the topic and the payload.
  ASSERT_EQ(Lines.size(), 5);
  EXPECT_EQ(Lines[0], QString());
  EXPECT_EQ(Lines[1], QString()) << "an empty line before the time";
  // Only the shape is checked, as the value comes from the clock.
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d$")).match(Lines[2]).hasMatch())
      << Lines[2].toStdString();
  EXPECT_EQ(Lines[3], QStringLiteral("Topic = lora/alice/x/status"));
  EXPECT_EQ(Lines[4], QStringLiteral("Payload = ok"));
  // Grid row 1 is the first data row. A message that is no uplink is shown in the pane but must
  // not take up a row.
  EXPECT_EQ(Form->GridModel()->Grid().IsRowInUse(1), false) << "not an uplink";

  Form->ClearMemo();
  Form->AddMemoLine(QStringLiteral("subscribed"));
  // After ClearMemo the first added line is the whole text, with no empty line before it as in a
  // new pane. The broker tests rely on this when they compare the pane with a single word.
  EXPECT_EQ(Form->Memo1->toPlainText(), QStringLiteral("subscribed"));
}

TEST_F(TForm4LayoutTest, ErrorsLeavingAClickAreShownAndTheProgramGoesOn)
{
  auto Form = OpenForm();
  // An empty host name makes the connect fail with an error inside the click handler, before any
  // network is involved.
  Form->Edit1->clear();
  QTest::mouseClick(Form->Button1, Qt::LeftButton);
  ASSERT_EQ(Messages.size(), 1u);
  EXPECT_EQ(Messages[0].Kind, mkError);
  EXPECT_EQ(Messages[0].Text, QStringLiteral("Please provide the hostname of the broker"))
      << "the message alone, without the source's place";
  // A box raised for a control carries the title of its window, the same as one raised for the
  // window itself.
  EXPECT_EQ(TMessageDisplay::Title(Form.get()), Form->windowTitle());
  EXPECT_EQ(TMessageDisplay::Title(Form->Button1), Form->windowTitle());

  // Not connected: Subscribe and Publish send nothing, and say so.
  Form->AddMemoLine(QStringLiteral("kept"));
  QTest::mouseClick(Form->Button2, Qt::LeftButton);
  QTest::mouseClick(Form->Button3, Qt::LeftButton);
  // Still the one message from the connect: these two notices go to the pane and open no box.
  EXPECT_EQ(Messages.size(), 1u);
  // The first line is skipped because a new pane keeps its empty line above what is added.
  EXPECT_EQ(MemoLines(*Form).mid(1),
            QStringList({QStringLiteral("kept"), QStringLiteral("Subscribe: not connected — Connect first"),
                         QStringLiteral("Publish: not connected — Connect first")}));
}
