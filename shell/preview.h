// Preview mode: with KESTRO_PREVIEW_DIR set, the program walks through a
// fixed list of views and dialogs, saves a picture of the window for each and
// quits by itself. It is how the README's screenshots are made.
#pragma once

#include <array>

class QObject;
class QQmlApplicationEngine;
class QQmlEngine;

struct PreviewShot {
    int mode;    // Theme.mode: 1 light, 2 dark
    int page;    // page stack index: 0 conversations, 1 transfer records, 2 library
    int action;  // 0 none, 1 add-friend dialog, 2 my-profile dialog, 3 send-by-address dialog
    const char* name;  // file name without ".png"
};

inline constexpr std::array<PreviewShot, 9> kPreviewShots{{
    {1, 0, 0, "01-light-chat"},
    {1, 1, 0, "02-light-transfer"},
    {2, 0, 0, "03-dark-chat"},
    {2, 1, 0, "04-dark-transfer"},
    {1, 0, 1, "05-light-addfriend"},
    {1, 0, 2, "06-light-myprofile"},
    {1, 0, 3, "07-light-directsend"},
    {1, 2, 0, "10-light-library"},
    {2, 2, 0, "11-dark-library"},
}};

// The Theme singleton of module "Kestro" (Qt 6.4 has no lookup of a
// QML-defined singleton by name), or null.
QObject* themeSingleton(QQmlEngine& engine);

// Arms the scene, capture and exit timers on the loaded main window. Call it
// right before the event loop starts; every delay counts from this call.
void renderPreviewShots(QQmlApplicationEngine& engine);
