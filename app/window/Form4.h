// TForm4: the tool's one window. It only wires the core's behaviour (app/core)
// and the MQTT client to widgets.
//
// Threads: everything here runs on the GUI thread. The client raises the
// events bound below on that thread (its hand-overs are served by the Qt event
// loop, see EventLoopHandOver.h); its csConnectionLost status change may come
// on the reader thread, and the window takes it over to its own thread.
#pragma once

#include "PaneLimit.h"
#include "QVR.LoRa.Settings.h"
#include "QVR.MQTT.Global.h"

#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStatusBar;
class QTableView;
class QTextCursor;
class QToolButton;
class TLoRaGrid;
class TLoRaLinkStats;
class TLoRaSessionGaps;
class TClientErrorLog;
class TLoRaPasswordProtector;
struct TLoRaDownlinkCheck;
class TQVRMQTTClient;
class TQVRObject;
class TStringGridModel;

class TForm4 : public QWidget
{
  Q_OBJECT

public:
  // ASettingsPath: the settings file; empty for the default beside the
  // executable (or the core's fallback when that folder is not writable).
  explicit TForm4(const QString& ASettingsPath = QString(), QWidget* AParent = nullptr);
  // Runs FormDestroy, then destroys the client (no DISCONNECT).
  ~TForm4() override;

  QPushButton* Button1 = nullptr;
  QPushButton* Button4 = nullptr;
  QGroupBox* GroupBox3 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* Edit4 = nullptr;
  QLabel* Label5 = nullptr;
  QLineEdit* Edit5 = nullptr;
  QLabel* Label7 = nullptr;
  QLineEdit* Edit7 = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLabel* Label6 = nullptr;
  QLineEdit* Edit6 = nullptr;
  QPushButton* Button2 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* Edit8 = nullptr;
  QPushButton* Button3 = nullptr;
  QLabel* Label9 = nullptr;
  QLineEdit* Edit9 = nullptr;
  QLabel* Label10 = nullptr;
  QLineEdit* Edit10 = nullptr;
  QLabel* Label11 = nullptr;
  QLineEdit* Edit11 = nullptr;
  QLabel* Label12 = nullptr;
  QLineEdit* Edit12 = nullptr;
  QLabel* Label13 = nullptr;
  QToolButton* SpeedButton1 = nullptr;
  QTableView* StringGrid1 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;

  // Beside the controls above, which keep their places: a panel on the right
  // (connection options, the grid's filter, the downlinks sent) and a status
  // bar along the bottom. The client area of the controls above is the
  // window less these two.
  static constexpr int SidePanelWidth = 236;
  static constexpr int StatusBarHeight = 22;
  QWidget* SidePanel = nullptr;
  QCheckBox* TLSCheck = nullptr;
  QLineEdit* CAFileEdit = nullptr;
  QToolButton* CAFileButton = nullptr;
  QCheckBox* ReconnectCheck = nullptr;
  QSpinBox* ReconnectIntervalSpin = nullptr;
  // "All devices" first, then every devEUI seen.
  QComboBox* DeviceFilter = nullptr;
  QCheckBox* FollowCheck = nullptr;
  QListWidget* DownlinkHistory = nullptr;
  QPushButton* SendAgainButton = nullptr;
  // In GroupBox1, beside the downlink fields: what the checks found.
  QLabel* DownlinkWarning = nullptr;
  // In GroupBox1, beside Edit9: downlinks ask for the device's
  // acknowledgement. Edit9 shows what the document carries.
  QCheckBox* ConfirmedCheck = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QLabel* StatusState = nullptr;
  QLabel* StatusBroker = nullptr;
  QLabel* StatusTLS = nullptr;
  QLabel* StatusCounts = nullptr;
  QLabel* StatusLast = nullptr;

  // One downlink sent in this session.
  struct TSentDownlink
  {
    QString Time;
    QString DevEUI;
    QString Port;
    QString Data;
    QString Ref;
    QString Conf;
  };
  const std::vector<TSentDownlink>& SentDownlinks() const { return FSentDownlinks; }
  long long MessagesReceived() const { return FMessagesReceived; }
  long long UplinksReceived() const { return FUplinksReceived; }
  // The uplink data rate ("dr") last seen from ADevEUI in the grid; empty when none.
  std::string LastDataRate(const std::string& ADevEUI) const;
  // Fills the downlink fields from a sent downlink and publishes it again.
  void SendAgain(int AIndex);
  static QString AllDevicesText();

