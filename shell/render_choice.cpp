// Which scene-graph renderer draws the window (see render_choice.h).
//
// Without a GPU driver (virtual machines, remote sessions, Xvfb) OpenGL is
// Mesa's CPU rasteriser. Qt Quick drawing through it keeps the rasteriser's
// threads, JIT code and large buffers resident; on such a machine the window
// needed about 190 MiB and up to a second to its first frame, against about
// 85 MiB and a third of a second with Qt Quick's software renderer, which
// draws the same window (it has no shader effects).
//
// Loading the OpenGL driver only to ask its name would keep half of that
// memory, so a machine without any render node under /dev/dri (no GPU driver
// at all) is answered without asking; elsewhere the driver is asked, which
// costs nothing where a GPU will draw anyway.
#include "shell/render_choice.h"

#include <QByteArray>
#include <QDir>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

void preferSoftwareRendererWithoutGpu()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    // Only where Qt Quick would draw through OpenGL (not Direct3D, Metal).
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL)
        return;
    const bool renderNodes = !QDir(QStringLiteral("/dev/dri"))
                                  .entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files)
                                  .isEmpty();
    if (QDir(QStringLiteral("/dev")).exists() && !renderNodes) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return;
    }
    QByteArray renderer;
    {
        QOffscreenSurface surface;
        surface.create();
        QOpenGLContext context;
        if (context.create() && context.makeCurrent(&surface)) {
            renderer = QByteArray(reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER)));
            context.doneCurrent();
        }
    }
    const QByteArray name = renderer.toLower();
    if (renderer.isEmpty() || name.contains("llvmpipe") || name.contains("softpipe") || name.contains("swrast"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}
