#include "Form4.h"

#include "ClientErrorLog.h"
#include "EventLoopHandOver.h"
#include "MessageDisplay.h"
#include "StringGridModel.h"
#include "WindowPlacement.h"

#include "QVR.LoRa.CsvExport.h"
#include "QVR.LoRa.Downlink.h"
#include "QVR.LoRa.Formats.h"
#include "QVR.LoRa.Grid.h"
#include "QVR.LoRa.LinkStats.h"
#include "QVR.LoRa.Password.h"
#include "QVR.LoRa.Paths.h"
#include "QVR.LoRa.SessionGaps.h"
#include "QVR.LoRa.Settings.h"
#include "QVR.LoRa.Uplink.h"
#include "QVR.MQTT.Client.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

namespace
{
// The client area the control positions refer to; the grid and the pane
// follow the window's edges from there.
constexpr int DesignWidth = 617;
constexpr int DesignHeight = 560;

constexpr int GridColumnWidth = 64;
constexpr int GridRowHeight = 19;

QString ToQString(std::string_view AText)
{
  return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

std::string ToStd(const QString& AText)
{
  return AText.toStdString();
}

QFont FormFont()
{
  const QString Family = QFontDatabase::families().contains(QStringLiteral("Tahoma"))
                             ? QStringLiteral("Tahoma")
                             : QStringLiteral("Noto Sans CJK JP");
  QFont Font(Family);
  Font.setPixelSize(11);
  return Font;
}

QLabel* MakeLabel(QWidget* AParent, const char* AName, const QString& ACaption, int ALeft, int ATop)
{
  auto* Label = new QLabel(ACaption, AParent);
  Label->setObjectName(QString::fromLatin1(AName));
  Label->move(ALeft, ATop);
  Label->adjustSize();
  return Label;
}

QLineEdit* MakeEdit(QWidget* AParent, const char* AName, const QString& AText, int ALeft, int ATop, int AWidth,
                    int AHeight)
{
  auto* Edit = new QLineEdit(AText, AParent);
  Edit->setObjectName(QString::fromLatin1(AName));
  Edit->setGeometry(ALeft, ATop, AWidth, AHeight);
  Edit->setCursorPosition(0);
  return Edit;
}

QPushButton* MakeButton(QWidget* AParent, const char* AName, const QString& ACaption, int ALeft, int ATop, int AWidth,
                        int AHeight)
{
  auto* Button = new QPushButton(ACaption, AParent);
  Button->setObjectName(QString::fromLatin1(AName));
  Button->setGeometry(ALeft, ATop, AWidth, AHeight);
  return Button;
}

QGroupBox* MakeGroupBox(QWidget* AParent, const char* AName, int ALeft, int ATop, int AWidth, int AHeight)
{
  auto* Box = new QGroupBox(AParent);
  Box->setObjectName(QString::fromLatin1(AName));
  Box->setGeometry(ALeft, ATop, AWidth, AHeight);
  return Box;
}

// Only digits can be typed; a text set by the program (from the settings
// file) is shown as it is.
void AcceptDigitsOnly(QLineEdit* AEdit)
{
  AEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), AEdit));
}

// Sets a flag for the length of a call that may raise.
template <typename TFlag> class TFlagScope
{
public:
  explicit TFlagScope(TFlag& AFlag) : FFlag(AFlag) { FFlag = true; }
  ~TFlagScope() { FFlag = false; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

private:
  TFlag& FFlag;
};

// The transport's reason, with what the user can do about the ones a user
// of this window meets: a broker whose certificate no known authority signed.
QString ConnectFailureText(const QString& AReason)
{
  static const QStringList UnknownAuthority{QStringLiteral("self-signed"), QStringLiteral("self signed"),
                                            QStringLiteral("local issuer"), QStringLiteral("unable to get issuer")};
  if (AReason.startsWith(QStringLiteral("TLS certificate verification failed")))
    for (const QString& Marker : UnknownAuthority)
      if (AReason.contains(Marker, Qt::CaseInsensitive))
        return AReason + QStringLiteral(" — choose the CA file under Connection options");
  return AReason;
}

// The CONNACK return codes in words.
QString RefusalReason(TQVRMQTTConnectionStatus AStatus)
{
  switch (AStatus)
  {
  case csConnectionRejected_InvalidProtocolVersion:
    return QStringLiteral("unacceptable protocol version");
  case csConnectionRejected_InvalidIdentifier:
    return QStringLiteral("identifier rejected (check the ClientID)");
  case csConnectionRejected_ServerUnavailable:
    return QStringLiteral("server unavailable");
  case csConnectionRejected_InvalidCredentials:
    return QStringLiteral("bad user name or password");
  case csConnectionRejected_ClientNotAuthorized:
    return QStringLiteral("not authorised (check the user name and password)");
  default:
    return QString::fromStdString(ToString(AStatus));
  }
}

// Shows as much of its text as fits, ending in an ellipsis where it is cut;
// text() keeps the whole, and so does its tool tip where it is set.
class TElidingLabel : public QLabel
{
public:
  using QLabel::QLabel;

  bool IsCut() const { return fontMetrics().horizontalAdvance(text()) > contentsRect().width(); }
  // The status bar gives it what room is left, never more than the window has.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter Painter(this);
    const QRect Area = contentsRect();
    style()->drawItemText(&Painter, Area, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), fontMetrics().elidedText(text(), Qt::ElideRight, Area.width()),
                          foregroundRole());
  }
};

TLoRaWindowRect ToWindowRect(const QRect& ARect)
{
  return {ARect.left(), ARect.top(), ARect.width(), ARect.height()};
}

// Where a window is, as a window system takes it back: the frame's corner,
// the inside's size.
TLoRaWindowRect PlaceOf(const QWidget& AWindow)
{
  return ToWindowRect(QRect(AWindow.pos(), AWindow.size()));
}

// The available area of the screen that shows most of AFrame; the primary
// screen's when none does.
QRect AvailableAreaFor(const QRect& AFrame)
{
  QScreen* Best = QGuiApplication::primaryScreen();
  long long BestShown = 0;
  for (QScreen* Screen : QGuiApplication::screens())
  {
    const QRect Shown = Screen->geometry().intersected(AFrame);
    const long long Area = Shown.isEmpty() ? 0 : static_cast<long long>(Shown.width()) * Shown.height();
    if (Area > BestShown)
    {
      BestShown = Area;
      Best = Screen;
    }
  }
  return Best != nullptr ? Best->availableGeometry() : AFrame;
}

// Set last: echo mode and read-only switch the input method back on.
void SwitchInputMethodOff(QLineEdit* AEdit)
{
  AEdit->setAttribute(Qt::WA_InputMethodEnabled, false);
  AEdit->setInputMethodHints(Qt::ImhNone | Qt::ImhLatinOnly);
}
} // namespace

TForm4::TForm4(const QString& ASettingsPath, QWidget* AParent)
    : QWidget(AParent), FGrid(std::make_unique<TLoRaGrid>()), FLinkStats(std::make_unique<TLoRaLinkStats>()),
      FSessionGaps(std::make_unique<TLoRaSessionGaps>()), FSettingsPath(ASettingsPath),
      FPasswordProtector(std::make_unique<TLoRaPasswordProtector>(TLoRaPaths::PasswordKeyFile()))
{
  if (FSettingsPath.isEmpty())
  {
    const TLoRaSettingsLocation Location = TLoRaPaths::SettingsLocation(TLoRaPaths::ExecutablePath());
    FSettingsPath = QString::fromStdString(Location.WriteTo.string());
    FSettingsFallback = QString::fromStdString(Location.ReadFrom.string());
  }
  setObjectName(QStringLiteral("Form4"));
  setWindowTitle(QStringLiteral("Pavlet_Test for Corvano LoRaWAN\u3000(2019/09/11)"));
  setFont(FormFont());
  setBackgroundRole(QPalette::Window);
  setAutoFillBackground(true);
  const QSize Size(DesignWidth + SidePanelWidth, DesignHeight + StatusBarHeight);
  resize(Size);
  // Any smaller and the grid vanishes under the pane, which then covers the
  // connection fields.
  setMinimumSize(Size);

  CreateControls();

  FClientLog = std::make_unique<TClientErrorLog>();
  QVRMQTTClient1 = std::make_unique<TQVRMQTTClient>(nullptr);
  // Only to tell why a connection failed; it writes nowhere.
  QVRMQTTClient1->SetLogger(FClientLog.get());
  BindClient();
  FServedHookKey = TEventLoopHandOver::AddServedHook([this] { FinishMemoEdit(); });

  if (QScreen* Screen = screen())
    move(Screen->availableGeometry().center() - QPoint(Size.width() / 2, Size.height() / 2));

  TMessageDisplay::Guard(this, [this] { FormCreate(); });
  StartConnectOnOpen();
}

