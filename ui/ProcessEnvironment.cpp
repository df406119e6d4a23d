#include "ProcessEnvironment.h"

#include <QByteArray>
#include <QLoggingCategory>

#include <unistd.h>

namespace tessivar {

namespace {

bool runsAsRoot()
{
    return ::geteuid() == 0;
}

void setDefault(const char* name, const QByteArray& value)
{
    if (qEnvironmentVariableIsEmpty(name)) {
        qputenv(name, value);
    }
}

} // namespace

QString webViewStartProblem()
{
    if (!runsAsRoot()) {
        return {};
    }
    const QByteArray disabled = qgetenv("QTWEBENGINE_DISABLE_SANDBOX");
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if ((!disabled.isEmpty() && disabled != "0") || flags.contains("--no-sandbox")) {
        return {};
    }
    return QStringLiteral("“关于代理服务器”页的网页视图无法启动：以 root 身份运行时，"
                          "Qt WebEngine 不能使用它的沙箱。请以普通用户运行本程序，"
                          "或设置环境变量 QTWEBENGINE_DISABLE_SANDBOX=1。");
}

void setQuietLoggingDefaults()
{
    // "default.info" is where the web engine says that the sandbox is off; the start-up report
    // is qt.webenginecontext's; "js" carries the about page's console. Rules set here rank
    // below QT_LOGGING_RULES, so whatever the user names there still wins.
    QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\n"
                                                    "qt.webenginecontext.info=false\n"
                                                    "js.info=false\n"
                                                    "js.warning=false"));
    setDefault("QTWEBENGINE_CHROMIUM_FLAGS", "--log-level=2");
}

void prepareHeadlessEnvironment()
{
    setDefault("QT_QPA_PLATFORM", "offscreen");
    if (runsAsRoot()) {
        setDefault("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    setQuietLoggingDefaults();
}

} // namespace tessivar
