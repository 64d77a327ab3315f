/*
 * Shows the user messages, errors and questions in modal boxes. ShowMessage and ShowError both end
 * in the local Show, which gives the text to an installed hook or, with none set, opens the box.
 * Guard feeds this path from exceptions: ErrorText picks the wording and ShowError displays it.
 * Ask builds its own box and does not look at the hook. The hook is one object shared by the whole
 * program.
 */
#include "MessageDisplay.h"

#include "QVR.System.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QWidget>

#include <exception>

namespace
{
TMessageHook& Hook()
{
  // Constructed at the first call, so SetHook works even during the static initialisation of
  // another source file.
  static TMessageHook GHook;
  return GHook;
}

void Show(QWidget* AParent, TMessageKind AKind, const QString& AText)
{
  if (Hook())
  {
    Hook()(AKind, AText);
    return;
  }
  const QString Title = TMessageDisplay::Title(AParent);
  if (AKind == mkError)
    QMessageBox::critical(AParent, Title, AText);
  else
    QMessageBox::information(AParent, Title, AText);
}
} // namespace

QString TMessageDisplay::Title(const QWidget* AParent)
{
  // AParent may be a widget deep inside a window; window() climbs to the top-level one that
  // carries the title.
  if (AParent != nullptr && !AParent->window()->windowTitle().isEmpty())
    return AParent->window()->windowTitle();
  return QCoreApplication::applicationName();
}

QString TMessageDisplay::ErrorText(const std::exception& AError)
{
  // A failed precondition of the client names its source file and line,
  // which tells the user nothing; the message alone does.
  if (const auto* Assertion = dynamic_cast<const EQVRAssertionFailure*>(&AError))
    return QString::fromStdString(Assertion->Message());
  return QString::fromUtf8(AError.what());
}

void TMessageDisplay::ShowMessage(QWidget* AParent, const QString& AText)
{
  Show(AParent, mkInformation, AText);
}

void TMessageDisplay::ShowError(QWidget* AParent, const QString& AText)
{
  Show(AParent, mkError, AText);
}

bool TMessageDisplay::Ask(QWidget* AParent, const QString& AText)
{
  QMessageBox Box(QMessageBox::Warning, Title(AParent), AText, QMessageBox::Yes | QMessageBox::No, AParent);
  Box.setObjectName(QString::fromLatin1(QuestionName));
  // Enter answers No, and so does Escape, as No is the box's rejecting button.
  Box.setDefaultButton(QMessageBox::No);
  return Box.exec() == QMessageBox::Yes;
}

void TMessageDisplay::Guard(QWidget* AParent, const std::function<void()>& AHandler)
{
  try
  {
    AHandler();
  }
  catch (const std::exception& E)
  {
    ShowError(AParent, ErrorText(E));
  }
  catch (...)
  {
    // A thrown value that is no std::exception carries no text to show.
    ShowError(AParent, QStringLiteral("Unknown error"));
  }
}

void TMessageDisplay::SetHook(TMessageHook AHook)
{
  Hook() = std::move(AHook);
}