TForm4::~TForm4()
{
  FClosing = true;
  TEventLoopHandOver::RemoveServedHook(FServedHookKey);
  FinishMemoEdit();
  TMessageDisplay::Guard(this, [this] { FormDestroy(); });
  // Closing, by the window system or by a signal, leaves the broker as the
  // Disconnect button does: it then neither publishes a will nor waits for a
  // keep-alive to notice.
  if (QVRMQTTClient1->IsConnected())
  {
    const TFlagScope InDisconnect(FInDisconnectCall);
    try
    {
      QVRMQTTClient1->Disconnect();
    }
    catch (const std::exception&)
    {
      // The window is going; the client's log has the reason.
    }
  }
  // While it ends its threads the client still serves hand-overs (a message
  // that arrived at the last moment). The window is going: nothing of it may
  // run then, and unique_ptr::reset has already cleared QVRMQTTClient1.
  // OnConnectedStatusChanged stays bound: the reader thread may be running
  // it, and it does no more than post to this window, which FClosing mutes.
  QVRMQTTClient1->OnPacketReceived = nullptr;
  QVRMQTTClient1->OnSubscriptionAcknowledged = nullptr;
  QVRMQTTClient1->OnPublishReceived = nullptr;
  QVRMQTTClient1->OnPublishReceivedEx = nullptr;
  QVRMQTTClient1->OnPublishFailed = nullptr;
  QVRMQTTClient1.reset();
  // The view reads the grid until it goes; the base class would destroy it
  // only after the grid.
  delete StringGrid1;
  StringGrid1 = nullptr;
  delete FGridModel;
  FGridModel = nullptr;
}

void TForm4::CreateControls()
{
  const TLoRaSettings Initial = TLoRaSettings::Initial();
  Button1 = MakeButton(this, "Button1", QStringLiteral("Connect"), 78, 13, 75, 25);
  Button4 = MakeButton(this, "Button4", QStringLiteral("Disconnect"), 159, 13, 75, 25);

  GroupBox3 = MakeGroupBox(this, "GroupBox3", 8, 45, 241, 178);
  Label1 = MakeLabel(GroupBox3, "Label1", QStringLiteral("HostName"), 15, 16);
  Edit1 = MakeEdit(GroupBox3, "Edit1", ToQString(Initial.HostName), 70, 13, 156, 21);
  Edit1->setToolTip(QStringLiteral("Broker host; several brokers, tried in turn: host[:port],host[:port],..."));
  Label2 = MakeLabel(GroupBox3, "Label2", QStringLiteral("Port"), 44, 43);
  Edit2 = MakeEdit(GroupBox3, "Edit2", ToQString(Initial.Port), 70, 40, 156, 21);
  Label3 = MakeLabel(GroupBox3, "Label3", QStringLiteral("ClientID"), 26, 70);
  Edit3 = MakeEdit(GroupBox3, "Edit3", ToQString(Initial.ClientID), 70, 67, 156, 21);
  Label4 = MakeLabel(GroupBox3, "Label4", QStringLiteral("Username"), 16, 97);
  Edit4 = MakeEdit(GroupBox3, "Edit4", ToQString(Initial.UserName), 70, 94, 156, 21);
  Label5 = MakeLabel(GroupBox3, "Label5", QStringLiteral("Password"), 18, 124);
  Edit5 = MakeEdit(GroupBox3, "Edit5", ToQString(Initial.Password), 70, 121, 156, 21);
  Label7 = MakeLabel(GroupBox3, "Label7", QStringLiteral("devEUI"), 29, 151);
  Edit7 = MakeEdit(GroupBox3, "Edit7", ToQString(Initial.DevEUI), 70, 148, 156, 21);

  GroupBox2 = MakeGroupBox(this, "GroupBox2", 255, 8, 346, 41);
  Label6 = MakeLabel(GroupBox2, "Label6", QStringLiteral("Topic"), 19, 18);
  Edit6 = MakeEdit(GroupBox2, "Edit6", ToQString(Initial.SubscribeTopic), 50, 16, 185, 21);
  Button2 = MakeButton(GroupBox2, "Button2", QStringLiteral("Subscribe"), 254, 14, 75, 25);

  GroupBox1 = MakeGroupBox(this, "GroupBox1", 255, 51, 346, 152);
  Label8 = MakeLabel(GroupBox1, "Label8", QStringLiteral("Topic"), 19, 19);
  Edit8 = MakeEdit(GroupBox1, "Edit8", ToQString(Initial.PublishTopic), 52, 16, 185, 21);
  Button3 = MakeButton(GroupBox1, "Button3", QStringLiteral("Publish"), 254, 16, 75, 25);
  Label9 = MakeLabel(GroupBox1, "Label9", QStringLiteral("conf"), 23, 46);
  Edit9 = MakeEdit(GroupBox1, "Edit9", ToQString(Initial.Conf), 52, 43, 185, 21);
  Label10 = MakeLabel(GroupBox1, "Label10", QStringLiteral("ref"), 30, 73);
  Edit10 = MakeEdit(GroupBox1, "Edit10", ToQString(Initial.Ref), 50, 70, 185, 21);
  Label11 = MakeLabel(GroupBox1, "Label11", QStringLiteral("port"), 24, 100);
  Edit11 = MakeEdit(GroupBox1, "Edit11", ToQString(Initial.PublishPort), 52, 97, 185, 21);
  Label12 = MakeLabel(GroupBox1, "Label12", QStringLiteral("data"), 22, 127);
  Edit12 = MakeEdit(GroupBox1, "Edit12", ToQString(Initial.Data), 52, 124, 137, 21);
  Label13 = MakeLabel(GroupBox1, "Label13", QStringLiteral("(16 進, 文字数は 2 の倍数)"), 195, 127);

  SpeedButton1 = new QToolButton(this);
  SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
  SpeedButton1->setText(QStringLiteral("CSV 保存"));
  SpeedButton1->setAutoRaise(true);
  SpeedButton1->setGeometry(509, 209, 75, 26);

  StringGrid1 = new QTableView(this);
  StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
  FGridModel = new TStringGridModel(*FGrid, this);
  StringGrid1->setModel(FGridModel);
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGrid1->setShowGrid(true);
  StringGrid1->setWordWrap(false);
  // Tab leaves the grid, as it does every other control.
  StringGrid1->setTabKeyNavigation(false);
  StringGrid1->verticalHeader()->hide();
  StringGrid1->verticalHeader()->setMinimumSectionSize(GridRowHeight);
  StringGrid1->verticalHeader()->setDefaultSectionSize(GridRowHeight);
  StringGrid1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  QHeaderView* Header = StringGrid1->horizontalHeader();
  Header->setMinimumSectionSize(4);
  Header->setDefaultSectionSize(GridColumnWidth);
  Header->setSectionResizeMode(QHeaderView::Interactive);
  Header->setStretchLastSection(false);
  Header->setHighlightSections(false);
  Header->setSectionsClickable(false);
  Header->setFixedHeight(GridRowHeight);
  Header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  connect(FGridModel, &TStringGridModel::SelectedRowChanged, this, &TForm4::SelectGridRow);
  connect(FGridModel, &QAbstractItemModel::dataChanged, this,
          [this]
          {
            if (!FColumnsFitted)
              ScheduleViewSync();
          });
  connect(StringGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& ACurrent, const QModelIndex&)
          {
            if (ACurrent.isValid())
              FGrid->SetSelectedRow(TStringGridModel::GridRow(ACurrent.row()));
          });
  SelectGridRow(FGrid->SelectedRow());

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Without this the document's undo history keeps every message the pane
  // drops, and the window's memory grows by about a kilobyte an uplink.
  Memo1->setUndoRedoEnabled(false);
  // A tab typed there would only be lost at the next clear; Tab goes on to
  // the next control, as everywhere else.
  Memo1->setTabChangesFocus(true);

  AcceptDigitsOnly(Edit2);
  AcceptDigitsOnly(Edit11);
  Edit5->setEchoMode(QLineEdit::Password);
  Edit9->setReadOnly(true);
  // Nothing to type there; a click still lets its text be copied.
  Edit9->setFocusPolicy(Qt::ClickFocus);
  for (QLineEdit* Edit : {Edit1, Edit2, Edit3, Edit4, Edit5, Edit6, Edit7, Edit8, Edit9, Edit10, Edit11, Edit12})
    SwitchInputMethodOff(Edit);

  connect(Button1, &QPushButton::clicked, this, Guarded(&TForm4::Button1Click));
  connect(Button2, &QPushButton::clicked, this, Guarded(&TForm4::Button2Click));
  connect(Button3, &QPushButton::clicked, this, Guarded(&TForm4::Button3Click));
  connect(Button4, &QPushButton::clicked, this, Guarded(&TForm4::Button4Click));
  connect(SpeedButton1, &QToolButton::clicked, this, Guarded(&TForm4::SpeedButton1Click));

  // Beside the data field's hint, in the room the downlink box has to the
  // right of ref and port.
  DownlinkWarning = new QLabel(GroupBox1);
  DownlinkWarning->setObjectName(QStringLiteral("DownlinkWarning"));
  DownlinkWarning->setGeometry(241, 64, 102, 58);
  DownlinkWarning->setWordWrap(true);
  DownlinkWarning->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  DownlinkWarning->setStyleSheet(QStringLiteral("color: #b00000;"));
  for (QLineEdit* Edit : {Edit7, Edit11, Edit12})
    connect(Edit, &QLineEdit::textChanged, this, [this] { CheckDownlink(); });

  // Right of the conf box it sets; unchecked the document is the operator's
  // plain one, with "conf":false.
  ConfirmedCheck = new QCheckBox(QStringLiteral("confirmed"), GroupBox1);
  ConfirmedCheck->setObjectName(QStringLiteral("ConfirmedCheck"));
  ConfirmedCheck->setGeometry(243, 43, 100, 21);
  ConfirmedCheck->setToolTip(
      QStringLiteral("Ask for a confirmed downlink (\"conf\":true): the device acknowledges it"));
  connect(ConfirmedCheck, &QCheckBox::toggled, this, &TForm4::ShowConfirmed);

  CreateSidePanel();
  CreateStatusBar();
  for (QLineEdit* Edit : SidePanel->findChildren<QLineEdit*>())
    SwitchInputMethodOff(Edit);
  SetTabOrder();

  // Enter in a connection field connects, as the Connect button does; in
  // the subscription topic it subscribes.
  for (QLineEdit* Edit : {Edit1, Edit2, Edit3, Edit4, Edit5, CAFileEdit})
    connect(Edit, &QLineEdit::returnPressed, this, Guarded(&TForm4::Button1Click));
  connect(Edit6, &QLineEdit::returnPressed, this, Guarded(&TForm4::Button2Click));
  auto* Save = new QShortcut(QKeySequence::Save, this);
  connect(Save, &QShortcut::activated, this, Guarded(&TForm4::SpeedButton1Click));
  // Not every platform theme binds QKeySequence::Quit.
  auto* Quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(Quit, &QShortcut::activated, this, &QWidget::close);

  resizeEvent(nullptr);
}

