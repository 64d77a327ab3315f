// The pane's bound: it shows the last messages only, so that a run of days
// keeps its memory flat; a note at its top counts the ones dropped. The grid
// and its CSV keep every row.
#pragma once

#include <QString>

#include <deque>

class QTextCursor;

class TPaneLimit
{
public:
  static constexpr int DefaultMessages = 10000;

  int Limit() const { return FLimit; }
  // At least 1.
  void SetLimit(int AMessages);
  long long Dropped() const { return FDropped; }

  // After a message of ALines lines went in at the end of AEdit's document:
  // removes the oldest messages beyond the limit and writes the note.
  void Added(QTextCursor& AEdit, int ALines);
  // The pane was cleared.
  void Reset();

  static QString Note(long long ADropped);

private:
  int FLimit = DefaultMessages;
  std::deque<int> FLines;
  long long FKeptLines = 0;
  long long FDropped = 0;
};
