#include "ResultList.h"

#include <QApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextDocumentLayout>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>

namespace tessivar {

namespace {

// Visible stand-ins for characters that would otherwise vanish or break the line.
constexpr char16_t NulMark = u'\u2400';
constexpr char16_t CarriageReturnMark = u'\u240D';
constexpr char16_t LineFeedMark = u'\u240A';

// The document spends microseconds on each block it adds, whatever the block holds: a million
// entries, a block each, took seconds. Entries therefore go in runs of this many per block, kept
// apart by line separators, which the box shows as line breaks and plain text and the clipboard
// carry as line feeds.
constexpr std::size_t EntriesPerBlock = 64;

void appendEntryText(QString& text, std::string_view entry)
{
    if (!entry.empty() && entry.back() == '\r') {
        entry.remove_suffix(1);
    }
    const qsizetype start = text.size();
    text += QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
    // Only these would lose characters or split the entry over two lines of the box.
    for (qsizetype i = start; i < text.size(); ++i) {
        switch (text[i].unicode()) {
        case u'\0':
            text[i] = QChar(NulMark);
            break;
        case u'\r':
            text[i] = QChar(CarriageReturnMark);
            break;
        case u'\n':
        case u'\u2028':
        case u'\u2029':
            text[i] = QChar(LineFeedMark);
            break;
        default:
            break;
        }
    }
}

// Lines the block shows without wrapping: one more than the line separators it holds.
int linesOf(const QTextBlock& block)
{
    return static_cast<int>(block.text().count(QChar::LineSeparator)) + 1;
}

// The layout counts a block it has not laid out yet as one line, and its scroll bar with it. In a
// box that does not wrap, the lines a block will show are known without laying it out.
void countLinesFrom(QTextBlock block)
{
    for (; block.isValid(); block = block.next()) {
        block.setLineCount(linesOf(block));
    }
}

} // namespace

ResultList::ResultList(QWidget* parent) : QPlainTextEdit(parent) {}

QString ResultList::entryText(std::string_view entry)
{
    QString text;
    appendEntryText(text, entry);
    return text;
}

void ResultList::appendEntries(std::span<const std::string_view> entries)
{
    if (entries.empty()) {
        return;
    }
    std::size_t bytes = 0;
    for (const std::string_view entry : entries) {
        bytes += entry.size() + 1;
    }
    QString text;
    text.reserve(static_cast<qsizetype>(bytes));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        appendEntryText(text, entries[i]);
        const bool blockEnds = (i + 1) % EntriesPerBlock == 0 || i + 1 == entries.size();
        text += blockEnds ? QChar(u'\n') : QChar(QChar::LineSeparator);
    }
    // One insertion keeps the box's layout work linear in the number of entries. Undo would
    // keep a record of every line that came in, about doubling the memory a long list takes.
    QTextDocument* doc = document();
    doc->setUndoRedoEnabled(false);
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    // The line counts are set before the edit ends, when the layout and the scroll bar learn of it.
    cursor.beginEditBlock();
    const int first = cursor.blockNumber();
    cursor.insertText(text);
    if (lineWrapMode() == NoWrap) {
        countLinesFrom(doc->findBlockByNumber(first));
    }
    cursor.endEditBlock();
    doc->setUndoRedoEnabled(true);
}

int ResultList::lineCount() const
{
    const QTextDocument* doc = document();
    int lines = 0;
    for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
        lines += linesOf(block);
    }
    if (doc->lastBlock().length() <= 1) {
        --lines; // the empty line after the last line end
    }
    return lines;
}

void ResultList::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    // A new width has the layout forget every block's lines; count them again, so that the
    // scroll bar keeps its range.
    if (event->oldSize().width() != event->size().width() && lineWrapMode() == NoWrap) {
        countLinesFrom(document()->firstBlock());
        if (auto* layout = qobject_cast<QPlainTextDocumentLayout*>(document()->documentLayout())) {
            emit layout->documentSizeChanged(layout->documentSize());
        }
    }
}

void ResultList::mouseDoubleClickEvent(QMouseEvent* event)
{
    QPlainTextEdit::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) {
        m_doubleClickAt = event->position();
        m_sinceDoubleClick.start();
    }
}

void ResultList::mousePressEvent(QMouseEvent* event)
{
    const bool tripleClick =
        event->button() == Qt::LeftButton && m_sinceDoubleClick.isValid() &&
        !m_sinceDoubleClick.hasExpired(QApplication::doubleClickInterval()) &&
        (event->position() - m_doubleClickAt).manhattanLength() < QApplication::startDragDistance();
    if (!tripleClick) {
        QPlainTextEdit::mousePressEvent(event);
        return;
    }
    // The box would select the whole block, many entries; select the one line, its end included,
    // as it does where every line is a block of its own.
    m_sinceDoubleClick.invalidate();
    QTextCursor cursor = cursorForPosition(event->position().toPoint());
    cursor.movePosition(QTextCursor::StartOfLine);
    cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
    cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    event->accept();
}

QMimeData* ResultList::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    auto* data = new QMimeData;
    QString text = cursor.selection().toPlainText();
    text.replace(u'\n', QStringLiteral("\r\n"));
    data->setText(text);
    return data;
}

} // namespace tessivar