void TForm4::CreateSidePanel()
{
  SidePanel = new QWidget(this);
  SidePanel->setObjectName(QStringLiteral("SidePanel"));
  auto* Column = new QVBoxLayout(SidePanel);
  Column->setContentsMargins(0, 4, 0, 4);
  Column->setSpacing(6);

  auto* Options = new QGroupBox(QStringLiteral("Connection options"), SidePanel);
  Options->setObjectName(QStringLiteral("ConnectionOptionsBox"));
  auto* OptionsGrid = new QGridLayout(Options);
  OptionsGrid->setContentsMargins(8, 6, 8, 6);
  OptionsGrid->setVerticalSpacing(4);
  TLSCheck = new QCheckBox(QStringLiteral("TLS (the host name is verified)"), Options);
  TLSCheck->setObjectName(QStringLiteral("TLSCheck"));
  OptionsGrid->addWidget(TLSCheck, 0, 0, 1, 3);
  auto* CALabel = new QLabel(QStringLiteral("CA file"), Options);
  OptionsGrid->addWidget(CALabel, 1, 0);
  CAFileEdit = new QLineEdit(Options);
  CAFileEdit->setObjectName(QStringLiteral("CAFileEdit"));
  CAFileEdit->setPlaceholderText(QStringLiteral("the system's authorities"));
  CAFileEdit->setToolTip(
      QStringLiteral("PEM file of the authorities that sign the broker's certificate; empty: the system's"));
  CALabel->setBuddy(CAFileEdit);
  OptionsGrid->addWidget(CAFileEdit, 1, 1);
  CAFileButton = new QToolButton(Options);
  CAFileButton->setObjectName(QStringLiteral("CAFileButton"));
  CAFileButton->setText(QStringLiteral("..."));
  CAFileButton->setToolTip(QStringLiteral("Choose the CA file"));
  OptionsGrid->addWidget(CAFileButton, 1, 2);
  auto* ReconnectRow = new QHBoxLayout;
  ReconnectRow->setSpacing(4);
  ReconnectCheck = new QCheckBox(QStringLiteral("Reconnect every"), Options);
  ReconnectCheck->setObjectName(QStringLiteral("ReconnectCheck"));
  ReconnectRow->addWidget(ReconnectCheck);
  ReconnectIntervalSpin = new QSpinBox(Options);
  ReconnectIntervalSpin->setObjectName(QStringLiteral("ReconnectIntervalSpin"));
  ReconnectIntervalSpin->setRange(1, TLoRaConnectionOptions::MaxReconnectInterval);
  ReconnectIntervalSpin->setSuffix(QStringLiteral(" s"));
  ReconnectRow->addWidget(ReconnectIntervalSpin);
  ReconnectRow->addStretch(1);
  OptionsGrid->addLayout(ReconnectRow, 2, 0, 1, 3);
  Column->addWidget(Options);
  connect(CAFileButton, &QToolButton::clicked, this, Guarded(&TForm4::ChooseCAFile));
  connect(ReconnectCheck, &QCheckBox::toggled, ReconnectIntervalSpin, &QWidget::setEnabled);

  auto* GridBox = new QGroupBox(QStringLiteral("Grid"), SidePanel);
  GridBox->setObjectName(QStringLiteral("GridOptionsBox"));
  auto* GridRows = new QVBoxLayout(GridBox);
  GridRows->setContentsMargins(8, 6, 8, 6);
  GridRows->setSpacing(4);
  DeviceFilter = new QComboBox(GridBox);
  DeviceFilter->setObjectName(QStringLiteral("DeviceFilter"));
  DeviceFilter->addItem(AllDevicesText());
  DeviceFilter->setToolTip(QStringLiteral("Show the rows of one device only"));
  GridRows->addWidget(DeviceFilter);
  FollowCheck = new QCheckBox(QStringLiteral("Follow the newest row"), GridBox);
  FollowCheck->setObjectName(QStringLiteral("FollowCheck"));
  FollowCheck->setChecked(true);
  GridRows->addWidget(FollowCheck);
  Column->addWidget(GridBox);
  connect(DeviceFilter, &QComboBox::currentIndexChanged, this, [this] { ApplyDeviceFilter(); });

  auto* History = new QGroupBox(QStringLiteral("Downlinks sent"), SidePanel);
  History->setObjectName(QStringLiteral("HistoryBox"));
  auto* HistoryRows = new QVBoxLayout(History);
  HistoryRows->setContentsMargins(8, 6, 8, 6);
  HistoryRows->setSpacing(4);
  DownlinkHistory = new QListWidget(History);
  DownlinkHistory->setObjectName(QStringLiteral("DownlinkHistory"));
  DownlinkHistory->setToolTip(
      QStringLiteral("Pick one to put it in the downlink fields; double-click to send it again"));
  HistoryRows->addWidget(DownlinkHistory, 1);
  SendAgainButton = new QPushButton(QStringLiteral("Send again"), History);
  SendAgainButton->setObjectName(QStringLiteral("SendAgainButton"));
  SendAgainButton->setEnabled(false);
  HistoryRows->addWidget(SendAgainButton, 0, Qt::AlignRight);
  Column->addWidget(History, 1);
  connect(DownlinkHistory, &QListWidget::currentRowChanged, this,
          [this](int ARow)
          {
            SendAgainButton->setEnabled(ARow >= 0);
            if (ARow < 0 || ARow >= static_cast<int>(FSentDownlinks.size()))
              return;
            const TSentDownlink& Sent = FSentDownlinks[static_cast<std::size_t>(ARow)];
            Edit7->setText(Sent.DevEUI);
            Edit10->setText(Sent.Ref);
            Edit11->setText(Sent.Port);
            Edit12->setText(Sent.Data);
            ShowConfirmed(Sent.Conf == QLatin1String("true"));
          });
  connect(SendAgainButton, &QPushButton::clicked, this,
          [this] { TMessageDisplay::Guard(this, [this] { SendAgain(DownlinkHistory->currentRow()); }); });
  connect(DownlinkHistory, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* AItem)
          { TMessageDisplay::Guard(this, [this, AItem] { SendAgain(DownlinkHistory->row(AItem)); }); });
}

void TForm4::CreateStatusBar()
{
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  const auto Add = [this](QLabel*& ALabel, const char* AName, int AStretch)
  {
    // The state takes what room is left, as a refusal's reason may be long.
    ALabel = AStretch > 0 ? new TElidingLabel(StatusBar1) : new QLabel(StatusBar1);
    ALabel->setObjectName(QString::fromLatin1(AName));
    ALabel->setContentsMargins(6, 0, 6, 0);
    ALabel->setFrameShape(QFrame::NoFrame);
    StatusBar1->addWidget(ALabel, AStretch);
  };
  Add(StatusState, "StatusState", 1);
  Add(StatusBroker, "StatusBroker", 0);
  Add(StatusTLS, "StatusTLS", 0);
  Add(StatusCounts, "StatusCounts", 0);
  Add(StatusLast, "StatusLast", 0);
  StatusBar1->setStyleSheet(
      QStringLiteral("QStatusBar::item { border: none; } "
                     "QLabel#StatusBroker, QLabel#StatusTLS, QLabel#StatusCounts, QLabel#StatusLast "
                     "{ border-left: 1px solid palette(mid); }"));
  SetStatusState(QStringLiteral("Disconnected"));
  StatusBroker->setText(QStringLiteral("no broker yet"));
  StatusTLS->setText(QStringLiteral("no TLS"));
  UpdateStatusCounts();
}

