// The tool's message boxes and its standard error display.
//
// Every box goes through here so that tests can answer them: with a hook set,
// the text goes to the hook and no modal box opens.
#pragma once

#include <QString>

#include <exception>
#include <functional>

class QWidget;

enum TMessageKind
{
  mkInformation,
  mkError
};

using TMessageHook = std::function<void(TMessageKind AKind, const QString& AText)>;

class TMessageDisplay
{
public:
  TMessageDisplay() = delete;

  // A modal box with the text and an OK button.
  static void ShowMessage(QWidget* AParent, const QString& AText);
  // The standard error display: a modal box with the error's text.
  static void ShowError(QWidget* AParent, const QString& AText);
  // A modal box with the text and Yes and No (the default); true for Yes.
  // Never goes to the hook: tests answer the box itself.
  static bool Ask(QWidget* AParent, const QString& AText);
  static constexpr const char* QuestionName = "QuestionBox";

  // Runs AHandler. An error that leaves it is shown by ShowError and goes no
  // further, so that no exception ever reaches the Qt event loop.
  static void Guard(QWidget* AParent, const std::function<void()>& AHandler);

  // The title of a box: the title of AParent's window, else the program's name.
  static QString Title(const QWidget* AParent);
  // What the user is shown of an error.
  static QString ErrorText(const std::exception& AError);

  // Main thread only. An empty hook restores the modal boxes.
  static void SetHook(TMessageHook AHook);
};
