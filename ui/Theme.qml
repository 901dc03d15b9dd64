// Design tokens of every document: colours for both themes, sizes and fonts.
// No document uses a colour of its own; every token is a binding on isDark,
// so changing `mode` recolours the whole window at once.
pragma Singleton
import QtQuick
import Kestro

QtObject {
    id: theme

    // 0 follows the system, 1 light, 2 dark; never stored between runs.
    property int mode: 0

    // The platform palette tells light from dark on every Qt we build with
    // (style hints only report a colour scheme from Qt 6.5 on). Values follow
    // Qt::ColorScheme: 1 light, 2 dark.
    readonly property SystemPalette _system: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property int systemScheme: _system.window.hslLightness < 0.5 ? 2 : 1
    readonly property bool isDark: mode === 2 || (mode === 0 && systemScheme === 2)
    readonly property string modeLabel: ["跟随系统", "明亮", "暗黑"][Math.max(0, Math.min(2, mode))]
    readonly property string monoFamily: Qt.platform.os === "windows" ? "Consolas" : SystemFonts.fixedFamily

    function cycleMode() { mode = (mode + 1) % 3 }

    readonly property color bg: isDark ? "#0e1116" : "#eff2f7"
    readonly property color surface: isDark ? "#161a21" : "#ffffff"
    readonly property color surfaceAlt: isDark ? "#1c2129" : "#e7ecf4"
    readonly property color surfaceHover: isDark ? "#242b35" : "#dee5f0"
    readonly property color border: isDark ? "#262e3a" : "#d8dfe9"
    readonly property color borderStrong: isDark ? "#3a4553" : "#bcc6d4"
    readonly property color panel: isDark ? "#12161d" : "#f7f9fc"
    readonly property color hairline: isDark ? "#212832" : "#e4eaf3"
    readonly property color textPrimary: isDark ? "#e8edf5" : "#151a22"
    readonly property color textSecondary: isDark ? "#a5aebd" : "#525b6a"
    readonly property color textMuted: isDark ? "#8f9aab" : "#5b6474"
    readonly property color textOnAccent: isDark ? "#04141a" : "#ffffff"
    readonly property color textOnDanger: isDark ? "#2a1210" : "#ffffff"
    readonly property color accent: isDark ? "#2c7bff" : "#1668e3"
    readonly property color accentHover: isDark ? "#4e93ff" : "#0f55c2"
    readonly property color accentSoft: isDark ? "#12284a" : "#e3edfd"
    readonly property color success: isDark ? "#41cf7f" : "#0f7a42"
    readonly property color warning: isDark ? "#e0a63c" : "#a9690a"
    readonly property color danger: isDark ? "#f0685f" : "#c02f2a"
    readonly property color dangerSoft: isDark ? "#3a1f1e" : "#fbe6e4"
    readonly property color bubbleMe: isDark ? "#14315a" : "#dbeafe"
    readonly property color bubblePeer: isDark ? "#1e242e" : "#f1f4f9"
    readonly property color bubbleMeText: isDark ? "#dbe7fb" : "#0b2a3a"
    readonly property color bubblePeerText: isDark ? "#e4e9f1" : "#1a1f27"
    readonly property color itemHover: isDark ? "#222833" : "#eaf0f9"
    readonly property color itemSelected: isDark ? "#1b3559" : "#d7e5f8"

    readonly property color accentGlow: Qt.rgba(accent.r, accent.g, accent.b, 0.14)
    readonly property color accentLine: Qt.rgba(accent.r, accent.g, accent.b, 0.45)

    readonly property var avatarColors: isDark
        ? ["#2f5a63", "#3d5a80", "#4a5c7a", "#3f6b5a", "#5a4a6b", "#6b4a52"]
        : ["#cfe6ea", "#cddcf0", "#d5dbe8", "#c9e2d5", "#dcd2ea", "#f0d3d6"]

    readonly property int radiusSm: 3
    readonly property int radiusMd: 5
    readonly property int radiusLg: 8
    readonly property int spacingXs: 4
    readonly property int spacingSm: 8
    readonly property int spacingMd: 12
    readonly property int spacingLg: 18
    readonly property int spacingXl: 28
    readonly property int fontXs: 11
    readonly property int fontSm: 12
    readonly property int fontMd: 13
    readonly property int fontLg: 15
    readonly property int fontXl: 18
}
