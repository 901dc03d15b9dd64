// A titled panel: a short accent bar and the title above a bordered surface.
// Children anchored to its edges sit in the inset content area.
import QtQuick
import QtQuick.Controls

GroupBox {
    id: control

    property color fill: Theme.surface

    label: Row {
        x: control.leftPadding
        spacing: Theme.spacingSm
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 2
            color: Theme.accent
        }
        Text {
            textFormat: Text.PlainText
            text: control.title
            color: Theme.textSecondary
            font.pixelSize: Theme.fontXs
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    background: Rectangle {
        y: control.topPadding - control.bottomPadding
        width: parent.width
        height: parent.height - control.topPadding + control.bottomPadding
        color: control.fill
        radius: Theme.radiusSm
        border.width: 1
        border.color: Theme.border
    }
}
