// Qt's own texts in the window are Simplified Chinese: its widgets' translations and the web
// view's locale are in place once the application object exists.

#include "ResultList.h"
#include "WidgetTestSupport.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include <memory>

using tessivar::test::waitUntil;

namespace {

TEST(ChineseTextsTest, MessageBoxButtonsAreChinese)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Tessivar"), QStringLiteral("x"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
}

TEST(ChineseTextsTest, ResultListContextMenuIsChinese)
{
    tessivar::ResultList list;
    const std::unique_ptr<QMenu> menu(list.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            texts << action->text();
        }
    }
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_TRUE(texts.filter(QStringLiteral("复制")).size() == 1) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.filter(QStringLiteral("Copy")).isEmpty()) << texts.join(u'|').toStdString();
}

// The web engine's own error page, for an address where nothing listens (port 1 on loopback
// refuses at once), is written in the web view's locale.
TEST(ChineseTextsTest, WebViewErrorPageIsChinese)
{
    QWebEngineView view;
    bool finished = false;
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) { finished = true; });
    view.load(QUrl(QStringLiteral("http://127.0.0.1:1/")));
    ASSERT_TRUE(waitUntil([&] { return finished; }, 30000));

    // The error page is put in place after the failed load reports; ask until it is there. An
    // answer may still arrive after the test: it writes into shared state, never the stack.
    auto text = std::make_shared<QString>();
    auto asking = std::make_shared<bool>(false);
    const bool chinese = waitUntil(
        [&] {
            if (!*asking) {
                *asking = true;
                view.page()->toPlainText([text, asking](const QString& plain) {
                    *text = plain;
                    *asking = false;
                });
            }
            return text->contains(QStringLiteral("无法访问"));
        },
        20000);
    EXPECT_TRUE(chinese) << text->toStdString();
}

} // namespace
