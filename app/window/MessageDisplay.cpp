#include "MessageDisplay.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <exception>

namespace
{
TMessageHook& Hook()
{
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
  const QString Title = QCoreApplication::applicationName();
  if (AKind == mkError)
    QMessageBox::critical(AParent, Title, AText);
  else
    QMessageBox::information(AParent, Title, AText);
}
} // namespace

void TMessageDisplay::ShowMessage(QWidget* AParent, const QString& AText)
{
  Show(AParent, mkInformation, AText);
}

void TMessageDisplay::ShowError(QWidget* AParent, const QString& AText)
{
  Show(AParent, mkError, AText);
}

void TMessageDisplay::Guard(QWidget* AParent, const std::function<void()>& AHandler)
{
  try
  {
    AHandler();
  }
  catch (const std::exception& E)
  {
    ShowError(AParent, QString::fromUtf8(E.what()));
  }
  catch (...)
  {
    ShowError(AParent, QStringLiteral("Unknown error"));
  }
}

void TMessageDisplay::SetHook(TMessageHook AHook)
{
  Hook() = std::move(AHook);
}
