// How far the running upload or download of the library is, under the library and beside the floating strip.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    objectName: "transferBar"
    visible: Hub.transfers.active
    color: Theme.panel
    Rectangle {
        width: parent.width
        height: 1
        color: Theme.border
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingLg
        anchors.rightMargin: Theme.spacingLg
        spacing: Theme.spacingMd
        Text {
            objectName: "transferLabel"
            textFormat: Text.PlainText
            Layout.maximumWidth: 320
            elide: Text.ElideMiddle
            text: Hub.transfers.label
            color: Theme.textSecondary
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 4
            radius: 2
            color: Theme.surfaceAlt
            Rectangle {
                height: parent.height
                radius: 2
                width: parent.width * Math.max(0, Hub.transfers.progress)
                color: Theme.accent
            }
        }
        Text {
            objectName: "transferPercent"
            textFormat: Text.PlainText
            Layout.preferredWidth: 44
            horizontalAlignment: Text.AlignRight
            text: Hub.transfers.progress < 0 ? "…" : Math.floor(Hub.transfers.progress * 100) + "%"
            color: Theme.textSecondary
            font.family: Theme.monoFamily
            font.pixelSize: Theme.fontSm
            Accessible.role: Accessible.ProgressBar
            Accessible.name: Hub.transfers.label + " " + text
        }
    }
}