QString TForm4::AllDevicesText()
{
  return QStringLiteral("All devices");
}

void TForm4::SetTabOrder()
{
  // As the controls are laid out: the connection first, then subscription
  // and downlink, then the results.
  const QList<QWidget*> Order = {
      Button1,        Button4,     Edit1,           Edit2,          Edit3,          Edit4,
      Edit5,          Edit7,       Edit6,           Button2,        Edit8,          Button3,
      ConfirmedCheck, Edit10,      Edit11,          Edit12,         SpeedButton1,   StringGrid1,
      Memo1,          TLSCheck,    CAFileEdit,      CAFileButton,   ReconnectCheck, ReconnectIntervalSpin,
      DeviceFilter,   FollowCheck, DownlinkHistory, SendAgainButton};
  for (qsizetype Index = 1; Index < Order.size(); ++Index)
    QWidget::setTabOrder(Order[Index - 1], Order[Index]);
}

std::function<void()> TForm4::Guarded(void (TForm4::*AHandler)())
{
  return [this, AHandler] { TMessageDisplay::Guard(this, [this, AHandler] { (this->*AHandler)(); }); };
}

void TForm4::BindClient()
{
  // The client catches what these handlers raise (and logs it), so they run
  // without the error display.
  QVRMQTTClient1->OnPacketReceived = [this](TQVRObject* ASender, TQVRMQTTPacketInfo APacketInfo)
  { QVRMQTTClient1PacketReceived(ASender, APacketInfo); };
  QVRMQTTClient1->OnSubscriptionAcknowledged =
      [this](TQVRObject* ASender, std::uint16_t APacketID, const TQVRMQTTSubscriptions& ASubscriptions)
  { QVRMQTTClient1SubscriptionAcknowledged(ASender, APacketID, ASubscriptions); };
  QVRMQTTClient1->OnPublishReceived =
      [this](TQVRObject* ASender, std::uint16_t APacketID, const std::string& ATopic, const TQVRMQTTBytes& APayload)
  { QVRMQTTClient1PublishReceived(ASender, APacketID, ATopic, APayload); };
  QVRMQTTClient1->OnPublishReceivedEx =
      [this](TQVRObject* ASender, std::uint16_t APacketID, const std::string& ATopic, const TQVRMQTTBytes& APayload)
  { QVRMQTTClient1PublishReceivedEx(ASender, APacketID, ATopic, APayload); };
  // A loss found by the reader is reported on the reader thread.
  QVRMQTTClient1->OnConnectedStatusChanged = [this](TQVRObject*, bool, TQVRMQTTConnectionStatus AStatus)
  {
    if (QThread::currentThread() == thread())
      QVRMQTTClient1ConnectedStatusChanged(AStatus);
    // The client's Disconnect waits for this report when the reader saw the
    // close first: it is the window's own Disconnect, no loss.
    else if (FInDisconnectCall)
      return;
    else
      QMetaObject::invokeMethod(
          this, [this, AStatus] { QVRMQTTClient1ConnectedStatusChanged(AStatus); }, Qt::QueuedConnection);
  };
  QVRMQTTClient1->OnPublishFailed =
      [this](TQVRObject* ASender, std::uint16_t APacketID, TQVRMQTTPacketType APacketType, const std::string& ATopic)
  { QVRMQTTClient1PublishFailed(ASender, APacketID, APacketType, ATopic); };
}

void TForm4::resizeEvent(QResizeEvent* AEvent)
{
  if (AEvent != nullptr)
    QWidget::resizeEvent(AEvent);
  if (StringGrid1 == nullptr || StatusBar1 == nullptr)
    return;
  const int GrowX = width() - SidePanelWidth - DesignWidth;
  const int GrowY = height() - StatusBarHeight - DesignHeight;
  StringGrid1->setGeometry(8, 241, std::max(0, 603 + GrowX), std::max(0, 145 + GrowY));
  Memo1->setGeometry(8, 392 + GrowY, std::max(0, 601 + GrowX), 160);
  SidePanel->setGeometry(DesignWidth + GrowX, 0, SidePanelWidth - 8, DesignHeight + GrowY);
  StatusBar1->setGeometry(0, height() - StatusBarHeight, width(), StatusBarHeight);
}

