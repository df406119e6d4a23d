#include "ChineseTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tessivar {

namespace {

constexpr char WebViewLanguage[] = "zh-CN";

} // namespace

void installChineseTexts(QCoreApplication& app)
{
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    QLocale::setDefault(chinese);

    const QString directory = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalog : {"qtbase", "qtwebengine"}) {
        auto* translator = new QTranslator(&app);
        if (translator->load(chinese, QString::fromLatin1(catalog), QStringLiteral("_"),
                             directory) &&
            QCoreApplication::installTranslator(translator)) {
            continue;
        }
        delete translator;
    }

    // The web engine reads its language once, when the first web view starts; the locale's
    // short name "zh" would not pick the Simplified Chinese resources on every version.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--lang=")) {
        if (!flags.isEmpty()) {
            flags += ' ';
        }
        flags += QByteArrayLiteral("--lang=") + WebViewLanguage;
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
}

} // namespace tessivar