  // Packet identifier of the last subscription request; 0 before the first.
  std::uint16_t FSubscribeRequestPacketId = 0;
  // What the window waits for: 0 nothing, 101 the first packet after a Connect click.
  std::int32_t cmdMode = 0;

  TQVRMQTTClient* QVRMQTTClient1Component() const { return QVRMQTTClient1.get(); }
  TLoRaGrid& Grid() const { return *FGrid; }
  // Fed by every uplink the grid decodes; saved beside the grid's CSV file.
  TLoRaLinkStats& LinkStats() const { return *FLinkStats; }
  TStringGridModel* GridModel() const { return FGridModel; }
  const QString& SettingsPath() const { return FSettingsPath; }

  void rxToSg(const std::string& src);

  void FormCreate();
  void FormDestroy();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void SpeedButton1Click();
  void QVRMQTTClient1PacketReceived(TQVRObject* ASender, TQVRMQTTPacketInfo APacketInfo);
  void QVRMQTTClient1SubscriptionAcknowledged(TQVRObject* ASender, std::uint16_t APacketID,
                                              const TQVRMQTTSubscriptions& ASubscriptions);
  void QVRMQTTClient1PublishReceived(TQVRObject* ASender, std::uint16_t APacketID, const std::string& ATopic,
                                     const TQVRMQTTBytes& APayload);
  void QVRMQTTClient1PublishReceivedEx(TQVRObject* ASender, std::uint16_t APacketID, const std::string& ATopic,
                                       const TQVRMQTTBytes& APayload);
  // Window's thread only: tells in the pane how the connection went.
  void QVRMQTTClient1ConnectedStatusChanged(TQVRMQTTConnectionStatus AStatus);

  // "[Window] ConnectOnOpen" of the settings file: connect and subscribe when
  // the window opens. Off when missing.
  static constexpr const char* ConnectOnOpenSection = "Window";
  static constexpr const char* ConnectOnOpenKey = "ConnectOnOpen";
  bool ConnectOnOpen() const { return FConnectOnOpen; }
  // A downlink the broker never acknowledged: one line in the pane.
  void QVRMQTTClient1PublishFailed(TQVRObject* ASender, std::uint16_t APacketID, TQVRMQTTPacketType APacketType,
                                   const std::string& ATopic);
  // The QoS the uplink subscription asks for.
  static constexpr TQVRMQTTQoS SubscribeQoS = qosAtMostOnce;

  // Shows the connection's state in the status bar ("AText: AToolTip"),
  // cut to its room; the whole text is its tool tip and, when it is cut,
  // goes to the pane too, unless the pane's last lines already tell AToolTip.
  void SetStatusState(const QString& AText, const QString& AToolTip = QString());

  // A window of its own beside this one, owned by it (the link-quality and
  // decoded views): shown where the settings file last had it ("[Window]
  // <AName>Window"), else beside this window inside the screen. Its place is
  // saved with the fields. Call once this window is shown.
  void ShowToolWindow(QWidget* AWindow, const QString& AName);
  static constexpr const char* MainWindowName = "Main";

  // Appends one line to Memo1, as a line list would (the pane starts with one empty line).
  void AddMemoLine(const QString& AText);
  // Appends the lines. The pane holds them at once; the lines added until the
  // event loop goes on (a batch of messages) form one edit, laid out once,
  // when it ends, and undone in one step.
  void AddMemoLines(const QStringList& ALines);
  void ClearMemo();
  TPaneLimit& PaneLimit() { return FPaneLimit; }