void TForm4::SelectGridRow(int AGridRow)
{
  const int Row = TStringGridModel::TableRow(AGridRow);
  if (Row < 0 || Row >= FGridModel->rowCount())
    return;
  // The row is selected at once; the current cell and the scrolling follow in SyncViews.
  StringGrid1->selectionModel()->select(FGridModel->index(Row, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FGridCurrentPending = true;
  ScheduleViewSync();
}

void TForm4::ScheduleViewSync()
{
  if (FViewSyncPending)
    return;
  FViewSyncPending = true;
  // A queued call runs before the paint that the changes asked for, which is
  // posted at a lower priority.
  QMetaObject::invokeMethod(this, &TForm4::SyncViews, Qt::QueuedConnection);
}

void TForm4::SyncViews()
{
  FViewSyncPending = false;
  // Normally ended already, when the batch of calls that added to it ended.
  FinishMemoEdit();
  FitColumnsToFirstRow();
  if (FStatusCountsPending)
  {
    FStatusCountsPending = false;
    UpdateStatusCounts();
  }
  if (FGridCurrentPending)
  {
    FGridCurrentPending = false;
    const int Row = TStringGridModel::TableRow(FGrid->SelectedRow());
    // Without following, the grid stays where the user is: moving the
    // current cell would scroll it.
    if (Row >= 0 && Row < FGridModel->rowCount() && FollowCheck->isChecked() && !StringGrid1->isRowHidden(Row))
    {
      const QModelIndex Index = FGridModel->index(Row, 0);
      StringGrid1->selectionModel()->setCurrentIndex(Index, QItemSelectionModel::NoUpdate);
      StringGrid1->scrollTo(Index);
    }
  }
  if (FMemoFollowsEnd)
  {
    FMemoFollowsEnd = false;
    QScrollBar* Bar = Memo1->verticalScrollBar();
    Bar->setValue(Bar->maximum());
  }
}

void TForm4::FitColumnsToFirstRow()
{
  if (FColumnsFitted || !FGrid->IsRowInUse(1))
    return;
  FColumnsFitted = true;
  // The user may still drag them; later rows do not undo that.
  for (const int Column : {0, 1, 4})
    StringGrid1->resizeColumnToContents(Column);
}

void TForm4::AddMemoLine(const QString& AText)
{
  AddMemoLines({AText});
}

void TForm4::AddMemoLines(const QStringList& ALines)
{
  if (ALines.isEmpty())
    return;
  QTextDocument* Document = Memo1->document();
  if (!FMemoEdit)
  {
    // As appending does in a text pane: it keeps showing the end if it showed it.
    const QScrollBar* Bar = Memo1->verticalScrollBar();
    FMemoFollowsEnd = FMemoFollowsEnd || Bar->value() >= Bar->maximum();
    // Laying out the pane's end after every message would cost more than all
    // the rest of its handling. The messages of a batch go in as one edit
    // instead, which the pane lays out when it ends: its last page only.
    FMemoEdit = std::make_unique<QTextCursor>(Document);
    FMemoEdit->beginEditBlock();
    ScheduleViewSync();
  }
  // At the end already, unless the pane was changed meanwhile. (Moving there
  // with movePosition would lay out the block it leaves.)
  const int End = Document->characterCount() - 1;
  if (FMemoEdit->position() != End)
    FMemoEdit->setPosition(End);
  for (const QString& Line : ALines)
  {
    // A cleared pane has no line: the first one added becomes its first line.
    // Otherwise the line goes below the last one, the pane's initial empty line included.
    if (!FMemoHasNoLines || !Document->isEmpty())
      FMemoEdit->insertBlock();
    FMemoHasNoLines = false;
    FMemoEdit->insertText(Line);
  }
  FPaneLimit.Added(*FMemoEdit, static_cast<int>(ALines.size()));
}

void TForm4::FinishMemoEdit()
{
  if (!FMemoEdit)
    return;
  // Taken first: ending the edit lays the pane out, which may call back.
  const std::unique_ptr<QTextCursor> Edit = std::move(FMemoEdit);
  Edit->endEditBlock();
}

void TForm4::ClearMemo()
{
  FinishMemoEdit();
  Memo1->clear();
  FMemoHasNoLines = true;
  FPaneLimit.Reset();
}

// ---- Handlers ----

void TForm4::FormCreate()
{
  for (int Col = 0; Col < TLoRaGrid::ColumnCount; ++Col)
    FGrid->SetCell(0, Col, TLoRaGrid::Titles[Col]);
  const TLoRaSettingsFile File = SettingsFile();
  bool PasswordLost = false;
  ShowSettings(File.Read(CurrentSettings(), &PasswordLost));
  ShowConfirmed(File.ReadConfirmedDownlinks());
  ShowConnectionOptions(File.ReadConnectionOptions());
  FPaneLimit.SetLimit(File.ReadPaneMessages(TPaneLimit::DefaultMessages));
  FSavedLayout = File.ReadWindowLayout();
  ShowLayout(FSavedLayout);
  if (PasswordLost)
  {
    // It may be someone else's, or this user's under another key: it is
    // theirs to replace, not the window's to wipe.
    FUndecryptedPassword = File.ReadValue("Host", "Password");
    ReportSettingsProblem(TLoRaSettingsFile::PasswordNotDecryptedMessage);
  }
}

TLoRaSettingsFile TForm4::SettingsFile() const
{
  return TLoRaSettingsFile(FSettingsPath.toStdString(), *FPasswordProtector, FSettingsFallback.toStdString());
}

void TForm4::FormDestroy()
{
  const TLoRaSettingsFile File(FSettingsPath.toStdString(), *FPasswordProtector);
  TLoRaWindowState State;
  State.Connection = CurrentConnectionOptions();
  State.ConfirmedDownlinks = ConfirmedCheck->isChecked();
  State.Layout = CurrentLayout();
  if (Edit5->text().isEmpty())
    State.KeptPassword = FUndecryptedPassword;
  if (const std::optional<std::string> Fault = File.Write(CurrentSettings(), State))
    ReportSettingsProblem(*Fault);
}

void TForm4::ShowConfirmed(bool AConfirmed)
{
  const QSignalBlocker Quiet(ConfirmedCheck);
  ConfirmedCheck->setChecked(AConfirmed);
  // What is shown is what is sent, whatever the settings file's conf says.
  Edit9->setText(AConfirmed ? QStringLiteral("true") : QStringLiteral("false"));
  Edit9->setCursorPosition(0);
}

QMargins TForm4::FrameMargins() const
{
  const QRect Frame = frameGeometry();
  const QRect Inside = geometry();
  return {Inside.left() - Frame.left(), Inside.top() - Frame.top(), Frame.right() - Inside.right(),
          Frame.bottom() - Inside.bottom()};
}

TLoRaWindowLayout TForm4::CurrentLayout() const
{
  TLoRaWindowLayout Layout;
  // A maximised window comes back at the size it had before.
  Layout.Windows[MainWindowName] =
      isMaximized() || isFullScreen()
          ? ToWindowRect(QRect(normalGeometry().topLeft() - QPoint(FrameMargins().left(), FrameMargins().top()),
                               normalGeometry().size()))
          : PlaceOf(*this);
  for (const auto& [Window, Name] : FToolWindows)
    if (Window)
      Layout.Windows[ToStd(Name)] = PlaceOf(*Window);
  const QHeaderView* Header = StringGrid1->horizontalHeader();
  for (int Column = 0; Column < Header->count(); ++Column)
    Layout.ColumnWidths.push_back(Header->sectionSize(Column));
  Layout.DeviceFilter = DeviceFilter->currentIndex() > 0 ? ToStd(DeviceFilter->currentText()) : std::string();
  Layout.FollowNewest = FollowCheck->isChecked();
  return Layout;
}

void TForm4::ShowLayout(const TLoRaWindowLayout& ALayout)
{
  if (const auto Main = ALayout.Windows.find(MainWindowName); Main != ALayout.Windows.end())
  {
    const TLoRaWindowRect& Place = Main->second;
    const QRect Frame =
        TWindowPlacement::Inside(QRect(Place.Left, Place.Top, Place.Width, Place.Height), minimumSize(),
                                 AvailableAreaFor(QRect(Place.Left, Place.Top, Place.Width, Place.Height)));
    resize(Frame.size());
    move(Frame.topLeft());
  }
  QHeaderView* Header = StringGrid1->horizontalHeader();
  for (int Column = 0; Column < std::min(Header->count(), static_cast<int>(ALayout.ColumnWidths.size())); ++Column)
    Header->resizeSection(Column, ALayout.ColumnWidths[static_cast<std::size_t>(Column)]);
  // The user's widths stand: the first row does not fit them again.
  if (!ALayout.ColumnWidths.empty())
    FColumnsFitted = true;
  if (!ALayout.DeviceFilter.empty())
  {
    // Filtered before the device is heard of: its rows show as they come.
    const QString DevEUI = ToQString(ALayout.DeviceFilter);
    if (!FKnownDevices.contains(DevEUI))
    {
      FKnownDevices.insert(DevEUI);
      DeviceFilter->addItem(DevEUI);
    }
    DeviceFilter->setCurrentText(DevEUI);
  }
  FollowCheck->setChecked(ALayout.FollowNewest);
}

void TForm4::ShowToolWindow(QWidget* AWindow, const QString& AName)
{
  FToolWindows.emplace_back(AWindow, AName);
  const QMargins Margins = FrameMargins();
  const QSize Minimum = AWindow->minimumSizeHint().expandedTo(AWindow->minimumSize()).grownBy(Margins);
  QRect Frame;
  if (const auto Saved = FSavedLayout.Windows.find(ToStd(AName)); Saved != FSavedLayout.Windows.end())
  {
    const TLoRaWindowRect& Place = Saved->second;
    const QRect Wanted(QPoint(Place.Left, Place.Top), QSize(Place.Width, Place.Height).grownBy(Margins));
    Frame = TWindowPlacement::Inside(Wanted, Minimum, AvailableAreaFor(Wanted));
  }
  else
  {
    QList<QRect> Taken;
    for (const auto& [Window, Name] : FToolWindows)
      if (Window && Window != AWindow && Window->isVisible())
        Taken.push_back(Window->frameGeometry());
    Frame = TWindowPlacement::Beside(frameGeometry(), Taken, AWindow->size().grownBy(Margins), Minimum,
                                     AvailableAreaFor(frameGeometry()));
  }
  AWindow->resize(Frame.size().shrunkBy(Margins));
  AWindow->move(Frame.topLeft());
  AWindow->show();
}

void TForm4::ReportSettingsProblem(std::string_view AText)
{
  // Also on standard error: at exit the pane is about to go.
  std::fprintf(stderr, "%s: %.*s\n", qPrintable(QCoreApplication::applicationName()), static_cast<int>(AText.size()),
               AText.data());
  AddMemoLine(QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size())));
}

TLoRaSettings TForm4::CurrentSettings() const
{
  TLoRaSettings Settings;
  Settings.HostName = ToStd(Edit1->text());
  Settings.Port = ToStd(Edit2->text());
  Settings.ClientID = ToStd(Edit3->text());
  Settings.UserName = ToStd(Edit4->text());
  Settings.Password = ToStd(Edit5->text());
  Settings.DevEUI = ToStd(Edit7->text());
  Settings.SubscribeTopic = ToStd(Edit6->text());
  Settings.PublishTopic = ToStd(Edit8->text());
  Settings.Conf = ToStd(Edit9->text());
  Settings.Ref = ToStd(Edit10->text());
  Settings.PublishPort = ToStd(Edit11->text());
  Settings.Data = ToStd(Edit12->text());
  return Settings;
}

void TForm4::ShowSettings(const TLoRaSettings& ASettings)
{
  const auto Show = [](QLineEdit* AEdit, const std::string& AText)
  {
    AEdit->setText(ToQString(AText));
    AEdit->setCursorPosition(0);
  };
  Show(Edit1, ASettings.HostName);
  Show(Edit2, ASettings.Port);
  Show(Edit3, ASettings.ClientID);
  Show(Edit4, ASettings.UserName);
  Show(Edit5, ASettings.Password);
  Show(Edit7, ASettings.DevEUI);
  Show(Edit6, ASettings.SubscribeTopic);
  Show(Edit8, ASettings.PublishTopic);
  // Edit9 shows the confirmation switch, not the file's conf (ShowConfirmed).
  Show(Edit10, ASettings.Ref);
  Show(Edit11, ASettings.PublishPort);
  Show(Edit12, ASettings.Data);
}

