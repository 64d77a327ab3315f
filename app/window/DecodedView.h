// The decoded view: a tool window beside the main window that lists every
// uplink a payload formatter decoded (device, time, the decoded fields as
// key=value text, or the script's errors), and a downlink helper that runs
// the device's encodeDownlink on JSON typed by the user and fills the main
// window's data (and port) box with the result. Ctrl+D in the main window
// shows it again after it was closed.
//
// Threads: the window's thread only; the formatters' script engines belong
// to it.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class TForm4;
class TLoRaFormatterSet;

class TDecodedView : public QWidget
{
  Q_OBJECT

public:
  TDecodedView(TForm4& AForm, std::unique_ptr<TLoRaFormatterSet> AFormatters);
  ~TDecodedView() override;

  // Decodes the payload of an uplink document and adds its row; nothing
  // when the text is no uplink with hex data or no formatter serves its
  // device. Never raises: a failing script shows as that row's error.
  void AddUplink(const std::string& ADocument);
  // Runs encodeDownlink of the main window's device on the JSON of
  // DownlinkJson; on success fills the main window's data box (and its port
  // box when the script names a port).
  void EncodeClick();

  // The oldest rows go beyond this many.
  static constexpr int MaxRows = 2000;

  QTreeWidget* List = nullptr;
  QLineEdit* DownlinkJson = nullptr;
  QPushButton* EncodeButton = nullptr;
  QLabel* DownlinkStatus = nullptr;

private:
  TForm4& FForm;
  std::unique_ptr<TLoRaFormatterSet> FFormatters;
};
