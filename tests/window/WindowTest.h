// Shared pieces of the window's tests: a fixture that answers the tool's
// message boxes and gives each test its own settings file.
#pragma once

#include "Form4.h"
#include "MessageDisplay.h"

#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

// Readable texts and rectangles in failure messages. Here, for every test
// file: printers of one type must be the same everywhere.
inline void PrintTo(const QString& AText, std::ostream* AStream)
{
  *AStream << '"' << AText.toStdString() << '"';
}

inline void PrintTo(const QRect& ARect, std::ostream* AStream)
{
  *AStream << ARect.x() << ',' << ARect.y() << ' ' << ARect.width() << 'x' << ARect.height();
}

struct TShownMessage
{
  TMessageKind Kind;
  QString Text;
};

class TWindowTest : public testing::Test
{
protected:
  void SetUp() override;
  void TearDown() override;

  QString SettingsPath() const { return FDir.filePath(QStringLiteral("tool.ini")); }
  std::unique_ptr<TForm4> OpenForm();
  // Destroys the form as closing the program does (FormDestroy, then the client).
  static void CloseForm(std::unique_ptr<TForm4>& AForm);

  static QStringList MemoLines(const TForm4& AForm);

  std::vector<TShownMessage> Messages;

private:
  QTemporaryDir FDir;
};

// Runs the Qt event loop (which serves the client's hand-overs) until
// APredicate holds or ATimeoutMs passes; returns the predicate's last answer.
bool WaitFor(const std::function<bool()>& APredicate, int ATimeoutMs = 5000);

// The grid's file among the new CSV files ANew (names beside the
// executable) that one save wrote: it and the statistics files named after
// it. Empty (a test failure recorded) when ANew is not exactly those three.
QString GridCsvOfSave(const QSet<QString>& ANew);
// Removes the files named ANew beside the executable.
void RemoveCsvFiles(const QSet<QString>& ANew);

// A decodable uplink document with one gateway.
std::string UplinkDocument(const std::string& ADate, const std::string& AData, int ACnt);