void TForm4::Button1Click()
{
  Memo1->setPlaceholderText(QString());
  // Connect does nothing on a standing connection: changed fields would not
  // take effect, and the user would believe they had.
  if (QVRMQTTClient1->IsConnected())
  {
    AddMemoLine(QStringLiteral("Already connected to %1 — Disconnect first").arg(BrokerAddress()));
    return;
  }
  // An attempt under way or waiting for its next try gives way to one with
  // the fields as they are now: the user may just have corrected them.
  if (QVRMQTTClient1->ConnectInProgress() || QVRMQTTClient1->RetryingConnection())
    AddMemoLine(QStringLiteral("The attempt to connect to %1 was replaced").arg(BrokerAddress()));
  QVRMQTTClient1->SetBrokerHostName(ToStd(Edit1->text()));
  QVRMQTTClient1->SetBrokerPort(TLoRaSettings::BrokerPortOf(ToStd(Edit2->text())));
  // Several brokers ("host[:port],..."), tried in turn. A text that does not
  // read so stays one host name, and the connect says what is wrong with it.
  const auto Addresses = QVRMQTTBrokerAddresses::Parse(ToStd(Edit1->text()), QVRMQTTClient1->BrokerPort());
  QVRMQTTClient1->SetBrokerAddresses(Addresses && Addresses->size() > 1 ? *Addresses : TQVRMQTTBrokerAddresses{});
  if (Addresses && Addresses->size() == 1)
  {
    QVRMQTTClient1->SetBrokerHostName(Addresses->front().HostName);
    QVRMQTTClient1->SetBrokerPort(Addresses->front().Port);
  }
  QVRMQTTClient1->SetClientID(ToStd(Edit3->text()));
  QVRMQTTClient1->Credentials()->SetUsername(ToStd(Edit4->text()));
  QVRMQTTClient1->Credentials()->SetPassword(ToStd(Edit5->text()));
  QVRMQTTClient1->LastWillSettings()->SetTopic({});
  ApplyConnectionOptions();
  cmdMode = 101;
  const TFlagScope InConnect(FInConnectCall);
  // The connection opens off this thread: a broker that does not answer
  // must not freeze the window.
  QVRMQTTClient1->ConnectAsync(true);
}

void TForm4::Button4Click()
{
  const bool Connected = QVRMQTTClient1->IsConnected();
  const bool Connecting = QVRMQTTClient1->ConnectInProgress();
  if (!Connected && !Connecting && !QVRMQTTClient1->RetryingConnection())
  {
    AddMemoLine(QStringLiteral("Disconnect: not connected"));
    return;
  }
  {
    const TFlagScope InDisconnect(FInDisconnectCall);
    // A connection ends as "Disconnected from"; an attempt is said to be over.
    FStoppingAttempt = !Connected;
    QVRMQTTClient1->Disconnect();
    FStoppingAttempt = false;
  }
  if (!Connected)
    AddMemoLine((Connecting ? QStringLiteral("Disconnect: stopped connecting to %1")
                            : QStringLiteral("Disconnect: stopped the attempts to reconnect to %1"))
                    .arg(BrokerAddress()));
}

void TForm4::QVRMQTTClient1PacketReceived(TQVRObject*, TQVRMQTTPacketInfo APacketInfo)
{
  FLastTrafficMs = QDateTime::currentMSecsSinceEpoch();
  // Only now is the retain flag of the message just shown known. A retained
  // message was kept by the broker from earlier (the window's own downlinks
  // among them) and only looks new by its receive time.
  if (APacketInfo.PacketType == mtPUBLISH && FPublishShown && APacketInfo.IsRetained)
    AddMemoLine(QStringLiteral("(retained: an earlier message kept by the broker, not a new one)"));
  FPublishShown = false;
  if (cmdMode == 101 && QVRMQTTClient1->IsConnected())
  {
    ClearMemo();
    AddMemoLine(QStringLiteral("Connected"));
    cmdMode = 0;
    if (FSubscribeWhenConnected)
    {
      FSubscribeWhenConnected = false;
      TMessageDisplay::Guard(this, [this] { Button2Click(); });
    }
  }
}

void TForm4::Button2Click()
{
  const std::string Topic = TLoRaDownlink::SubscribeTopic(ToStd(Edit6->text()), ToStd(Edit4->text()));
  if (!QVRMQTTClient1->IsConnected())
  {
    AddMemoLine(QStringLiteral("Subscribe: not connected — Connect first"));
    return;
  }
  ClearMemo();
  FRequestedFilter = Topic;
  FSubscribeRequestPacketId = QVRMQTTClient1->Subscribe(Topic, SubscribeQoS);
}

void TForm4::QVRMQTTClient1SubscriptionAcknowledged(TQVRObject*, std::uint16_t APacketID,
                                                    const TQVRMQTTSubscriptions& ASubscriptions)
{
  if (APacketID != FSubscribeRequestPacketId || ASubscriptions.empty())
    return;
  if (!ASubscriptions.front().Accepted)
  {
    AddMemoLine(QStringLiteral("Subscription to %1 refused by the broker%2")
                    .arg(ToQString(ASubscriptions.front().Topic),
                         ASubscriptions.front().Answered
                             ? QString()
                             : QStringLiteral(" (it closed the connection twice instead of answering)")));
    FSubscribedFilter.clear();
    if (QVRMQTTClient1->IsConnected())
      SetStatusState(
          QStringLiteral("Connected"),
          QStringLiteral("not subscribed (the broker refused %1)").arg(ToQString(ASubscriptions.front().Topic)));
    return;
  }
  FSubscribedFilter = FRequestedFilter;
  AddMemoLine(QStringLiteral("subscribed"));
  if (QVRMQTTClient1->IsConnected())
    SetStatusState(QStringLiteral("Connected"),
                   QStringLiteral("subscribed to %1").arg(ToQString(FSubscribedFilter)) + FSessionNote);
  if (ASubscriptions.front().MaxQoS < SubscribeQoS)
    AddMemoLine(QStringLiteral("granted QoS %1 instead of %2")
                    .arg(static_cast<int>(ASubscriptions.front().MaxQoS))
                    .arg(static_cast<int>(SubscribeQoS)));
}

void TForm4::QVRMQTTClient1PublishFailed(TQVRObject*, std::uint16_t APacketID, TQVRMQTTPacketType,
                                         const std::string& ATopic)
{
  AddMemoLine(
      QStringLiteral("not acknowledged, given up: %1 (packet %2)").arg(QString::fromStdString(ATopic)).arg(APacketID));
}

void TForm4::Button3Click()
{
  const std::string Topic =
      TLoRaDownlink::PublishTopic(ToStd(Edit8->text()), ToStd(Edit4->text()), ToStd(Edit7->text()));
  // A port that is not a port number is refused here, before anything is sent.
  const std::string Document = TLoRaDownlink::Document(ToStd(Edit10->text()), ToStd(Edit11->text()),
                                                       ToStd(Edit12->text()), ConfirmedCheck->isChecked());
  if (!QVRMQTTClient1->IsConnected())
  {
    AddMemoLine(QStringLiteral("Publish: not connected — Connect first"));
    return;
  }
  // The tool tests a network: what the network would refuse may be exactly
  // what the user means to send, so a failed check asks rather than forbids.
  const TLoRaDownlinkCheck Check = CheckDownlink();
  if (!Check.Passed())
  {
    QStringList Problems;
    for (const std::string* Problem : {&Check.Port, &Check.Data})
      if (!Problem->empty())
        Problems.push_back(ToQString(*Problem));
    if (!TMessageDisplay::Ask(this,
                              QStringLiteral("This downlink is likely to be refused or cut:\n%1\n\nSend it anyway?")
                                  .arg(Problems.join(QLatin1Char('\n')))))
      return;
  }
  QVRMQTTClient1->Publish(Topic, TQVRMQTTBytes(Document.begin(), Document.end()), qosAtMostOnce, true);
  AddMemoLine(QStringLiteral("Published to %1: %2").arg(ToQString(Topic), ToQString(Document)));
  AddSentDownlink();
}

TLoRaDownlinkCheck TForm4::CheckDownlink()
{
  const TLoRaDownlinkCheck Check =
      TLoRaDownlink::Check(ToStd(Edit11->text()), ToStd(Edit12->text()), LastDataRate(ToStd(Edit7->text())));
  QStringList Problems;
  for (const std::string* Problem : {&Check.Port, &Check.Data})
    if (!Problem->empty())
      Problems.push_back(ToQString(*Problem));
  DownlinkWarning->setText(Problems.join(QLatin1Char('\n')));
  DownlinkWarning->setToolTip(Problems.join(QLatin1Char('\n')));
  const QString Faulted = QStringLiteral("QLineEdit { border: 1px solid #c00000; }");
  Edit11->setStyleSheet(Check.Port.empty() ? QString() : Faulted);
  Edit12->setStyleSheet(Check.Data.empty() ? QString() : Faulted);
  return Check;
}

std::string TForm4::LastDataRate(const std::string& ADevEUI) const
{
  constexpr int DevEUIColumn = 9;
  constexpr int DataRateColumn = 10;
  const std::string Wanted = ToStd(ToQString(ADevEUI).trimmed());
  if (Wanted.empty())
    return {};
  // Run on every key typed in the downlink fields: no copies per row.
  const auto SameText = [](std::string_view A, std::string_view B)
  {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(),
                                              [](char AOne, char AOther) {
                                                return std::tolower(static_cast<unsigned char>(AOne)) ==
                                                       std::tolower(static_cast<unsigned char>(AOther));
                                              });
  };
  for (int Row = FGrid->RowCount() - 1; Row >= 1; --Row)
    if (SameText(FGrid->Cell(Row, DevEUIColumn), Wanted))
      return std::string(FGrid->Cell(Row, DataRateColumn));
  return {};
}

