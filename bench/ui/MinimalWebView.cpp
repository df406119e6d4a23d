// The yardstick for start-up time and idle memory: the least Qt program that shows one web
// view in a window of the main window's size, loading the address given as its argument.

#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char* argv[])
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.setWindowTitle(QStringLiteral("Minimal web view"));
    view.resize(569, 426);
    if (argc > 1) {
        view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    }
    view.show();
    return app.exec();
}
