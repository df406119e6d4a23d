#pragma once

class QCoreApplication;

namespace tessivar {

// Makes Qt's own texts Simplified Chinese, as the window's are: the translations of Qt's widgets
// and of the web view (message box buttons, context menus), and the web view's locale for its
// error pages and its menus. Call once, after the application object exists and before the
// first web view is made. A translation file that is missing leaves those texts in English.
void installChineseTexts(QCoreApplication& app);

} // namespace tessivar