void TForm4::AddSentDownlink()
{
  TSentDownlink Sent{QTime::currentTime().toString(QStringLiteral("HH:mm:ss")),
                     Edit7->text(),
                     Edit11->text(),
                     Edit12->text(),
                     Edit10->text(),
                     Edit9->text()};
  auto* Item = new QListWidgetItem(QStringLiteral("%1  %2\nport %3  data %4  ref %5  conf %6")
                                       .arg(Sent.Time, Sent.DevEUI, Sent.Port, Sent.Data, Sent.Ref, Sent.Conf));
  FSentDownlinks.push_back(std::move(Sent));
  const QSignalBlocker Quiet(DownlinkHistory);
  DownlinkHistory->addItem(Item);
  DownlinkHistory->scrollToItem(Item);
}

void TForm4::SendAgain(int AIndex)
{
  if (AIndex < 0 || AIndex >= static_cast<int>(FSentDownlinks.size()))
    return;
  const TSentDownlink Sent = FSentDownlinks[static_cast<std::size_t>(AIndex)];
  Edit7->setText(Sent.DevEUI);
  Edit10->setText(Sent.Ref);
  Edit11->setText(Sent.Port);
  Edit12->setText(Sent.Data);
  ShowConfirmed(Sent.Conf == QLatin1String("true"));
  Button3Click();
}

void TForm4::QVRMQTTClient1PublishReceived(TQVRObject*, std::uint16_t, const std::string& ATopic,
                                           const TQVRMQTTBytes& APayload)
{
  const std::string Text = TLoRaUplink::PayloadText(APayload);
  QStringList Lines;
  for (const std::string& Line : TLoRaUplink::PaneLines(TLoRaFormat::LocalNow(), ATopic, Text))
    Lines.push_back(ToQString(Line));
  AddMemoLines(Lines);
  FPublishShown = true;
  ++FMessagesReceived;
  FLastMessageTime = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
  FStatusCountsPending = true;
  ScheduleViewSync();
  if (TLoRaUplink::IsUplink(ATopic, Text))
  {
    ++FUplinksReceived;
    DoUplinkReceived(Text);
    rxToSg(Text);
  }
}

void TForm4::DoUplinkReceived(const std::string& ADocument)
{
  if (OnUplinkReceived)
    OnUplinkReceived(ADocument);
}

void TForm4::QVRMQTTClient1PublishReceivedEx(TQVRObject*, std::uint16_t, const std::string&, const TQVRMQTTBytes&)
{
}

void TForm4::rxToSg(const std::string& src)
{
  const int Row = FGrid->TargetRow();
  FLinkStats->AddText(src, std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
  if (FSessionGaps->Pending())
    if (const std::optional<TLoRaLinkUplink> Uplink = TLoRaLinkStats::ParseUplink(src))
      if (const std::optional<TLoRaGapSettled> Settled = FSessionGaps->Settle(Uplink->DevEUI, Uplink->Counter))
        AddMemoLine(
            QStringLiteral("Session gap %1: %2 across the lost session")
                .arg(ToQString(Settled->Device->DevEUI), ToQString(TLoRaSessionGaps::MissingText(*Settled->Device))));
  ::rxToSg(*FGrid, src);
  DeviceSeen(Row);
}

void TForm4::DeviceSeen(int AGridRow)
{
  if (AGridRow >= FGrid->RowCount() || !FGrid->IsRowInUse(AGridRow))
    return;
  const QString DevEUI = ToQString(FGrid->Cell(AGridRow, 9));
  if (!DevEUI.isEmpty() && !FKnownDevices.contains(DevEUI))
  {
    FKnownDevices.insert(DevEUI);
    DeviceFilter->addItem(DevEUI);
  }
  if (DeviceFilter->currentIndex() > 0)
    StringGrid1->setRowHidden(TStringGridModel::TableRow(AGridRow), !RowPassesFilter(AGridRow));
}

bool TForm4::RowPassesFilter(int AGridRow) const
{
  if (DeviceFilter->currentIndex() <= 0)
    return true;
  return FGrid->IsRowInUse(AGridRow) && ToQString(FGrid->Cell(AGridRow, 9)) == DeviceFilter->currentText();
}

void TForm4::ApplyDeviceFilter()
{
  for (int Row = 1; Row < FGrid->RowCount(); ++Row)
    StringGrid1->setRowHidden(TStringGridModel::TableRow(Row), !RowPassesFilter(Row));
}

void TForm4::SpeedButton1Click()
{
  // The statistics files go with the grid's file: a name is free only when all three are.
  const std::filesystem::path FileName = TLoRaCsvExport::UnusedFileName(
      TLoRaCsvExport::FileName(TLoRaPaths::CsvFolder(TLoRaPaths::ExecutablePath()), TLoRaFormat::LocalNow()),
      [](const std::filesystem::path& AName)
      {
        return std::vector<std::filesystem::path>{TLoRaLinkStats::DevicesFileName(AName),
                                                  TLoRaLinkStats::GatewaysFileName(AName)};
      });
  const int Count = TLoRaCsvExport::Export(*FGrid, FileName);
  if (Count > 0)
    FLinkStats->Export(FileName);
  if (Count == 0)
    TMessageDisplay::ShowMessage(this, ToQString(TLoRaCsvExport::NoDataMessage));
  else
    TMessageDisplay::ShowMessage(this, ToQString(TLoRaCsvExport::SavedMessage(Count)) + QLatin1Char('\n') +
                                           QString::fromStdString(FileName.string()));
}

// ---- Connection notices and connecting on open ----

QString TForm4::BrokerAddress() const
{
  if (!QVRMQTTClient1->BrokerAddresses().empty())
    return ToQString(QVRMQTTClient1->CurrentBrokerAddress().ToString());
  const QString Host = ToQString(QVRMQTTClient1->BrokerHostName());
  const QString Port = QString::number(QVRMQTTClient1->BrokerPort());
  return Host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(Host, Port)
                                         : QStringLiteral("%1:%2").arg(Host, Port);
}

void TForm4::QVRMQTTClient1ConnectedStatusChanged(TQVRMQTTConnectionStatus AStatus)
{
  if (FClosing)
    return;
  if (AStatus != csConnecting && AStatus != csConnected)
    FSubscribeWhenConnected = false;
  const TQVRMQTTConnectionStatus Previous = FLastStatus;
  FLastStatus = AStatus;
  switch (AStatus)
  {
  case csConnecting:
    SetStatusState(QStringLiteral("Connecting"));
    StatusBroker->setText(BrokerAddress());
    StatusTLS->setText(QVRMQTTClient1->UseSSL() ? QStringLiteral("TLS") : QStringLiteral("no TLS"));
    if (FInConnectCall)
    {
      // A subscription of an earlier connection is not carried over to one the user makes.
      FSubscribedFilter.clear();
      FSessionNote.clear();
      AddMemoLine(QStringLiteral("Connecting to %1 ...").arg(BrokerAddress()));
    }
    break;
  case csReconnecting:
    SetStatusState(QStringLiteral("Reconnecting"));
    StatusBroker->setText(BrokerAddress());
    if (Previous != csReconnecting)
      AddMemoLine(QStringLiteral("Reconnecting to %1 ...").arg(BrokerAddress()));
    break;
  case csConnected:
    // With several brokers, the one that took the connection.
    StatusBroker->setText(BrokerAddress());
    if (Previous == csReconnecting)
      ResubscribeAfterReconnect();
    // Nothing arrives before a subscription; a reconnect's own is on its way.
    SetStatusState(QStringLiteral("Connected"),
                   FSubscribedFilter.empty()
                       ? QStringLiteral("not subscribed")
                       : QStringLiteral("subscribing again to %1").arg(ToQString(FSubscribedFilter)) + FSessionNote);
    break;
  case csConnectionClosedUnanswered:
  {
    // A TLS listener reads a plain CONNECT as a broken handshake and hangs up.
    const QString Reason = QVRMQTTClient1->UseSSL()
                               ? QStringLiteral("the broker closed the connection without answering")
                               : QStringLiteral("the broker closed the connection without answering (the port may "
                                                "expect TLS: switch TLS on under Connection options)");
    SetStatusState(QStringLiteral("Cannot connect"), Reason);
    AddMemoLine(QStringLiteral("Cannot connect to %1: %2").arg(BrokerAddress(), Reason));
    break;
  }
  case csConnectionRejected_ServerUnavailable:
    // Also what the client reports when the connection could not be opened;
    // then it gives the reason: a refused certificate, a name that does not
    // resolve, a port nobody listens on.
    if (const QString Reason = ToQString(QVRMQTTClient1->LastConnectError()); !Reason.isEmpty())
    {
      const QString Text = ConnectFailureText(Reason);
      SetStatusState(QStringLiteral("Cannot connect"), Text);
      AddMemoLine(QStringLiteral("Cannot connect to %1: connection failed: %2").arg(BrokerAddress(), Text));
      break;
    }
    [[fallthrough]];
  case csConnectionRejected_InvalidProtocolVersion:
  case csConnectionRejected_InvalidIdentifier:
  case csConnectionRejected_InvalidCredentials:
  case csConnectionRejected_ClientNotAuthorized:
  {
    // A refused login is not tried again (it could lock the account); an
    // unavailable server is, when reconnecting is on.
    const QString Next = IsPermanentRefusal(AStatus) ? QStringLiteral(" — not tried again: correct the fields and "
                                                                      "click Connect")
                         : QVRMQTTClient1->RetryingConnection()
                             ? QStringLiteral(" — trying again every %1 s")
                                   .arg(QVRMQTTClient1->KeepAliveSettings()->AutoReconnectInterval())
                             : QString();
    SetStatusState(QStringLiteral("Refused"), RefusalReason(AStatus));
    AddMemoLine(QStringLiteral("Connection to %1 refused: %2%3").arg(BrokerAddress(), RefusalReason(AStatus), Next));
    break;
  }
  case csConnectionLost:
  {
    SetStatusState(QStringLiteral("Connection lost"));
    // Silence before the loss was noticed is part of the outage.
    FLostSinceMs = FLastTrafficMs != 0 ? FLastTrafficMs : QDateTime::currentMSecsSinceEpoch();
    // Disconnect closes the connection itself; that is told as csNotConnected.
    const std::string Reason = QVRMQTTClient1->LastLossReason();
    if (!FInDisconnectCall)
      AddMemoLine(QStringLiteral("Connection to %1 lost: %2").arg(BrokerAddress(), ToQString(Reason)) +
                  (Reason == "closed by the broker"
                       ? QStringLiteral(" (it stopped, or another client connected with the same ClientID)")
                       : QString()));
    break;
  }
  case csNotConnected:
    SetStatusState(QStringLiteral("Disconnected"));
    if (FInDisconnectCall && !FStoppingAttempt)
      AddMemoLine(QStringLiteral("Disconnected from %1").arg(BrokerAddress()));
    break;
  default:
    break;
  }
}

void TForm4::StartConnectOnOpen()
{
  const std::optional<std::string> Value = SettingsFile().ReadValue(ConnectOnOpenSection, ConnectOnOpenKey);
  FConnectOnOpen = Value && TLoRaSettingsFile::IsTrue(*Value);
  if (!FConnectOnOpen)
  {
    Memo1->setPlaceholderText(
        QStringLiteral("Not connected. Click Connect, then Subscribe, to receive the uplinks.\n"
                       "(To do both when the window opens, set %1=true under [%2] in %3.)")
            .arg(QString::fromLatin1(ConnectOnOpenKey), QString::fromLatin1(ConnectOnOpenSection), FSettingsPath));
    return;
  }
  FSubscribeWhenConnected = true;
  // Once the window is up, so that what goes wrong shows over it.
  QTimer::singleShot(0, this, Guarded(&TForm4::Button1Click));
}

// ---- Connection options and the status bar ----

TLoRaConnectionOptions TForm4::CurrentConnectionOptions() const
{
  TLoRaConnectionOptions Options;
  Options.UseTLS = TLSCheck->isChecked();
  Options.CAFile = ToStd(CAFileEdit->text());
  Options.AutoReconnect = ReconnectCheck->isChecked();
  Options.ReconnectInterval = ReconnectIntervalSpin->value();
  return Options;
}

void TForm4::ShowConnectionOptions(const TLoRaConnectionOptions& AOptions)
{
  TLSCheck->setChecked(AOptions.UseTLS);
  CAFileEdit->setText(ToQString(AOptions.CAFile));
  ReconnectCheck->setChecked(AOptions.AutoReconnect);
  ReconnectIntervalSpin->setValue(AOptions.ReconnectInterval);
  ReconnectIntervalSpin->setEnabled(AOptions.AutoReconnect);
}

void TForm4::ApplyConnectionOptions()
{
  const TLoRaConnectionOptions Options = CurrentConnectionOptions();
  FClientLog->Clear();
  QVRMQTTClient1->SetUseSSL(Options.UseTLS);
  QVRMQTTClient1->Connection()->SSLIOHandler()->CAFile = Options.CAFile;
  QVRMQTTClient1->KeepAliveSettings()->SetAutoReconnect(Options.AutoReconnect);
  QVRMQTTClient1->KeepAliveSettings()->SetAutoReconnectInterval(static_cast<std::uint16_t>(Options.ReconnectInterval));
}

void TForm4::ChooseCAFile()
{
  QFileDialog Dialog(this, QStringLiteral("CA file"), QFileInfo(CAFileEdit->text()).path(),
                     QStringLiteral("Certificates (*.pem *.crt *.cer);;All files (*)"));
  Dialog.setObjectName(QStringLiteral("CAFileDialog"));
  Dialog.setFileMode(QFileDialog::ExistingFile);
  if (!CAFileEdit->text().isEmpty())
    Dialog.selectFile(CAFileEdit->text());
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty())
    return;
  CAFileEdit->setText(Dialog.selectedFiles().constFirst());
  TLSCheck->setChecked(true);
}

