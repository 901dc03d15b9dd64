// Every button of the window: four variants ("primary", "ghost", "danger",
// "link") whose colours follow the Theme and the button's state.
import QtQuick
import QtQuick.Controls

Button {
    id: control

    property string variant: "ghost"
    property string iconSource: ""
    // Only the icon shows (where room is short); the text stays the button's
    // accessible name and becomes its tooltip.
    property bool iconOnly: false

    // Text colour; other documents reuse it for glyphs they draw themselves.
    readonly property color faceColor: !enabled ? Theme.textMuted
        : variant === "link" ? (hovered ? Theme.accentHover : Theme.accent)
        : variant === "primary" ? Theme.textOnAccent
        : variant === "danger" ? Theme.danger
        : Theme.textPrimary
    readonly property color fillColor: !enabled ? Theme.surfaceAlt
        : variant === "link" ? "transparent"
        : variant === "primary" ? ((down || hovered) ? Theme.accentHover : Theme.accent)
        : variant === "danger" ? (hovered ? Theme.dangerSoft : "transparent")
        : (hovered ? Theme.surfaceHover : "transparent")
    readonly property color borderColor: variant === "link" ? "transparent"
        : !enabled ? Theme.border
        : variant === "primary" ? "transparent"
        : variant === "danger" ? ((down || hovered) ? Theme.danger : Theme.borderStrong)
        : ((down || hovered) ? Theme.accent : Theme.border)

    implicitHeight: 32
    padding: 14
    horizontalPadding: iconOnly ? 0 : padding
    topPadding: 0
    bottomPadding: 0
    implicitWidth: iconOnly ? implicitHeight + 4
                            : Math.max(variant === "link" ? 0 : 88, implicitContentWidth + leftPadding + rightPadding)
    ToolTip.visible: iconOnly && hovered
    ToolTip.text: text
    font.pixelSize: Theme.fontSm
    hoverEnabled: true

    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Item {
        implicitWidth: face.implicitWidth
        implicitHeight: face.implicitHeight
        Row {
            id: face
            anchors.centerIn: parent
            spacing: 6
            Image {
                anchors.verticalCenter: parent.verticalCenter
                visible: control.iconSource !== ""
                source: control.iconSource
                width: 16
                height: 16
                sourceSize: Qt.size(16, 16)
                fillMode: Image.PreserveAspectFit
                opacity: control.enabled ? 1 : 0.45
            }
            Text {
                textFormat: Text.PlainText
                visible: !control.iconOnly
                anchors.verticalCenter: parent.verticalCenter
                text: control.text
                font: control.font
                color: control.faceColor
            }
        }
    }

    background: Rectangle {
        objectName: "buttonBackground"
        radius: Theme.radiusSm
        color: control.fillColor
        border.width: control.variant === "link" ? 0 : 1
        border.color: control.borderColor

        Rectangle {
            objectName: "bottomLine"
            visible: control.variant === "primary" && control.enabled && !control.down
            x: 1
            y: parent.height - 2
            width: parent.width - 2
            height: 1
            color: control.faceColor
            opacity: 0.45
        }
    }
}
