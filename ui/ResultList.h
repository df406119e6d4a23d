#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointF>

#include <span>
#include <string_view>

namespace tessivar {

// The result list: an editable multi-line box that holds one proxy entry a line. Entries arrive
// as raw bytes and are shown as UTF-8; bytes that are not valid there show as U+FFFD and a NUL
// as a visible mark, so no entry is ever cut short. Whatever leaves the box through the
// clipboard carries CR LF line ends.
class ResultList final : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit ResultList(QWidget* parent = nullptr);

    // Adds each entry and a line end at the end of the text, in one edit.
    void appendEntries(std::span<const std::string_view> entries);
    // Lines held, an empty last line not counted.
    int lineCount() const;

    // The text one entry shows as (its own trailing CR dropped, marks for NUL and line breaks).
    static QString entryText(std::string_view entry);

protected:
    QMimeData* createMimeDataFromSelection() const override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    // Where and when the last double click was, to know a triple click.
    QPointF m_doubleClickAt;
    QElapsedTimer m_sinceDoubleClick;
};

} // namespace tessivar
