/*
 * Turns each uplink document that the main form receives into a row of decoded values, and JSON
 * typed by the user into downlink data for the form's boxes. Both ways go through the one
 * formatter set that the view owns. Uplinks arrive through the form's OnUplinkReceived, which the
 * constructor sets; downlinks start from the button or the Return key. Errors from a formatter end
 * as text in the row or the status label.
 */
#include "DecodedView.h"

#include "Form4.h"

#include "QVR.LoRa.Formatter.h"

#include <QDateTime>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{

// The length is passed along, so a text with a zero byte inside is not cut there.
QString ToQString(const std::string& AText)
{
  return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

QString Joined(const std::vector<std::string>& ATexts)
{
  QStringList Parts;
  for (const std::string& Text : ATexts)
    Parts << ToQString(Text);
  return Parts.join(QStringLiteral("; "));
}

} // namespace

TDecodedView::TDecodedView(TForm4& AForm, std::unique_ptr<TLoRaFormatterSet> AFormatters)
    : QWidget(&AForm, Qt::Tool), FForm(AForm), FFormatters(std::move(AFormatters))
{
  setObjectName(QStringLiteral("DecodedView"));
  setWindowTitle(QStringLiteral("Decoded uplinks"));

  List = new QTreeWidget(this);
  List->setObjectName(QStringLiteral("DecodedList"));
  List->setHeaderLabels({QStringLiteral("devEUI"), QStringLiteral("time"), QStringLiteral("decoded")});
  List->setRootIsDecorated(false);
  // Lets Qt measure one row for all, which keeps a long list quick; it holds only while every row
  // has the same height.
  List->setUniformRowHeights(true);
  List->setAlternatingRowColors(true);
  List->setSelectionMode(QAbstractItemView::SingleSelection);
  List->header()->setStretchLastSection(true);
  List->setColumnWidth(0, 130);
  List->setColumnWidth(1, 140);

  auto* Label = new QLabel(QStringLiteral("Downlink data as JSON (encodeDownlink of the devEUI's formatter):"), this);
  // Narrow, as beside the main window on a small screen, it takes two lines.
  Label->setWordWrap(true);
  DownlinkJson = new QLineEdit(this);
  DownlinkJson->setObjectName(QStringLiteral("DownlinkJson"));
  DownlinkJson->setPlaceholderText(QStringLiteral("{\"interval\": 600, \"led\": true}"));
  EncodeButton = new QPushButton(QStringLiteral("Encode into data"), this);
  EncodeButton->setObjectName(QStringLiteral("EncodeButton"));
  DownlinkStatus = new QLabel(this);
  DownlinkStatus->setObjectName(QStringLiteral("DownlinkStatus"));
  DownlinkStatus->setWordWrap(true);
  DownlinkStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* Entry = new QHBoxLayout;
  Entry->addWidget(DownlinkJson, 1);
  Entry->addWidget(EncodeButton);
  auto* Layout = new QVBoxLayout(this);
  Layout->addWidget(List, 1);
  Layout->addWidget(Label);
  Layout->addLayout(Entry);
  Layout->addWidget(DownlinkStatus);

  connect(EncodeButton, &QPushButton::clicked, this, &TDecodedView::EncodeClick);
  connect(DownlinkJson, &QLineEdit::returnPressed, this, &TDecodedView::EncodeClick);
  // The shortcut belongs to the form, so it works while this view is hidden. Naming this as the
  // context drops the connection when the view is destroyed.
  auto* Show = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_D), &AForm);
  connect(Show, &QShortcut::activated, this,
          [this]
          {
            show();
            raise();
          });
  // The form may outlive this view; a view that is gone is not called.
  AForm.OnUplinkReceived = [View = QPointer<TDecodedView>(this)](const std::string& ADocument)
  {
    if (View)
      View->AddUplink(ADocument);
  };
  resize(820, 420);
}

TDecodedView::~TDecodedView() = default;

void TDecodedView::AddUplink(const std::string& ADocument)
{
  const std::optional<TLoRaUplinkPayload> Payload = TLoRaFormatterSet::UplinkPayload(ADocument);
  if (!Payload)
    return;
  std::optional<TLoRaDecoded> Decoded;
  try
  {
    Decoded = FFormatters->DecodeUplink(Payload->DevEUI, Payload->Bytes, Payload->FPort);
  }
  catch (const std::exception& E)
  {
    // An empty result carrying the error still makes a row, so a failing script is seen and not
    // mistaken for a missing uplink.
    Decoded = TLoRaDecoded{};
    Decoded->Errors.push_back(E.what());
  }
  if (!Decoded)
    return;

  auto* Item = new QTreeWidgetItem({ToQString(Payload->DevEUI),
                                    QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")),
                                    ToQString(Decoded->CompactText())});
  if (!Decoded->Errors.empty())
  {
    Item->setForeground(2, QColor(176, 0, 32));
    Item->setToolTip(2, Joined(Decoded->Errors));
  }
  // Measured before the new row is added, since that row would itself lie below the visible part.
  // In a viewport 300 pixels high, a last row ending at 290 means the list follows; one ending at
  // 900 means the user has scrolled up, and the position is left alone.
  const bool AtEnd =
      List->topLevelItemCount() == 0 ||
      List->visualItemRect(List->topLevelItem(List->topLevelItemCount() - 1)).bottom() <= List->viewport()->height();
  List->addTopLevelItem(Item);
  // With 2000 rows, the new one makes 2001 and the oldest goes. takeTopLevelItem hands the item
  // over to the caller, hence the delete. The new row is last, so Item is still there for the
  // scrolling below.
  while (List->topLevelItemCount() > MaxRows)
    delete List->takeTopLevelItem(0);
  if (AtEnd)
    List->scrollToItem(Item);
}

void TDecodedView::EncodeClick()
{
  const std::string DevEUI = FForm.Edit7->text().toStdString();
  // Stays empty when the port box holds no number, so the formatter can tell "no port" from port
  // 0.
  std::optional<int> Port;
  bool IsNumber = false;
  const int Typed = FForm.Edit11->text().toInt(&IsNumber);
  if (IsNumber)
    Port = Typed;
  std::optional<TLoRaEncoded> Encoded;
  try
  {
    Encoded = FFormatters->EncodeDownlink(DevEUI, DownlinkJson->text().toStdString(), Port);
  }
  catch (const std::exception& E)
  {
    Encoded = TLoRaEncoded{};
    Encoded->Errors.push_back(E.what());
  }
  // No result means that no formatter serves the device; a result with errors means that one ran
  // and failed. Both leave before the form's boxes are touched, so the data entered there survives
  // a failed attempt.
  if (!Encoded)
  {
    DownlinkStatus->setText(QStringLiteral("No formatter serves device %1.").arg(ToQString(DevEUI)));
    return;
  }
  if (!Encoded->Errors.empty())
  {
    DownlinkStatus->setText(QStringLiteral("Not encoded: %1").arg(Joined(Encoded->Errors)));
    return;
  }
  FForm.Edit12->setText(ToQString(Encoded->Hex()));
  // A port named by the script replaces the typed one; otherwise the box keeps what it had.
  if (Encoded->FPort)
    FForm.Edit11->setText(QString::number(*Encoded->FPort));
  QString Status = QStringLiteral("data %1").arg(ToQString(Encoded->Hex()));
  if (Encoded->FPort)
    Status += QStringLiteral(", port %1").arg(*Encoded->FPort);
  if (!Encoded->Warnings.empty())
    Status += QStringLiteral(" (warning: %1)").arg(Joined(Encoded->Warnings));
  DownlinkStatus->setText(Status);
}
