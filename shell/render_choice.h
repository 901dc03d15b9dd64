// Which scene-graph renderer draws the window: Qt Quick's own software
// renderer where the only OpenGL is a CPU rasteriser.
#pragma once

// Call after the application object exists and before the first window.
// QT_QUICK_BACKEND or QSG_RHI_BACKEND set by the user always win.
void preferSoftwareRendererWithoutGpu();