void TForm4::SetStatusState(const QString& AText, const QString& AToolTip)
{
  const QString Whole = AToolTip.isEmpty() ? AText : QStringLiteral("%1: %2").arg(AText, AToolTip);
  StatusState->setText(Whole);
  StatusState->setToolTip(Whole);
  // Once the status bar has laid the text out, and the handler that set it
  // has told the pane what it tells.
  QMetaObject::invokeMethod(
      this, [this, Whole, AToolTip] { TellCutStatus(Whole, AToolTip); }, Qt::QueuedConnection);
  // Green when up, amber on the way, red when it failed.
  QString Colour;
  if (AText == QLatin1String("Connected"))
    Colour = QStringLiteral("#17702a");
  else if (AText == QLatin1String("Connecting") || AText == QLatin1String("Reconnecting"))
    Colour = QStringLiteral("#9a5b00");
  else if (AText != QLatin1String("Disconnected"))
    Colour = QStringLiteral("#b00000");
  StatusState->setStyleSheet(Colour.isEmpty() ? QString()
                                              : QStringLiteral("QLabel { color: %1; font-weight: bold; }").arg(Colour));
}

void TForm4::TellCutStatus(const QString& AText, const QString& AToolTip)
{
  if (FClosing || StatusState->text() != AText || !StatusState->isVisible() ||
      !static_cast<const TElidingLabel*>(StatusState)->IsCut())
    return;
  // A few lines back: the handler's own, and what came with it.
  constexpr int RecentLines = 5;
  QTextBlock Line = Memo1->document()->lastBlock();
  for (int Seen = 0; Seen < RecentLines && Line.isValid(); ++Seen, Line = Line.previous())
    if (Line.text().contains(AToolTip.isEmpty() ? AText : AToolTip))
      return;
  AddMemoLine(AText);
}

void TForm4::UpdateStatusCounts()
{
  StatusCounts->setText(QStringLiteral("%1 messages, %2 uplinks").arg(FMessagesReceived).arg(FUplinksReceived));
  StatusLast->setText(FLastMessageTime.isEmpty() ? QStringLiteral("none yet")
                                                 : QStringLiteral("last %1").arg(FLastMessageTime));
}

void TForm4::ResubscribeAfterReconnect()
{
  AddMemoLine(QStringLiteral("Reconnected to %1").arg(BrokerAddress()));
  FSessionNote.clear();
  // A clean session ended with the old connection, and the subscription with it.
  if (FSubscribedFilter.empty())
    return;
  // The broker kept nothing for us: what came for the subscription while we
  // were away is gone (its next uplink tells each device's missing frames).
  if (!QVRMQTTClient1->SessionPresent())
  {
    const auto Moment = [](std::int64_t AMs) { return TLoRaDateTime(std::chrono::milliseconds(AMs)); };
    const auto Time = [](std::int64_t AMs)
    { return QDateTime::fromMSecsSinceEpoch(AMs).toString(QStringLiteral("HH:mm:ss")); };
    const std::int64_t Now = QDateTime::currentMSecsSinceEpoch();
    const std::int64_t From = FLostSinceMs != 0 ? FLostSinceMs : Now;
    FSessionGaps->Open(Moment(From), Moment(Now), *FLinkStats);
    FSessionNote = QStringLiteral("; session lost, uplinks from %1 to %2 missing").arg(Time(From), Time(Now));
    AddMemoLine(QStringLiteral("Session lost: the broker kept no session for this client, so the uplinks published "
                               "from %1 to %2 are missing")
                    .arg(Time(From), Time(Now)));
  }
  FRequestedFilter = FSubscribedFilter;
  FSubscribeRequestPacketId = QVRMQTTClient1->Subscribe(FSubscribedFilter, SubscribeQoS);
  AddMemoLine(QStringLiteral("Subscribing again to %1").arg(ToQString(FSubscribedFilter)));
}
