/*
 * Keeps a text document down to its newest messages by counting the text blocks each one takes.
 * Added queues the line count of every new message, drops counts from the front beyond the limit,
 * then cuts the matching blocks from the document and puts a note in their place. The counts must
 * match the document, so Reset has to go with clearing it.
 */
#include "PaneLimit.h"

#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

void TPaneLimit::SetLimit(int AMessages)
{
  FLimit = std::max(1, AMessages);
}

QString TPaneLimit::Note(long long ADropped)
{
  return QStringLiteral("(%1 older message%2 not shown here; the grid keeps every row)")
      .arg(ADropped)
      .arg(ADropped == 1 ? QString() : QStringLiteral("s"));
}

void TPaneLimit::Added(QTextCursor& AEdit, int ALines)
{
  FLines.push_back(ALines);
  FKeptLines += ALines;
  if (static_cast<long long>(FLines.size()) <= FLimit)
    return;
  const bool NoteShown = FDropped > 0;
  while (static_cast<long long>(FLines.size()) > FLimit)
  {
    FKeptLines -= FLines.front();
    FLines.pop_front();
    ++FDropped;
  }
  // With limit 2, an initial empty line and three one-line messages make 4 blocks: 4 - 0 - 2 = 2
  // go. With the note in place, the next message makes 4 again: 4 - 1 - 2 = 1 goes.
  QTextDocument* Document = AEdit.document();
  // Whatever stands between the note and the kept messages goes, the
  // pane's initial empty line included.
  const long long Remove = Document->blockCount() - (NoteShown ? 1 : 0) - FKeptLines;
  QTextCursor Cut(Document);
  Cut.movePosition(QTextCursor::Start);
  if (NoteShown)
    Cut.movePosition(QTextCursor::NextBlock);
  if (Remove > 0)
  {
    Cut.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, static_cast<int>(Remove));
    Cut.removeSelectedText();
  }
  Cut.movePosition(QTextCursor::Start);
  if (NoteShown)
  {
    Cut.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    Cut.insertText(Note(FDropped));
  }
  else
  {
    Cut.insertText(Note(FDropped));
    Cut.insertBlock();
  }
}

void TPaneLimit::Reset()
{
  FLines.clear();
  FKeptLines = 0;
  FDropped = 0;
}
