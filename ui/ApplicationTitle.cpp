/*
 * Builds the program's icon from images compiled into the binary, registering them before use.
 */
#include "ApplicationTitle.h"

// Kept outside the namespace because Q_INIT_RESOURCE declares a global function.
static void initResources()
{
    Q_INIT_RESOURCE(tessivar);
}

namespace tessivar {

QIcon applicationIcon()
{
    initResources();
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/tessivar-16.xpm"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/tessivar-32.xpm"), QSize(32, 32));
    return icon;
}

} // namespace tessivar
