#include "ResultList.h"

#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>

namespace tessivar {

namespace {

// Visible stand-ins for characters that would otherwise vanish or break the line.
constexpr char16_t NulMark = u'\u2400';
constexpr char16_t CarriageReturnMark = u'\u240D';
constexpr char16_t LineFeedMark = u'\u240A';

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
        case u'\u2029':
            text[i] = QChar(LineFeedMark);
            break;
        default:
            break;
        }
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
    for (const std::string_view entry : entries) {
        appendEntryText(text, entry);
        text += u'\n';
    }
    // One insertion keeps the box's layout work linear in the number of entries. Undo would
    // keep a record of every line that came in, about doubling the memory a long list takes.
    QTextDocument* doc = document();
    doc->setUndoRedoEnabled(false);
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    doc->setUndoRedoEnabled(true);
}

int ResultList::lineCount() const
{
    const QTextDocument* doc = document();
    int lines = doc->blockCount();
    if (doc->lastBlock().length() <= 1) {
        --lines; // the empty line after the last line end
    }
    return lines;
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