  // Raised on the window's thread with each uplink document's text, before
  // the grid decodes it (so a document the grid refuses still gets here).
  // A handler must not raise.
  std::function<void(const std::string& ADocument)> OnUplinkReceived;

protected:
  void resizeEvent(QResizeEvent* AEvent) override;
  virtual void DoUplinkReceived(const std::string& ADocument);

private:
  void CreateControls();
  void BindClient();
  // Runs a click handler under the standard error display.
  std::function<void()> Guarded(void (TForm4::*AHandler)());
  void SelectGridRow(int AGridRow);
  // Under a stream of messages the views catch up once per batch rather than
  // once per message, as each step makes a view lay itself out again: the
  // pane's edit ends (it lays out its last page), the grid's current cell
  // follows its selected row, and both scroll to what is new.
  void ScheduleViewSync();
  void SyncViews();
  void FinishMemoEdit();
  TLoRaSettings CurrentSettings() const;
  TLoRaSettingsFile SettingsFile() const;
  void ShowSettings(const TLoRaSettings& ASettings);
  void ShowConfirmed(bool AConfirmed);
  TLoRaWindowLayout CurrentLayout() const;
  void ShowLayout(const TLoRaWindowLayout& ALayout);
  // The margins of this window's frame, which the tool windows share.
  QMargins FrameMargins() const;
  void ReportSettingsProblem(std::string_view AText);
  void SetTabOrder();
  // The date and gateway columns fit their contents once the first row is in.
  void FitColumnsToFirstRow();
  void StartConnectOnOpen();
  QString BrokerAddress() const;
  void CreateSidePanel();
  void CreateStatusBar();
  TLoRaConnectionOptions CurrentConnectionOptions() const;
  void ShowConnectionOptions(const TLoRaConnectionOptions& AOptions);
  // Hands the TLS and reconnect options to the client, before it connects.
  void ApplyConnectionOptions();
  void ChooseCAFile();
  void TellCutStatus(const QString& AText, const QString& AToolTip);
  void UpdateStatusCounts();
  // Checks the downlink fields and shows what is wrong beside them.
  TLoRaDownlinkCheck CheckDownlink();
  void AddSentDownlink();
  void DeviceSeen(int AGridRow);
  void ApplyDeviceFilter();
  bool RowPassesFilter(int AGridRow) const;
  void ResubscribeAfterReconnect();

  // Declared before the client, which may still raise events while it ends.
  std::unique_ptr<TLoRaGrid> FGrid;
  std::unique_ptr<TLoRaLinkStats> FLinkStats;
  // Sessions the broker had lost on a reconnection, waiting for each device's next uplink.
  std::unique_ptr<TLoRaSessionGaps> FSessionGaps;
  TStringGridModel* FGridModel = nullptr;
  QString FSettingsPath;
  // Read while FSettingsPath does not exist: settings shipped beside a
  // read-only executable.
  QString FSettingsFallback;
  std::unique_ptr<TLoRaPasswordProtector> FPasswordProtector;
  // True after Memo1 was cleared and nothing added yet: the pane then holds no line at all.
  bool FMemoHasNoLines = false;
  bool FViewSyncPending = false;
  // The edit of the pane that the current batch of messages adds to.
  std::unique_ptr<QTextCursor> FMemoEdit;
  int FServedHookKey = 0;
  // The pane showed its end when lines were added: scroll to the new end.
  bool FMemoFollowsEnd = false;
  TPaneLimit FPaneLimit;
  // The grid's current cell is yet to follow its selected row.
  bool FGridCurrentPending = false;
  bool FColumnsFitted = false;
  bool FConnectOnOpen = false;
  // Set while the window waits to subscribe after connecting on open.
  bool FSubscribeWhenConnected = false;
  // Set while the window's own Connect or Disconnect call runs: the status
  // changes it makes are told as its outcome.
  bool FInConnectCall = false;
  // Read by the reader thread too.
  std::atomic<bool> FInDisconnectCall{false};
  // The Disconnect under way ends an attempt, not a connection.
  bool FStoppingAttempt = false;
  // A PUBLISH was just shown; its packet information follows.
  bool FPublishShown = false;
  bool FClosing = false;
  // The last status the client reported, to tell a reconnection from a connection.
  TQVRMQTTConnectionStatus FLastStatus = csNotConnected;
  // The filter of the last accepted subscription, and of the one asked for.
  std::string FSubscribedFilter;
  std::string FRequestedFilter;
  long long FMessagesReceived = 0;
  long long FUplinksReceived = 0;
  QString FLastMessageTime;
  // When the client last received a packet, and when the current outage
  // began by that measure (milliseconds since the epoch; 0: none).
  std::int64_t FLastTrafficMs = 0;
  std::int64_t FLostSinceMs = 0;
  // What the status bar adds after a reconnection that found the session lost.
  QString FSessionNote;
  bool FStatusCountsPending = false;
  QSet<QString> FKnownDevices;
  std::vector<TSentDownlink> FSentDownlinks;
  // The layout the settings file held, for the tool windows still to come.
  TLoRaWindowLayout FSavedLayout;
  std::vector<std::pair<QPointer<QWidget>, QString>> FToolWindows;
  // The stored password that did not decrypt here, written back as it was
  // while the password box stays empty.
  std::optional<std::string> FUndecryptedPassword;
  // Outlives the client that logs to it.
  std::unique_ptr<TClientErrorLog> FClientLog;
  std::unique_ptr<TQVRMQTTClient> QVRMQTTClient1;
};
